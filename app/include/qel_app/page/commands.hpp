// The page commands the native side reads, one row each: the word the page writes, the
// parameters the query carries and the member each one fills, and the command that is built.
// The parser (handle_qel), the commands' names and the protocol test all read these rows, so
// adding a command is one struct below and one row in one of the two tables (and, for the
// worker's, its case in the worker's visit, which does not compile without it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace qel_app {

namespace cmd {
// The worker's commands: each is one alternative of NetCmd.
struct Ready {};
struct Connect { std::string channel; };
struct Send { std::string text; };
struct RefreshFollows {};
struct RefreshPlayer {};
struct AuthStart {};
struct AuthConfirm {};
struct AuthLogout {};
struct BrowseCategories { std::optional<std::string> cursor; };
struct BrowseStreams { std::optional<std::string> cursor; };
struct BrowseCategoryStreams {
  std::string name;
  std::optional<std::string> cursor;
};
struct SearchChannels { std::string query; };
struct FetchChatters { std::string channel; };
struct Back {};
struct Pip {};
// "Retry now": join the open channel's chat again at once when it is down and no attempt is
// under way.
struct ChatRetry {};
struct RedeemReward {
  std::string channel_id;
  std::string reward_id;
  std::string title;
  std::optional<std::string> prompt;
  std::optional<std::string> input;
  std::optional<std::string> automatic_type;
  std::int64_t cost = 0;
};

// The bridge's own commands, carried out where the page's navigation arrives: they need no
// network and must work while the worker is busy or gone.
struct OpenUrl { std::string url; };
struct Log { std::string msg; };
struct Error { std::string msg; };
}  // namespace cmd

// How one parameter is read from a command's query. docs/protocol.md names each the same way
// (param_type_name) and says what it means; the protocol test holds every row to it.
enum class ParamType : std::uint8_t {
  Text,          // any text; missing reads as empty
  OptionalText,  // missing and empty both mean "not given"
  Integer,       // a signed 64-bit decimal; anything else, missing or out of range reads as 0
  RequiredText,  // any text; missing means the command does nothing
};

constexpr std::string_view param_type_name(ParamType t) {
  switch (t) {
    case ParamType::Text: return "text";
    case ParamType::OptionalText: return "optional text";
    case ParamType::Integer: return "integer";
    case ParamType::RequiredText: return "required text";
  }
  return {};
}

// One parameter of the command `Cmd`: its query key and the member it fills; the member's type
// goes with the parameter's (see the four makers below), so a row cannot pair them wrongly.
template <class Cmd>
struct Param {
  std::string_view key;
  ParamType type;
  std::string Cmd::*text = nullptr;                     // Text and RequiredText
  std::optional<std::string> Cmd::*optional = nullptr;  // OptionalText
  std::int64_t Cmd::*integer = nullptr;                 // Integer
};

namespace param {
template <class Cmd>
constexpr Param<Cmd> text(std::string_view key, std::string Cmd::*m) {
  return {.key = key, .type = ParamType::Text, .text = m};
}
template <class Cmd>
constexpr Param<Cmd> required(std::string_view key, std::string Cmd::*m) {
  return {.key = key, .type = ParamType::RequiredText, .text = m};
}
template <class Cmd>
constexpr Param<Cmd> optional(std::string_view key, std::optional<std::string> Cmd::*m) {
  return {.key = key, .type = ParamType::OptionalText, .optional = m};
}
template <class Cmd>
constexpr Param<Cmd> integer(std::string_view key, std::int64_t Cmd::*m) {
  return {.key = key, .type = ParamType::Integer, .integer = m};
}
}  // namespace param

// One command: the word as the page writes it (read without regard to ASCII case) and its
// parameters.
template <class Cmd, std::size_t N>
struct CommandRow {
  using Command = Cmd;
  std::string_view word;
  std::array<Param<Cmd>, N> params;
};

template <class Cmd, class... P>
constexpr CommandRow<Cmd, sizeof...(P)> page_command(std::string_view word, P... params) {
  return {word, {params...}};
}

