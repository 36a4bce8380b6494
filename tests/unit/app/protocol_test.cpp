// docs/protocol.md against the native side's two lists: the command words the parser reads (the
// rows of commands.hpp) and the event names dispatch_js accepts. A name in one and not in the
// other fails here, so the document cannot fall behind the code (the compiler already refuses
// an event outside the list).
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths.hpp"
#include "qel_app/page/bridge.hpp"

namespace {

using namespace qel_app;

// One table row: its name (the first cell, in backticks) and the cells after it, trimmed.
struct Row {
  std::string name;
  std::vector<std::string> cells;
};

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The rows of the table under the heading that starts with `heading`, up to the next heading.
std::vector<Row> table_rows(const std::string& doc, const std::string& heading) {
  std::vector<Row> rows;
  std::istringstream in(doc);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      inside = line.rfind("## " + heading, 0) == 0;
      continue;
    }
    if (!inside || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream cols(line.substr(1));
    std::string cell;
    while (std::getline(cols, cell, '|')) cells.push_back(trimmed(cell));
    const std::string& first = cells.front();
    Row row;
    row.name = first.substr(1, first.size() - 2);  // without the backticks
    row.cells.assign(cells.begin() + 1, cells.end());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string protocol_doc() { return qel_test::read_file(qel_test::source_dir() / "docs" / "protocol.md"); }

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
  const auto rows = table_rows(protocol_doc(), "Commands");
  ASSERT_FALSE(rows.empty()) << "no command rows in docs/protocol.md";
  std::set<std::string> read;
  std::set<std::string> seen;
  for (const Row& r : rows) {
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
  for (const Row& r : table_rows(protocol_doc(), "Commands")) {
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
  const auto rows = table_rows(protocol_doc(), "Events");
  ASSERT_FALSE(rows.empty()) << "no event rows in docs/protocol.md";
  const std::set<std::string> senders = {"native worker", "UI presenters", "second native host only"};
  std::set<std::string> native;
  std::set<std::string> seen;
  for (const Row& r : rows) {
    EXPECT_TRUE(seen.insert(r.name).second) << "event listed twice: " << r.name;
    ASSERT_EQ(r.cells.size(), 3u) << r.name;
    const std::string& sender = r.cells[1];
    EXPECT_TRUE(senders.count(sender)) << r.name << ": unknown sender " << sender;
    if (sender != "second native host only") native.insert(r.name);
  }
  expect_same(native, as_set(kPageEvents), "events the native side sends");
}

}  // namespace
