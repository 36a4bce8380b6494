// The page build carried inside the program: a table generated at build time from the page's
// output folder, one record per file, sorted by path in ascending byte order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qel_app {

struct SpaRecord {
  std::string_view path;  // relative to the page build folder, "/" as separator
  std::string_view data;  // the file's bytes, stored plain
  std::array<std::uint8_t, 32> sha256;
  std::optional<std::uint64_t> last_modified;  // Unix seconds at build
  std::optional<std::uint64_t> created;
  std::optional<std::string_view> mime_type;
};

struct SpaFile {
  std::string_view data;  // borrowed from the table
  std::array<std::uint8_t, 32> sha256;
  std::optional<std::uint64_t> last_modified;
  std::optional<std::uint64_t> created;
  std::optional<std::string_view> mime_type;
};

struct SpaAssets {
  // The file at `path` ("\" read as "/", nothing else normalised), or nothing.
  static std::optional<SpaFile> get(std::string_view path);
  // Every path in ascending byte order.
  static std::span<const std::string_view> paths();
  // The generated table itself.
  static std::span<const SpaRecord> records();
};

// Binary search of a sorted table; what SpaAssets::get does on the built-in one.
std::optional<SpaFile> find_spa_file(std::span<const SpaRecord> table, std::string_view path);

}  // namespace qel_app
