// docs/protocol.md as the tests read it: its tables' rows, a command's parameters and an event's
// payload members, in the fixed forms the document's opening paragraphs describe.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel_test {

// One table row: its name (the first cell, without its backticks) and the cells after it,
// trimmed.
struct DocRow {
  std::string name;
  std::vector<std::string> cells;
};

// The rows of the table under the heading of docs/protocol.md that starts with `heading`.
std::vector<DocRow> protocol_table(const std::string& heading);

// A command's parameter cell as key -> type ("text", "optional text", ...; for a command only the
// page reads, whatever the cell says); "none" is no parameter. A group that is not keys, a colon
// and a type goes into `malformed`.
std::map<std::string, std::string> documented_params(const std::string& cell, std::vector<std::string>& malformed);

// An event's payload cell: an object's members, or, for "array of ...", its items' members.
struct DocumentedPayload {
  bool array = false;
  std::set<std::string> members;
};
DocumentedPayload documented_payload(const std::string& cell);

// Fails the running test for each member of `payload` (or of its items) that the row of event
// `name` does not list, and for a payload of the other shape. Events the document does not list
// are left to the compile-time list.
void expect_documented_payload(const std::string& name, const nlohmann::json& payload);

}  // namespace qel_test
