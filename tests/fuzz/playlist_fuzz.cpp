// The media proxy's playlist work: the advertising cleaner, the numbering it gives the player
// over several refreshes of one live playlist, and the segment-URL resolver.
//
// The first byte picks the mode:
// - even: the rest is a playlist body as a peer may send it. The cleaned text only keeps lines
//   of the body, in order; a media sequence the proxy writes is never negative; remembering and
//   resolving its entries gives valid UTF-8.
// - odd: the rest describes a live stream (a first media sequence, entries that are content or
//   advertising with tags between an entry's #EXTINF and its URI, discontinuities around each
//   break) and the windows a player sees of it refresh after refresh: sliding forward, at times
//   past entries no window showed, and now and then an older copy. No advertising entry reaches
//   the player and numbers are never negative. Every entry is numbered as the service numbers
//   it less the advertising entries below it that the proxy learned of before the player had
//   numbered past them (and likewise the discontinuity count), so it keeps the number the player
//   first saw it under. No content entry in the window is lost, but those below advertising
//   learned of too late: the player numbers a copy's entries one after another, so they cannot
//   be served in that copy.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.hpp"
#include "qel_app/proxy/hls.hpp"
#include "qel_app/proxy/url_resolve.hpp"
#include "qel_core/text.hpp"

namespace proxy = qel_app::proxy;

