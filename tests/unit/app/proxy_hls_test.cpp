#include "qel_app/proxy/hls.hpp"
#include "qel_app/proxy/url_resolve.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qel_core/endpoints.hpp"
#include "qel_core/text.hpp"

namespace {

using qel_app::proxy::AdSkip;
using qel_app::proxy::allowed_host;
using qel_app::proxy::query_param;
using qel_app::proxy::resolve_seg;
using qel_core::text::sanitize_utf8;

const std::string kFffd = "\xEF\xBF\xBD";
const std::string kBom = "\xEF\xBB\xBF";

TEST(QueryParamTest, Table) {
  struct Case {
    std::string target, key, want;
  };
  const Case cases[] = {
      {"/proxy", "url", ""},
      {"/proxy?", "url", ""},
      {"/proxy?other=1", "url", ""},
      {"/proxy?url", "url", ""},  // no "=": skipped
      {"/proxy?url&url=b", "url", "b"},
      {"/proxy?url=", "url", ""},
      {"/proxy?url=a&url=b", "url", "a"},  // first match wins
      {"/proxy?URL=a&url=b", "url", "b"},  // keys are case-sensitive
      {"/proxy?u%72l=a", "url", ""},       // keys are not decoded
      {"/proxy?xurl=a&url=b", "url", "b"},
      {"/proxy?url=a=b", "url", "a=b"},  // only the first "=" splits
      {"/proxy?url=a+b", "url", "a b"},
      {"/proxy?url=a%2Bb", "url", "a+b"},
      {"/proxy?url=https%3A%2F%2Fh.ttvnw.net%2Fa.ts", "url", "https://h.ttvnw.net/a.ts"},
      {"/proxy?url=%2f%3a", "url", "/:"},  // either case of hex digits
      {"/proxy?url=%zz", "url", "%zz"},
      {"/proxy?url=%2", "url", "%2"},
      {"/proxy?url=50%", "url", "50%"},
      {"/proxy?url=%%41", "url", "%A"},  // a lone "%" stays, decoding goes on
      {"/proxy?url=%4g%41", "url", "%4gA"},
      {"/proxy?url=%C3%BC", "url", "\xC3\xBC"},
      {"/proxy?url=%FF", "url", kFffd},
      {"/proxy?url=a%00b", "url", std::string("a\0b", 3)},
      {"/proxy?a=1&url=x%26y&b=2", "url", "x&y"},
      {"/proxy?a=1&&url=z", "url", "z"},
      {"/x?y?url=1", "y?url", "1"},  // only the first "?" starts the query
      {"/x?y?url=1", "url", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_param(c.target, c.key), c.want) << c.target << " key " << c.key;
  }
}

TEST(AllowedHostTest, Table) {
  const std::vector<std::string> suffixes = qel_core::Endpoints{}.proxy_allow_suffixes;
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"ttvnw.net", true},
      {"video-edge-1.fra05.abs.hls.ttvnw.net", true},
      {"Video-Edge.TTVNW.Net", true},
      {"d1m7jfoe9zdc1j.cloudfront.net", true},
      {"bucket.s3.amazonaws.com", true},
      {"evilttvnw.net", false},  // no dot before the suffix
      {"ttvnw.net.evil.example", false},
      {"ttvnw.nett", false},
      {"tvnw.net", false},
      {"1.2.3.4", false},
      {"127.0.0.1", false},
      {"[::1]", false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_host(c.host, suffixes), c.allowed) << c.host;
}

TEST(AllowedHostTest, UsesTheGivenListOnly) {
  const std::vector<std::string> local = {"fake.test", ""};
  EXPECT_TRUE(allowed_host("hls.fake.test", local));
  EXPECT_FALSE(allowed_host("h.ttvnw.net", local));
  EXPECT_FALSE(allowed_host("example.com", local));  // the empty entry admits nothing
}

