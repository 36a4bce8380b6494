#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "boot_log.hpp"
#include "paths.hpp"
#include "qel_app/page/bridge.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_core/text.hpp"

namespace {

using qel_test::read_file;

using namespace qel_app;

struct Captured {
  std::vector<NetCmd> cmds;
  std::vector<std::string> opened;
};

Captured run_qel(std::string_view url) {
  auto [tx, rx] = CommandQueue::make();
  Captured out;
  handle_qel(url, tx, [&](const std::string& u) { out.opened.push_back(u); });
  while (auto c = rx.try_receive()) out.cmds.push_back(std::move(*c));
  return out;
}

template <class T>
T only(const Captured& c) {
  EXPECT_EQ(c.cmds.size(), 1u);
  EXPECT_TRUE(c.cmds.empty() || std::holds_alternative<T>(c.cmds[0]))
      << (c.cmds.empty() ? "none" : std::string(net_cmd_name(c.cmds[0])));
  if (c.cmds.empty() || !std::holds_alternative<T>(c.cmds[0])) return T{};
  return std::get<T>(c.cmds[0]);
}

TEST(HandleQel, CommandWordsInAnyCaseAndWithSlashes) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"qel://Ready", "Ready"},
      {"qel://READY/", "Ready"},
      {"qel://ready//", "Ready"},
      {"qel://qel://ready", "Ready"},
      {"qel://refreshFollows", "RefreshFollows"},
      {"qel://refreshPlayer", "RefreshPlayer"},
      {"qel://authStart", "AuthStart"},
      {"qel://authconfirm", "AuthConfirm"},
      {"qel://authLogout", "AuthLogout"},
      {"qel://back", "Back"},
      {"qel://pip?x=1", "Pip"},
      {"qel://connect", "Connect"},
      {"qel://send", "Send"},
      {"qel://browseCategories", "BrowseCategories"},
      {"qel://browseStreams", "BrowseStreams"},
      {"qel://browseCategoryStreams", "BrowseCategoryStreams"},
      {"qel://searchChannels", "SearchChannels"},
      {"qel://fetchChatters", "FetchChatters"},
      {"qel://redeemReward", "RedeemReward"},
      {"qel://chatRetry", "ChatRetry"},
      {"qel://chatretry/", "ChatRetry"},
  };
  for (const auto& c : cases) {
    auto got = run_qel(c.url);
    ASSERT_EQ(got.cmds.size(), 1u) << c.url;
    EXPECT_EQ(net_cmd_name(got.cmds[0]), c.name) << c.url;
  }
}

TEST(HandleQel, WordsThatDoNothing) {
  for (const char* url : {"qel://orientation?mode=landscape",
                          "qel://videoRect?left=1&top=2&width=3&height=4", "qel://ready#x",
                          "qel://nonsense", "qel://", "qel://re%61dy"}) {
    auto got = run_qel(url);
    EXPECT_TRUE(got.cmds.empty()) << url;
    EXPECT_TRUE(got.opened.empty()) << url;
  }
}

