#include "qel_core/config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel_core/text.hpp"
#include "qel_core/token_store.hpp"

namespace qel_core::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOauthPrefix = "oauth:";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kMaxDepth = 128;

// The settings text, read with the JSON library's SAX parser under the file's own rules: one
// "twitch" object whose four members are strings, each at most once, and a nesting limit. The
// user sees every failure, the library's syntax errors included, as a message of our own at the
// line and column (in characters) where reading left to right first meets it, as a hand-edited
// file needs. The parser reports events, not where they are, so the handler walks the text along
// them: between two tokens there is only white space and at most one ':' or ','.
class SettingsReader {
public:
  explicit SettingsReader(std::string_view text) : s_(text) {}

  Result<TwitchConfig> read() {
    const std::size_t at = skip_ws(0);
    if (at == s_.size()) return error_at("EOF while parsing a value", at);
    if (s_[at] != '{') return error_at("expected the settings to be a JSON object", at);
    std::string patched;
    std::size_t patched_to = 0;
    for (;;) {
      SettingsReader pass(patched.empty() ? s_ : std::string_view(patched));
      nlohmann::json::sax_parse(pass.s_, &pass);
      if (pass.error_) return std::move(*pass.error_);
      if (!pass.overflow_) {
        // The library ends the text at a NUL character; the file goes on past it.
        const std::size_t end = pass.skip_ws(pass.cursor_);
        if (end < s_.size()) return error_at("trailing characters", end);
        return std::move(pass.out_);
      }
      // The library refuses a number beyond a double's range. No setting is a number, so it is
      // read again as a zero of the same length, and every later position stays where it is.
      const auto [from, length] = *pass.overflow_;
      if (from < patched_to || length == 0) return error_at("invalid number", from);  // no progress
      if (patched.empty()) patched = s_;
      patched.replace(from, length, "0" + std::string(length - 1, ' '));
      patched_to = from + length;
    }
  }

