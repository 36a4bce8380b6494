// The settings reader and the token sealing. The first byte picks the mode:
// - 0: the rest is a settings file. What the reader accepts is written back by `save` (tokens
//   sealed) and read again unchanged; what it refuses is refused with a message.
// - 1: the rest is a sealed token value as a hand-edited or damaged file may hold it. Opening it
//   never crashes and never yields a token that was not sealed here.
// - 2: the rest is a token. Sealed under one setting's name it opens to itself there, and not
//   under the other name, and not once any one character of the seal is changed.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "qel_core/config.hpp"
#include "qel_core/token_store.hpp"

namespace fs = std::filesystem;
namespace config = qel_core::config;
namespace token_store = qel_core::token_store;

namespace {

const fs::path& folder() {
  static const fs::path dir = [] {
    const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/qel-fuzz-settings-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void settings_mode(std::string_view text) {
  const fs::path file = folder() / "config.json";
  write_file(file, text);
  auto read = config::load_from(file);
  if (!read) {
    QEL_FUZZ_CHECK(!read.error().to_string().empty(), text);
    return;
  }
  const config::AppConfig cfg = *read;
  auto saved = config::save(file, cfg);
  QEL_FUZZ_CHECK(saved.has_value(), saved.error().to_string());
  auto again = config::load_from(file);
  QEL_FUZZ_CHECK(again.has_value(), again.error().to_string());
  QEL_FUZZ_CHECK(*again == cfg, text);
  // The tokens never stand in the clear in the written file.
  std::ifstream in(file, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string skeleton = config::render({cfg.twitch.client_id, "", cfg.twitch.username, ""});
  for (const std::string* token : {&cfg.twitch.oauth_token, &cfg.twitch.tv_token}) {
    if (token->size() < 8 || skeleton.find(*token) != std::string::npos) continue;
    QEL_FUZZ_CHECK(written.find(*token) == std::string::npos, written);
  }
}

void sealed_mode(std::string_view value) {
  for (const char* label : {"oauthToken", "tvToken"}) {
    QEL_FUZZ_CHECK(!token_store::open(folder(), label, value).has_value(), value);
    const std::string marked = std::string(token_store::kMarker) + std::string(value);
    QEL_FUZZ_CHECK(!token_store::open(folder(), label, marked).has_value(), marked);
  }
}

void token_mode(std::string_view plain) {
  auto sealed = token_store::seal(folder(), "oauthToken", plain);
  QEL_FUZZ_CHECK(sealed.has_value(), sealed.error().to_string());
  QEL_FUZZ_CHECK(token_store::is_sealed(*sealed), *sealed);
  const auto opened = token_store::open(folder(), "oauthToken", *sealed);
  QEL_FUZZ_CHECK(opened.has_value() && *opened == plain, *sealed);
  QEL_FUZZ_CHECK(!token_store::open(folder(), "tvToken", *sealed).has_value(), *sealed);
  // One changed character past the marker: a different Base64 digit, or a cut.
  const std::size_t at = token_store::kMarker.size() + plain.size() % (sealed->size() - token_store::kMarker.size());
  std::string changed = *sealed;
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  const auto forged = token_store::open(folder(), "oauthToken", changed);
  QEL_FUZZ_CHECK(!forged.has_value() || *forged == plain, changed);
  const auto cut = token_store::open(folder(), "oauthToken", std::string_view(*sealed).substr(0, at));
  QEL_FUZZ_CHECK(!cut.has_value(), *sealed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The token key stays in the harness's own folder: the desktop's keyring, if the machine has
  // one, is never reached.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-fuzz-uses-no-session-bus", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = qel_fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: settings_mode(rest); break;
    case 1: sealed_mode(rest); break;
    default: token_mode(rest); break;
  }
  return 0;
}
