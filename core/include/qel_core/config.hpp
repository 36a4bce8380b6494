// The settings file and the per-user data folder.
//
// `config.json` is the program's whole configuration: the sign-in tokens, an optional client
// identifier and the signed-in user's name. The two tokens never sit on disk in the clear: they
// are sealed with a per-user key kept in the desktop keyring, or beside the settings file
// where there is none (see token_store.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "qel_core/error.hpp"

namespace qel_core::config {

struct TwitchConfig {
  std::string client_id;    // "clientId": REST client identifier; empty means the built-in one
  std::string oauth_token;  // "oauthToken": older-style token, may start with "oauth:"
  std::string username;     // "username": login of the signed-in user
  std::string tv_token;     // "tvToken": token from the device-code sign-in; preferred

  bool operator==(const TwitchConfig&) const = default;
};

struct AppConfig {
  TwitchConfig twitch;

  // The token for REST requests: `tv_token` when non-empty, else `oauth_token`, with one
  // leading "oauth:" removed.
  std::string bearer() const;
  // The token for signed-in GraphQL requests; always the same text as `bearer`.
  std::string gql_token() const { return bearer(); }
  bool is_authed() const { return !bearer().empty(); }

  bool operator==(const AppConfig&) const = default;
};

inline constexpr const char* kSettingsFileName = "config.json";
inline constexpr const char* kDataFolderName = "PlivonChat";

// The folder that holds the running executable, when it can be found.
std::optional<std::filesystem::path> exe_dir();

// `PlivonChat` under $LOCALAPPDATA, else under $APPDATA, else in the desktop's per-user data
// folder ($XDG_DATA_HOME, else ~/.local/share), created with mode 0700 when missing (a failure
// to create it is ignored); with no home folder either, the executable's folder, else ".".
// Never fails.
std::filesystem::path data_dir();
// The same with the executable's folder given, for callers that already know it.
std::filesystem::path data_dir(const std::optional<std::filesystem::path>& exe_folder);

// Finds and reads the settings: `config.json` beside the executable first, then in the data
// folder. The first candidate that is a regular file is read; its failure is returned with
// the file's path and what to do about it. A candidate that cannot even be looked at (a folder
// that may not be searched) counts as no file there. With no file anywhere: empty settings and
// the data folder's `config.json`.
Result<std::pair<AppConfig, std::filesystem::path>> load_located();
Result<std::pair<AppConfig, std::filesystem::path>> load_located(
    const std::optional<std::filesystem::path>& exe_folder);

// Reads one settings file: an `Io` error when it cannot be read or is not UTF-8, a `Json`
// error (with line and column) when it breaks the reading rules.
Result<AppConfig> load_from(const std::filesystem::path& path);

// Parses settings text (already read and checked as UTF-8). Protected tokens are opened with
// the key found in `key_folder`; a token that cannot be opened reads as empty.
Result<AppConfig> parse(std::string_view text, const std::filesystem::path& key_folder);

// Writes the settings in their fixed indented form, tokens sealed, by writing a temporary file
// in the same folder and renaming it over the old one, so a crash never leaves half a file.
Result<void> save(const std::filesystem::path& path, const AppConfig& cfg);

// When `error` is `save` failing to write the settings file itself: the system's reason, for a
// caller that tells the viewer in words of its own. Nothing for any other failure (the token
// key's, say).
std::optional<std::error_code> settings_write_failure(const Error& error);

// The write under `save`, for any small file of the data folder: `text` into
// ".<name>.tmp<pid>" beside `path` (mode 0600), flushed to disk, then renamed over `path`, so a
// reader finds the old file or the new one and never half of one. A failure removes the
// temporary file. 0, or the errno of the step that failed.
int replace_file(const std::filesystem::path& path, std::string_view text);

// The exact text `save` writes for already-sealed token values (the file's written form).
std::string render(const TwitchConfig& stored);

}  // namespace qel_core::config

namespace qel_core {
using config::AppConfig;
using config::TwitchConfig;
}  // namespace qel_core