  // The parser's events.
  bool null() { return value_ends(4); }
  bool boolean(bool v) { return value_ends(v ? 4 : 5); }
  bool number_integer(nlohmann::json::number_integer_t) { return integer(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return integer(); }
  bool number_float(nlohmann::json::number_float_t, const std::string& raw) { return value_ends(raw.size()); }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not in JSON text
  bool string(std::string& v) {
    const std::size_t at = token();
    if (!value_starts(at)) return false;
    if (member_ >= 0) *fields(out_)[member_] = std::move(v);
    return ends_at(string_end(at));
  }
  bool key(std::string& k) {
    cursor_ = string_end(token());
    expect_ = Expect::Colon;
    member_ = kOther;
    if (frames_.size() == 1 && k == "twitch") member_ = kTwitch;
    for (int f = 0; f < 4 && frames_.size() == 2 && frames_.back().twitch; ++f) {
      if (k == kKeys[f]) member_ = f;
    }
    return true;
  }
  bool start_object(std::size_t) { return opens(false); }
  bool start_array(std::size_t) { return opens(true); }
  bool end_object() { return closes(); }
  bool end_array() { return closes(); }

  // Where the parser stopped and what the file's reader says there. `stop` is the library's
  // count of characters read, the one it failed on included.
  bool parse_error(std::size_t stop, const std::string& token, const nlohmann::detail::exception& ex) {
    const bool list = !frames_.empty() && frames_.back().array;
    std::size_t at = skip_ws(cursor_);
    const bool eof = at == s_.size();
    if (expect_ == Expect::End) return fail("trailing characters", at);
    if (expect_ == Expect::Colon) {
      if (eof || s_[at] != ':') return fail(eof ? "EOF while parsing an object" : "expected ':'", at);
      at = skip_ws(at + 1);
      expect_ = Expect::Value;
    } else if (expect_ == Expect::Next) {
      if (eof) return fail(list ? "EOF while parsing a list" : "EOF while parsing an object", at);
      if (s_[at] != ',') return fail(list ? "expected ',' or ']'" : "expected ',' or '}'", at);
      at = skip_ws(at + 1);
      expect_ = list ? Expect::Value : Expect::Key;
    }
    if (at == s_.size()) {
      return fail(expect_ == Expect::Value && list ? "EOF while parsing a list"
                  : expect_ == Expect::Value       ? "EOF while parsing a value"
                                                   : "EOF while parsing an object",
                  at);
    }
    const char c = s_[at];
    if (expect_ == Expect::Key) return c == '"' ? bad_string(stop, ex) : fail("key must be a string", at);
    if (!value_starts(at)) return false;
    if (ex.id == 406) {  // a number out of range
      overflow_ = {at, token.size()};
      return false;
    }
    if (c == '"') return bad_string(stop, ex);
    const std::size_t failed_on = std::min(stop - 1, s_.size());
    if (c == '-' || (c >= '0' && c <= '9')) return fail("invalid number", failed_on);
    return fail("expected value", c == 't' || c == 'f' || c == 'n' ? failed_on : at);
  }

private:
  enum class Expect { Key, Colon, Value, Next, End };
  struct Frame {
    bool array;
    bool twitch;  // the settings' own "twitch" object
  };
  static constexpr int kOther = -1, kTwitch = -2;  // else the index of a "twitch" member
  static constexpr const char* kKeys[4] = {"clientId", "oauthToken", "username", "tvToken"};
  static std::array<std::string*, 4> fields(TwitchConfig& t) {
    return {&t.client_id, &t.oauth_token, &t.username, &t.tv_token};
  }

  // The checks made where a value starts, before it is read.
  bool value_starts(std::size_t at) {
    const int member = std::exchange(member_, kOther);
    if (member == kOther) return frames_.size() <= kMaxDepth || fail("nesting too deep", at);
    bool& seen = seen_[member == kTwitch ? 4 : member];
    const std::string name = member == kTwitch ? "twitch" : kKeys[member];
    if (seen) return fail("duplicate member \"" + name + "\"", at);
    seen = true;
    if (member == kTwitch && s_[at] != '{') return fail("invalid type for \"twitch\": expected an object", at);
    if (member != kTwitch && s_[at] != '"') return fail("invalid type for \"" + name + "\": expected a string", at);
    member_ = member;
    return true;
  }
  bool opens(bool array) {
    const std::size_t at = token();
    const bool twitch = member_ == kTwitch;
    if (!frames_.empty() && !value_starts(at)) return false;  // the settings object itself
    frames_.push_back({array, twitch});
    cursor_ = at + 1;
    expect_ = array ? Expect::Value : Expect::Key;
    return true;
  }
  bool value_ends(std::size_t length) {
    const std::size_t at = token();
    return value_starts(at) && ends_at(at + length);
  }
  bool integer() {  // -?(0|[1-9][0-9]*), as the parser has read it
    const std::size_t at = token();
    std::size_t end = at + (s_[at] == '-');
    if (s_[end] == '0') ++end;
    else while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9') ++end;
    return value_starts(at) && ends_at(end);
  }
  bool ends_at(std::size_t end) {
    member_ = kOther;
    cursor_ = end;
    expect_ = frames_.empty() ? Expect::End : Expect::Next;
    return true;
  }
  bool closes() {
    const std::size_t at = token();
    frames_.pop_back();
    return ends_at(at + 1);
  }

  // A string's failure, from the library's message and the count of characters it had read.
  bool bad_string(std::size_t stop, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    what = what.substr(0, what.find("; last read"));  // what follows quotes the text itself
    const auto says = [&](std::string_view m) { return what.find(m) != std::string_view::npos; };
    const std::size_t failed_on = std::min(stop - 1, s_.size());
    if (failed_on == s_.size() && !says("must be followed by U+DC00")) return fail("EOF while parsing a string", failed_on);
    if (says("control character")) return fail("control character in string", failed_on);
    if (says("after backslash")) return fail("invalid escape", stop);
    if (says("4 hex digits")) return fail("invalid escape", failed_on);
    if (says("must follow U+D800")) return fail("lone surrogate in hex escape", stop);
    if (says("must be followed by U+DC00")) {
      // Either the second escape is no low half (failing after its fourth digit), or what
      // follows the high half is no escape at all (failing on that character).
      const bool second = stop >= 6 && s_.substr(stop - 6, 2) == "\\u";
      return fail("lone surrogate in hex escape", second ? stop : failed_on);
    }
    return fail("invalid UTF-8 in string", failed_on);
  }

  // The start of the token the parser has just read.
  std::size_t token() const {
    std::size_t at = skip_ws(cursor_);
    if (at < s_.size() && (s_[at] == ':' || s_[at] == ',')) at = skip_ws(at + 1);
    return at;
  }
  std::size_t string_end(std::size_t at) const {
    ++at;
    while (s_[at] != '"') at += s_[at] == '\\' ? 2 : 1;
    return at + 1;
  }
  std::size_t skip_ws(std::size_t at) const {
    while (at < s_.size() && (s_[at] == ' ' || s_[at] == '\t' || s_[at] == '\r' || s_[at] == '\n')) ++at;
    return at;
  }

  Error error_at(std::string message, std::size_t at) const {
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < at; ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) {
        ++column;  // columns count characters
      }
    }
    return Error::json(error::JsonError(std::move(message), line, column));
  }
  bool fail(std::string message, std::size_t at) {
    error_ = error_at(std::move(message), at);
    return false;
  }

  std::string_view s_;
  std::size_t cursor_ = 0;  // just past the last token read
  Expect expect_ = Expect::Value;
  int member_ = kOther;  // what the value about to start is
  std::vector<Frame> frames_;
  bool seen_[5] = {};  // the four members, then "twitch"
  TwitchConfig out_;
  std::optional<Error> error_;
  std::optional<std::pair<std::size_t, std::size_t>> overflow_;  // where, and how long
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