// The commands the worker carries out, in the order of NetCmd's alternatives.
inline constexpr std::tuple kWorkerCommands{
    page_command<cmd::Ready>("ready"),
    page_command<cmd::Connect>("connect", param::text("channel", &cmd::Connect::channel)),
    page_command<cmd::Send>("send", param::text("text", &cmd::Send::text)),
    page_command<cmd::RefreshFollows>("refreshFollows"),
    page_command<cmd::RefreshPlayer>("refreshPlayer"),
    page_command<cmd::AuthStart>("authStart"),
    page_command<cmd::AuthConfirm>("authConfirm"),
    page_command<cmd::AuthLogout>("authLogout"),
    page_command<cmd::BrowseCategories>("browseCategories",
                                        param::optional("cursor", &cmd::BrowseCategories::cursor)),
    page_command<cmd::BrowseStreams>("browseStreams", param::optional("cursor", &cmd::BrowseStreams::cursor)),
    page_command<cmd::BrowseCategoryStreams>("browseCategoryStreams",
                                             param::text("name", &cmd::BrowseCategoryStreams::name),
                                             param::optional("cursor", &cmd::BrowseCategoryStreams::cursor)),
    page_command<cmd::SearchChannels>("searchChannels", param::text("query", &cmd::SearchChannels::query)),
    page_command<cmd::FetchChatters>("fetchChatters", param::text("channel", &cmd::FetchChatters::channel)),
    page_command<cmd::Back>("back"),
    page_command<cmd::Pip>("pip"),
    page_command<cmd::ChatRetry>("chatRetry"),
    page_command<cmd::RedeemReward>("redeemReward",
                                    param::text("channel_id", &cmd::RedeemReward::channel_id),
                                    param::text("reward_id", &cmd::RedeemReward::reward_id),
                                    param::text("title", &cmd::RedeemReward::title),
                                    param::optional("prompt", &cmd::RedeemReward::prompt),
                                    param::optional("input", &cmd::RedeemReward::input),
                                    param::optional("automatic_type", &cmd::RedeemReward::automatic_type),
                                    param::integer("cost", &cmd::RedeemReward::cost)),
};

// The commands the bridge carries out itself (see handle_qel).
inline constexpr std::tuple kBridgeCommands{
    page_command<cmd::OpenUrl>("openUrl", param::required("url", &cmd::OpenUrl::url)),
    page_command<cmd::Log>("log", param::required("msg", &cmd::Log::msg)),
    page_command<cmd::Error>("error", param::required("msg", &cmd::Error::msg)),
};

namespace detail {
template <class Rows>
struct CommandsOf;
template <class... Rows>
struct CommandsOf<std::tuple<Rows...>> {
  using type = std::variant<typename Rows::Command...>;
};

constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

// Every word once, whatever its case, across both tables; every key once within its row.
consteval bool command_rows_distinct() {
  std::array<std::string_view, std::tuple_size_v<decltype(kWorkerCommands)> +
                                   std::tuple_size_v<decltype(kBridgeCommands)>>
      words{};
  std::size_t n = 0;
  bool keys_distinct = true;
  const auto note = [&](const auto& r) {
    words[n++] = r.word;
    for (std::size_t i = 0; i < r.params.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) keys_distinct = keys_distinct && r.params[i].key != r.params[j].key;
    }
  };
  std::apply([&](const auto&... r) { (note(r), ...); }, kWorkerCommands);
  std::apply([&](const auto&... r) { (note(r), ...); }, kBridgeCommands);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (same_word(words[i], words[j])) return false;
    }
  }
  return keys_distinct;
}
static_assert(command_rows_distinct(), "a command word or a parameter key is listed twice");
}  // namespace detail

// One page command for the network worker: one alternative per row of kWorkerCommands.
using NetCmd = detail::CommandsOf<std::remove_const_t<decltype(kWorkerCommands)>>::type;

// Calls `f` with every row of both tables, the worker's first.
template <class F>
constexpr void for_each_command_row(F&& f) {
  std::apply([&](const auto&... r) { (f(r), ...); }, kWorkerCommands);
  std::apply([&](const auto&... r) { (f(r), ...); }, kBridgeCommands);
}

// The command's name as written in code ("Ready", "Connect", ...): its word with the first
// letter upper-cased. For logs and tests.
std::string_view net_cmd_name(const NetCmd& c);

}  // namespace qel_app