// The expected values are what the page's HLS player computes for the same pairs: they were
// produced by running the URL resolver it bundles on these inputs. Note the places where that
// resolver differs from a browser's URL parser (no case folding, no percent-encoding, ".." kept
// above the root).
TEST(ResolveSegTest, MatchesThePlayersResolver) {
  const std::string kBase = "https://video-weaver.fra05.hls.ttvnw.net/v1/playlist/Ab-Cd.m3u8?x=1&y=2";
  const std::string kDir = "https://video-weaver.fra05.hls.ttvnw.net/v1/playlist/";
  struct Case {
    std::string base, entry, want;
  };
  const Case cases[] = {
      {kBase, "https://video-edge-c2a1b4.fra05.abs.hls.ttvnw.net/v1/segment/CqAF.ts",
       "https://video-edge-c2a1b4.fra05.abs.hls.ttvnw.net/v1/segment/CqAF.ts"},
      {kBase, "https://Video-Edge.TTVNW.net/a/./b/../c.ts?x=1#f", "https://Video-Edge.TTVNW.net/a/c.ts?x=1#f"},
      {kBase, "HTTPS://HOST.TTVNW.NET:443/A/../B.TS", "HTTPS://HOST.TTVNW.NET:443/B.TS"},
      {kBase, "seg1.ts", kDir + "seg1.ts"},
      {kBase, "./seg1.ts", kDir + "seg1.ts"},
      {kBase, "../seg1.ts", "https://video-weaver.fra05.hls.ttvnw.net/v1/seg1.ts"},
      {kBase, "../../../../seg.ts", "https://video-weaver.fra05.hls.ttvnw.net/../../seg.ts"},
      {kBase, "/abs/./x/../path.ts", "https://video-weaver.fra05.hls.ttvnw.net/abs/path.ts"},
      {kBase, "//other.ttvnw.net/x/../y.ts", "https://other.ttvnw.net/y.ts"},
      {kBase, "?only=query", kDir + "Ab-Cd.m3u8?only=query"},
      {kBase, "#frag", kBase + "#frag"},
      {kBase, "a;p=1/b.ts", kDir + "a;p=1/b.ts"},
      {kBase, "seg 1.ts", kDir + "seg 1.ts"},
      {kBase, "  seg.ts \t", kDir + "seg.ts"},
      {kBase, "a/b/../../c.ts", kDir + "c.ts"},
      {kBase, "a/..b/c.ts", kDir + "a/..b/c.ts"},
      {kBase, "a/.../x.ts", kDir + "a/.../x.ts"},
      {kBase, "seg.ts?a=../b", kDir + "seg.ts?a=../b"},
      {kBase, "%2e%2e/x.ts", kDir + "%2e%2e/x.ts"},
      {kBase, "a/b/..", kDir + "a/"},
      {kBase, "a/b/.", kDir + "a/b/"},
      {kBase, ".", kDir},
      {kBase, "..", "https://video-weaver.fra05.hls.ttvnw.net/v1/"},
      {kBase, "", kBase},
      {kBase, "\xC3\xBC/\xC3\x9F.ts", kDir + "\xC3\xBC/\xC3\x9F.ts"},
      {kBase, "https://h.ttvnw.net/a/b/c/../../../../d.ts", "https://h.ttvnw.net/../d.ts"},
      {kBase, "https://h.ttvnw.net/a/../../b/./c/.././d.ts", "https://h.ttvnw.net/../b/d.ts"},
      {kBase, "data:text/plain,x", "data:text/plain,x"},
      {"https://h.ttvnw.net", "seg.ts", "https://h.ttvnw.net/seg.ts"},
      {"https://h.ttvnw.net/dir/", "seg.ts", "https://h.ttvnw.net/dir/seg.ts"},
      {"https://h.ttvnw.net/p;v=1/list.m3u8;q", "seg.ts", "https://h.ttvnw.net/p;v=1/seg.ts"},
      {"https://h.ttvnw.net/p/list.m3u8;q?z", "?k", "https://h.ttvnw.net/p/list.m3u8;q?k"},
      {"https://h.ttvnw.net/p/list.m3u8;q?z", ";w", "https://h.ttvnw.net/p/list.m3u8;w"},
      {"https://h.ttvnw.net/p/./a/../list.m3u8", "#x", "https://h.ttvnw.net/p/./a/../list.m3u8#x"},
      {"https://h.ttvnw.net/p/./a/../list.m3u8", "", "https://h.ttvnw.net/p/list.m3u8"},
      {"host.ttvnw.net/a/b.m3u8", "c.ts", "host.ttvnw.net/a/c.ts"},
      {"https://h.ttvnw.net/a/list.m3u8", "https:seg.ts", "https:seg.ts"},
      {"https://h.ttvnw.net/x/y/z/list.m3u8", "../../a/./../../../b.ts", "https://h.ttvnw.net/../b.ts"},
      {"https://h.ttvnw.net/a/list.m3u8#frag", "b.ts", "https://h.ttvnw.net/a/b.ts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_seg(c.base, c.entry), c.want) << c.base << " + " << c.entry;
  }
}

TEST(Utf8LossyTest, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\xE2\x82", kFffd},  // truncated sequence: one replacement
      {"\xE2\x82z", kFffd + "z"},
      {"\xC0\x80", kFffd + kFffd},                          // overlong form
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98", kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_utf8(c.in), c.want);
}

TEST(AdSkipTest, IsAdByMarkerOrExactRememberedUrl) {
  AdSkip ads(qel_core::Endpoints{});
  ads.insert("https://h.ttvnw.net/v1/segment/Ab.ts");
  ads.insert("");
  EXPECT_EQ(ads.size(), 1u);
  struct Case {
    std::string url;
    bool ad;
  };
  const Case cases[] = {
      {"https://h.ttvnw.net/v1/segment/Ab.ts", true},
      {"https://h.ttvnw.net/v1/segment/ab.ts", false},  // the set matches exact text
      {"https://h.ttvnw.net/v1/segment/Ab.ts?x", false},
      {"https://h.ttvnw.net/v1/segment/live.ts", false},
      {"https://h.ttvnw.net/STITCHED/x.ts", true},
      {"https://h.ttvnw.net/StItChEd-x.ts", true},
      {"https://h.ttvnw.net/x-ad-1.ts", true},
      {"https://h.ttvnw.net/x-AD-1.ts", true},
      {"https://Amazon-AdSystem.example/x.ts", true},
      {"https://h.ttvnw.net/x-ad.ts", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ads.is_ad(c.url), c.ad) << c.url;
}

TEST(AdSkipTest, LabelAndAllowListAreSettings) {
  qel_core::Endpoints ep;
  ep.ad_server_label = "fake-ads-server";
  ep.proxy_allow_suffixes = {"localhost"};
  AdSkip ads(ep);
  EXPECT_TRUE(ads.is_ad("https://x.FAKE-ADS-SERVER.test/1.ts"));
  EXPECT_FALSE(ads.is_ad("https://x.amazon-adsystem.com/1.ts"));
  EXPECT_TRUE(ads.allowed("localhost"));
  EXPECT_FALSE(ads.allowed("h.ttvnw.net"));
}

TEST(CleanPlaylistTest, Table) {
  const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"live entry kept", head + "#EXTINF:2.000,live\nhttps://h/1.ts\n",
       head + "#EXTINF:2.000,live\nhttps://h/1.ts\n"},
      {"advertising entry dropped",
       head + "#EXTINF:2.000,preroll\nhttps://h/ad.ts\n#EXTINF:2.000,live\nhttps://h/2.ts\n",
       head + "#EXTINF:2.000,live\nhttps://h/2.ts\n"},
      {"untitled extinf is advertising", head + "#EXTINF:2.000,\nhttps://h/a.ts\n#EXTINF\nhttps://h/b.ts\n", head},
      {"shorter tag is not extinf", head + "#EXTIN\nhttps://h/1.ts\n", head + "#EXTIN\nhttps://h/1.ts\n"},
      {"discontinuity before ad dropped",
       head + "#EXTINF:2.000,live\nhttps://h/1.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:2.000,Amazon\nhttps://h/ad.ts\n",
       head + "#EXTINF:2.000,live\nhttps://h/1.ts\n"},
      {"discontinuity before live kept", head + "#EXT-X-DISCONTINUITY\n#EXTINF:2.000,live\nhttps://h/1.ts\n",
       head + "#EXT-X-DISCONTINUITY\n#EXTINF:2.000,live\nhttps://h/1.ts\n"},
      {"discontinuity sequence kept", head + "#EXT-X-DISCONTINUITY-SEQUENCE:5\n#EXTINF:2.000,ad\nhttps://h/ad.ts\n",
       head + "#EXT-X-DISCONTINUITY-SEQUENCE:5\n"},
      {"discontinuity as last line kept", head + "#EXTINF:2.000,live\nx.ts\n#EXT-X-DISCONTINUITY",
       head + "#EXTINF:2.000,live\nx.ts\n#EXT-X-DISCONTINUITY"},
      {"lines judged trimmed", head + "  #EXT-X-DISCONTINUITY \r\n #EXTINF:2.000,ad\t\nad.ts\n", head},
      {"tag after ad extinf kept, its uri dropped",
       head + "#EXTINF:2.000,ad\n#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\nhttps://h/1.ts\n",
       head + "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\n"},
      {"blank after ad extinf dropped, the uri after it still the ad's",
       head + "#EXTINF:2.000,ad\n\nhttps://h/1.ts\n#EXTINF:2.000,live\nhttps://h/2.ts\n",
       head + "#EXTINF:2.000,live\nhttps://h/2.ts\n"},
      {"live extinf after an ad extinf without uri starts its own entry",
       head + "#EXTINF:2.000,ad\n#EXTINF:2.000,live\nhttps://h/1.ts\n",
       head + "#EXTINF:2.000,live\nhttps://h/1.ts\n"},
      {"two ad extinf in a row", head + "#EXTINF:2.000,ad\n#EXTINF:2.000,ad\nhttps://h/ad.ts\nhttps://h/x.ts\n",
       head + "https://h/x.ts\n"},
      {"stitched uri after live extinf dropped",
       head + "#EXTINF:2.000,live\nhttps://h/STITCHED-1.ts\n#EXTINF:2.000,live\nhttps://h/x-ad-2.ts\n",
       head + "#EXTINF:2.000,live\n#EXTINF:2.000,live\n"},
      {"dash-ad-dash is case-sensitive in playlists", head + "#EXTINF:2.000,live\nhttps://h/x-AD-2.ts\n",
       head + "#EXTINF:2.000,live\nhttps://h/x-AD-2.ts\n"},
      {"crlf kept on retained lines",
       "#EXTM3U\r\n#EXTINF:2.000,live\r\nhttps://h/1.ts\r\n#EXTINF:2.000,ad\r\nhttps://h/ad.ts\r\n",
       "#EXTM3U\r\n#EXTINF:2.000,live\r\nhttps://h/1.ts\r\n"},
      {"line end kept when the last entry goes", head + "#EXTINF:2.000,ad\nhttps://h/ad.ts\n", head},
      {"trailing ad extinf without uri", head + "#EXTINF:2.000,ad\n", head},
      {"trailing ad extinf, no line end", head + "#EXTINF:2.000,ad", head.substr(0, head.size() - 1)},
      {"no line end stays without", head + "#EXTINF:2.000,live\nx.ts", head + "#EXTINF:2.000,live\nx.ts"},
      {"byte-order mark still cleaned", kBom + head + "#EXTINF:2.000,ad\nad.ts\n#EXTINF:2.000,live\nx.ts\n",
       kBom + head + "#EXTINF:2.000,live\nx.ts\n"},
      {"invalid utf-8 replaced in a cleaned playlist", head + "#EXTINF:2.000,live \xFF\nx.ts\n",
       head + "#EXTINF:2.000,live " + kFffd + "\nx.ts\n"},
      {"empty body", "", ""},
      {"only a byte-order mark", kBom, kBom},
  };
  for (const auto& c : cases) EXPECT_EQ(AdSkip::clean_playlist(c.in), c.want) << c.name;
}

