// A desktop secret store of the test's own: a private D-Bus session bus with a real
// gnome-keyring-daemon on it, in a scratch folder, both ended when the object goes. Nothing of
// the machine's own session (if any) is touched. The store can also be missing from the bus, or
// stopped where it stands so that it takes calls and never answers them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "paths.hpp"

namespace qel_test {

class PrivateKeyring {
public:
  enum class Store {
    Unlocked,        // the daemon with a login keyring, unlocked, as at a desktop login
    NoLoginKeyring,  // the daemon with no usable keyring: every store is refused
    None,            // the bus alone: nothing on it owns the secret store's name
  };
  explicit PrivateKeyring(Store store = Store::Unlocked);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Empty when both daemons run and the secret store answers on the bus; else why not.
  const std::string& error() const { return error_; }
  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& bus_address() const { return address_; }
  // Locks the login keyring, as a screen locker or the user would; false when that failed.
  bool lock();
  // Stops the daemon (SIGSTOP) until the object goes: it keeps the secret store's name, the bus
  // goes on taking calls for it, and none is ever answered. False when there is no daemon.
  bool freeze();
  // The daemon's own keyring files.
  std::filesystem::path keyrings_dir() const { return dir_.path() / "data" / "keyrings"; }

private:
  bool name_owned(const char* name);

  TempDir dir_;
  std::string address_;
  std::string error_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  bool frozen_ = false;
};

// Runs `body` in a child process (a fresh start of whatever it does, as a second run of the
// program would be) and returns its exit code; 128 + signal when it died, -1 when it could not
// be started or did not end within a minute.
int run_in_child(const std::function<int()>& body);

}  // namespace qel_test
