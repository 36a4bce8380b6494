#include "qel_app/proxy/port_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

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
  unsigned value = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() || digits[0] == '0' ||
      value > 65535) {
    out.problem = "holds no port number";
    return out;
  }
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

qel_core::Result<void> write_port_file(const fs::path& path, std::uint16_t port) {
  const std::string text = std::to_string(port) + "\n";
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return qel_core::Error::io(std::error_code(errno, std::system_category()));
  int err = 0;
  const ssize_t n = ::write(fd, text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size())) err = n < 0 ? errno : EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return qel_core::Error::io(std::error_code(err, std::system_category()));
  }
  return {};
}

}  // namespace qel_app::proxy