TEST(HandleQel, QueryValues) {
  EXPECT_EQ(only<cmd::Connect>(run_qel("qel://connect")).channel, "");
  EXPECT_EQ(only<cmd::Connect>(run_qel("qel://connect?channel")).channel, "");
  EXPECT_EQ(only<cmd::Connect>(run_qel("qel://connect?channel=a&channel=b")).channel, "b");
  EXPECT_EQ(only<cmd::Connect>(run_qel("qel://connect?&&channel=x&")).channel, "x");
  EXPECT_EQ(only<cmd::Send>(run_qel("qel://send?text=a+b%2Bc")).text, "a b+c");
  EXPECT_EQ(only<cmd::Send>(run_qel("qel://send?text=100%")).text, "100%");
  EXPECT_EQ(only<cmd::Send>(run_qel("qel://send?text=%E2%82")).text, "\xEF\xBF\xBD");
  EXPECT_EQ(only<cmd::Send>(run_qel("qel://send?text=a=b#c")).text, "a=b#c");
  EXPECT_EQ(only<cmd::Send>(run_qel("qel://send?Text=x")).text, "");  // keys are case-sensitive

  EXPECT_FALSE(only<cmd::BrowseStreams>(run_qel("qel://browseStreams?cursor=")).cursor);
  EXPECT_EQ(only<cmd::BrowseCategories>(run_qel("qel://browseCategories?cursor=abc")).cursor, "abc");
  auto bcs = only<cmd::BrowseCategoryStreams>(run_qel("qel://browseCategoryStreams?name=Just%20Chatting"));
  EXPECT_EQ(bcs.name, "Just Chatting");
  EXPECT_FALSE(bcs.cursor);
  EXPECT_EQ(only<cmd::SearchChannels>(run_qel("qel://searchChannels?query=q%26a")).query, "q&a");
  EXPECT_EQ(only<cmd::FetchChatters>(run_qel("qel://fetchChatters?channel=Foo")).channel, "Foo");
}

TEST(HandleQel, RedeemRewardFieldsAndCost) {
  auto r = only<cmd::RedeemReward>(run_qel(
      "qel://redeemReward?channel_id=1&reward_id=r&title=&prompt=&input=hi&automatic_type=X&cost=-5"));
  EXPECT_EQ(r.channel_id, "1");
  EXPECT_EQ(r.reward_id, "r");
  EXPECT_EQ(r.title, "");
  EXPECT_FALSE(r.prompt);
  EXPECT_EQ(r.input, "hi");
  EXPECT_EQ(r.automatic_type, "X");
  EXPECT_EQ(r.cost, -5);

  struct Case {
    const char* cost;
    std::int64_t want;
  } cases[] = {
      {"cost=%2B7", 7},
      {"cost=+7", 0},  // a raw "+" in a query is a blank
      {"cost=9223372036854775807", INT64_MAX},
      {"cost=-9223372036854775808", INT64_MIN},
      {"cost=12abc", 0},
      {"cost=%205", 0},
      {"cost=%2B", 0},
      {"cost=-", 0},
      {"cost=", 0},
      {"cost=12345678901234567890", 0},
      {"cost=9223372036854775808", 0},
      {"cost=%2B-1", 0},
      {"x=1", 0},
  };
  for (const auto& c : cases) {
    auto got = only<cmd::RedeemReward>(run_qel(std::string("qel://redeemReward?") + c.cost));
    EXPECT_EQ(got.cost, c.want) << c.cost;
  }
}

TEST(HandleQel, OpenUrlOnlyForAbsoluteWebAddresses) {
  EXPECT_EQ(run_qel("qel://openUrl?url=https%3A%2F%2Fwww.example.com%2Factivate").opened,
            std::vector<std::string>{"https://www.example.com/activate"});
  EXPECT_EQ(run_qel("qel://openurl?url=HTTP://example.com").opened,
            std::vector<std::string>{"HTTP://example.com"});
  for (const char* url : {"qel://openUrl?url=ftp%3A%2F%2Fexample.com", "qel://openUrl?url=%2Frelative",
                          "qel://openUrl?url=example.com", "qel://openUrl?url=file%3A%2F%2F%2Fetc%2Fpasswd",
                          "qel://openUrl?url=javascript%3Aalert(1)", "qel://openUrl", "qel://openUrl?url="}) {
    auto got = run_qel(url);
    EXPECT_TRUE(got.opened.empty()) << url;
    EXPECT_TRUE(got.cmds.empty()) << url;
  }
}

TEST(HandleQel, LogAndErrorWriteBootLogLines) {
  qel_test::TempDir dir;
  qel_test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  run_qel("qel://log");              // no msg: nothing
  run_qel("qel://log?msg=");         // empty msg: the line with nothing after ": "
  run_qel("qel://LOG?msg=hello+there%21");
  run_qel("qel://error?msg=dispatch%20chat%3A%20boom");
  EXPECT_EQ(qel_test::log_messages(read_file(dir.path() / "PlivonChat" / "qel-boot.log")),
            "js log: \njs log: hello there!\njs error: dispatch chat: boom\n");
}

