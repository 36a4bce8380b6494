#include "qel_app/proxy/hls.hpp"

#include "qel_app/proxy/url_resolve.hpp"
#include "qel_core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

namespace qel_app::proxy {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using qel_core::text::ascii_lower;
using qel_core::text::sanitize_utf8;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// A playlist line is judged without the Unicode white space at its ends.
std::string_view trim_line(std::string_view s) { return qel_core::text::trim_white_space(s); }

bool is_ad_extinf(std::string_view trimmed) {
  return trimmed.size() >= 7 && trimmed.starts_with("#EXTINF") && !contains(trimmed, ",live");
}

// Whether `needle` (lower-case) occurs in `hay` with its ASCII letters in any case.
bool contains_nocase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

bool is_ad_uri(std::string_view trimmed) {
  return contains_nocase(trimmed, "stitched") || contains(trimmed, "-ad-");
}

std::vector<std::string_view> split_lf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Whether the body may be a media playlist: it starts with "#" after any byte-order mark.
bool starts_like_playlist(std::string_view body) {
  if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  return !body.empty() && body.front() == '#';
}

}  // namespace

std::string query_param(std::string_view target, std::string_view key) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  for (const auto& [k, v] : qel_core::text::query_pieces(target.substr(q + 1))) {
    if (k == key) return qel_core::text::decode_query_value(v);
  }
  return {};
}

bool allowed_host(std::string_view host, const std::vector<std::string>& suffixes) {
  const std::string h = ascii_lower(host);
  for (const std::string& raw : suffixes) {
    if (raw.empty()) continue;  // an empty suffix would admit every host
    const std::string s = ascii_lower(raw);
    if (h == s) return true;
    if (h.size() > s.size() && h.ends_with(s) && h[h.size() - s.size() - 1] == '.') return true;
  }
  return false;
}

AdSkip::AdSkip(const qel_core::Endpoints& endpoints)
    : AdSkip(endpoints.ad_server_label, endpoints.proxy_allow_suffixes) {}

AdSkip::AdSkip(std::string ad_server_label, std::vector<std::string> allow_suffixes)
    : label_(ascii_lower(ad_server_label)), allow_(std::move(allow_suffixes)) {}

bool AdSkip::is_ad(std::string_view url) const {
  const std::string low = ascii_lower(url);
  if (contains(low, "stitched") || contains(low, "-ad-")) return true;
  if (!label_.empty() && contains(low, label_)) return true;
  const std::lock_guard lock(mu_);
  return urls_.contains(std::string(url));
}

void AdSkip::insert(std::string url) {
  if (url.empty()) return;
  const std::lock_guard lock(mu_);
  urls_.insert(std::move(url));
}

std::size_t AdSkip::size() const {
  const std::lock_guard lock(mu_);
  return urls_.size();
}

namespace {

bool is_uri_line(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() != '#'; }

// Which lines of a media playlist the player may see: advertising entries and the
// discontinuities that lead into them go. An entry is its EXTINF line, any tags after it (HLS
// allows a programme date or a byte range there) and the URI that ends it; the URI of an
// advertising entry goes however many tags stand before it, while those tags stay, as they may
// carry on to the entries after it. A new EXTINF before any URI starts a new entry.
std::vector<bool> kept_lines(const std::vector<std::string_view>& trimmed) {
  std::vector<bool> kept(trimmed.size(), false);
  bool in_ad = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const std::string_view t = trimmed[i];
    if (t == "#EXT-X-DISCONTINUITY" && i + 1 < trimmed.size() && is_ad_extinf(trimmed[i + 1])) continue;
    if (is_ad_extinf(t)) {
      in_ad = true;
      continue;
    }
    if (in_ad) {
      if (t.starts_with("#EXTINF")) {
        in_ad = false;  // a live entry's own line: the advertising one had no URI
      } else {
        if (is_uri_line(t)) in_ad = false;
        kept[i] = !t.empty() && t.front() == '#';
        continue;
      }
    }
    kept[i] = !is_uri_line(t) || !is_ad_uri(t);
  }
  return kept;
}