TEST(CleanPlaylistTest, NonMediaPlaylistsPassUnchanged) {
  const std::string cases[] = {
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,stitched\nhttps://h/stitched-720p.m3u8\n",  // master
      "not a playlist #EXTINF:1,\nstitched.ts\n",
      " #EXTM3U\n#EXTINF:1,\nad.ts\n",  // does not start with "#"
      std::string("\x47\x40\x11\xFF\x00#EXTINF", 12),  // segment bytes
      kBom + "x#EXTINF:1,\nad.ts\n",
  };
  for (const auto& body : cases) EXPECT_EQ(AdSkip::clean_playlist(body), body);
}

TEST(RememberPlaylistTest, RemembersAdvertisingSegmentsResolved) {
  const std::string url = "https://video-weaver.fra05.hls.ttvnw.net/v1/playlist/Ab.m3u8?t=1";
  AdSkip ads(qel_core::Endpoints{});
  ads.remember_playlist(kBom +
                            "#EXTM3U\r\n"
                            "#EXTINF:2.000,live\r\n"
                            "seg/live-1.ts\r\n"
                            "#EXTINF:2.000,preroll\r\n"
                            "  ../ads/one.ts?a=1  \r\n"
                            "#EXTINF:2.000,live\r\n"
                            "https://edge.ttvnw.net/v1/STITCHED/x/../two.ts\r\n"
                            "#EXTINF:2.000,live\r\n"
                            "three-ad-3.ts\r\n"
                            "#EXTINF:2.000,midroll\r\n"
                            "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\r\n"
                            "after-tag.ts\r\n"
                            "#EXTINF:2.000,live\r\n"
                            "four-AD-4.ts\r\n"
                            "#EXTINF:2.000,ad",
                        url);
  const std::string dir = "https://video-weaver.fra05.hls.ttvnw.net/v1/playlist/";
  EXPECT_TRUE(ads.is_ad("https://video-weaver.fra05.hls.ttvnw.net/v1/ads/one.ts?a=1"));
  EXPECT_TRUE(ads.is_ad("https://edge.ttvnw.net/v1/STITCHED/two.ts"));
  EXPECT_TRUE(ads.is_ad(dir + "three-ad-3.ts"));
  EXPECT_FALSE(ads.is_ad(dir + "seg/live-1.ts"));
  EXPECT_TRUE(ads.is_ad(dir + "after-tag.ts"));
  // one.ts, two.ts, three-ad-3.ts and after-tag.ts; "four-AD-4.ts" is not stored, as "-ad-" in a
  // playlist entry is matched case-sensitively (a request for it is still refused by its marker).
  EXPECT_EQ(ads.size(), 4u);
}

