#include "qel_app/proxy/port_file.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "qel_core/config.hpp"
#include "qel_core/text.hpp"

namespace qel_app::proxy {

namespace fs = std::filesystem;

PortFileRead read_port_file(const fs::path& path) {
  PortFileRead out;
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  if (!fs::is_regular_file(path, ec)) {
    out.problem = "not a regular file";
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // A port is five digits; anything much longer is not one, however it goes on.
  text.resize(16);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    out.problem = "cannot be read";
    return out;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string_view digits = text;
  if (digits.ends_with("\n")) digits.remove_suffix(1);
  const auto value = qel_core::text::parse_decimal<std::uint16_t>(digits);
  if (!value || digits[0] == '0') {
    out.problem = "holds no port number";
    return out;
  }
  out.port = *value;
  return out;
}

qel_core::Result<void> write_port_file(const fs::path& path, std::uint16_t port) {
  if (const int err = qel_core::config::replace_file(path, std::to_string(port) + "\n"); err != 0) {
    return qel_core::Error::io(std::error_code(err, std::system_category()));
  }
  return {};
}

}  // namespace qel_app::proxy
