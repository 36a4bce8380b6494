/*
 * Checks the life of the settings file: text is parsed into an AppConfig or an error with its
 * place, rendered byte for byte, saved with its tokens sealed, and found again beside the
 * executable or in the per-user data folder. The save tests work in scratch folders, because the
 * sealing key lies next to the settings file and the state of that folder decides which tokens can
 * be opened. The locating tests also set environment variables, which has to happen before the
 * call that chooses a folder. Bearer rules, which pick one token out of the two stored, come last.
 */
#include "qel_core/config.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "file_access.hpp"
#include "paths.hpp"
#include "qel_core/token_store.hpp"

namespace {

namespace fs = std::filesystem;
using qel_core::AppConfig;
using qel_core::TwitchConfig;
using qel_core::error::ErrorKind;
namespace config = qel_core::config;

// Binary mode keeps the bytes as they are on disk, which the byte-exact comparisons rely on. A
// file that cannot be opened yields an empty text, not a failure.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The stream is flushed and closed when it goes out of scope, so the
// text is on file by the time the caller goes on to load it.
void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(ConfigParse, AcceptedTexts) {
  struct Case {
    const char* text;
    TwitchConfig want;
  };
  const Case cases[] = {
      {"{}", {}},
      {" \t\r\n{\"twitch\":{}}\n ", {}},
      {R"({"twitch":{"username":"alice"},"extra":[1,2,{"a":null}]})", {"", "", "alice", ""}},
      {R"({"twitch":{"clientId":"abc","oauthToken":"oauth:x","username":"u","tvToken":"t"}})",
       {"abc", "oauth:x", "u", "t"}},
      // Escapes, including a surrogate pair, are decoded; a key differing only in case is
      // another member and skipped.
      {R"({"twitch":{"username":"a\"b\\c\/\u00e9\ud83d\ude00\n","Username":"other"}})",
       {"", "", "a\"b\\c/\xC3\xA9\xF0\x9F\x98\x80\n", ""}},
      {R"({"other":{"twitch":5},"twitch":{"tvToken":"abc","x":-1.5e3}})", {"", "", "", "abc"}},
  };
  for (const auto& c : cases) {
    auto r = config::parse(c.text, ".");
    ASSERT_TRUE(r) << c.text << " -> " << r.error().to_string();
    EXPECT_EQ(r->twitch, c.want) << c.text;
  }
}

TEST(ConfigParse, RejectedTextsAreJsonErrorsThatSayWhy) {
  struct Case {
    const char* text;
    const char* says;
  };
  // Null is a wrong type here, not another way to leave a member out. In the last row 0 is already
  // a complete number, so the 1 after it stands where a comma or a closing brace must come.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"[]", "expected the settings to be a JSON object"},
      {R"({"twitch":null})", "\"twitch\": expected an object"},
      {R"({"twitch":{"clientId":null}})", "\"clientId\": expected a string"},
      {R"({"twitch":{"username":5}})", "\"username\": expected a string"},
      {R"({"twitch":{"tvToken":"a","tvToken":"b"}})", "duplicate member \"tvToken\""},
      {R"({"twitch":{},"twitch":{}})", "duplicate member \"twitch\""},
      {R"({"twitch":{}} x)", "trailing characters"},
      {R"({"twitch":{}}})", "trailing characters"},
      {R"({"twitch":{"username":"abc)", "EOF while parsing a string"},
      {R"({"twitch":{"username":"\ud800"}})", "surrogate"},
      {R"({"a":[1,]})", "expected value"},
      {R"({"a":01})", "expected ',' or '}'"},
  };
  for (const auto& c : cases) {
    auto r = config::parse(c.text, ".");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.text;
    EXPECT_NE(r.error().to_string().find(c.says), std::string::npos)
        << c.text << " -> " << r.error().to_string();
    // rfind with start 0 can match only at the very beginning, which makes this a test for a
    // prefix.
    EXPECT_EQ(r.error().to_string().rfind("json: ", 0), 0u);
  }
}

