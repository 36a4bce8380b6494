/*
 * Seals short strings with AES-256-GCM under a per-folder key and opens them again. The key lives
 * in the desktop keyring or, when that cannot be used, in a key file inside the folder. Both seal
 * and open begin with find_keys, which reads the two places and may move a file key into the
 * keyring, so even opening a value can remove the key file. Only the sealing path creates a key. A
 * sealed value is the marker followed by base64 of nonce, ciphertext and tag, in that order.
 */
#include "qel_core/token_store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "qel_core/log.hpp"
#include "token_keyring.hpp"

namespace qel_core::token_store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
using Key = std::array<unsigned char, kKeySize>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Says `line` once per process: both tokens go through the same key, and one start should
// not tell the same thing twice.
void log_once(const std::string& line) {
  // Both statics live as long as the process and are shared by all threads. The lock is released
  // before the line is written, so logging does not hold up other callers.
  static std::mutex m;
  static std::set<std::string> said;
  {
    std::lock_guard lock(m);
    if (!said.insert(line).second) return;
  }
  log::line(line);
}

// Takes the error number as a value because later calls such as close or unlink may overwrite
// errno before the message is built.
Error io_error(int err, const std::string& what) {
  std::error_code code(err, std::generic_category());
  return Error::io(error::IoError(code, what + ": " + code.message()));
}

std::string base64_encode(const unsigned char* bytes, std::size_t size) {
  // Every started group of 3 bytes becomes 4 characters: a 32-byte key gives 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so the padding is taken off here. A
  // 44-character key text decodes to 33 bytes, and its single '=' brings that to 32.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Nothing unless the text is valid base64 of exactly 32 bytes, so a foreign or damaged keyring
// entry is not used as a key.
std::optional<Key> key_from_text(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != kKeySize) return std::nullopt;
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// What the key file of a folder holds.
struct FileKey {
  // Missing and Unreadable must stay apart: a missing file may be replaced by a new key, while an
  // unreadable one stops sealing. The key field has meaning only when the state is Ok.
  enum class State { Missing, Ok, Unreadable };
  State state = State::Missing;
  Key key{};
  std::string why;  // Unreadable: what is wrong with it
};

FileKey read_key_file(const fs::path& file) {
  FileKey out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    out.state = FileKey::State::Unreadable;
    out.why = std::strerror(errno);
    return out;
  }
  // From here the file exists, so it counts as unreadable until exactly 32 bytes have been read
  // from it.
  out.state = FileKey::State::Unreadable;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    out.why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.why = "not a regular file";
  } else {
    // The spare byte reveals a file that is too long without reading it all: 33 bytes read means
    // "longer than a key", while 5 bytes followed by end of file gives "holds 5 of a key's 32
    // bytes".
    unsigned char buf[kKeySize + 1];
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.why = std::strerror(errno);
        break;
      }
      got += static_cast<std::size_t>(n);
      if (n == 0 || got == sizeof buf) break;
    }
    if (out.why.empty() && got != kKeySize) {
      out.why = got > kKeySize ? "longer than a key" : "holds " + std::to_string(got) + " of a key's 32 bytes";
    } else if (out.why.empty()) {
      std::copy(buf, buf + kKeySize, out.key.begin());
      out.state = FileKey::State::Ok;
    }
  }
  ::close(fd);
  return out;
}

Error unreadable_key_file(const fs::path& file, const std::string& why) {
  return Error::io(error::IoError(
      std::make_error_code(std::errc::io_error),
      "token key file " + file.string() + " cannot be read (" + why +
          "); it was left as it is: put the right key file back, or remove it and sign in again"));
}

