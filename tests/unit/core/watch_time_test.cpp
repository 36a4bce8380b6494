// The text helpers of the watch-time reports: finding the settings script and the telemetry
// address in the service's pages, Base64, and the report itself.
#include <gtest/gtest.h>

#include "qel_core/gql/watch_time.hpp"

using namespace qel_core::gql;

namespace {

// Each base has its own host, so an address built from the wrong one shows in the comparison.
qel_core::Endpoints hosts() {
  qel_core::Endpoints ep;
  ep.website_base = "https://web.test";
  ep.static_content_base = "https://static.test";
  ep.assets_base = "https://assets.test";
  return ep;
}

}  // namespace

TEST(ExtractAfter, Cases) {
  // In want, nullopt means nothing was found, while an empty string is a value that was found and
  // is empty.
  struct Case {
    const char* text;
    const char* needle;
    char end;
    std::optional<std::string> want;
  };
  // The result starts after the needle and stops before the end character. The first needle wins,
  // and a value that is never closed gives nothing rather than the rest of the text.
  const Case cases[] = {
      {R"(a "k":"value" b)", R"("k":")", '"', "value"},
      {R"("k":"" rest)", R"("k":")", '"', ""},  // the end character right after the needle
      {R"(no such key)", R"("k":")", '"', std::nullopt},
      {R"(x "k":"never closed)", R"("k":")", '"', std::nullopt},
      {R"("k":"first" "k":"second")", R"("k":")", '"', "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_after(c.text, c.needle, c.end), c.want) << c.text;
}

TEST(ExtractUntil, Cases) {
  struct Case {
    const char* text;
    const char* needle;
    char end;
    std::optional<std::string> want;
  };
  // Unlike extract_after, the result keeps the needle at its front. In the last row a:b is found
  // at index 4 and the first colon from there is at index 5, inside the needle, which leaves just
  // "a".
  const Case cases[] = {
      {R"(src="https://h/config/settings.1a.js" x)", "https://h/config/settings", '"',
       "https://h/config/settings.1a.js"},
      {"abc", "zz", '"', std::nullopt},
      {"https://h/config/settings and no quote", "https://h/config/settings", '"', std::nullopt},
      // The search for the end starts at the needle itself, so it can stop inside it.
      {"say a:b:c", "a:b", ':', "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_until(c.text, c.needle, c.end), c.want) << c.text;
}

TEST(Base64, PaddingFollowsTheLength) {
  // Three bytes make four letters. One byte left over is padded with two "=", two bytes with one:
  // "foob" has one left over and ends in "==", "fooba" has two and ends in "=".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(b64(in), out) << in;
  // Every byte value, including the two last letters of the alphabet.
  EXPECT_EQ(b64(std::string("\xfb\xff\xfe", 3)), "+//+");
  // The explicit length keeps the zero bytes; built from the bare literal, the string would be
  // empty and so would the result.
  EXPECT_EQ(b64(std::string("\0\0", 2)), "AAA=");
}

TEST(SettingsUrl, TheStaticContentHostWinsWhereverItStands) {
  const auto ep = hosts();
  const std::string both = R"(<script src="https://assets.test/config/settings.aa.js"></script>)"
                           R"(<link href="https://static.test/config/settings.bb.js">)";
  // The assets address comes first in this page, yet the static one is returned: the choice goes
  // by host, not by position. The assets host is used when it stands alone, and any other host
  // gives nothing.
  EXPECT_EQ(settings_url_in_page(ep, both), "https://static.test/config/settings.bb.js");
  EXPECT_EQ(settings_url_in_page(ep, R"(x "https://assets.test/config/settings.aa.js" y)"),
            "https://assets.test/config/settings.aa.js");
  EXPECT_EQ(settings_url_in_page(ep, R"(x "https://other.test/config/settings.js" y)"), std::nullopt);
}

TEST(SpadeUrl, OnlyTheEscapedAmpersandIsUndone) {
  EXPECT_EQ(spade_url_in_settings(R"({"a":1,"spade_url":"https://spade.test/v?x=1\u0026y=2\/z","b":2})"),
            R"(https://spade.test/v?x=1&y=2\/z)");
  EXPECT_EQ(spade_url_in_settings(R"({"spade_url": "https://spade.test/"})"), std::nullopt)
      << "a blank after the colon is not the member text";
  EXPECT_EQ(spade_url_in_settings(R"({"spade":"https://spade.test/"})"), std::nullopt);
}

TEST(ChannelPageUrl, ALoginStaysAndAnythingElseCannotLeaveThePath) {
  const auto ep = hosts();
  EXPECT_EQ(channel_page_url(ep, "some_user42"), "https://web.test/some_user42");
  // With "/", "?" and "=" escaped, the whole text stays one path segment and none of it is read as
  // a query.
  EXPECT_EQ(channel_page_url(ep, "../admin?x=1"), "https://web.test/..%2Fadmin%3Fx%3D1");
}

TEST(MinuteWatched, TheReportText) {
  // The report is an array holding one event. The four arguments all differ, so swapping two of
  // them, such as the user and channel ids, would change the text.
  EXPECT_EQ(minute_watched_json("u1", "c2", "foo", "b3").dump(),
            R"([{"event":"minute-watched","properties":{"broadcast_id":"b3","channel":"foo","channel_id":"c2",)"
            R"("live":true,"player":"site","user_id":"u1"}}])");
}