TEST(ConfigParse, ErrorCarriesLineAndColumn) {
  auto r = config::parse("{\n  \"twitch\": {\n    \"tvToken\": 12\n  }\n}", ".");
  ASSERT_FALSE(r);
  // Column 16 is the first character of the offending value: four spaces, nine characters of
  // quoted key, the colon and one space take up columns 1 to 15.
  EXPECT_EQ(r.error().to_string(),
            "json: invalid type for \"tvToken\": expected a string at line 3 column 16");
}

TEST(ConfigParse, DeepNestingIsAnErrorNotACrash) {
  // 100000 open brackets would exhaust the stack of a reader that recursed without a limit, so the
  // depth has to be cut off while descending.
  std::string text = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = config::parse(text, ".");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("nesting too deep"), std::string::npos);
}

// Where reading left to right first meets the fault, with the line and the column in characters,
// as the user mending a hand-edited file needs it.
TEST(ConfigParse, EveryFailureSaysWhereItIs) {
  // The text is a std::string because one row holds a NUL byte, which would end a C string early,
  // and another is put together from repeated brackets.
  struct Case {
    std::string text;
    std::string says;
  };
  // Columns count from 1, and a text that ends too soon is reported one past its last character:
  // the five characters of {"a": give column 6. Characters count, not bytes: in the row with two
  // lines the ü takes one column, so the 2 is at column 6, not 7. A repeated member is reported
  // where its second value starts, column 38. In the nesting row the prefix takes 5 columns and
  // the brackets 128, so the value that goes too deep is at 134.
  const Case cases[] = {
      {R"({"a" 1})", "expected ':' at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected ',' or '}' at line 1 column 8"},
      {R"({"a":[1 2]})", "expected ',' or ']' at line 1 column 9"},
      {R"({"a":1,})", "key must be a string at line 1 column 8"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"a":[)", "EOF while parsing a list at line 1 column 7"},
      {R"({"a":[1,)", "EOF while parsing a list at line 1 column 9"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 7"},
      {R"({"a")", "EOF while parsing an object at line 1 column 5"},
      {R"({"a":-})", "invalid number at line 1 column 7"},
      {R"({"a":1.})", "invalid number at line 1 column 8"},
      {R"({"a":1e+})", "invalid number at line 1 column 9"},
      {R"({"a":-01})", "expected ',' or '}' at line 1 column 8"},
      {R"({"a":tru})", "expected value at line 1 column 9"},
      {R"({"a":nul)", "expected value at line 1 column 9"},
      {R"({"a":x})", "expected value at line 1 column 6"},
      {R"({"a":"\q"})", "invalid escape at line 1 column 9"},
      {R"({"a":"\u12x4"})", "invalid escape at line 1 column 11"},
      {R"({"a":"\udc00"})", "lone surrogate in hex escape at line 1 column 13"},
      {R"({"a":"\ud800x"})", "lone surrogate in hex escape at line 1 column 13"},
      {R"({"a":"\ud800\n"})", "lone surrogate in hex escape at line 1 column 14"},
      {R"({"a":"\ud800\u0041"})", "lone surrogate in hex escape at line 1 column 19"},
      {R"({"a":"\ud800)", "lone surrogate in hex escape at line 1 column 13"},
      {"{\"a\":\"x\ty\"}", "control character in string at line 1 column 8"},
      {R"({"a":"\)", "EOF while parsing a string at line 1 column 8"},
      {R"({"a":"\u12)", "EOF while parsing a string at line 1 column 11"},
      {"{\"\xC3\xA9\":1,\n \"\xC3\xBC\" 2}", "expected ':' at line 2 column 6"},
      {R"({"control character\u":1})", "invalid escape at line 1 column 22"},
      {std::string("{}\0x", 4), "trailing characters at line 1 column 3"},
      {R"({"twitch":{"username":"a","username":"b"}})", "duplicate member \"username\" at line 1 column 38"},
      {R"({"twitch":{"tvToken":1e999}})", "invalid type for \"tvToken\": expected a string at line 1 column 22"},
      {R"({"x":1e999 "y"})", "expected ',' or '}' at line 1 column 12"},
      {"{\"x\":" + std::string(128, '[') + "1" + std::string(128, ']') + "}",
       "nesting too deep at line 1 column 134"},
  };
  for (const auto& c : cases) {
    auto r = config::parse(c.text, ".");
    ASSERT_FALSE(r) << c.text;
    // The whole message is compared, so wording, line and column are all fixed by the table.
    EXPECT_EQ(r.error().to_string(), "json: " + c.says) << c.text;
  }
}

TEST(ConfigParse, WhatNoSettingUsesIsReadPastWhateverItHolds) {
  // Unused values must still be well formed, but their numbers need not fit a type. The depth
  // limit concerns values: 128 brackets pass when the innermost is empty, whereas a 1 inside them
  // would be one level too deep. The username comes after the odd value, which shows that reading
  // resumes at the right place.
  const std::string texts[] = {
      // Numbers beyond a double's range, and beyond 64 bits.
      R"({"x":1e999,"twitch":{"username":"u","n":[-1e400,2]},"y":123456789012345678901234567890})",
      // Nesting up to the limit, with a value and empty.
      "{\"x\":" + std::string(127, '[') + "1" + std::string(127, ']') + ",\"twitch\":{\"username\":\"u\"}}",
      "{\"x\":" + std::string(128, '[') + std::string(128, ']') + ",\"twitch\":{\"username\":\"u\"}}",
  };
  for (const auto& text : texts) {
    auto r = config::parse(text, ".");
    ASSERT_TRUE(r) << text << " -> " << r.error().to_string();
    EXPECT_EQ(r->twitch.username, "u") << text;
  }
}

TEST(ConfigRender, WrittenFormIsByteExact) {
  TwitchConfig t{"cid", "", "me\"\\\x01\x1f\t/\xC3\xA9", "x"};
  EXPECT_EQ(config::render(t),
            "{\n"
            "  \"twitch\": {\n"
            "    \"clientId\": \"cid\",\n"
            "    \"oauthToken\": \"\",\n"
            "    \"username\": \"me\\\"\\\\\\u0001\\u001f\\t/\xC3\xA9\",\n"
            "    \"tvToken\": \"x\"\n"
            "  }\n"
            "}");
  // Empty settings still write all four members, and no newline follows the last brace.
  EXPECT_EQ(config::render({}),
            "{\n  \"twitch\": {\n    \"clientId\": \"\",\n    \"oauthToken\": \"\",\n"
            "    \"username\": \"\",\n    \"tvToken\": \"\"\n  }\n}");
}

TEST(ConfigSave, RoundTripSealsTokensAndKeepsTheKeyPrivate) {
  qel_test::TempDir dir;
  // The folder "sub" does not exist yet, so the save has to create it; its mode is checked further
  // down.
  const fs::path file = dir.path() / "sub" / "config.json";
  AppConfig cfg{{"client", "oauth:secret-one", "viewer", "secret-two"}};
  ASSERT_TRUE(config::save(file, cfg));

  // Tokens must not be readable in the file, while the client id and the user name stay plain. The
  // checks for text that is present also prove that the file was really read.
  const std::string text = slurp(file);
  EXPECT_EQ(text.find("secret-one"), std::string::npos);
  EXPECT_EQ(text.find("secret-two"), std::string::npos);
  EXPECT_NE(text.find("\"clientId\": \"client\""), std::string::npos);
  EXPECT_NE(text.find("\"username\": \"viewer\""), std::string::npos);
  EXPECT_NE(text.find("\"oauthToken\": \"qelp1:"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  struct stat st{};
  ASSERT_EQ(::stat((file.parent_path() / qel_core::token_store::kKeyFileName).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries besides the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder a save makes is the user's alone";

  // Opening the tokens again needs the key file that the save put in the same folder; equality
  // with cfg shows that sealing loses nothing.
  auto back = config::load_from(file);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, cfg);

  // Empty tokens stay empty and nothing but the file is left in the folder besides the key.
  ASSERT_TRUE(config::save(file, AppConfig{{"client", "", "", ""}}));
  // With no token to seal, the saved text is exactly what render gives for the same values.
  EXPECT_EQ(slurp(file), config::render({"client", "", "", ""}));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  // The two entries are the settings file and the key from the first save, so the second save left
  // no temporary file behind.
  EXPECT_EQ(entries, 2u);
}

TEST(ConfigSave, PlainTokenFromAnOlderFileReadsAndIsSealedOnNextSave) {
  qel_test::TempDir dir;
  const fs::path file = dir.path() / "config.json";
  // These tokens lack the qelp1: marker and there is no key in the folder, so they have to be
  // taken as they stand.
  spit(file, R"({"twitch":{"oauthToken":"oauth:plain1","tvToken":"plain2"}})");
  auto cfg = config::load_from(file);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->twitch.oauth_token, "oauth:plain1");
  // The TV token wins over the OAuth token when both are set.
  EXPECT_EQ(cfg->bearer(), "plain2");
  ASSERT_TRUE(config::save(file, *cfg));
  // Both values contain "plain", so a single search covers the two tokens.
  EXPECT_EQ(slurp(file).find("plain"), std::string::npos);
  auto again = config::load_from(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *cfg);
}

TEST(ConfigSave, SealedTokenThatCannotBeOpenedReadsAsEmpty) {
  qel_test::TempDir dir;
  const fs::path file = dir.path() / "config.json";
  ASSERT_TRUE(config::save(file, AppConfig{{"", "", "viewer", "tok"}}));
  const std::string sealed_text = slurp(file);

  // Lost key: the user simply signs in again.
  fs::remove(dir.path() / qel_core::token_store::kKeyFileName);
  // A token that cannot be opened does not fail the load; it is blanked and the other members are
  // kept.
  auto lost = config::load_from(file);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->twitch.tv_token, "");
  EXPECT_EQ(lost->twitch.username, "viewer");

  // A new key does not open values sealed under the old one; nor does a value moved to the
  // other token's key or an altered one.
  ASSERT_TRUE(config::save(dir.path() / "other.json", AppConfig{{"", "", "", "x"}}));
  EXPECT_EQ(config::load_from(file)->twitch.tv_token, "");

  // Sealed with the fresh key, so the first open below succeeds and the refusals after it are due
  // to the changed name or text, not to a missing key.
  auto sealed = qel_core::token_store::seal(dir.path(), "tvToken", "tok");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(qel_core::token_store::open(dir.path(), "tvToken", *sealed), "tok");
  // The member name is bound into the seal: a value copied from tvToken to oauthToken does not
  // open.
  EXPECT_EQ(qel_core::token_store::open(dir.path(), "oauthToken", *sealed), std::nullopt);
  std::string altered = *sealed;
  // Change a character inside the nonce (the last group's low bits may be padding only).
  const std::size_t at = qel_core::token_store::kMarker.size() + 2;
  // Picks a letter that differs from the one present, so the text is altered whatever the random
  // nonce happened to be.
  altered[at] = altered[at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(qel_core::token_store::open(dir.path(), "tvToken", altered), std::nullopt);
  EXPECT_EQ(qel_core::token_store::open(dir.path(), "tvToken", "qelp1:!!"), std::nullopt);
}

TEST(ConfigSave, FailedWriteLeavesNoTemporaryAndReportsIo) {
  qel_test::TempDir dir;
  const fs::path target = dir.path() / "config.json";
  fs::create_directories(target / "occupied");  // a non-empty folder cannot be renamed over
  auto r = config::save(target, AppConfig{{"c", "", "u", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // The blocking folder is the sole entry allowed. With both tokens empty there is nothing to
  // seal, so a key file would show up here as well.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "config.json") << "left behind: " << e.path();
  }
}

// A pid that ran a moment ago and is gone now: a child that wrote a save's temporary file the
// way a save killed half-way leaves it, and ended.
pid_t dead_saver(const fs::path& folder) {
  // The child only makes calls that are safe after a fork: the name is built by hand.
  std::string name = (folder / ".config.json.tmp").string();
  // Room for the digits is reserved before the fork, since allocating in the child is not safe.
  // The spare bytes are NUL, so c_str() ends right after the last digit written.
  const std::size_t digits_at = name.size();
  name.append(24, '\0');
  const pid_t pid = ::fork();
  if (pid == 0) {
    char digits[24];
    std::size_t n = 0;
    // Division yields the lowest digit first, so pid 4071 is stored as 1, 7, 0, 4 and the next
    // loop copies it back in reverse. 24 places are more than the 20 digits of the largest 64-bit
    // value.
    for (auto v = static_cast<unsigned long>(::getpid()); v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    for (std::size_t i = 0; i < n; ++i) name[digits_at + i] = digits[n - 1 - i];
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0 && ::write(fd, "{\n  \"twi", 9) == 9) ::close(fd);
    ::_exit(0);
  }
  // The child must be waited for before its pid is returned. Until then it remains as a zombie,
  // and its pid would still belong to an existing process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Every save killed half-way leaves its temporary file; the next save clears those of processes
// that are gone, and nothing else: a live process may be writing its own right now.
TEST(ConfigSave, LeftoversOfSavesThatDiedAreRemoved) {
  qel_test::TempDir dir;
  const fs::path file = dir.path() / "config.json";
  // Two leftovers, so that a save which stops after clearing the first one is caught.
  const pid_t dead1 = dead_saver(dir.path());
  const pid_t dead2 = dead_saver(dir.path());
  // Makes sure the child did write its file; otherwise the checks that it is gone would pass
  // without proving anything.
  ASSERT_TRUE(fs::exists(dir.path() / (".config.json.tmp" + std::to_string(dead1))));
  const std::string dead = std::to_string(dead1);
  // A leftover is exactly the settings file's name with a leading dot, then .tmp and nothing but
  // the digits of a dead pid. Apart from the first row, whose process is alive, each name breaks
  // that form in one place: no digits, extra characters before or after them, a sign, another
  // file's name or no leading dot.
  const std::vector<std::string> kept = {
      ".config.json.tmp" + std::to_string(::getppid()),  // alive: the process that runs the tests
      ".config.json.tmp",
      ".config.json.tmp" + dead + "x",
      ".config.json.tmpx" + dead,
      ".config.json.tmp-" + dead,
      ".other.json.tmp" + dead,
      "config.json.tmp" + dead,
      ".config.json.tmp" + dead + ".bak",
  };
  for (const auto& k : kept) spit(dir.path() / k, "keep");

  ASSERT_TRUE(config::save(file, AppConfig{{"c", "", "u", ""}}));
  EXPECT_FALSE(fs::exists(dir.path() / (".config.json.tmp" + std::to_string(dead1))));
  EXPECT_FALSE(fs::exists(dir.path() / (".config.json.tmp" + std::to_string(dead2))));
  // Comparing the content shows that these files were neither removed nor written over.
  for (const auto& k : kept) EXPECT_EQ(slurp(dir.path() / k), "keep") << k;
  EXPECT_EQ(slurp(file), config::render({"c", "", "u", ""}));
}

TEST(ConfigLoad, ByteOrderMarkIsSkippedAndBadUtf8IsAnIoError) {
  qel_test::TempDir dir;
  const fs::path file = dir.path() / "config.json";
  // The three bytes EF BB BF are the UTF-8 byte order mark, which is not JSON whitespace and has
  // to be dropped before parsing.
  spit(file, "\xEF\xBB\xBF{\"twitch\":{\"username\":\"bom\"}}");
  auto r = config::load_from(file);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->twitch.username, "bom");

  // C3 opens a two-byte sequence and needs a byte from 80 to BF next; 28 is a plain parenthesis.
  // The kind is Io, not Json, although the text is otherwise well-formed JSON.
  spit(file, "{\"twitch\":{\"username\":\"\xC3\x28\"}}");
  auto bad = config::load_from(file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);

  // Loading a named file that is absent is an error, unlike load_located, which falls back to
  // empty settings.
  auto missing = config::load_from(dir.path() / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string().rfind("io: ", 0), 0u);
}

TEST(ConfigLocate, ExecutableFolderWinsAndSavesGoBackThere) {
  qel_test::TempDir root;
  const fs::path exe = root.path() / "bin";
  const fs::path local = root.path() / "local";
  fs::create_directories(exe);
  // APPDATA is unset next to it, so the data folder can come only from the scratch path and not
  // from the environment of whoever runs the tests.
  qel_test::ScopedEnv env1("LOCALAPPDATA", local.c_str());
  qel_test::ScopedEnv env2("APPDATA", nullptr);
  fs::create_directories(local / "PlivonChat");
  spit(local / "PlivonChat" / "config.json", R"({"twitch":{"username":"data"}})");

  auto from_data = config::load_located(exe);
  ASSERT_TRUE(from_data);
  EXPECT_EQ(from_data->first.twitch.username, "data");
  // The second member is the path the settings came from, which the caller passes to save later
  // on.
  EXPECT_EQ(from_data->second, local / "PlivonChat" / "config.json");

  spit(exe / "config.json", R"({"twitch":{"username":"beside"}})");
  auto beside = config::load_located(exe);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->first.twitch.username, "beside");
  EXPECT_EQ(beside->second, exe / "config.json");

  // A broken file beside the executable is fatal even though the data folder has a good one.
  spit(exe / "config.json", "{");
  auto broken = config::load_located(exe);
  ASSERT_FALSE(broken);
  // Searched for anywhere in the text, because the locating step adds the file's path to the
  // parser's message.
  EXPECT_NE(broken.error().to_string().find("json: "), std::string::npos);
  EXPECT_NE(broken.error().to_string().find((exe / "config.json").string()), std::string::npos);

  // A folder named config.json does not count as a settings file.
  fs::remove(exe / "config.json");
  fs::create_directories(exe / "config.json");
  auto skip_dir = config::load_located(exe);
  ASSERT_TRUE(skip_dir);
  EXPECT_EQ(skip_dir->first.twitch.username, "data");
}

TEST(ConfigLocate, NoFileAnywhereGivesEmptySettingsInTheDataFolder) {
  qel_test::TempDir root;
  qel_test::ScopedEnv env1("LOCALAPPDATA", nullptr);
  qel_test::ScopedEnv env2("APPDATA", root.path().c_str());
  auto r = config::load_located(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, AppConfig{});
  EXPECT_EQ(r->second, root.path() / "PlivonChat" / "config.json");
  // Locating creates the data folder but not the settings file; the returned path is where a first
  // save would put it.
  EXPECT_TRUE(fs::is_directory(root.path() / "PlivonChat"));
  EXPECT_FALSE(fs::exists(r->second));
}

TEST(ConfigLocate, DataFolderChoice) {
  qel_test::TempDir root;
  {
    qel_test::ScopedEnv a("LOCALAPPDATA", (root.path() / "l").c_str());
    qel_test::ScopedEnv b("APPDATA", (root.path() / "r").c_str());
    // Both variables are set here, which shows that LOCALAPPDATA is preferred to APPDATA.
    EXPECT_EQ(config::data_dir(std::nullopt), root.path() / "l" / "PlivonChat");
  }
  {
    qel_test::ScopedEnv a("LOCALAPPDATA", nullptr);
    qel_test::ScopedEnv b("APPDATA", (root.path() / "r").c_str());
    EXPECT_EQ(config::data_dir(std::nullopt), root.path() / "r" / "PlivonChat");
  }
  {
    // No home folder at all: the executable's folder, not created.
    qel_test::ScopedEnv a("LOCALAPPDATA", nullptr);
    qel_test::ScopedEnv b("APPDATA", nullptr);
    // The desktop variables must be unset too, or the data folder would be taken from them before
    // the executable's folder is considered.
    qel_test::ScopedEnv c("XDG_DATA_HOME", nullptr);
    qel_test::ScopedEnv d("HOME", nullptr);
    EXPECT_EQ(config::data_dir(root.path() / "exe"), root.path() / "exe");
    EXPECT_FALSE(fs::exists(root.path() / "exe"));
    // With no executable folder to fall back on either, the current folder is the last choice.
    EXPECT_EQ(config::data_dir(std::nullopt), fs::path("."));
  }
}

// With neither Windows variable the per-user data folder of the desktop is used, never the
// executable's (build) folder.
TEST(ConfigLocate, DesktopDataFolderWhenNeitherWindowsVariableIsSet) {
  struct Case {
    const char* name;
    const char* xdg;   // XDG_DATA_HOME below the scratch folder, or nullptr to unset it
    bool xdg_relative; // XDG_DATA_HOME as given, not under the scratch folder
    const char* want;  // the data folder, below the scratch folder
  };
  const Case cases[] = {
      {"from XDG_DATA_HOME", "xdg", false, "xdg/PlivonChat"},
      {"from HOME", nullptr, false, "home/.local/share/PlivonChat"},
      {"empty XDG_DATA_HOME means unset", "", true, "home/.local/share/PlivonChat"},
      {"relative XDG_DATA_HOME is ignored", "rel/data", true, "home/.local/share/PlivonChat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel_test::TempDir root;
    const fs::path home = root.path() / "home";
    // A null xdg becomes an empty string here only because a std::string cannot be built from
    // null. Whether the variable is unset or set to empty is decided below from c.xdg itself.
    const std::string xdg =
        c.xdg == nullptr ? "" : (c.xdg_relative ? std::string(c.xdg) : (root.path() / c.xdg).string());
    qel_test::ScopedEnv a("LOCALAPPDATA", nullptr);
    qel_test::ScopedEnv b("APPDATA", nullptr);
    // HOME is set in every row, so the first row also shows that XDG_DATA_HOME goes before it.
    qel_test::ScopedEnv h("HOME", home.c_str());
    qel_test::ScopedEnv x("XDG_DATA_HOME", c.xdg == nullptr ? nullptr : xdg.c_str());
    const fs::path want = root.path() / c.want;
    const fs::path exe = root.path() / "build" / "app";
    // The executable's folder must exist so that it can be checked for being empty after the save.
    fs::create_directories(exe);

    EXPECT_EQ(config::data_dir(exe), want);
    struct stat st{};
    ASSERT_EQ(::stat(want.c_str(), &st), 0);
    // data_dir has made the folder by now, closed to group and others because the key will be
    // stored in it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Signing in there puts the settings and the key in that folder, not beside the executable.
    auto located = config::load_located(exe);
    ASSERT_TRUE(located) << located.error().to_string();
    EXPECT_EQ(located->second, want / "config.json");
    {
      // Points the session bus at a socket path that does not exist, for this save alone; the key
      // is then expected as a file beside the settings.
      qel_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-no-bus");
      ASSERT_TRUE(config::save(located->second, AppConfig{{"", "", "viewer", "tok"}}));
    }
    EXPECT_TRUE(fs::is_regular_file(want / "config.json"));
    EXPECT_TRUE(fs::is_regular_file(want / qel_core::token_store::kKeyFileName));
    EXPECT_TRUE(fs::is_empty(exe)) << "something was written beside the executable";

    // A settings file beside the executable still wins.
    spit(exe / "config.json", R"({"twitch":{"username":"beside"}})");
    auto beside = config::load_located(exe);
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->second, exe / "config.json");
    EXPECT_EQ(beside->first.twitch.username, "beside");
  }
}

// The start-up failure for a settings file that cannot be read names the file and says what
// to do about it, whichever candidate it was and however it is broken: not JSON, not UTF-8, or
// not to be opened at all (the file's mode).
TEST(ConfigLocate, UnreadableSettingsFileErrorNamesTheFileAndTheWayOut) {
  qel_test::TempDir root;
  const fs::path exe = root.path() / "bin";
  fs::create_directories(exe);
  // This variable is enough to fix the data folder, since it is preferred to the others.
  qel_test::ScopedEnv a("LOCALAPPDATA", (root.path() / "local").c_str());
  const fs::path data_file = root.path() / "local" / "PlivonChat" / "config.json";
  constexpr auto kFileMode = fs::perms::owner_read | fs::perms::owner_write;
  struct Case {
    fs::path file;
    const char* content;
    std::string cause;  // the reader's own text, kept in the message
    // Rows leave the mode out unless the mode is itself the fault, as in the last one, whose
    // content is valid.
    fs::perms file_mode = kFileMode;
  };
  const Case cases[] = {
      {data_file, "{\"twitch\": null}", "json: invalid type for \"twitch\""},
      {data_file, "{\"twitch\":{\"username\":\"\xC3\x28\"}}", "io: "},
      {exe / "config.json", "{", "json: EOF while parsing"},
      {data_file, "{}", "io: " + data_file.string() + ": Permission denied", fs::perms::none},
  };
  for (const auto& c : cases) {
    std::ostringstream modes;
    modes << std::oct << " (mode " << static_cast<int>(c.file_mode) << ")";
    SCOPED_TRACE(c.file.string() + " <- " + c.content + modes.str());
    // A file beside the executable would hide the one in the data folder, so the one from an
    // earlier row is cleared. Removing a file that is not there is no error.
    fs::remove(exe / "config.json");
    fs::create_directories(c.file.parent_path());
    spit(c.file, c.content);
    // Set after writing, because a file without permissions could not be filled.
    fs::permissions(c.file, c.file_mode);
    // The lambda limits the changed file access to the load itself, so the steps after it run with
    // the usual rights. EXPECT is used since the ASSERT macros return without a value and cannot
    // stand in a function that returns one.
    auto r = [&] {
      qel_test::PlainFileAccess plain;  // as the viewer, whom the modes bind
      EXPECT_TRUE(plain.ok());
      return config::load_located(exe);
    }();
    // Restored before any check can leave the test, so that the file can be read back below and
    // written again by a later row.
    fs::permissions(c.file, kFileMode);
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find("settings file " + c.file.string()), std::string::npos) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_NE(text.find("fix it or remove it"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line: " << text;
    EXPECT_EQ(qel_test::read_file(c.file), c.content) << "the broken file must stay as it was";
  }
}

TEST(ConfigTokens, BearerRules) {
  struct Case {
    const char* oauth;
    const char* tv;
    const char* bearer;
  };
  // One leading "oauth:" is removed, in lower case only: "oauth:oauth:abc" keeps its second prefix
  // and "OAUTH:abc" stays whole. In the last row the choice falls on the TV token, so "abc" is not
  // used and the user counts as signed out.
  const Case cases[] = {
      {"", "", ""},
      {"abc", "", "abc"},
      {"oauth:abc", "", "abc"},
      {"oauth:oauth:abc", "", "oauth:abc"},
      {"OAUTH:abc", "", "OAUTH:abc"},
      {"abc", "tv1", "tv1"},
      {"abc", "oauth:tv1", "tv1"},
      {"abc", "oauth:", ""},  // the non-empty tv token is chosen before the prefix goes
  };
  for (const auto& c : cases) {
    AppConfig cfg{{"", c.oauth, "", c.tv}};
    EXPECT_EQ(cfg.bearer(), c.bearer) << c.oauth << " / " << c.tv;
    EXPECT_EQ(cfg.gql_token(), c.bearer);
    // One side is made a std::string so that the characters are compared and not two pointers.
    EXPECT_EQ(cfg.is_authed(), std::string(c.bearer) != "");
  }
}

}  // namespace
