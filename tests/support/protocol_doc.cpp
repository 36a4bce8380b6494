/*
 * Turns the Markdown tables of docs/protocol.md into data that tests can compare with real
 * behaviour. Rows are picked by section heading, and their cells then go through one of two small
 * parsers, for parameters or for payload members. The payload check builds on both the row reader
 * and the payload parser, and keeps the parsed "Events" table for the life of the process.
 * Problems in a parameter cell are handed back to the caller, while payload mismatches are
 * reported as GoogleTest failures.
 */
#include "protocol_doc.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "paths.hpp"

namespace qel_test {

namespace {

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Gives one piece more than there are separators, so the result is never empty: an empty `s`
// yields one empty piece.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (auto at = s.find(sep); at != std::string::npos; at = s.find(sep, from)) {
    out.push_back(s.substr(from, at - from));
    from = at + sep.size();
  }
  out.push_back(s.substr(from));
  return out;
}

// "`a`, `b`" as {a, b}; nothing when the text is anything else.
std::vector<std::string> key_list(const std::string& text) {
  std::vector<std::string> keys;
  for (const std::string& piece : split(trimmed(text), ", ")) {
    // Two backticks and at least one character between them; one bad piece rejects the whole list.
    if (piece.size() < 3 || piece.front() != '`' || piece.back() != '`') return {};
    const std::string key = piece.substr(1, piece.size() - 2);
    if (key.find('`') != std::string::npos) return {};
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

std::vector<DocRow> protocol_table(const std::string& heading) {
  std::vector<DocRow> rows;
  std::istringstream in(read_file(source_dir() / "docs" / "protocol.md"));
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      // Each "## " heading switches collecting on or off again; a "### " line does not match, so
      // subsections stay part of their section.
      inside = line.rfind("## " + heading, 0) == 0;
      continue;
    }
    if (!inside || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    // Dropping the leading pipe makes the name the first cell. A pipe that ends the line adds no
    // empty cell, because getline finds nothing after it.
    std::istringstream cols(line.substr(1));
    std::string cell;
    while (std::getline(cols, cell, '|')) cells.push_back(trimmed(cell));
    const std::string& first = cells.front();
    DocRow row;
    row.name = first.substr(1, first.size() - 2);  // without the backticks
    row.cells.assign(cells.begin() + 1, cells.end());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::map<std::string, std::string> documented_params(const std::string& cell, std::vector<std::string>& malformed) {
  std::map<std::string, std::string> out;
  if (cell == "none") return out;
  // "`a`, `b`: text, required; `c`: optional text" gives a and b the type "text" and c "optional
  // text".
  for (const std::string& group : split(cell, "; ")) {
    const auto colon = group.find(':');
    const std::vector<std::string> keys = colon == std::string::npos ? std::vector<std::string>{} : key_list(group.substr(0, colon));
    if (keys.empty()) {
      malformed.push_back(group);
      continue;
    }
    const std::string description = trimmed(group.substr(colon + 1));
    const std::string type = trimmed(description.substr(0, description.find(',')));
    for (const std::string& key : keys) {
      // A repeated key keeps its first type, and the group repeating it is reported.
      if (!out.emplace(key, type).second) malformed.push_back(group);
    }
  }
  return out;
}

DocumentedPayload documented_payload(const std::string& cell) {
  DocumentedPayload out;
  out.array = cell.rfind("array of", 0) == 0;
  int depth = 0;
  int groups = 0;  // parenthesised groups opened so far
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const char c = cell[i];
    if (c == '(') {
      ++depth;
      ++groups;
    } else if (c == ')') {
      --depth;
    } else if (c == '`') {
      const auto end = cell.find('`', i + 1);
      if (end == std::string::npos) break;
      // An object's members stand outside parentheses: "`id`, `user` (`name`)" gives id and user.
      // An array's stand inside the first group: "array of objects (`id`, `text`)" gives both.
      const bool wanted = out.array ? depth == 1 && groups == 1 : depth == 0;
      if (wanted) out.members.insert(cell.substr(i + 1, end - i - 1));
      // Jumps to the closing backtick, so parentheses inside a quoted name do not change the
      // depth.
      i = end;
    }
  }
  return out;
}

void expect_documented_payload(const std::string& name, const nlohmann::json& payload) {
  // Built on the first call only, so the document is read once however many events are checked.
  static const std::map<std::string, DocumentedPayload> documented = [] {
    std::map<std::string, DocumentedPayload> out;
    for (const DocRow& r : protocol_table("Events")) {
      if (!r.cells.empty()) out.emplace(r.name, documented_payload(r.cells[0]));
    }
    return out;
  }();
  const auto it = documented.find(name);
  if (it == documented.end()) return;
  const DocumentedPayload& doc = it->second;
  const auto check_members = [&](const nlohmann::json& object, const char* where) {
    if (!object.is_object()) {
      ADD_FAILURE() << "\"" << name << "\": " << where << " is not an object: " << object.dump();
      return;
    }
    for (const auto& [member, value] : object.items()) {
      // Checks one way only: a listed member that the payload lacks is no failure.
      EXPECT_TRUE(doc.members.count(member))
          << "\"" << name << "\" carries the member \"" << member << "\" (in " << where
          << "), which docs/protocol.md does not list; payload: " << payload.dump();
    }
  };
  if (doc.array) {
    if (!payload.is_array()) {
      ADD_FAILURE() << "\"" << name << "\" is documented as an array: " << payload.dump();
      return;
    }
    for (const auto& item : payload) check_members(item, "an item");
  } else {
    check_members(payload, "the payload");
  }
}

}  // namespace qel_test
