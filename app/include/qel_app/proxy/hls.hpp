// The pure pieces of the local server's media proxy: reading the target out of a request, the host
// allow-list, and the advertising filter that cleans live playlists and remembers the advertising
// segments they name (resolved as the page's player resolves them, url_resolve.hpp).
//
// Nothing here touches the network; the proxy route and the segment relay build on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qel_core/endpoints.hpp"

namespace qel_app::proxy {

// The decoded value of the first `key=value` pair of the target's query whose key is exactly
// `key` (no decoding of the key, case-sensitive); the empty text when there is none. "+" is a
// space, "%XX" a byte, a "%" without two hex digits stays literal; invalid UTF-8 becomes U+FFFD.
std::string query_param(std::string_view target, std::string_view key);

// True when `host` (ASCII letters compared without case) equals one of `suffixes` or ends with
// "." followed by one. The caller passes `qel_core::Endpoints::proxy_allow_suffixes`.
bool allowed_host(std::string_view host, const std::vector<std::string>& suffixes);

// The numbers a live playlist is served under once the advertising filter has taken entries out
// of it. The player matches the entries of one refresh to the next by their sequence numbers, so
// every entry must keep the number it was first served under, however an advertising break
// slides through the window. Per playlist URL it keeps what was dropped so far, by number in the
// service's own sequence; each copy of the window served is numbered from that and adds to it.
class SequenceRenumbering {
public:
  // One entry of a window (its URI line), in the window's order.
  struct Entry {
    std::int64_t seq = 0;       // its number in the service's own sequence
    bool kept = false;          // the advertising filter keeps it
    bool dropped_disc = false;  // a discontinuity leading into it was dropped
  };

  // What one copy of the window is served with.
  struct Numbers {
    // The service's number of the first entry served; none when no entry is.
    std::optional<std::int64_t> first_out;
    std::int64_t media_sequence = 0;  // the media sequence to serve (only with `first_out`)
    std::int64_t discontinuity_sequence = 0;
    // Per entry: kept by the filter, yet to be left out of this copy, as it lies below a drop
    // the player could not be told of without moving numbers it already holds.
    std::vector<bool> left_out;
  };

  // Numbers one copy of the playlist at `playlist_url` whose window starts at `first_seq` with the
  // discontinuity sequence `disc_seq`, and remembers what it drops. A copy numbered from below
  // everything remembered is a new stream behind the same URL and starts afresh.
  Numbers number(std::string_view playlist_url, std::int64_t first_seq, std::int64_t disc_seq,
                 const std::vector<Entry>& window);

private:
  // Per live playlist URL: the entries and leading discontinuities dropped so far, by their
  // number in the service's own sequence. Those from `seen_from` on are known one by one (an
  // older copy of the window may still name them); those below are only counted.
  struct SequenceState {
    std::int64_t seen_from = 0;
    std::int64_t newest = 0;  // the first number of the newest window seen
    std::int64_t numbered_top = -1;  // the highest entry served to the player, -1 before any
    std::set<std::int64_t> dropped_entries;
    std::int64_t entries_below = 0;
    std::set<std::int64_t> dropped_discs;
    std::int64_t discs_below = 0;
    std::uint64_t used = 0;
  };
  std::mutex mu_;
  std::map<std::string, SequenceState> sequences_;
  std::uint64_t clock_ = 0;
};

// The set of advertising-segment URLs seen in playlists, shared by every connection. It only grows.
// It also carries the proxy's two settings, the advertising-server label and the host allow-list,
// so that the one object the server hands to the proxy route is all the route needs.
class AdSkip {
public:
  // Takes `ad_server_label` (matched without case) and `proxy_allow_suffixes`.
  explicit AdSkip(const qel_core::Endpoints& endpoints);
  explicit AdSkip(std::string ad_server_label,
                  std::vector<std::string> allow_suffixes = qel_core::Endpoints{}.proxy_allow_suffixes);

  AdSkip(const AdSkip&) = delete;
  AdSkip& operator=(const AdSkip&) = delete;

  // True when the URL carries an advertising marker (any letter case) or was remembered exactly.
  bool is_ad(std::string_view url) const;

  // Remembers one URL; the empty text is ignored.
  void insert(std::string url);

  // Remembers the advertising segments of a media playlist, resolved against its URL.
  void remember_playlist(std::string_view body, std::string_view playlist_url);

  // The playlist as the player may see it: advertising entries and the discontinuities that lead
  // into them removed. Master playlists and non-playlists pass unchanged. Does not read the set.
  static std::string clean_playlist(std::string_view body);
  // `clean_playlist`, and for a live playlist that has lost entries the media and discontinuity
  // sequence numbers moved so that every entry keeps the number the player first saw it under,
  // however the advertising break slides through the window. The player matches entries of one
  // refresh to the next by these numbers; without this, the numbers of everything after a break
  // shift as the break leaves the window, and the player takes that for a broken stream.
  std::string clean_for_player(std::string_view body, std::string_view playlist_url);

  // Whether the proxy may fetch from this host (`allowed_host` with the allow-list).
  bool allowed(std::string_view host) const { return allowed_host(host, allow_); }

  std::size_t size() const;

private:
  std::string label_;  // lower-case
  std::vector<std::string> allow_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> urls_;
  SequenceRenumbering numbering_;
};

}  // namespace qel_app::proxy