TEST(RememberPlaylistTest, IgnoresWhatIsNotAMediaPlaylist) {
  const std::string url = "https://h.ttvnw.net/p/list.m3u8";
  const std::string bodies[] = {
      "",
      kBom,
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nstitched-ad-.m3u8\n",
      " #EXTINF:1,\nad.ts\n",
      "x\n#EXTINF:1,\nad.ts\n",
  };
  AdSkip ads(qel_core::Endpoints{});
  for (const auto& b : bodies) ads.remember_playlist(b, url);
  EXPECT_EQ(ads.size(), 0u);
}

// HLS lets tags such as a programme date or a byte range stand between an entry's EXTINF and its
// URI. The advertising entry is still the URI that follows: dropped from the playlist and
// remembered, while the tags in between stay for the entries after it.
TEST(AdEntryTest, TagsBetweenAnAdvertisingExtinfAndItsUriDoNotLetTheAdThrough) {
  const std::string url = "https://h.ttvnw.net/v1/playlist/p.m3u8";
  const std::string head = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:40\n";
  const std::string date = "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00.000Z\n";
  const std::string range = "#EXT-X-BYTERANGE:1000@0\n";
  const std::string live = "#EXTINF:2.000,live\nhttps://h.ttvnw.net/v1/segment/live.ts\n";
  struct Case {
    const char* name;
    std::string between;
  };
  const Case cases[] = {
      {"no tag", ""},
      {"one tag", date},
      {"two tags", date + range},
      {"two tags and a blank line", date + "\n" + range},
      {"crlf line ends", "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00.000Z\r\n#EXT-X-BYTERANGE:1000@0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = head + "#EXTINF:2.000,Amazon|1\n" + c.between +
                             "https://h.ttvnw.net/v1/segment/ad.ts\n" + live;
    std::string tags;  // what of `between` the player still sees: its tag lines
    std::istringstream in(c.between);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("#")) tags += line + "\n";
    }
    EXPECT_EQ(AdSkip::clean_playlist(body), head + tags + live);
    AdSkip ads(qel_core::Endpoints{});
    ads.remember_playlist(body, url);
    EXPECT_TRUE(ads.is_ad("https://h.ttvnw.net/v1/segment/ad.ts"));
    EXPECT_FALSE(ads.is_ad("https://h.ttvnw.net/v1/segment/live.ts"));
    EXPECT_EQ(ads.size(), 1u);
  }
}

