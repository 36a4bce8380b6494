// The token key in the desktop's secret store, against a real gnome-keyring-daemon on a
// private session bus. Every sign-in and every start runs in a process of its own, so "after a
// restart" means a fresh process that knows nothing but the disk and the keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "paths.hpp"
#include "private_keyring.hpp"
#include "qel_core/config.hpp"
#include "qel_core/log.hpp"
#include "qel_core/token_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = qel_core::config;
namespace token_store = qel_core::token_store;
using qel_core::AppConfig;
using qel_test::read_file;

const AppConfig kSignedIn{{"client", "oauth:old-style", "viewer", "tv-secret"}};

fs::path g_log_file;  // where the child's token-store log lines go

void log_to_file(std::string_view line) {
  std::ofstream(g_log_file, std::ios::app) << line << '\n';
}

// A sign-in that saves the settings, in a process of its own; 0 when the save worked.
int sign_in(const fs::path& file, const AppConfig& cfg = kSignedIn) {
  return qel_test::run_in_child([&] {
    qel_core::log::set_sink(log_to_file);
    auto r = config::save(file, cfg);
    if (!r) log_to_file("save failed: " + r.error().to_string());
    return r ? 0 : 2;
  });
}

// A fresh start that reads the settings; 0 when they are `want`.
int start_and_expect(const fs::path& file, const AppConfig& want = kSignedIn) {
  return qel_test::run_in_child([&] {
    qel_core::log::set_sink(log_to_file);
    auto r = config::load_from(file);
    if (!r) return 2;
    if (!(*r == want)) {
      log_to_file("read back tv=" + r->twitch.tv_token + " oauth=" + r->twitch.oauth_token);
      return 3;
    }
    return 0;
  });
}

std::vector<std::string> log_lines() {
  std::vector<std::string> out;
  std::ifstream in(g_log_file);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class KeyringTest : public ::testing::Test {
protected:
  void SetUp() override { g_log_file = scratch_.path() / "token-store.log"; }

  qel_test::TempDir scratch_;
  const fs::path folder_ = scratch_.path() / "PlivonChat";
  const fs::path file_ = folder_ / "config.json";
  const fs::path key_file_ = folder_ / token_store::kKeyFileName;
};

TEST_F(KeyringTest, SignInKeepsTheKeyInTheKeyringAndTheTokensReadBackAfterARestart) {
  qel_test::PrivateKeyring keyring;
  ASSERT_EQ(keyring.error(), "") << "the test's own keyring could not be started";
  qel_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address().c_str());

  ASSERT_EQ(sign_in(file_), 0) << read_file(g_log_file);
  EXPECT_FALSE(fs::exists(key_file_)) << "the key was written to a file although a keyring runs";
  const std::string text = read_file(file_);
  EXPECT_EQ(text.find("tv-secret"), std::string::npos);
  EXPECT_EQ(text.find("old-style"), std::string::npos);
  EXPECT_EQ(start_and_expect(file_), 0) << read_file(g_log_file);
  EXPECT_EQ(log_lines(), std::vector<std::string>{}) << "nothing to report on the keyring path";

  // The key is bound to the folder: settings elsewhere get a key of their own, and a second
  // sign-in in the same folder keeps the first key (the values sealed before still open).
  const fs::path other = scratch_.path() / "elsewhere" / "config.json";
  ASSERT_EQ(sign_in(other, AppConfig{{"", "", "second", "other-secret"}}), 0);
  EXPECT_EQ(start_and_expect(other, AppConfig{{"", "", "second", "other-secret"}}), 0);
  const std::string sealed_before = read_file(file_);
  ASSERT_EQ(sign_in(folder_ / "again.json"), 0);
  EXPECT_EQ(read_file(file_), sealed_before);
  EXPECT_EQ(start_and_expect(file_), 0);

  // Without the keyring those tokens cannot be opened: the key really is only there.
  qel_test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-no-bus");
  EXPECT_EQ(start_and_expect(file_, AppConfig{{"client", "", "viewer", ""}}), 0);
}

TEST_F(KeyringTest, KeyFileFromAnEarlierRunIsMovedIntoTheKeyring) {
  {
    qel_test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-no-bus");
    ASSERT_EQ(sign_in(file_), 0) << read_file(g_log_file);
  }
  ASSERT_TRUE(fs::is_regular_file(key_file_));
  fs::remove(g_log_file);

  qel_test::PrivateKeyring keyring;
  ASSERT_EQ(keyring.error(), "") << "the test's own keyring could not be started";
  qel_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address().c_str());
  EXPECT_EQ(start_and_expect(file_), 0) << read_file(g_log_file);
  EXPECT_FALSE(fs::exists(key_file_)) << "the key file stayed after the keyring took the key";
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u) << read_file(g_log_file);
  EXPECT_NE(lines[0].find("moved"), std::string::npos) << lines[0];
  // The next start finds the key in the keyring alone.
  EXPECT_EQ(start_and_expect(file_), 0) << read_file(g_log_file);
  ASSERT_EQ(sign_in(file_), 0);
  EXPECT_FALSE(fs::exists(key_file_));
  EXPECT_EQ(start_and_expect(file_), 0);
}

// A keyring that cannot take the key, for whatever reason, leaves it in the key file: the
// sign-in and the next start work as without a keyring, and each says so in one line. One that
// never answers is given up at its deadline (3 s), well before the bus's own 25 s for a call.
TEST_F(KeyringTest, KeyringThatRefusesIsLockedOrNeverAnswersLeavesTheKeyFileInUseWithOneLogLine) {
  using Store = qel_test::PrivateKeyring::Store;
  struct Case {
    const char* name;
    Store store;
    bool lock;    // locked before the sign-in
    bool freeze;  // stopped before the sign-in: takes calls, answers none
    const char* why;  // what the log line says of the keyring
  };
  const Case cases[] = {
      {"no secret service on the bus", Store::None, false, false,
       "no desktop keyring: The name org.freedesktop.secrets was not provided by any .service files"},
      {"no keyring to store in", Store::NoLoginKeyring, false, false, "the desktop keyring has no default keyring"},
      {"keyring locked", Store::Unlocked, true, false, "the desktop keyring is locked"},
      {"keyring that never answers", Store::Unlocked, false, true, "no desktop keyring: no answer within a few seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::remove(g_log_file);
    qel_test::PrivateKeyring keyring(c.store);
    ASSERT_EQ(keyring.error(), "") << "the test's own keyring could not be started";
    if (c.lock) {
      ASSERT_TRUE(keyring.lock());
    }
    if (c.freeze) {
      ASSERT_TRUE(keyring.freeze());
    }
    qel_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address().c_str());
    const std::string line = "token key: " + std::string(c.why) + "; the key stays in " + key_file_.string();

    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(sign_in(file_), 0) << read_file(g_log_file);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15)) << "the sign-in waited on the keyring";
    EXPECT_TRUE(fs::is_regular_file(key_file_));
    EXPECT_EQ(log_lines(), std::vector<std::string>{line});

    began = std::chrono::steady_clock::now();
    EXPECT_EQ(start_and_expect(file_), 0) << read_file(g_log_file);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15)) << "the start waited on the keyring";
    EXPECT_TRUE(fs::is_regular_file(key_file_));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{line, line})) << "the start says it once too";
  }
}

}  // namespace
