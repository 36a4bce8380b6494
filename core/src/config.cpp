#include "qel_core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "qel_core/text.hpp"
#include "qel_core/token_store.hpp"

namespace qel_core::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOauthPrefix = "oauth:";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr int kMaxDepth = 128;

// A strict reader for the settings text. Hand-written rather than a general JSON library
// because the file's rules (duplicate members named, strict member types, a line and column
// on every failure, not only on syntax errors) are part of what the user sees when a
// hand-edited file is wrong.
class SettingsReader {
public:
  explicit SettingsReader(std::string_view text) : s_(text) {}

  Result<TwitchConfig> read() {
    TwitchConfig out;
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '{') return fail("expected the settings to be a JSON object");
    bool seen_twitch = false;
    auto r = read_object([&](const std::string& key) -> Result<void> {
      if (key != "twitch") return skip_value(1);
      if (seen_twitch) return fail("duplicate member \"twitch\"");
      seen_twitch = true;
      return read_twitch(out);
    });
    if (!r) return std::move(r).error();
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return out;
  }

private:
  template <class OnMember>
  Result<void> read_object(OnMember&& on_member) {
    bump();  // '{'
    skip_ws();
    if (!at_end() && peek() == '}') { bump(); return {}; }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      auto key = read_string();
      if (!key) return std::move(key).error();
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected ':'");
      bump();
      skip_ws();
      if (at_end()) return fail("EOF while parsing a value");
      auto member = on_member(*key);
      if (!member) return member;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') { bump(); continue; }
      if (peek() == '}') { bump(); return {}; }
      return fail("expected ',' or '}'");
    }
  }

  Result<void> read_twitch(TwitchConfig& out) {
    if (peek() != '{') return fail("invalid type for \"twitch\": expected an object");
    bool seen[4] = {false, false, false, false};
    return read_object([&](const std::string& key) -> Result<void> {
      static constexpr const char* kKeys[4] = {"clientId", "oauthToken", "username", "tvToken"};
      std::string* fields[4] = {&out.client_id, &out.oauth_token, &out.username, &out.tv_token};
      for (int k = 0; k < 4; ++k) {
        if (key != kKeys[k]) continue;
        if (seen[k]) return fail("duplicate member \"" + key + "\"");
        seen[k] = true;
        if (peek() != '"') return fail("invalid type for \"" + key + "\": expected a string");
        auto value = read_string();
        if (!value) return std::move(value).error();
        *fields[k] = std::move(*value);
        return {};
      }
      return skip_value(2);
    });
  }

  Result<void> skip_value(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    char c = peek();
    if (c == '"') {
      auto s = read_string();
      if (!s) return std::move(s).error();
      return {};
    }
    if (c == '{') return read_object([&](const std::string&) { return skip_value(depth + 1); });
    if (c == '[') {
      bump();
      skip_ws();
      if (!at_end() && peek() == ']') { bump(); return {}; }
      for (;;) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        auto v = skip_value(depth + 1);
        if (!v) return v;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        if (peek() == ',') { bump(); continue; }
        if (peek() == ']') { bump(); return {}; }
        return fail("expected ',' or ']'");
      }
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return fail("expected value");
  }

  Result<void> literal(std::string_view word) {
    for (char w : word) {
      if (at_end() || peek() != w) return fail("expected value");
      bump();
    }
    return {};
  }

  Result<void> number() {
    if (peek() == '-') bump();
    if (at_end() || !digit(peek())) return fail("invalid number");
    if (peek() == '0') bump();
    else while (!at_end() && digit(peek())) bump();
    if (!at_end() && peek() == '.') {
      bump();
      if (at_end() || !digit(peek())) return fail("invalid number");
      while (!at_end() && digit(peek())) bump();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (at_end() || !digit(peek())) return fail("invalid number");
      while (!at_end() && digit(peek())) bump();
    }
    return {};
  }

  Result<std::string> read_string() {
    bump();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      if (c == '"') { bump(); return out; }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') { out += c; bump(); continue; }
      bump();
      if (at_end()) return fail("EOF while parsing a string");
      char e = peek();
      bump();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::move(hi).error();
          char32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end() || peek() != '\\') return fail("lone surrogate in hex escape");
            bump();
            if (at_end() || peek() != 'u') return fail("lone surrogate in hex escape");
            bump();
            auto lo = hex4();
            if (!lo) return std::move(lo).error();
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  Result<char32_t> hex4() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const int d = text::hex_value(peek());
      if (d < 0) return fail("invalid escape");
      v = (v << 4) | static_cast<char32_t>(d);
      bump();
    }
    return v;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void bump() {
    if (s_[i_] == '\n') { ++line_; col_ = 1; }
    else if ((static_cast<unsigned char>(s_[i_]) & 0xC0) != 0x80) ++col_;  // count characters
    ++i_;
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) bump();
  }
  Error fail(std::string message) const { return Error::json(error::JsonError(std::move(message), line_, col_)); }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 1;
};

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