// What the filter takes out of a playlist is exactly what it remembers, so a player that still
// holds an older copy of the playlist is refused the same segments.
TEST(RememberPlaylistTest, RemembersWhatCleaningRemoves) {
  const std::string url = "https://h.ttvnw.net/v1/playlist/p.m3u8";
  const std::string body =
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXTINF:2.002,live\nhttps://h.ttvnw.net/v1/segment/a.ts\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:2.002,Amazon|1\nhttps://h.ttvnw.net/v1/segment/b.ts\n"
      "#EXTINF:2.002,Amazon|2\nhttps://h.ttvnw.net/v1/segment/c.ts\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:2.002,live\nhttps://h.ttvnw.net/v1/segment/d.ts\n";
  AdSkip ads(qel_core::Endpoints{});
  ads.remember_playlist(body, url);
  const std::string cleaned = AdSkip::clean_playlist(body);
  for (const char* seg : {"a", "b", "c", "d"}) {
    const std::string u = std::string("https://h.ttvnw.net/v1/segment/") + seg + ".ts";
    EXPECT_EQ(ads.is_ad(u), cleaned.find(u) == std::string::npos) << u;
  }
  EXPECT_EQ(cleaned,
            "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n"
            "#EXTINF:2.002,live\nhttps://h.ttvnw.net/v1/segment/a.ts\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:2.002,live\nhttps://h.ttvnw.net/v1/segment/d.ts\n");
}

// A live stream as the service numbers it: entries `ads` are advertising, each break led in and
// out by a discontinuity. `window` entries from `first` on, with the discontinuities that have
// left the window counted in the discontinuity sequence (a tag belongs to the entry after it and
// leaves with that entry).
std::string live_window(int first, int window, const std::set<int>& ads) {
  int left_discs = 0;
  for (int n = 0; n < first; ++n) {
    const bool ad = ads.contains(n);
    const bool prev_ad = n > 0 && ads.contains(n - 1);
    left_discs += ad != prev_ad;
  }
  std::string out = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) +
                    "\n#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(left_discs) + "\n";
  for (int n = first; n < first + window; ++n) {
    const bool ad = ads.contains(n);
    const bool prev_ad = n > 0 && ads.contains(n - 1);
    if (ad != prev_ad) out += "#EXT-X-DISCONTINUITY\n";  // kept at the head too, until it leaves
    out += ad ? "#EXTINF:2.000,Amazon|" + std::to_string(n) + "\n" : std::string("#EXTINF:2.000,live\n");
    out += "https://h.ttvnw.net/v1/segment/" + std::to_string(n) + ".ts\n";
  }
  return out;
}

