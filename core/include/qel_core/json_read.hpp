// Reading the members of the service's JSON answers.
//
// The answers are outside input whose shape the service may change at any time, so a parser
// never trusts a member's type: a member of the wrong type reads as missing, exactly like an
// absent one, and nothing here throws. Each reader takes the object by pointer (nullptr, or a
// value that is not an object, reads as an object without members) so that a walk down a path
// needs no checks between its steps; the reference forms are for the first step.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qel_core/error.hpp"

namespace qel_core::json_read {

using nlohmann::json;

// The member `key` of `j`, whatever its type; nothing when `j` is missing, is not an object or
// lacks the member.
inline const json* member(const json* j, std::string_view key) {
  if (j == nullptr || !j->is_object()) return nullptr;
  const auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}
inline const json* member(const json& j, std::string_view key) { return member(&j, key); }

// The member `key` when it is an object itself: one step of a path walk.
inline const json* object_member(const json* j, std::string_view key) {
  const json* m = member(j, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}
inline const json* object_member(const json& j, std::string_view key) { return object_member(&j, key); }

// The object at the end of a path of object members, e.g. {"data", "user", "channel"}; nothing
// as soon as one step is missing or not an object.
inline const json* object_path(const json* j, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) j = object_member(j, key);
  return j;
}
inline const json* object_path(const json& j, std::initializer_list<std::string_view> keys) {
  return object_path(&j, keys);
}

// A value as text: only a JSON string counts.
inline std::optional<std::string> as_string(const json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A value as a whole number: only a JSON integer within the signed 64-bit range counts (no
// fractions, no decimal texts, no unsigned value above the signed maximum).
inline std::optional<std::int64_t> as_int(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// A value as a truth value: only JSON true and false count.
inline std::optional<bool> as_bool(const json* v) {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The member `key` as text; empty when it is missing or not a string.
inline std::string string_member(const json* j, std::string_view key) {
  return as_string(member(j, key)).value_or(std::string());
}
inline std::string string_member(const json& j, std::string_view key) { return string_member(&j, key); }

// The member `key` as a whole number (see `as_int`).
inline std::optional<std::int64_t> int_member(const json* j, std::string_view key) { return as_int(member(j, key)); }
inline std::optional<std::int64_t> int_member(const json& j, std::string_view key) { return int_member(&j, key); }

// The member `key` as a truth value; `fallback` when it is missing or not a boolean.
inline bool bool_member(const json* j, std::string_view key, bool fallback = false) {
  return as_bool(member(j, key)).value_or(fallback);
}
inline bool bool_member(const json& j, std::string_view key, bool fallback = false) {
  return bool_member(&j, key, fallback);
}

// A member as text the way the REST answers are read: a string as is, a number in decimal (some
// ids arrive as numbers), anything else (or missing) empty.
std::string string_or_number(const json& object, std::string_view key);

// Parses JSON text; a failure is a `Json` error with the reader's message, line and column.
Result<json> parse_json(std::string_view text);

}  // namespace qel_core::json_read
