#include "private_keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace qel_test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts `args` with `env` added to (and replacing in) this process's environment; standard
// input from `stdin_file` when given, output to `out_file`.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& out_file, const fs::path& stdin_file = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    bool replaced = kv.rfind("DISPLAY=", 0) == 0 || kv.rfind("WAYLAND_DISPLAY=", 0) == 0;
    for (const auto& add : env) replaced |= kv.rfind(add.substr(0, add.find('=') + 1), 0) == 0;
    if (!replaced) envs.push_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits for `pid` to end, at most `limit`; its exit code, or -1 when it did not end in time.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(10ms);  // polling the child's state, bounded by the deadline
  }
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (wait_for(pid, 5s) < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

}  // namespace

PrivateKeyring::PrivateKeyring(Store store) {
  const bool unlocked = store == Store::Unlocked;
  const fs::path root = dir_.path();
  for (const char* d : {"run", "data", "config", "home"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
  address_ = "unix:path=" + (root / "bus").string();

  // A bus of our own that activates nothing: the only secret store on it is the one started
  // below, and nothing can put a prompt on a screen.
  const fs::path conf = root / "bus.conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>"
                      << address_
                      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>\n";
  const fs::path log = root / "daemons.log";
  bus_pid_ = spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--nopidfile"}, {}, log);
  if (bus_pid_ < 0) {
    error_ = "could not start dbus-daemon (is the package dbus-daemon installed? scripts/setup installs it)";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(root / "bus")) {
    if (std::chrono::steady_clock::now() > deadline || wait_for(bus_pid_, 0ms) >= 0) {
      error_ = "dbus-daemon did not come up: " + read_file(log);
      return;
    }
    std::this_thread::sleep_for(10ms);  // polling for the socket, bounded by the deadline
  }
  if (store == Store::None) return;

  const std::vector<std::string> env = {
      "DBUS_SESSION_BUS_ADDRESS=" + address_,       "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),  "XDG_CONFIG_HOME=" + (root / "config").string(),
      "HOME=" + (root / "home").string(),
  };
  // With --unlock the daemon reads the login password on standard input and opens (here:
  // creates) the login keyring with it, as a desktop login does.
  const fs::path password = root / "password";
  std::ofstream(password) << (unlocked ? "qel-test-login" : "");
  std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlocked) args.insert(args.begin() + 1, "--unlock");
  keyring_pid_ = spawn(args, env, log, unlocked ? password : fs::path());
  if (keyring_pid_ < 0) {
    error_ = "could not start gnome-keyring-daemon (is the package gnome-keyring installed? "
             "scripts/setup installs it)";
    return;
  }
  while (!name_owned("org.freedesktop.secrets")) {
    if (std::chrono::steady_clock::now() > deadline || wait_for(keyring_pid_, 0ms) >= 0) {
      error_ = "gnome-keyring-daemon did not take the secret store's name: " + read_file(log);
      return;
    }
    std::this_thread::sleep_for(20ms);  // polling the bus, bounded by the deadline
  }
}

PrivateKeyring::~PrivateKeyring() {
  if (frozen_) ::kill(keyring_pid_, SIGCONT);  // a stopped daemon would not act on SIGTERM
  stop(keyring_pid_);
  stop(bus_pid_);
}

bool PrivateKeyring::name_owned(const char* name) {
  const fs::path out = dir_.path() / "probe.out";
  fs::remove(out);
  const pid_t pid = spawn({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                           std::string("string:") + name},
                          {}, out);
  if (pid < 0 || wait_for(pid, 10s) != 0) return false;
  return read_file(out).find("boolean true") != std::string::npos;
}

bool PrivateKeyring::lock() {
  const fs::path out = dir_.path() / "lock.out";
  fs::remove(out);
  const pid_t pid = spawn({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.secrets",
                           "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                           "array:objpath:/org/freedesktop/secrets/collection/login"},
                          {}, out);
  return pid >= 0 && wait_for(pid, 10s) == 0;
}

bool PrivateKeyring::freeze() {
  if (keyring_pid_ <= 0 || ::kill(keyring_pid_, SIGSTOP) != 0) return false;
  frozen_ = true;
  // The signal takes effect at the daemon's next step; the state says when it has.
  const fs::path stat = "/proc/" + std::to_string(keyring_pid_) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::string text = read_file(stat);
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && text.compare(paren, 3, ") T") == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);  // polling the daemon's state, bounded by the deadline
  }
}

int run_in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  const int rc = wait_for(pid, std::chrono::minutes(1));
  if (rc < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return rc;
}

}  // namespace qel_test