fs::path key_folder_of(const fs::path& settings_path) {
  fs::path parent = settings_path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Error io_error(int err, const std::string& what) {
  std::error_code code(err, std::generic_category());
  return Error::io(error::IoError(code, what + ": " + code.message()));
}

}  // namespace

std::string AppConfig::bearer() const {
  std::string_view token = twitch.tv_token.empty() ? twitch.oauth_token : twitch.tv_token;
  if (token.starts_with(kOauthPrefix)) token.remove_prefix(kOauthPrefix.size());
  return std::string(token);
}

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

fs::path data_dir() { return data_dir(exe_dir()); }

namespace {

// Creates `dir` and its missing parents for the user alone (mode 0700, as the XDG rules ask
// of a data folder). An existing folder keeps its mode; a failure is left to the first file
// operation in it to report.
void make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) make_private_dirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

// A variable that names an absolute folder; the XDG rules ignore empty and relative values.
std::optional<fs::path> absolute_dir_from(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return std::nullopt;
  return fs::path(v);
}

}  // namespace

fs::path data_dir(const std::optional<fs::path>& exe_folder) {
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr) base = std::getenv("APPDATA");
  std::optional<fs::path> root;
  if (base != nullptr) {
    root = fs::path(base);
  } else if (auto xdg = absolute_dir_from("XDG_DATA_HOME")) {
    root = *xdg;
  } else if (auto home = absolute_dir_from("HOME")) {
    root = *home / ".local" / "share";
  }
  if (root) {
    fs::path dir = *root / kDataFolderName;
    make_private_dirs(dir);
    return dir;
  }
  // No home folder at all (a service account, a stripped environment).
  if (exe_folder) return *exe_folder;
  return ".";
}

Result<std::pair<AppConfig, fs::path>> load_located() { return load_located(exe_dir()); }

Result<std::pair<AppConfig, fs::path>> load_located(const std::optional<fs::path>& exe_folder) {
  std::vector<fs::path> candidates;
  if (exe_folder) candidates.push_back(*exe_folder / kSettingsFileName);
  fs::path fallback = data_dir(exe_folder) / kSettingsFileName;
  candidates.push_back(fallback);
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(c, ec) || ec) continue;
    auto cfg = load_from(c);
    if (!cfg) {
      // The reader's own text says what is wrong; the viewer also needs to know which file,
      // and that the program starts again once it is mended or gone.
      return Error::msg("settings file " + c.string() + " cannot be read: " + cfg.error().to_string() +
                        "; fix it or remove it (the program then starts signed out)");
    }
    return std::pair{std::move(*cfg), c};
  }
  return std::pair{AppConfig{}, fallback};
}

Result<AppConfig> load_from(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return io_error(errno ? errno : EIO, path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return io_error(EIO, path.string());
  if (!text::is_valid_utf8(text)) {
    return Error::io(error::IoError(std::make_error_code(std::errc::illegal_byte_sequence),
                                    "stream did not contain valid UTF-8"));
  }
  std::string_view body = text;
  if (body.starts_with(kBom)) body.remove_prefix(kBom.size());  // left by some editors
  return parse(body, key_folder_of(path));
}

Result<AppConfig> parse(std::string_view text, const fs::path& key_folder) {
  auto stored = SettingsReader(text).read();
  if (!stored) return std::move(stored).error();
  AppConfig cfg{std::move(*stored)};
  for (auto [label, field] : {std::pair{"oauthToken", &cfg.twitch.oauth_token},
                              std::pair{"tvToken", &cfg.twitch.tv_token}}) {
    if (token_store::is_sealed(*field)) {
      // A token sealed under a key that is gone reads as no token: the user signs in again.
      *field = token_store::open(key_folder, label, *field).value_or(std::string());
    }
  }
  return cfg;
}

std::string render(const TwitchConfig& stored) {
  std::string out = "{\n  \"twitch\": {\n";
  const std::pair<const char*, const std::string*> members[] = {
      {"clientId", &stored.client_id},
      {"oauthToken", &stored.oauth_token},
      {"username", &stored.username},
      {"tvToken", &stored.tv_token},
  };
  for (std::size_t k = 0; k < 4; ++k) {
    out += "    ";
    write_json_string(out, members[k].first);
    out += ": ";
    write_json_string(out, *members[k].second);
    out += k < 3 ? ",\n" : "\n";
  }
  out += "  }\n}";
  return out;
}

Result<void> save(const fs::path& path, const AppConfig& cfg) {
  const fs::path folder = key_folder_of(path);
  make_private_dirs(folder);  // a failure shows up as the write's own error

  TwitchConfig stored = cfg.twitch;
  for (auto [label, field] : {std::pair{"oauthToken", &stored.oauth_token},
                              std::pair{"tvToken", &stored.tv_token}}) {
    if (field->empty()) continue;
    auto sealed = token_store::seal(folder, label, *field);
    if (!sealed) return std::move(sealed).error();  // never fall back to writing it in the clear
    *field = std::move(*sealed);
  }
  const std::string text = render(stored);

  const fs::path tmp = folder / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno, path.string());
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return io_error(err, path.string());
  }
  return {};
}

}  // namespace qel_core::config
