// docs/protocol.md against the native side: the command rows the parser reads (their words and
// parameters) and the event names dispatch_js accepts. A name or a parameter in one and not in
// the other fails here, so the document cannot fall behind the code (the compiler already refuses
// an event outside the list). The payload members are held to it wherever a test records the
// events the worker posts (tests/support/ui_recorder.hpp).
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "protocol_doc.hpp"
#include "qel_app/page/bridge.hpp"

namespace {

using namespace qel_app;
using qel_test::DocRow;
using qel_test::protocol_table;

template <class Names>
std::set<std::string> as_set(const Names& names) {
  std::set<std::string> out;
  for (std::string_view n : names) out.emplace(n);
  return out;
}

// Both ways at once: the message names what each side is missing.
void expect_same(const std::set<std::string>& table, const std::set<std::string>& code, const char* what) {
  std::vector<std::string> only_table;
  std::vector<std::string> only_code;
  std::set_difference(table.begin(), table.end(), code.begin(), code.end(), std::back_inserter(only_table));
  std::set_difference(code.begin(), code.end(), table.begin(), table.end(), std::back_inserter(only_code));
  EXPECT_TRUE(only_table.empty() && only_code.empty())
      << what << ": in docs/protocol.md only: " << testing::PrintToString(only_table)
      << "; in the code only: " << testing::PrintToString(only_code);
}

TEST(ProtocolDoc, CommandsTheNativeSideReadsAreTheParsersWords) {
  const auto rows = protocol_table("Commands");
  ASSERT_FALSE(rows.empty()) << "no command rows in docs/protocol.md";
  std::set<std::string> read;
  std::set<std::string> seen;
  for (const DocRow& r : rows) {
    EXPECT_TRUE(seen.insert(r.name).second) << "command listed twice: " << r.name;
    ASSERT_EQ(r.cells.size(), 4u) << r.name;
    const std::string& page_sends = r.cells[1];
    const std::string& native_reads = r.cells[2];
    EXPECT_TRUE(page_sends == "yes" || page_sends == "no") << r.name << ": " << page_sends;
    EXPECT_TRUE(native_reads == "yes" || native_reads == "no") << r.name << ": " << native_reads;
    if (native_reads == "yes") read.insert(r.name);
  }
  std::vector<std::string_view> words;
  for_each_command_row([&](const auto& row) { words.push_back(row.word); });
  expect_same(read, as_set(words), "commands the native side reads");
}

// The table's own word for a command the native side ignores reaches nothing: the parser does
// not read it under another spelling either.
TEST(ProtocolDoc, CommandsListedAsIgnoredQueueNothing) {
  for (const DocRow& r : protocol_table("Commands")) {
    if (r.cells.size() != 4u || r.cells[2] != "no") continue;
    auto [tx, rx] = CommandQueue::make();
    std::vector<std::string> opened;
    handle_qel("qel://" + r.name + "?mode=landscape&url=http%3A%2F%2F127.0.0.1%2F", tx,
               [&](const std::string& u) { opened.push_back(u); });
    EXPECT_FALSE(rx.try_receive().has_value()) << r.name;
    EXPECT_TRUE(opened.empty()) << r.name;
  }
}

TEST(ProtocolDoc, EventsTheNativeSideSendsAreTheDispatchList) {
  const auto rows = protocol_table("Events");
  ASSERT_FALSE(rows.empty()) << "no event rows in docs/protocol.md";
  const std::set<std::string> senders = {"native worker", "UI presenters", "second native host only"};
  std::set<std::string> native;
  std::set<std::string> seen;
  for (const DocRow& r : rows) {
    EXPECT_TRUE(seen.insert(r.name).second) << "event listed twice: " << r.name;
    ASSERT_EQ(r.cells.size(), 3u) << r.name;
    const std::string& sender = r.cells[1];
    EXPECT_TRUE(senders.count(sender)) << r.name << ": unknown sender " << sender;
    if (sender != "second native host only") native.insert(r.name);
  }
  expect_same(native, as_set(kPageEvents), "events the native side sends");
}

// Each row's parameters: key -> type as docs/protocol.md writes the type.
std::map<std::string, std::map<std::string, std::string>> parsers_params() {
  std::map<std::string, std::map<std::string, std::string>> out;
  for_each_command_row([&](const auto& row) {
    auto& params = out[std::string(row.word)];
    for (const auto& p : row.params) params.emplace(p.key, param_type_name(p.type));
  });
  return out;
}

TEST(ProtocolDoc, CommandParametersAreTheRowsParameters) {
  const auto code = parsers_params();
  for (const DocRow& r : protocol_table("Commands")) {
    ASSERT_EQ(r.cells.size(), 4u) << r.name;
    std::vector<std::string> malformed;
    const auto documented = qel_test::documented_params(r.cells[0], malformed);
    EXPECT_TRUE(malformed.empty()) << r.name << ": parameters not written as keys, a colon and a type: "
                                   << testing::PrintToString(malformed);
    if (r.cells[2] != "yes") continue;
    const auto it = code.find(r.name);
    if (it == code.end()) continue;  // the names test says so
    EXPECT_EQ(documented, it->second) << r.name << ": docs/protocol.md (left) and the parser's row (right)";
  }
}

TEST(ProtocolDoc, EveryEventRowNamesItsPayloadMembers) {
  for (const DocRow& r : protocol_table("Events")) {
    ASSERT_FALSE(r.cells.empty()) << r.name;
    const auto payload = qel_test::documented_payload(r.cells[0]);
    EXPECT_TRUE(!payload.members.empty() || r.cells[0] == "empty object")
        << r.name << ": no member in backticks in " << r.cells[0];
  }
}

// The check the event recorders run on every payload they see finds what it is for.
TEST(ProtocolDoc, APayloadMemberTheTableLacksFails) {
  qel_test::expect_documented_payload("points", {{"balance", 10}, {"claimed", 0}});
  qel_test::expect_documented_payload("chat", nlohmann::json::array({{{"id", "1"}, {"username", "a"}}}));
  qel_test::expect_documented_payload("emotes.reset", nlohmann::json::object());
  EXPECT_NONFATAL_FAILURE(qel_test::expect_documented_payload("points", {{"balance", 10}, {"claimd", 0}}),
                          "\"claimd\"");
  EXPECT_NONFATAL_FAILURE(qel_test::expect_documented_payload("emotes.reset", {{"channel", "a"}}), "\"channel\"");
  // A nested object's members are its own business; the item of an array is held to the list.
  EXPECT_NONFATAL_FAILURE(qel_test::expect_documented_payload("chat", nlohmann::json::array({{{"userName", "a"}}})),
                          "\"userName\"");
  EXPECT_NONFATAL_FAILURE(qel_test::expect_documented_payload("chat", {{"id", "1"}}), "documented as an array");
  EXPECT_NONFATAL_FAILURE(qel_test::expect_documented_payload("points", nlohmann::json::array()), "not an object");
}

}  // namespace