// The lines that are kept, each with its own ending; dropping the last entry must not lose the
// line end the player expects after it.
std::string join_kept(std::string_view text, const std::vector<std::string_view>& lines,
                      const std::vector<bool>& kept) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!kept[i]) continue;
    if (!first) out.push_back('\n');
    out.append(lines[i]);
    first = false;
  }
  if (text.ends_with('\n') && !out.ends_with('\n')) out.push_back('\n');
  return out;
}

// A media playlist read once for everything that is done with it: the text made valid UTF-8,
// its lines as they stand and trimmed (views into the text, so it is neither copied nor moved)
// and which of them the player may see. Anything else (no playlist, a master playlist) is no
// media playlist and passes as it is.
struct MediaPlaylist {
  explicit MediaPlaylist(std::string_view body) {
    if (!starts_like_playlist(body)) return;
    text = sanitize_utf8(body);
    if (!contains(text, "#EXTINF")) return;
    media = true;
    lines = split_lf(text);
    trimmed.reserve(lines.size());
    for (const std::string_view l : lines) trimmed.push_back(trim_line(l));
    kept = kept_lines(trimmed);
  }
  MediaPlaylist(const MediaPlaylist&) = delete;
  MediaPlaylist& operator=(const MediaPlaylist&) = delete;

  std::string text;
  bool media = false;
  std::vector<std::string_view> lines;
  std::vector<std::string_view> trimmed;
  std::vector<bool> kept;
};

}  // namespace

// What the filter takes out is exactly what is remembered: the URI of every entry it drops.
void AdSkip::remember_playlist(std::string_view body, std::string_view playlist_url) {
  const MediaPlaylist playlist(body);
  for (std::size_t i = 0; i < playlist.trimmed.size(); ++i) {
    if (!playlist.kept[i] && is_uri_line(playlist.trimmed[i])) insert(resolve_seg(playlist_url, playlist.trimmed[i]));
  }
}

namespace {

// The number after `tag` when `line` is that tag; nothing otherwise or when it is not a number.
std::optional<std::int64_t> tag_number(std::string_view line, std::string_view tag) {
  if (!line.starts_with(tag)) return std::nullopt;
  // No plus; a minus only for a value of zero ("-0").
  const auto n = qel_core::text::parse_decimal<std::int64_t>(line.substr(tag.size()), {.minus = true});
  if (!n || *n < 0) return std::nullopt;
  return n;
}

constexpr std::string_view kMediaSequence = "#EXT-X-MEDIA-SEQUENCE:";
constexpr std::string_view kDiscontinuitySequence = "#EXT-X-DISCONTINUITY-SEQUENCE:";

// Live playlists followed at once; the oldest is forgotten beyond this.
constexpr std::size_t kSequencePlaylists = 32;
// How many entries behind the newest window an older copy of the playlist may start and still be
// numbered as the entries were first seen: a stale cache edge is a refresh or a few behind, a
// live window a few dozen entries long.
constexpr std::int64_t kOldCopyReach = 64;

}  // namespace

std::string AdSkip::clean_playlist(std::string_view body) {
  const MediaPlaylist playlist(body);
  if (!playlist.media) return std::string(body);
  return join_kept(playlist.text, playlist.lines, playlist.kept);
}

