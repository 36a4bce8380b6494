#include "qel_core/token_store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

namespace qel_core::token_store {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
using Key = std::array<unsigned char, kKeySize>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::optional<Key> read_key(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Key key{};
  in.read(reinterpret_cast<char*>(key.data()), key.size());
  if (in.gcount() != static_cast<std::streamsize>(key.size())) return std::nullopt;
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;  // not a key we wrote
  return key;
}

Error io_error(int err, const std::string& what) {
  std::error_code code(err, std::generic_category());
  return Error::io(error::IoError(code, what + ": " + code.message()));
}

// Writes a fresh key readable by the user alone. A key file that exists but is not a key we
// wrote is replaced (tokens sealed under it could not be opened anyway).
Result<Key> create_key(const std::filesystem::path& folder) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Error::msg("token key: no random bytes available");
  }
  const auto final_path = folder / kKeyFileName;
  const auto tmp_path = folder / (std::string(kKeyFileName) + ".tmp" + std::to_string(::getpid()));
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno, "token key " + tmp_path.string());
  ::fchmod(fd, 0600);  // O_CREAT honours the umask only; make the mode exact
  ssize_t written = ::write(fd, key.data(), key.size());
  int err = written == static_cast<ssize_t>(key.size()) ? 0 : (written < 0 ? errno : EIO);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp_path.c_str(), final_path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp_path.c_str());
    return io_error(err, "token key " + final_path.string());
  }
  return key;
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

bool is_sealed(std::string_view value) { return value.starts_with(kMarker); }

Result<std::string> seal(const std::filesystem::path& folder, std::string_view label,
                         std::string_view plain) {
  std::optional<Key> key = read_key(folder / kKeyFileName);
  if (!key) {
    auto made = create_key(folder);
    if (!made) return std::move(made).error();
    key = *made;
  }
  std::vector<unsigned char> blob(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) {
    return Error::msg("token seal: no random bytes available");
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), blob.data() + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                blob.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return Error::msg("token seal: cipher failure");
  return std::string(kMarker) + base64_encode(blob);
}

std::optional<std::string> open(const std::filesystem::path& folder, std::string_view label,
                                std::string_view sealed) {
  if (!is_sealed(sealed)) return std::nullopt;
  auto blob = base64_decode(sealed.substr(kMarker.size()));
  if (!blob || blob->size() < kNonceSize + kTagSize) return std::nullopt;
  std::optional<Key> key = read_key(folder / kKeyFileName);
  if (!key) return std::nullopt;
  const std::size_t body = blob->size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob->data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              blob->data() + kNonceSize, static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                blob->data() + kNonceSize + body) == 1;
  if (!ok) return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    return std::nullopt;  // wrong key, or the value was altered
  }
  return plain;
}

}  // namespace qel_core::token_store