// A save that cannot write says which file and what the user can do about it.
constexpr std::string_view kWriteFailureHead = "settings file ";

Error write_error(int err, const fs::path& path) {
  std::error_code code(err, std::generic_category());
  return Error::io(error::IoError(code, std::string(kWriteFailureHead) + path.string() + " cannot be written (" +
                                            code.message() + "); check that its folder exists and can be written to"));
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
    // The reader's own text says what is wrong; the viewer also needs to know which file,
    // and that the program starts again once it is mended or gone.
    const auto unreadable = [&c](const Error& why) {
      return Error::msg("settings file " + c.string() + " cannot be read: " + why.to_string() +
                        "; fix it or remove it (the program then starts signed out)");
    };
    std::error_code ec;
    if (!fs::is_regular_file(c, ec) || ec) continue;
    auto cfg = load_from(c);
    if (!cfg) return unreadable(cfg.error());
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

namespace {

// The temporary name a save writes under before it renames the file into place.
std::string temporary_prefix(const fs::path& path) { return "." + path.filename().string() + ".tmp"; }

// The pid a leftover temporary file names, when `name` is exactly the prefix and a pid as a
// save writes it (decimal, no leading zero).
std::optional<pid_t> leftover_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  pid_t pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// A save killed half-way leaves its temporary file behind, and no later save of that process
// comes to replace it. Those of processes that no longer run are removed; a live process's
// file (another instance saving right now) is never touched.
void remove_dead_leftovers(const fs::path& folder, const fs::path& path) {
  const std::string prefix = temporary_prefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = leftover_pid(name, prefix);
    if (!pid || *pid == ::getpid()) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    ::unlink(it->path().c_str());
  }
}

}  // namespace

int replace_file(const fs::path& path, std::string_view text) {
  const fs::path tmp = key_folder_of(path) / (temporary_prefix(path) + std::to_string(::getpid()));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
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
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

std::optional<std::error_code> settings_write_failure(const Error& error) {
  const auto* io = dynamic_cast<const error::IoError*>(error.source());
  if (io == nullptr || !io->text().starts_with(kWriteFailureHead)) return std::nullopt;
  return io->code();
}

Result<void> save(const fs::path& path, const AppConfig& cfg) {
  const fs::path folder = key_folder_of(path);
  make_private_dirs(folder);  // a failure shows up as the write's own error
  remove_dead_leftovers(folder, path);

  TwitchConfig stored = cfg.twitch;
  for (auto [label, field] : {std::pair{"oauthToken", &stored.oauth_token},
                              std::pair{"tvToken", &stored.tv_token}}) {
    if (field->empty()) continue;
    auto sealed = token_store::seal(folder, label, *field);
    if (!sealed) return std::move(sealed).error();  // never fall back to writing it in the clear
    *field = std::move(*sealed);
  }
  const std::string text = render(stored);

  if (const int err = replace_file(path, text); err != 0) return write_error(err, path);
  return {};
}

}  // namespace qel_core::config