SequenceRenumbering::Numbers SequenceRenumbering::number(std::string_view playlist_url, std::int64_t first_seq,
                                                         std::int64_t disc_seq, const std::vector<Entry>& window) {
  Numbers out;
  out.left_out.assign(window.size(), false);
  const std::lock_guard lock(mu_);
  auto it = sequences_.find(std::string(playlist_url));
  if (it != sequences_.end() && first_seq < it->second.seen_from) {
    // Numbered from below everything still remembered: a new stream behind the same URL.
    sequences_.erase(it);
    it = sequences_.end();
  }
  if (it == sequences_.end()) {
    if (sequences_.size() >= kSequencePlaylists) {
      auto oldest = std::min_element(sequences_.begin(), sequences_.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      sequences_.erase(oldest);
    }
    it = sequences_.emplace(std::string(playlist_url), SequenceState{}).first;
    it->second.seen_from = first_seq;
    it->second.newest = first_seq;
  }
  SequenceState& st = it->second;
  st.used = ++clock_;
  // An older copy (a cache edge serving an earlier window) is numbered from what is known of
  // each of its entries; it does not move the newest window.
  st.newest = std::max(st.newest, first_seq);

  // What is dropped counts against the numbers of the entries after it, but only while the
  // player has numbered none of them: learned later (refreshes skipped past it and an older
  // copy shows it), counting it would move entries the player already holds. Left uncounted,
  // the player sees a gap in its numbers where it missed entries anyway. No kept entry below
  // such a drop can be served in the same copy, as the player numbers a copy's entries one
  // after another: the copy is served from the first entry after the last of them.
  std::int64_t uncounted_to = -1;
  std::int64_t uncounted_discs = 0;
  const auto learn = [&](std::set<std::int64_t>& set, std::int64_t seq) {
    if (seq > st.numbered_top) set.insert(seq);
    if (set.contains(seq)) return true;
    uncounted_to = std::max(uncounted_to, seq);
    return false;
  };
  for (const Entry& e : window) {
    if (e.dropped_disc && !learn(st.dropped_discs, e.seq)) ++uncounted_discs;
    if (!e.kept) learn(st.dropped_entries, e.seq);
  }
  for (std::size_t i = 0; i < window.size(); ++i) {
    const Entry& e = window[i];
    if (!e.kept) continue;
    if (e.seq < uncounted_to) {
      out.left_out[i] = true;
    } else {
      if (!out.first_out) out.first_out = e.seq;
      st.numbered_top = std::max(st.numbered_top, e.seq);
    }
  }

  const auto dropped_before = [](const std::set<std::int64_t>& set, std::int64_t below, std::int64_t n) {
    return below + static_cast<std::int64_t>(std::distance(set.begin(), set.lower_bound(n)));
  };
  if (out.first_out) {
    out.media_sequence = *out.first_out - dropped_before(st.dropped_entries, st.entries_below, *out.first_out);
  }
  // A discontinuity left uncounted still goes from the copy, but the entries after it were
  // numbered with it: the count the copy starts from is raised by one for each.
  out.discontinuity_sequence =
      disc_seq - dropped_before(st.dropped_discs, st.discs_below, first_seq) + uncounted_discs;

  // What is further behind the newest window than an older copy reaches is only counted from
  // now on; a copy that starts below it is a new stream.
  const std::int64_t horizon = std::max(st.seen_from, st.newest - kOldCopyReach);
  const auto fold = [horizon](std::set<std::int64_t>& set, std::int64_t& below) {
    const auto end = set.lower_bound(horizon);
    below += static_cast<std::int64_t>(std::distance(set.begin(), end));
    set.erase(set.begin(), end);
  };
  fold(st.dropped_entries, st.entries_below);
  fold(st.dropped_discs, st.discs_below);
  st.seen_from = horizon;
  return out;
}

namespace {

// The cleaned text with the two sequence numbers written anew, keeping each line's own ending.
// A negative discontinuity count is not written.
std::string with_sequence_numbers(const std::string& cleaned, std::int64_t media_seq, bool has_disc_seq,
                                  std::int64_t disc_seq) {
  std::string out;
  out.reserve(cleaned.size() + 8);
  std::size_t pos = 0;
  while (pos < cleaned.size()) {
    std::size_t end = cleaned.find('\n', pos);
    const bool last = end == std::string::npos;
    if (last) end = cleaned.size();
    const std::string_view line(cleaned.data() + pos, end - pos);
    const std::string_view t = trim_line(line);
    const bool cr = line.ends_with('\r');
    if (tag_number(t, kMediaSequence)) {
      out.append(kMediaSequence).append(std::to_string(media_seq));
      if (cr) out.push_back('\r');
    } else if (has_disc_seq && disc_seq >= 0 && tag_number(t, kDiscontinuitySequence)) {
      out.append(kDiscontinuitySequence).append(std::to_string(disc_seq));
      if (cr) out.push_back('\r');
    } else {
      out.append(line);
    }
    if (!last) out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string AdSkip::clean_for_player(std::string_view body, std::string_view playlist_url) {
  const MediaPlaylist playlist(body);
  if (!playlist.media) return std::string(body);
  std::string cleaned = join_kept(playlist.text, playlist.lines, playlist.kept);
  const std::vector<std::string_view>& trimmed = playlist.trimmed;
  std::vector<bool> kept = playlist.kept;  // entries the renumbering leaves out go as well

  // The service numbers its entries from the media sequence on, and counts the discontinuities
  // that have left the window in the discontinuity sequence. A number that cannot be read (one
  // past the signed 64-bit range, which HLS allows) leaves the playlist's numbers as they are.
  std::int64_t first_seq = 0;
  std::int64_t disc_seq = 0;
  bool has_disc_seq = false;
  std::int64_t entries = 0;
  for (const std::string_view t : trimmed) {
    if (t.starts_with(kMediaSequence)) {
      const auto n = tag_number(t, kMediaSequence);
      if (!n) return cleaned;
      first_seq = *n;
    }
    if (t.starts_with(kDiscontinuitySequence)) {
      const auto n = tag_number(t, kDiscontinuitySequence);
      if (!n) return cleaned;
      disc_seq = *n;
      has_disc_seq = true;
    }
    entries += is_uri_line(t) ? 1 : 0;
  }
  // Entries numbered past the 64-bit limit cannot be renumbered; they pass as they are.
  if (entries > 0 && first_seq > std::numeric_limits<std::int64_t>::max() - (entries - 1)) return cleaned;

  // The window's entries, and where each stands in the text.
  struct EntryLines {
    std::size_t uri_line;
    std::size_t extinf_line;  // npos when the URI stands alone
  };
  std::vector<SequenceRenumbering::Entry> window;
  std::vector<EntryLines> at;
  {
    std::int64_t before = 0;  // entries ahead of the current one; first_seq + before never overflows
    bool pending_disc = false;
    std::size_t extinf = std::string_view::npos;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
      if (trimmed[i] == "#EXT-X-DISCONTINUITY" && !kept[i]) pending_disc = true;
      if (trimmed[i].starts_with("#EXTINF")) extinf = i;
      if (!is_uri_line(trimmed[i])) continue;
      window.push_back({first_seq + before++, kept[i], pending_disc});
      at.push_back({i, extinf});
      pending_disc = false;
      extinf = std::string_view::npos;
    }
  }

  const SequenceRenumbering::Numbers numbers = numbering_.number(playlist_url, first_seq, disc_seq, window);
  bool left_out = false;
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (!numbers.left_out[i]) continue;
    kept[at[i].uri_line] = false;
    if (at[i].extinf_line != std::string_view::npos) kept[at[i].extinf_line] = false;
    left_out = true;
  }
  if (left_out) cleaned = join_kept(playlist.text, playlist.lines, kept);
  if (!numbers.first_out) return cleaned;
  if (!left_out && numbers.media_sequence == first_seq &&
      (!has_disc_seq || numbers.discontinuity_sequence == disc_seq)) {
    return cleaned;
  }
  return with_sequence_numbers(cleaned, numbers.media_sequence, has_disc_seq, numbers.discontinuity_sequence);
}

}  // namespace qel_app::proxy