struct Numbered {
  std::int64_t sn;
  std::int64_t cc;
};

// What the player makes of one playlist: each entry's sequence and discontinuity numbers.
std::map<std::string, Numbered> as_player_numbers(const std::string& playlist) {
  std::map<std::string, Numbered> out;
  std::int64_t sn = 0, cc = 0;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) sn = std::stoll(line.substr(22));
    else if (line.starts_with("#EXT-X-DISCONTINUITY-SEQUENCE:")) cc = std::stoll(line.substr(30));
    else if (line == "#EXT-X-DISCONTINUITY") ++cc;
    else if (!line.empty() && line[0] != '#') out[line] = Numbered{sn++, cc};
  }
  return out;
}

TEST(CleanForPlayerTest, EveryEntryKeepsItsNumbersWhileABreakSlidesThroughTheWindow) {
  const std::string url = "https://h.ttvnw.net/v1/playlist/p.m3u8";
  struct Case {
    const char* name;
    std::set<int> ads;
    int from;  // the first window the proxy sees
  };
  const std::vector<Case> cases = {
      {"one break", {12, 13}, 8},
      {"two breaks", {12, 13, 17, 18, 19}, 8},
      {"first seen in the middle of a break", {12, 13, 14}, 13},
      {"break at the very start", {0, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdSkip ads(qel_core::Endpoints{});
    std::map<std::string, Numbered> first_seen;
    for (int first = c.from; first < 24; ++first) {
      const std::string out = ads.clean_for_player(live_window(first, 5, c.ads), url);
      for (const auto& [uri, num] : as_player_numbers(out)) {
        const int n = std::stoi(uri.substr(uri.rfind('/') + 1));
        EXPECT_FALSE(c.ads.contains(n)) << uri;
        auto [it, fresh] = first_seen.emplace(uri, num);
        if (!fresh) {
          EXPECT_EQ(num.sn, it->second.sn) << uri << " in the window from " << first;
          EXPECT_EQ(num.cc, it->second.cc) << uri << " in the window from " << first;
        }
      }
    }
    // Consecutive programme entries keep consecutive numbers across the removed breaks.
    std::int64_t prev = -1;
    for (int n = 0; n < 24; ++n) {
      auto it = first_seen.find("https://h.ttvnw.net/v1/segment/" + std::to_string(n) + ".ts");
      if (it == first_seen.end()) continue;
      if (prev >= 0) {
        EXPECT_EQ(it->second.sn, prev + 1) << n;
      }
      prev = it->second.sn;
    }
  }
}

TEST(CleanForPlayerTest, LeavesPlaylistsWithoutRemovedEntriesAsCleaned) {
  const std::string url = "https://h.ttvnw.net/v1/playlist/p.m3u8";
  AdSkip ads(qel_core::Endpoints{});
  const std::vector<std::string> bodies = {
      live_window(3, 5, {}),
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttps://h.ttvnw.net/v1/playlist/p.m3u8\n",
      "not a playlist",
      "",
      live_window(20, 4, {10, 11}),  // a break that has already left the window
  };
  for (const auto& body : bodies) {
    EXPECT_EQ(ads.clean_for_player(body, url), AdSkip::clean_playlist(body)) << body;
  }
}

TEST(CleanForPlayerTest, AStreamNumberedFromTheStartAgainIsFollowedAnew) {
  const std::string url = "https://h.ttvnw.net/v1/playlist/p.m3u8";
  AdSkip ads(qel_core::Endpoints{});
  (void)ads.clean_for_player(live_window(10, 5, {11, 12}), url);
  (void)ads.clean_for_player(live_window(14, 5, {11, 12}), url);
  // A restarted stream behind the same URL owes nothing to the old one's breaks.
  const std::string restarted = live_window(0, 5, {});
  EXPECT_EQ(ads.clean_for_player(restarted, url), restarted);
  // Playlists are followed one by one: another URL is not renumbered by this one's breaks.
  const std::string other = live_window(14, 5, {});
  EXPECT_EQ(ads.clean_for_player(other, "https://h.ttvnw.net/v1/playlist/q.m3u8"), other);
}

TEST(CleanForPlayerTest, KeepsLineEndsAndOnlyTouchesTheTwoNumbers) {
  const std::string url = "https://h.ttvnw.net/v1/playlist/p.m3u8";
  AdSkip ads(qel_core::Endpoints{});
  auto crlf = [](std::string t) {
    std::string out;
    for (char ch : t) {
      if (ch == '\n') out += '\r';
      out += ch;
    }
    return out;
  };
  (void)ads.clean_for_player(crlf(live_window(10, 5, {12, 13})), url);
  const std::string body = crlf(live_window(13, 5, {12, 13}));
  const std::string out = ads.clean_for_player(body, url);
  std::string expected = AdSkip::clean_playlist(body);
  // Entry 14 was numbered 12 when first seen; the discontinuity into the break left with it.
  expected.replace(expected.find("SEQUENCE:13\r"), 12, "SEQUENCE:12\r");
  expected.replace(expected.find("DISCONTINUITY-SEQUENCE:1\r"), 25, "DISCONTINUITY-SEQUENCE:0\r");
  EXPECT_EQ(out, expected);
}

TEST(SequenceRenumberingTest, FollowsThirtyTwoPlaylistsAndForgetsTheOneLeastRecentlyUsed) {
  using qel_app::proxy::SequenceRenumbering;
  using Entry = SequenceRenumbering::Entry;
  // Entry 10 is dropped: the entries after it are served one lower while the playlist is followed.
  const std::vector<Entry> with_break = {{10, false, false}, {11, true, false}, {12, true, false}};
  const std::vector<Entry> after_it = {{11, true, false}, {12, true, false}, {13, true, false}};
  const auto url = [](int i) { return "https://h.ttvnw.net/v1/playlist/p" + std::to_string(i) + ".m3u8"; };
  SequenceRenumbering numbering;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(numbering.number(url(i), 10, 0, with_break).media_sequence, 10) << i;
  EXPECT_EQ(numbering.number(url(0), 11, 0, after_it).media_sequence, 10);  // the first, used again
  (void)numbering.number(url(32), 10, 0, with_break);  // a 33rd pushes out the least recently used
  EXPECT_EQ(numbering.number(url(0), 11, 0, after_it).media_sequence, 10);
  EXPECT_EQ(numbering.number(url(2), 11, 0, after_it).media_sequence, 10);
  // Forgotten: numbered afresh, as the service numbers it.
  EXPECT_EQ(numbering.number(url(1), 11, 0, after_it).media_sequence, 11);
}

// A window of `count` entries numbered from `first` (the text of the media sequence), where the
// entries at the offsets in `ads` are advertising.
std::string window_from(const std::string& first, int count, const std::set<int>& ads) {
  std::string out = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + first + "\n";
  for (int k = 0; k < count; ++k) {
    out += ads.contains(k) ? "#EXTINF:2.000,Amazon\n" : "#EXTINF:2.000,live\n";
    out += "https://h.ttvnw.net/v1/segment/x" + std::to_string(k) + ".ts\n";
  }
  return out;
}

// The player takes sequence numbers as they come; near the end of the 64-bit range they cannot
// be renumbered without overflowing, so such a playlist passes with its own numbers.
TEST(CleanForPlayerTest, SequencesAtTheSixtyFourBitLimitPassWithTheirOwnNumbers) {
  const std::string url = "https://h.ttvnw.net/v1/playlist/p.m3u8";
  struct Case {
    const char* name;
    std::string first;
    std::set<int> ads;
  };
  const Case cases[] = {
      {"the last number itself", "9223372036854775807", {0}},
      {"one below, ads first", "9223372036854775806", {0, 1}},
      {"three below, five entries", "9223372036854775804", {0, 1, 2}},
      {"ads in the middle", "9223372036854775805", {1, 2}},
      {"past the signed range", "9223372036854775808", {0, 1}},
      {"the largest unsigned number", "18446744073709551615", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdSkip ads(qel_core::Endpoints{});
    const std::string body = window_from(c.first, 5, c.ads);
    EXPECT_EQ(ads.clean_for_player(body, url), AdSkip::clean_playlist(body));
    // And again, now that the proxy has seen the stream once.
    EXPECT_EQ(ads.clean_for_player(body, url), AdSkip::clean_playlist(body));
  }
}

TEST(CleanForPlayerTest, EntriesThatEndExactlyAtTheLimitAreStillRenumbered) {
  const std::string url = "https://h.ttvnw.net/v1/playlist/p.m3u8";
  AdSkip ads(qel_core::Endpoints{});
  // Entries ...800 to ...804, the ad at ...801; then the window one further on, ending at the
  // last number: ...802 to ...806 (= 2^63 - 1), first seen as ...801.
  (void)ads.clean_for_player(window_from("9223372036854775800", 5, {1}), url);
  const std::string out = ads.clean_for_player(window_from("9223372036854775802", 5, {}), url);
  EXPECT_NE(out.find("#EXT-X-MEDIA-SEQUENCE:9223372036854775801\n"), std::string::npos) << out;
}

// A cache edge may serve the window of one refresh ago after a newer one. Its entries were all
// seen before and keep the numbers they were first seen under; so does every window after it.
TEST(CleanForPlayerTest, AnOlderCopyOfTheWindowKeepsEveryEntrysNumber) {
  const std::string url = "https://h.ttvnw.net/v1/playlist/p.m3u8";
  struct Case {
    const char* name;
    std::vector<int> firsts;
    std::set<int> ads;
  };
  const Case cases[] = {
      {"10, 12, 14, a copy at 13, then 15", {10, 12, 14, 13, 15}, {11, 12}},
      {"a copy two refreshes old", {10, 12, 14, 16, 12, 18}, {11, 12, 15}},
      {"the same window twice", {10, 12, 12, 14}, {13}},
      {"a copy from before the break", {10, 13, 15, 9, 16}, {11, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdSkip ads(qel_core::Endpoints{});
    std::map<std::string, Numbered> first_seen;
    for (const int first : c.firsts) {
      const std::string out = ads.clean_for_player(live_window(first, 5, c.ads), url);
      for (const auto& [uri, num] : as_player_numbers(out)) {
        auto [it, fresh] = first_seen.emplace(uri, num);
        if (!fresh) {
          EXPECT_EQ(num.sn, it->second.sn) << uri << " in the window from " << first;
          EXPECT_EQ(num.cc, it->second.cc) << uri << " in the window from " << first;
        }
      }
    }
  }
}

// Refreshes may jump past entries the player never got, and an older copy may show later that
// some of them were advertising. The player has numbered entries past them already: those keep
// their numbers, and the player sees a gap where it missed entries anyway.
TEST(CleanForPlayerTest, AdvertisingLearnedLateDoesNotMoveWhatThePlayerHasNumbered) {
  const std::string url = "https://h.ttvnw.net/v1/playlist/p.m3u8";
  struct Want {
    int entry;
    std::int64_t sn, cc;
  };
  struct Case {
    const char* name;
    int window;
    std::vector<int> firsts;
    std::set<int> ads;
    std::vector<Want> want;  // as the player first saw them, and ever after
  };
  const Case cases[] = {
      {"a skipped entry and the one after it were a break",
       2, {12, 15, 14, 15, 16}, {14, 15}, {{13, 13, 0}, {16, 15, 2}, {17, 16, 2}}},
      {"a skipped one-entry break, seen in an older copy",
       2, {12, 15, 14, 16}, {14}, {{13, 13, 0}, {15, 15, 2}, {16, 16, 2}, {17, 17, 2}}},
      {"programme on both sides of the late break in the older copy",
       3, {11, 16, 13, 15, 17}, {14}, {{13, 13, 0}, {15, 15, 2}, {16, 16, 2}, {19, 19, 2}}},
      {"a late break below a break counted in time",
       2, {10, 15, 12, 18}, {13, 16, 17}, {{11, 11, 0}, {15, 15, 2}, {18, 17, 3}, {19, 18, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdSkip ads(qel_core::Endpoints{});
    std::map<int, Numbered> first_seen;
    for (const int first : c.firsts) {
      const std::string out = ads.clean_for_player(live_window(first, c.window, c.ads), url);
      for (const auto& [uri, num] : as_player_numbers(out)) {
        const int n = std::stoi(uri.substr(uri.rfind('/') + 1));
        EXPECT_FALSE(c.ads.contains(n)) << uri;
        auto [it, fresh] = first_seen.emplace(n, num);
        if (!fresh) {
          EXPECT_EQ(num.sn, it->second.sn) << "entry " << n << " in the window from " << first;
          EXPECT_EQ(num.cc, it->second.cc) << "entry " << n << " in the window from " << first;
        }
      }
    }
    for (const Want& w : c.want) {
      const auto it = first_seen.find(w.entry);
      ASSERT_NE(it, first_seen.end()) << "entry " << w.entry << " never served";
      EXPECT_EQ(it->second.sn, w.sn) << "entry " << w.entry;
      EXPECT_EQ(it->second.cc, w.cc) << "entry " << w.entry;
    }
    // Later entries never take a number at or below an earlier one's.
    std::int64_t prev = -1;
    for (const auto& [n, num] : first_seen) {
      EXPECT_GT(num.sn, prev) << "entry " << n;
      prev = num.sn;
    }
  }
}

}  // namespace
