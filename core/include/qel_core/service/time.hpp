// Stream times as the service's answers give them: RFC 3339 start times and the uptime labels
// the page shows for live streams (REST and GraphQL records alike).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel_core::service {

// Current UNIX time in whole seconds; 0 before 1970.
std::int64_t unix_now();

// UNIX seconds of an RFC 3339 time (also with a blank for "T", fractions dropped, any offset).
std::optional<std::int64_t> parse_rfc3339_unix(std::string_view text);

// Days from 1970-01-01 to a proleptic Gregorian date; nothing for a month outside 1..12 or a day
// outside 1..31 (the day is not checked against its month).
std::optional<std::int64_t> civil_unix_days(std::int32_t year, std::uint32_t month, std::uint32_t day);

// "1m", "59m", "1h 0m", "27h 5m": the uptime label of a stream running for `elapsed` seconds.
std::string duration_label_from_elapsed(std::int64_t elapsed);

// The uptime label of a stream started at an RFC 3339 time; empty when it cannot be read.
std::string duration_from_started(std::string_view started_at);

}  // namespace qel_core::service
