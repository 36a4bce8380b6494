// The token key file when no desktop keyring answers: made once, never replaced behind the
// viewer's back, shared by instances that start together.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "paths.hpp"
#include "qel_core/config.hpp"
#include "qel_core/log.hpp"
#include "qel_core/token_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = qel_core::config;
namespace token_store = qel_core::token_store;
using qel_core::AppConfig;
using qel_test::read_file;

// No session bus: the key lives in the file.
struct NoKeyring {
  qel_test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-no-bus"};
};

void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST(TokenKeyFile, KeyFileThatCannotBeReadIsNeverReplacedAndTheSaveSaysWhichFile) {
  NoKeyring no_keyring;
  struct Case {
    const char* name;
    std::string content;  // what the key file holds
  };
  const Case cases[] = {
      {"truncated", std::string(10, 'k')},
      {"empty", ""},
      {"too long", std::string(33, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel_test::TempDir dir;
    const fs::path file = dir.path() / "config.json";
    const fs::path key = dir.path() / token_store::kKeyFileName;
    // Signed in once; the settings on disk hold the token sealed under the original key.
    ASSERT_TRUE(config::save(file, AppConfig{{"", "", "viewer", "tok"}}));
    const std::string settings_before = read_file(file);
    write_bytes(key, c.content);

    auto r = config::save(file, AppConfig{{"", "", "viewer", "new-token"}});
    ASSERT_FALSE(r) << "a save over a damaged key file must fail";
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find(key.string()), std::string::npos) << text;
    EXPECT_EQ(read_file(key), c.content) << "the key file was replaced";
    EXPECT_EQ(read_file(file), settings_before) << "the settings were rewritten";
  }
}

std::vector<std::string> g_lines;
void keep_line(std::string_view line) { g_lines.emplace_back(line); }

// At start-up a damaged key file cannot open the saved sign-in; that is said in the log, with
// the file, and the file stays for the viewer to put right.
TEST(TokenKeyFile, StartWithADamagedKeyFileSaysSoAndLeavesTheFile) {
  NoKeyring no_keyring;
  qel_test::TempDir dir;
  const fs::path file = dir.path() / "config.json";
  const fs::path key = dir.path() / token_store::kKeyFileName;
  ASSERT_TRUE(config::save(file, AppConfig{{"", "", "viewer", "tok"}}));
  write_bytes(key, "short");
  g_lines.clear();
  qel_core::log::set_sink(keep_line);
  auto cfg = config::load_from(file);
  qel_core::log::set_sink(nullptr);
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  EXPECT_EQ(cfg->twitch.tv_token, "");
  EXPECT_EQ(cfg->twitch.username, "viewer");
  std::size_t naming = 0;
  for (const auto& l : g_lines) naming += l.find(key.string() + " cannot be read") != std::string::npos;
  EXPECT_EQ(naming, 1u) << ::testing::PrintToString(g_lines);
  EXPECT_EQ(read_file(key), "short");
}

TEST(TokenKeyFile, KeyFolderEntryThatIsNotAFileFailsTheSave) {
  NoKeyring no_keyring;
  qel_test::TempDir dir;
  fs::create_directories(dir.path() / token_store::kKeyFileName / "inside");
  auto r = token_store::seal(dir.path(), "tvToken", "tok");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find((dir.path() / token_store::kKeyFileName).string()),
            std::string::npos)
      << r.error().to_string();
  EXPECT_TRUE(fs::is_directory(dir.path() / token_store::kKeyFileName / "inside"));
}

// Several processes seal at the same moment in a folder without a key: they must end up with
// one key that opens every value any of them sealed.
TEST(TokenKeyFile, ProcessesCreatingTheKeyAtOnceShareOneKey) {
  NoKeyring no_keyring;
  for (int round = 0; round < 5; ++round) {
    qel_test::TempDir dir;
    constexpr int kProcs = 6;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char b;
        (void)::read(go[0], &b, 1);  // all start together once the parent closes the pipe
        auto sealed = token_store::seal(dir.path(), "tvToken", "tok-" + std::to_string(i));
        if (!sealed) ::_exit(2);
        std::ofstream(dir.path() / ("sealed-" + std::to_string(i))) << *sealed;
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a sealing process failed";
    }
    for (int i = 0; i < kProcs; ++i) {
      const std::string sealed = read_file(dir.path() / ("sealed-" + std::to_string(i)));
      EXPECT_EQ(token_store::open(dir.path(), "tvToken", sealed), "tok-" + std::to_string(i))
          << "round " << round << ": value " << i << " was sealed under a key that is gone";
    }
    std::size_t others = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name != token_store::kKeyFileName && name.rfind("sealed-", 0) != 0) ++others;
    }
    EXPECT_EQ(others, 0u) << "a temporary key file was left behind";
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / token_store::kKeyFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
