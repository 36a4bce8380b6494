// The page-command decoder: one `qel://` URL as the page's script may write it. Beyond not
// crashing: the query decoder gives valid UTF-8 (and leaves plain text as it is), one URL queues
// at most one command and every text in it is valid UTF-8, only a web URL with a host is
// opened, and a "log" or "error" command writes exactly one line to the boot log, with no other
// line end inside it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fcntl.h>

#include "fuzz_check.hpp"
#include "qel_app/page/bridge.hpp"
#include "qel_core/text.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_log;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check_text(const std::string& s, std::string_view url) {
  QEL_FUZZ_CHECK(qel_fuzz::valid_utf8(s), url);
}
void check_text(const std::optional<std::string>& s, std::string_view url) {
  if (s) check_text(*s, url);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The command word as the bridge reads it.
std::string word_of(std::string_view url) {
  while (url.starts_with("qel://")) url.remove_prefix(6);
  url = url.substr(0, url.find('?'));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return lower(url);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The boot log goes to a folder of the harness's own.
  const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/qel-fuzz-bridge-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  ::setenv("LOCALAPPDATA", tmpl.c_str(), 1);
  g_log = fs::path(tmpl) / "PlivonChat" / "qel-boot.log";
  fs::create_directories(g_log.parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = qel_fuzz::as_text(data, size);

  const std::string decoded = qel_core::text::decode_query_value(url);
  QEL_FUZZ_CHECK(qel_fuzz::valid_utf8(decoded), url);
  if (url.find_first_of("%+") == std::string_view::npos && qel_fuzz::valid_utf8(url)) {
    QEL_FUZZ_CHECK(decoded == url, url);
  }

  auto [tx, rx] = qel_app::CommandQueue::make();
  int opened = 0;
  const qel_app::UrlOpener opener = [&](const std::string& target) {
    ++opened;
    const std::string low = lower(target);
    QEL_FUZZ_CHECK(low.starts_with("http://") || low.starts_with("https://"), target);
    QEL_FUZZ_CHECK(low.find("://") + 3 < low.size(), target);
  };

  std::error_code ec;
  fs::remove(g_log, ec);
  // The boot log also goes to standard error; keep the fuzzer's own output readable.
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  qel_app::handle_qel(url, tx, opener);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);

  QEL_FUZZ_CHECK(opened <= 1, url);
  std::size_t commands = 0;
  while (auto c = rx.try_receive()) {
    ++commands;
    std::visit(
        [&](const auto& cmd) {
          using T = std::decay_t<decltype(cmd)>;
          namespace k = qel_app::cmd;
          if constexpr (std::is_same_v<T, k::Connect> || std::is_same_v<T, k::FetchChatters>) {
            check_text(cmd.channel, url);
          } else if constexpr (std::is_same_v<T, k::Send>) {
            check_text(cmd.text, url);
          } else if constexpr (std::is_same_v<T, k::BrowseCategories> || std::is_same_v<T, k::BrowseStreams>) {
            check_text(cmd.cursor, url);
          } else if constexpr (std::is_same_v<T, k::BrowseCategoryStreams>) {
            check_text(cmd.name, url);
            check_text(cmd.cursor, url);
          } else if constexpr (std::is_same_v<T, k::SearchChannels>) {
            check_text(cmd.query, url);
          } else if constexpr (std::is_same_v<T, k::RedeemReward>) {
            for (const auto* s : {&cmd.channel_id, &cmd.reward_id, &cmd.title}) check_text(*s, url);
            for (const auto* s : {&cmd.prompt, &cmd.input, &cmd.automatic_type}) check_text(*s, url);
          }
        },
        *c);
  }
  QEL_FUZZ_CHECK(commands <= 1, url);

  const std::string word = word_of(url);
  const std::string log = read_all(g_log);
  if (word == "log" || word == "error") {
    std::size_t lines = 0;
    for (char c : log) lines += c == '\n';
    QEL_FUZZ_CHECK(log.empty() || (lines == 1 && log.ends_with('\n')), log);
    // Nor does a carriage return or another line end start a line of its own in a viewer.
    for (const std::string_view brk : {"\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      QEL_FUZZ_CHECK(log.find(brk) == std::string::npos, log);
    }
  } else {
    QEL_FUZZ_CHECK(log.empty(), log);
  }
  return 0;
}
