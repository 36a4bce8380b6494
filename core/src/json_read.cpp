#include "qel_core/json_read.hpp"

#include <algorithm>
#include <utility>

namespace qel_core::json_read {

std::string string_or_number(const json& object, std::string_view key) {
  const json* m = member(object, key);
  if (m == nullptr) return {};
  if (m->is_string()) return m->get<std::string>();
  if (m->is_number()) return m->dump();
  return {};
}

Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // Position from the reader's byte offset; the message without its own "[json.exception...]"
    // tag and position, which JsonError adds back in its own words.
    std::size_t line = 1, column = 0;
    const std::size_t upto = std::min<std::size_t>(e.byte, text.size());
    for (std::size_t i = 0; i < upto; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    if (column == 0) column = 1;
    std::string msg = e.what();
    if (auto p = msg.find(": "); p != std::string::npos && msg.find("parse error") != std::string::npos)
      msg = msg.substr(p + 2);
    return Error::json(error::JsonError(std::move(msg), line, column));
  } catch (const json::exception& e) {
    return Error::json(error::JsonError(e.what()));
  }
}

}  // namespace qel_core::json_read