// One log entry is one line: a page's text cannot write a line that looks like the program's own.
TEST(HandleQel, LineBreaksInALogMessageStayInItsOneLine) {
  struct Case {
    const char* url;
    const char* line;
  };
  const Case cases[] = {
      {"qel://log?msg=a%0Ab", "js log: a\\nb"},
      {"qel://log?msg=a%0D%0A%5Bqel%5D%20main%20start", "js log: a\\r\\n[qel] main start"},
      {"qel://error?msg=a%0Db", "js error: a\\rb"},
      {"qel://log?msg=a%E2%80%A8b%E2%80%A9c%C2%85d", "js log: a\\u2028b\\u2029c\\u0085d"},
      {"qel://log?msg=tab%09stays", "js log: tab\tstays"},
  };
  for (const auto& c : cases) {
    qel_test::TempDir dir;
    qel_test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
    run_qel(c.url);
    EXPECT_EQ(qel_test::log_messages(read_file(dir.path() / "PlivonChat" / "qel-boot.log")), std::string(c.line) + "\n") << c.url;
  }
  // Any caller's text, a service's error text for one.
  qel_test::TempDir dir;
  qel_test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  qel_app::boot_log("helix 401 Unauthorized: {\"a\":\n\"b\"}\r\n");
  EXPECT_EQ(qel_test::log_messages(read_file(dir.path() / "PlivonChat" / "qel-boot.log")),
            "helix 401 Unauthorized: {\"a\":\\n\"b\"}\\r\\n\n");
}

TEST(HandleQel, ClosedQueueDropsSilently) {
  qel_test::TempDir dir;
  qel_test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  auto [tx, rx] = CommandQueue::make();
  { auto gone = std::move(rx); }
  ASSERT_FALSE(tx.send(cmd::Ready{}));  // the worker has ended: its queue takes nothing more
  std::vector<std::string> opened;
  const UrlOpener open = [&](const std::string& u) { opened.push_back(u); };

  // The worker's commands go without a word; those that need no worker still do their work.
  EXPECT_NO_THROW(handle_qel("qel://ready", tx, open));
  EXPECT_NO_THROW(handle_qel("qel://connect?channel=foo", tx, open));
  handle_qel("qel://openUrl?url=https%3A%2F%2Fwww.example.com%2Factivate", tx, open);
  handle_qel("qel://log?msg=still+here", tx, open);
  EXPECT_EQ(opened, std::vector<std::string>{"https://www.example.com/activate"});
  EXPECT_EQ(qel_test::log_messages(read_file(dir.path() / "PlivonChat" / "qel-boot.log")), "js log: still here\n");
}