namespace {

constexpr std::string_view kPlaylistUrl = "https://video.example.com/live/abc/index.m3u8?token=1";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::optional<std::int64_t> number_after(std::string_view line, std::string_view tag) {
  if (!line.starts_with(tag)) return std::nullopt;
  line.remove_prefix(tag.size());
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  std::int64_t n = 0;
  const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (ec != std::errc{} || p != line.data() + line.size()) return std::nullopt;
  return n;
}

constexpr std::string_view kSeq = "#EXT-X-MEDIA-SEQUENCE:";
constexpr std::string_view kDiscSeq = "#EXT-X-DISCONTINUITY-SEQUENCE:";

void raw_mode(std::string_view body) {
  proxy::AdSkip ads("stitched-ad");
  const std::string text = qel_core::text::sanitize_utf8(body);
  const auto in_lines = lines_of(text);

  const std::string cleaned = proxy::AdSkip::clean_playlist(body);
  if (cleaned != body) {
    // Every kept line is a line of the body, in the body's order.
    std::size_t at = 0;
    for (const auto line : lines_of(cleaned)) {
      while (at < in_lines.size() && in_lines[at] != line) ++at;
      QEL_FUZZ_CHECK(at < in_lines.size() || line.empty(), line);
      if (at < in_lines.size()) ++at;
    }
  }
  for (int refresh = 0; refresh < 2; ++refresh) {
    const std::string player = ads.clean_for_player(body, kPlaylistUrl);
    for (const auto line : lines_of(player)) {
      const bool from_body = std::find(in_lines.begin(), in_lines.end(), line) != in_lines.end();
      for (const auto tag : {kSeq, kDiscSeq}) {
        if (auto n = number_after(line, tag); n && !from_body) QEL_FUZZ_CHECK(*n >= 0, line);
      }
    }
  }
  ads.remember_playlist(body, kPlaylistUrl);
  for (const auto line : in_lines) {
    const std::string url = proxy::resolve_seg(kPlaylistUrl, line);
    QEL_FUZZ_CHECK(qel_fuzz::valid_utf8(url), url);
    QEL_FUZZ_CHECK(qel_fuzz::valid_utf8(proxy::resolve_seg(line, "seg.ts")), line);
  }
}

struct Entry {
  bool ad = false;
  int tags = 0;               // tags between its #EXTINF and its URI
  bool disc_before = false;  // a discontinuity leads into it
};

void stream_mode(FuzzedDataProvider& in) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t first = 0;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: first = in.ConsumeIntegralInRange<std::int64_t>(0, 20); break;
    case 1: first = in.ConsumeIntegralInRange<std::int64_t>(0, kMax - 1000); break;
    case 2: first = kMax - in.ConsumeIntegralInRange<std::int64_t>(0, 200); break;
    default: first = in.ConsumeIntegralInRange<std::int64_t>(1000, 100000); break;
  }
  const int count = in.ConsumeIntegralInRange<int>(1, 60);
  std::vector<Entry> entries;
  bool prev_ad = false;
  for (int i = 0; i < count; ++i) {
    Entry e;
    const auto kind = in.ConsumeIntegral<std::uint8_t>();
    e.ad = (kind & 3) == 0 || (prev_ad && (kind & 4) != 0);
    e.tags = (kind >> 4) % 3;
    e.disc_before = i > 0 && e.ad != prev_ad;
    prev_ad = e.ad;
    entries.push_back(e);
  }
  // Near the top of the range the service's numbers themselves may not fit; such a playlist
  // only has to pass without harm.
  const bool numbers_fit = first <= kMax - 2 * count;

  proxy::AdSkip ads("stitched-ad");
  std::map<int, std::int64_t> number_of;  // entry -> the number the player first saw
  std::map<int, std::int64_t> disc_of;    // entry -> its discontinuity count as first seen
  // Per advertising entry once a window has shown it: whether it counts against the numbers
  // of the entries above it (it was first shown before the player had numbered past it).
  std::map<int, bool> counted;
  int top = -1;  // the highest entry served so far
  const int window = in.ConsumeIntegralInRange<int>(2, 12);
  int start = 0;
  for (int refresh = 0; refresh < 24 && start < count; ++refresh) {
    const int end = std::min(count, start + window);
    int late_to = -1;  // the highest advertising entry in the window learned of too late
    for (int i = start; i < end; ++i) {
      if (!entries[static_cast<std::size_t>(i)].ad) continue;
      const bool counts = counted.emplace(i, i > top).first->second;
      if (!counts) late_to = std::max(late_to, i);
    }
    // What the player must number each entry as: the service's number and discontinuity count,
    // less what was counted below it.
    const auto expected = [&](int i) {
      std::int64_t number = first + i;
      std::int64_t disc = 0;
      for (int k = 0; k <= i; ++k) {
        const Entry& e = entries[static_cast<std::size_t>(k)];
        const auto c = counted.find(k);
        const bool dropped = c != counted.end() && c->second;
        number -= k < i && dropped;
        disc += e.disc_before && !(e.ad && dropped);
      }
      return std::pair{number, disc};
    };
    // A discontinuity belongs to the entry after it and leaves the window with that entry; the
    // discontinuity sequence counts those that have left.
    int discs_before = 0;
    for (int i = 1; i < start; ++i) discs_before += entries[static_cast<std::size_t>(i)].disc_before;
    std::string body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
    const std::int64_t seq = numbers_fit || first <= kMax - start ? first + start : first;
    body += std::string(kSeq) + std::to_string(seq) + "\n";
    body += std::string(kDiscSeq) + std::to_string(discs_before) + "\n";
    for (int i = start; i < end; ++i) {
      const Entry& e = entries[static_cast<std::size_t>(i)];
      if (e.disc_before) body += "#EXT-X-DISCONTINUITY\n";
      body += e.ad ? "#EXTINF:2.000,\n" : "#EXTINF:2.000,live\n";
      if (e.tags >= 1) body += "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00.000Z\n";
      if (e.tags >= 2) body += "#EXT-X-BYTERANGE:1000@0\n";
      body += "seg" + std::to_string(i) + ".ts\n";
    }

    const std::string out = ads.clean_for_player(body, kPlaylistUrl);
    std::optional<std::int64_t> out_seq;
    std::int64_t out_disc = 0;
    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    std::int64_t index = 0;
    for (const auto line : lines_of(out)) {
      if (auto n = number_after(line, kSeq)) {
        QEL_FUZZ_CHECK(*n >= 0, body);
        out_seq = *n;
      }
      if (auto n = number_after(line, kDiscSeq)) {
        QEL_FUZZ_CHECK(*n >= 0, body);
        out_disc = *n;
      }
      if (line == "#EXT-X-DISCONTINUITY") ++out_disc;
      if (!line.starts_with("seg")) continue;
      const int i = std::stoi(std::string(line.substr(3)));
      QEL_FUZZ_CHECK(i >= start && i < end, out);
      QEL_FUZZ_CHECK(!entries[static_cast<std::size_t>(i)].ad, "advertising entry kept:\n" + out);
      seen[static_cast<std::size_t>(i)] = true;
      QEL_FUZZ_CHECK(out_seq.has_value(), out);
      if (numbers_fit) {
        const std::int64_t number = *out_seq + index;
        const auto [want_number, want_disc] = expected(i);
        QEL_FUZZ_CHECK(number == want_number && out_disc == want_disc,
                       "entry " + std::to_string(i) + " numbered " + std::to_string(number) + "/" +
                           std::to_string(out_disc) + ", not " + std::to_string(want_number) + "/" +
                           std::to_string(want_disc) + "\n" + body + "---\n" + out);
        const auto [it, fresh] = number_of.emplace(i, number);
        QEL_FUZZ_CHECK(fresh || it->second == number,
                       "entry " + std::to_string(i) + " was " + std::to_string(it->second) + ", now " +
                           std::to_string(number) + "\n" + body + "---\n" + out);
        const auto [dt, dfresh] = disc_of.emplace(i, out_disc);
        QEL_FUZZ_CHECK(dfresh || dt->second == out_disc,
                       "entry " + std::to_string(i) + " discontinuity count changed\n" + body + "---\n" + out);
      }
      ++index;
    }
    for (int i = start; i < end; ++i) {
      const bool live = !entries[static_cast<std::size_t>(i)].ad;
      // Where the numbers do not fit, the proxy's own view of what is late is not modelled:
      // only entries above every advertising one must be there.
      const bool may_go = numbers_fit ? i < late_to : std::any_of(entries.begin() + i, entries.begin() + end,
                                                                    [](const Entry& e) { return e.ad; });
      QEL_FUZZ_CHECK(!live || seen[static_cast<std::size_t>(i)] || may_go,
                     "content entry " + std::to_string(i) + " lost:\n" + body + "---\n" + out);
      if (seen[static_cast<std::size_t>(i)]) top = std::max(top, i);
    }
    // Forward by up to a window and a few entries more, past entries no window showed; now and
    // then a cache edge serves an older copy. No copy starts below the first window, as that
    // reads as a new stream.
    const int step = in.ConsumeIntegralInRange<int>(-(window + 2), window + 3);
    start = std::max(0, start + (step < 0 && refresh == 0 ? 1 : step));
    if (in.remaining_bytes() == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    raw_mode(qel_fuzz::as_text(data + 1, size - 1));
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  stream_mode(in);
  return 0;
}
