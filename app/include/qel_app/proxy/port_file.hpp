// The local server's port kept between runs. The page's own storage (the quality the viewer
// chose, among others) belongs to the page's origin, and the origin holds the port: a port
// new at every start would throw that storage away each time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qel_core/error.hpp"

namespace qel_app::proxy {

struct PortFileRead {
  std::optional<std::uint16_t> port;  // the port the file names
  std::string problem;                // why a file that exists names none ("" when it is missing)
};

// A file holding one decimal port, 1 to 65535, with at most one line end after it.
PortFileRead read_port_file(const std::filesystem::path& path);

// Writes the port under a temporary name and renames it into place, so another instance
// reading the file at the same moment sees the old port or the new one, never a part of one.
qel_core::Result<void> write_port_file(const std::filesystem::path& path, std::uint16_t port);

}  // namespace qel_app::proxy