TEST(UrlDecode, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%25", "%"},
      {"%2541", "%41"},  // a decoded byte is never decoded again
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%4", "%4"},
      {"%", "%"},
      {"%c3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
      {"%00x", std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(qel_core::text::decode_query_value(c.in), c.out) << c.in;
}

TEST(DispatchJs, ExactScriptForm) {
  EXPECT_EQ(dispatch_js("player.reset", nlohmann::json::object()),
            R"(window.__qel&&window.__qel.dispatch("player.reset",{}))");
  nlohmann::json p = {{"b", 1}, {"a", true}, {"C", nullptr}, {"list", {1, 2.5, "x"}}};
  EXPECT_EQ(dispatch_js("chat", p),
            R"(window.__qel&&window.__qel.dispatch("chat",{"C":null,"a":true,"b":1,"list":[1,2.5,"x"]}))");
}

// Event names cannot need escaping (a check beside kPageEvents refuses such a name at compile
// time); every text inside the payload is escaped.
TEST(DispatchJs, StringEscapes) {
  const std::string tricky = std::string("q\"b\\t\tu\x01 \xC3\xA9/ \b\f\n\r") + "\xE2\x80\xA8";
  const std::string want = R"("q\"b\\t\tu\u0001 )" + std::string("\xC3\xA9") + R"(/ \b\f\n\r)" +
                           "\xE2\x80\xA8" + "\"";
  EXPECT_EQ(dispatch_js("chat", nlohmann::json{{"k", tricky}}),
            "window.__qel&&window.__qel.dispatch(\"chat\",{\"k\":" + want + "})");
  EXPECT_EQ(to_compact_json(nlohmann::json{{"k", tricky}}), "{\"k\":" + want + "}");
}

// The fetch script names its event through the event list and writes its path as a quoted
// script text, whatever the path holds.
TEST(FetchedEventJs, NamesTheEventAndQuotesThePath) {
  EXPECT_EQ(fetched_event_js("emotes.replace", "/a/b.json"),
            "fetch('/a/b.json',{cache:'no-store'}).then(function(r){return r.json()}).then(function(p){"
            "window.__qel&&window.__qel.dispatch('emotes.replace',p)}).catch(function(){})");
  const std::string js = fetched_event_js("emotes.replace", std::string("/it's\\\n", 7));
  EXPECT_EQ(js.rfind(R"(fetch('/it\'s\\\x0a',)", 0), 0u) << js;
}

TEST(DispatchJs, NumbersAndBadUtf8) {
  nlohmann::json p = {{"big", 1e300}, {"half", 0.1}, {"nan", std::nan("")},
                      {"inf", std::numeric_limits<double>::infinity()}, {"neg", -3}};
  EXPECT_EQ(to_compact_json(p), R"({"big":1e+300,"half":0.1,"inf":null,"nan":null,"neg":-3})");
  // Invalid UTF-8 from the network must not lose the whole event.
  EXPECT_EQ(dispatch_js("chat", nlohmann::json{{"t", "a\xFF" "b"}}),
            "window.__qel&&window.__qel.dispatch(\"chat\",{\"t\":\"a\xEF\xBF\xBD" "b\"})");
}

TEST(Navigation, OnlyOwnPageMayCommandAndNothingLeavesTheOrigin) {
  const std::string own = "http://127.0.0.1:4321";
  struct Case {
    const char* url;
    const char* current;
    NavVerdict want;
  } cases[] = {
      {"qel://ready", "http://127.0.0.1:4321/index.html", NavVerdict::Command},
      {"qel://ready", "http://127.0.0.1:4321", NavVerdict::Command},
      {"qel://ready", "http://127.0.0.1:4321/?x#y", NavVerdict::Command},
      {"qel://ready", "http://127.0.0.1:43210/index.html", NavVerdict::Cancel},
      {"qel://ready", "http://127.0.0.1:4321.evil.example/", NavVerdict::Cancel},
      {"qel://ready", "https://www.example.com/", NavVerdict::Cancel},
      {"qel://ready", "", NavVerdict::Cancel},
      {"qel://ready", "about:blank", NavVerdict::Cancel},
      {"QEL://ready", "http://127.0.0.1:4321/index.html", NavVerdict::Cancel},
      {"http://127.0.0.1:4321/index.html", "", NavVerdict::Allow},
      {"http://127.0.0.1:4321/index.html", "https://www.example.com/", NavVerdict::Allow},
      {"http://127.0.0.1:4321", "", NavVerdict::Allow},
      {"http://127.0.0.1:4321@evil.example/", "", NavVerdict::Cancel},
      {"http://127.0.0.1:43211/index.html", "", NavVerdict::Cancel},
      {"https://www.example.com/", "http://127.0.0.1:4321/index.html", NavVerdict::Cancel},
      {"about:blank", "http://127.0.0.1:4321/index.html", NavVerdict::Cancel},
      {"javascript:alert(1)", "http://127.0.0.1:4321/index.html", NavVerdict::Cancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.url, c.current, own), c.want) << c.url << " on " << c.current;
  }
}

}  // namespace