// Makes the folder's key file, exclusively: the key is written whole under a private name and
// then linked to the key file's name, which fails when the name exists. So an instance that
// loses the race reads the winner's key, and nobody ever reads half a key.
Result<Key> create_key_file(const fs::path& folder) {
  Key key{};
  unsigned char tag[6];
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 || RAND_bytes(tag, sizeof tag) != 1) {
    return Error::msg("token key: no random bytes available");
  }
  const fs::path final_path = folder / kKeyFileName;
  std::string suffix;
  // One hex digit per random byte, from its low four bits: 0xAB gives 'b'. With the process id
  // this keeps the private names of several instances apart.
  for (unsigned char b : tag) suffix += "0123456789abcdef"[b & 0xF];
  // The private file sits in the same folder because a hard link cannot cross file systems.
  const fs::path tmp = folder / ("." + std::string(kKeyFileName) + "." + std::to_string(::getpid()) + "." + suffix);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno, "token key file " + final_path.string());
  ::fchmod(fd, 0600);  // O_CREAT honours the umask only; make the mode exact
  const ssize_t written = ::write(fd, key.data(), key.size());
  // A short write sets no errno, so it is reported as EIO. The first error is kept in err, and
  // each later step runs only while err is 0.
  int err = written == static_cast<ssize_t>(key.size()) ? 0 : (written < 0 ? errno : EIO);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::link(tmp.c_str(), final_path.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err == 0) return key;
  // Only the link can give EEXIST here, since a failed open has already returned. Another
  // instance's key is now in place, and using it keeps both instances on one key.
  if (err == EEXIST) {
    FileKey theirs = read_key_file(final_path);
    if (theirs.state == FileKey::State::Ok) return theirs.key;
    return unreadable_key_file(final_path, theirs.state == FileKey::State::Missing ? "gone again" : theirs.why);
  }
  return io_error(err, "token key file " + final_path.string());
}

// The keyring knows a folder by its absolute path.
std::string folder_id(const fs::path& folder) {
  std::error_code ec;
  // Resolves symbolic links and dots in the part of the path that exists, so different spellings
  // of one folder find the same entry. Trailing slashes are dropped below for the same reason,
  // except for the root itself.
  fs::path p = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) p = fs::absolute(folder, ec).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void note_file_in_use(const fs::path& file, const std::string& why) {
  log_once("token key: " + why + "; the key stays in " + file.string());
}

// The keys a folder has: the keyring's and the file's. A key file with no key beside it in the
// keyring is moved there (and removed once the keyring has handed it back).
struct Keys {
  std::optional<Key> ring;
  bool ring_usable = false;  // the keyring answers and had no key: a new key may go there
  std::string ring_why;      // why not, when it does not
  FileKey file;
};

// At most one lookup and one store per call. When the keyring cannot be used, a file key is still
// returned, so callers can go on with it.
Keys find_keys(const fs::path& folder) {
  Keys k;
  const fs::path file = folder / kKeyFileName;
  const std::string id = folder_id(folder);
  k.file = read_key_file(file);
  const keyring::Answer found = keyring::lookup(id);
  if (found.kind == keyring::Answer::Kind::Found) {
    k.ring = key_from_text(found.text);
    // The odd entry is not overwritten: ring_usable stays false, so sealing falls back to the key
    // file.
    if (!k.ring) k.ring_why = "the desktop keyring's entry for " + id + " is not a key";
    return k;
  }
  if (found.kind == keyring::Answer::Kind::Unavailable) {
    k.ring_why = found.text;
    if (k.file.state != FileKey::State::Missing) note_file_in_use(file, found.text);
    return k;
  }
  // No readable file key to move. This includes the Unreadable state, which key_for_seal must
  // check before it acts on ring_usable.
  if (k.file.state != FileKey::State::Ok) {
    k.ring_usable = true;
    return k;
  }
  const keyring::Answer stored = keyring::store(id, base64_encode(k.file.key.data(), k.file.key.size()));
  if (stored.kind != keyring::Answer::Kind::Found) {
    note_file_in_use(file, stored.text);
    return k;
  }
  k.ring = key_from_text(stored.text);
  // The file is removed only when the keyring handed back the very same key. If another instance
  // stored a different one, both keys are kept, because values sealed under the file's key still
  // need it.
  if (k.ring && *k.ring == k.file.key && ::unlink(file.c_str()) == 0) {
    log_once("token key: moved from " + file.string() + " into the desktop keyring");
    k.file = {};
  }
  return k;
}

