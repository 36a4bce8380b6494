/*
 * Pins down the exact text of the JSON body that asks for a playback token, and of the playlist
 * URL built from a login, a signature and a token. Both functions are pure builders, so the tests
 * compare strings and need no network.
 */
#include "qel_core/gql/playback.hpp"

#include <gtest/gtest.h>

namespace {

using qel_core::gql::playback_access_token_body;
using qel_core::gql::usher_hls_url;

TEST(PlaybackBodyTest, IsThePersistedQueryInKeyOrder) {
  // The keys come out sorted because the JSON library's default object is an ordered map. The
  // login keeps its capital letters.
  EXPECT_EQ(playback_access_token_body("Some_Login").dump(),
            R"({"extensions":{"persistedQuery":{"sha256Hash":"3093517e37e4f4cb48906155bcd894150aef92617939236d2508f3375ab732ce","version":1}},)"
            R"("operationName":"PlaybackAccessToken",)"
            R"("variables":{"isLive":true,"isVod":false,"login":"Some_Login","playerType":"popout","vodID":""}})");
}

TEST(UsherHlsUrlTest, EncodesOnlyTheToken) {
  qel_core::Endpoints ep;
  ep.hls_base = "https://hls.example";
  const std::string tail =
      "&allow_source=true&allow_audio_only=true&fast_bread=true&player_backend=mediaplayer"
      "&playlist_include_framerate=true&reassignments_supported=true&supported_codecs=avc1"
      "&warp=true&lowlatency=true";
  struct Case {
    std::string login, sig, token, want;
  };
  // A blank becomes %20 and not a plus sign, while a real plus becomes %2B, so the two cannot be
  // confused. Letters, digits and the marks - . _ ~ stay as they are.
  const Case cases[] = {
      {"chan", "abc123", R"({"a":1,"b":"x"})", "%7B%22a%22%3A1%2C%22b%22%3A%22x%22%7D"},
      {"chan", "s", "-._~AZaz09", "-._~AZaz09"},
      {"chan", "s", "a b+c/d%e&f=g", "a%20b%2Bc%2Fd%25e%26f%3Dg"},
      {"chan", "s", "\xC3\xBC\xE2\x82\xAC", "%C3%BC%E2%82%AC"},  // byte by byte, upper-case hex
      {"chan", "s", "", ""},
      {"We ird", "s&i=g", "t", "t"},  // login and signature go in as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usher_hls_url(ep, c.login, c.sig, c.token),
              "https://hls.example/api/channel/hls/" + c.login + ".m3u8?sig=" + c.sig + "&token=" + c.want + tail)
        << c.token;
  }
}

}  // namespace