// Order of choice: keyring key, file key, new keyring key, new file key. An unreadable file stops
// the search before a new key is made, because values sealed under the old key would not open with
// a new one.
Result<Key> key_for_seal(const fs::path& folder) {
  Keys k = find_keys(folder);
  if (k.ring) return *k.ring;
  const fs::path file = folder / kKeyFileName;
  if (k.file.state == FileKey::State::Unreadable) return unreadable_key_file(file, k.file.why);
  if (k.file.state == FileKey::State::Ok) return k.file.key;
  if (k.ring_usable) {
    Key fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
      return Error::msg("token key: no random bytes available");
    }
    const keyring::Answer stored = keyring::store(folder_id(folder), base64_encode(fresh.data(), fresh.size()));
    if (stored.kind == keyring::Answer::Kind::Found) {
      // Uses the key the keyring returned, not the fresh one, as another instance may have stored
      // its own first.
      if (auto key = key_from_text(stored.text)) return *key;
    }
    note_file_in_use(file, stored.text);
  } else {
    note_file_in_use(file, k.ring_why);
  }
  return create_key_file(folder);
}

std::optional<std::string> open_with(const Key& key, std::string_view label, const std::vector<unsigned char>& blob) {
  // The caller must pass at least 28 bytes (nonce plus tag), or this subtraction wraps around. A
  // 58-byte blob has a 30-byte body.
  const std::size_t body = blob.size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update without an output buffer feeds the label in as authenticated data, so a value
  // sealed under one label does not open under another. The 12-byte nonce is GCM's default length
  // in OpenSSL and needs no extra setup.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), blob.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              blob.data() + kNonceSize, static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                const_cast<unsigned char*>(blob.data()) + kNonceSize + body) == 1;
  if (!ok) return std::nullopt;
  // The tag is checked only here, so the decrypted text must not leave this function before this
  // call succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    return std::nullopt;  // wrong key, or the value was altered
  }
  return plain;
}

}  // namespace

// Looks at the prefix only; a value that passes may still fail to open.
bool is_sealed(std::string_view value) { return value.starts_with(kMarker); }

Result<std::string> seal(const fs::path& folder, std::string_view label, std::string_view plain) {
  auto key = key_for_seal(folder);
  if (!key) return std::move(key).error();
  std::vector<unsigned char> blob(kNonceSize + plain.size() + kTagSize);
  // A new random nonce for each call, because repeating one under the same key breaks GCM's
  // protection.
  if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) {
    return Error::msg("token seal: no random bytes available");
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The layout must match open_with: nonce at 0, ciphertext at 12, tag after it. GCM adds no
  // padding, so ciphertext and plain text have the same length. The tag exists only after the
  // final call.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), blob.data() + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                blob.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return Error::msg("token seal: cipher failure");
  return std::string(kMarker) + base64_encode(blob.data(), blob.size());
}

// Every failure looks the same to the caller: an unmarked value, bad base64, no key, or a wrong
// key or label all give nothing.
std::optional<std::string> open(const fs::path& folder, std::string_view label, std::string_view sealed) {
  if (!is_sealed(sealed)) return std::nullopt;
  auto blob = base64_decode(sealed.substr(kMarker.size()));
  if (!blob || blob->size() < kNonceSize + kTagSize) return std::nullopt;
  const Keys k = find_keys(folder);
  if (k.ring) {
    // A failure here is not final: the value may have been sealed with the file's key while the
    // keyring was out of reach, so that key is tried next.
    if (auto plain = open_with(*k.ring, label, *blob)) return plain;
  }
  if (k.file.state == FileKey::State::Ok) return open_with(k.file.key, label, *blob);
  if (k.file.state == FileKey::State::Unreadable) {
    log_once("token key file " + (folder / kKeyFileName).string() + " cannot be read (" + k.file.why +
             "): the saved sign-in cannot be opened; the file was left as it is");
  }
  return std::nullopt;
}

}  // namespace qel_core::token_store
