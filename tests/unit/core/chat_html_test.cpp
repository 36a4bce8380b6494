/*
 * Checks the HTML written for chat parts and for badges, first against fixed examples and then by
 * reading random output back. The small readers accept just the markup the two writers produce:
 * double-quoted attributes for emotes, single-quoted ones for badges. They share a position `i`
 * that each moves forward, so they must be called in the order of the markup. A change to an
 * element's attributes has to be made in its reader as well.
 */
#include <gtest/gtest.h>

#include <random>

#include "qel_core/helix/badges.hpp"
#include "qel_core/chat.hpp"

using qel_core::chat::Badge;
using qel_core::chat::ChatPart;
using qel_core::chat::badges_html_resolved;
using qel_core::chat::hardcoded_badge_cdn;
using qel_core::chat::html_escape;
using qel_core::chat::parts_to_html;
using qel_core::helix::BadgeIndex;

namespace {

const std::string kImg = "https://img.test";

// Reverses html_escape; fails the test on any '&' that does not start one of the five entities.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    // Each entity is decoded once and skipped whole, so its result is never decoded again:
    // "&amp;lt;" gives "&" and then copies "lt;", ending as "&lt;" and not "<".
    bool matched = false;
    for (auto [entity, ch] : {std::pair{"&quot;", '"'}, {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}}) {
      std::string_view e(entity);
      if (s.substr(i, e.size()) == e) {
        out += ch;
        i += e.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      ADD_FAILURE() << "bare ampersand at " << i << " in " << s;
      return out;
    }
  }
  return out;
}

// Reads escaped text up to the next '<' (or the end); it may hold no quote or '>' at all.
std::string read_text(std::string_view html, std::size_t& i) {
  // With no '<' left, find returns npos, and the minimum turns that into the length of the text.
  const std::size_t end = std::min(html.find('<', i), html.size());
  const std::string_view raw = html.substr(i, end - i);
  EXPECT_EQ(raw.find_first_of("\"'>"), std::string_view::npos) << raw;
  i = end;
  return unescape(raw);
}

// Moves `i` past `lit` on a match and leaves it alone otherwise, so a caller may test for one form
// and still report the position where it failed.
bool eat(std::string_view html, std::size_t& i, std::string_view lit) {
  if (html.substr(i, lit.size()) != lit) return false;
  i += lit.size();
  return true;
}

// Reads one attribute value up to its closing `quote`; the value may hold neither quote
// character nor an angle bracket.
std::string read_attr(std::string_view html, std::size_t& i, char quote) {
  const std::size_t end = html.find(quote, i);
  EXPECT_NE(end, std::string_view::npos);
  const std::string_view raw = html.substr(i, end - i);
  EXPECT_EQ(raw.find_first_of("\"'<>"), std::string_view::npos) << raw;
  // `i` stops on the closing quote, not after it; the literal the caller eats next begins with
  // that quote.
  i = end;
  return unescape(raw);
}

// Parses a body fragment back into parts, accepting only escaped text and the one emote form.
std::vector<ChatPart> parse_body(std::string_view html) {
  std::vector<ChatPart> parts;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      std::string t = read_text(html, i);
      if (!parts.empty() && parts.back().is_text()) parts.back().as_text()->text += t;
      else parts.push_back(ChatPart::text(t));
      continue;
    }
    if (!eat(html, i, "<img class=\"emote")) {
      ADD_FAILURE() << "unexpected element at " << i << ": " << html.substr(i);
      return parts;
    }
    // Takes what stands between "emote" and the closing quote: nothing, or a second class with its
    // leading space.
    const std::string klass(html.substr(i, html.find('"', i) - i));
    EXPECT_TRUE(klass.empty() || klass == " emote-7tv" || klass == " emote-bttv") << klass;
    i += klass.size();
    EXPECT_TRUE(eat(html, i, "\" src=\""));
    std::string src = read_attr(html, i, '"');
    EXPECT_TRUE(eat(html, i, "\" alt=\""));
    std::string alt = read_attr(html, i, '"');
    EXPECT_TRUE(eat(html, i, "\" />"));
    parts.push_back(ChatPart::emote(alt, src));
  }
  return parts;
}

// Badges stand directly one after another, so text between them is a failure. The name is written
// twice, as alt and title, and both must agree before it is returned once.
std::vector<std::pair<std::string, std::string>> parse_badges_html(std::string_view html) {
  std::vector<std::pair<std::string, std::string>> out;  // (src, name)
  std::size_t i = 0;
  while (i < html.size()) {
    if (!eat(html, i, "<img class='badge' src='")) {
      ADD_FAILURE() << "unexpected text at " << i << ": " << html.substr(i);
      return out;
    }
    std::string src = read_attr(html, i, '\'');
    EXPECT_TRUE(eat(html, i, "' alt='"));
    std::string alt = read_attr(html, i, '\'');
    EXPECT_TRUE(eat(html, i, "' title='"));
    std::string title = read_attr(html, i, '\'');
    EXPECT_TRUE(eat(html, i, "' />"));
    EXPECT_EQ(alt, title);
    out.emplace_back(src, alt);
  }
  return out;
}

std::string random_text(std::mt19937& rng, std::size_t max_len) {
  // Besides the special characters, the list has texts that already look escaped, which must be
  // escaped again to come back unchanged, and "7tv" and "betterttv", which can switch the emote
  // class when they land in a URL. Atoms are picked whole, so the multi-byte characters are never
  // split.
  static const std::vector<std::string> atoms = {
      "\"", "'", "<", ">", "&", "&amp;", "&#39;", "<img src=x onerror=alert(1)>", "</", "/>", "=", " ",
      "a", "Z", "7tv", "betterttv", "\xC3\xA9", "\xF0\x9F\x98\x80", "&lt;", "javascript:", "\\", "\t"};
  // `max_len` counts atoms, not bytes. Both bounds of the distribution are inclusive, hence the
  // size minus one.
  std::uniform_int_distribution<std::size_t> len(0, max_len), pick(0, atoms.size() - 1);
  std::string s;
  for (std::size_t n = len(rng); n > 0; --n) s += atoms[pick(rng)];
  return s;
}

}  // namespace

TEST(HtmlEscape, ExactlyFiveCharacters) {
  EXPECT_EQ(html_escape("a<b&'\""), "a&lt;b&amp;&#39;&quot;");
  EXPECT_EQ(html_escape(">"), "&gt;");
  EXPECT_EQ(html_escape("plain é 😀 / = `"), "plain é 😀 / = `");
  EXPECT_EQ(html_escape(""), "");
}

TEST(PartsToHtml, EmoteClassesAndEscaping) {
  EXPECT_EQ(parts_to_html({}), "");
  EXPECT_EQ(parts_to_html({ChatPart::text("hi "), ChatPart::emote("Kappa", "https://img.test/e/25")}),
            "hi <img class=\"emote\" src=\"https://img.test/e/25\" alt=\"Kappa\" />");
  EXPECT_EQ(parts_to_html({ChatPart::emote("a", "https://cdn.7tv.app/emote/1/2x.webp")}),
            "<img class=\"emote emote-7tv\" src=\"https://cdn.7tv.app/emote/1/2x.webp\" alt=\"a\" />");
  EXPECT_EQ(parts_to_html({ChatPart::emote("b", "https://cdn.betterttv.net/emote/1/2x.png")}),
            "<img class=\"emote emote-bttv\" src=\"https://cdn.betterttv.net/emote/1/2x.png\" alt=\"b\" />");
  // This URL holds both service names and gets the 7tv class alone, so the order of the two tests
  // matters.
  EXPECT_EQ(parts_to_html({ChatPart::emote("c", "https://betterttv.7tv/x")}),
            "<img class=\"emote emote-7tv\" src=\"https://betterttv.7tv/x\" alt=\"c\" />");
  // The URL is escaped just like the name, and single quotes are escaped even though the attribute
  // uses double ones.
  EXPECT_EQ(parts_to_html({ChatPart::emote("a\"b", "u?x=1&y='2'")}),
            "<img class=\"emote\" src=\"u?x=1&amp;y=&#39;2&#39;\" alt=\"a&quot;b\" />");
}

TEST(BadgesHtml, FixedTableAndIndex) {
  const std::string vip = kImg + "/badges/v1/b817aba4-fad8-49e2-b88a-7cc744dfa6ec/1";
  EXPECT_EQ(badges_html_resolved({Badge{"vip", "1", ""}}, nullptr, kImg),
            "<img class='badge' src='" + vip + "' alt='vip' title='vip' />");
  EXPECT_EQ(badges_html_resolved({}, nullptr, kImg), "");
  // A badge with no known image is left out entirely, rather than written with an empty src.
  EXPECT_EQ(badges_html_resolved({Badge{"custom", "1", ""}}, nullptr, kImg), "");

  BadgeIndex index;
  EXPECT_EQ(badges_html_resolved({Badge{"custom", "1", ""}}, &index, kImg), "");
  index.urls["custom/1"] = "https://b.test/c1";
  index.urls["vip/1"] = "";
  EXPECT_EQ(badges_html_resolved({Badge{"custom", "1", ""}}, &index, kImg),
            "<img class='badge' src='https://b.test/c1' alt='custom' title='custom' />");
  // An empty index entry falls back to the fixed table; the badge's own url is never read.
  EXPECT_EQ(badges_html_resolved({Badge{"vip", "1", "https://ignored.test"}}, &index, kImg),
            "<img class='badge' src='" + vip + "' alt='vip' title='vip' />");
  EXPECT_EQ(hardcoded_badge_cdn("premium", kImg), hardcoded_badge_cdn("turbo", kImg));
  // Names in the fixed table are matched by exact case.
  EXPECT_EQ(hardcoded_badge_cdn("VIP", kImg), "");
  EXPECT_EQ(hardcoded_badge_cdn("glhf-pledge", kImg), kImg + "/badges/v1/3158e758-3f7f-46ed-9ed8-febe50ba6f4a/1");
}

// Whatever the text, both fragments hold only escaped text and the expected elements, and
// reading them back gives the input unchanged.
TEST(HtmlProperty, RandomTextNeverOpensElementsOrAttributes) {
  // The fixed seed makes a failing round come up again on the next run with the same standard
  // library.
  std::mt19937 rng(20260115);
  std::bernoulli_distribution coin(0.5);
  for (int round = 0; round < 2000; ++round) {
    std::vector<ChatPart> parts;
    // Holds what a reader of the markup can recover: neighbouring texts run together and empty
    // ones leave no trace. Texts "a", "" and "<" become the single part "a<". Emotes are kept even
    // when their name or URL is empty.
    std::vector<ChatPart> merged;
    for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n) {
      ChatPart p = coin(rng) ? ChatPart::text(random_text(rng, 8))
                             : ChatPart::emote(random_text(rng, 4), random_text(rng, 5));
      parts.push_back(p);
      if (p.is_text() && !merged.empty() && merged.back().is_text()) merged.back().as_text()->text += p.as_text()->text;
      else if (!(p.is_text() && p.as_text()->text.empty())) merged.push_back(p);
    }
    const std::string body = parts_to_html(parts);
    auto back = parse_body(body);
    std::erase_if(back, [](const ChatPart& p) { return p.is_text() && p.as_text()->text.empty(); });
    ASSERT_EQ(back, merged) << body;

    std::vector<Badge> badges;
    BadgeIndex index;
    static const std::vector<std::string> fixed_names = {"vip", "moderator", "premium"};
    for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) {
      // `n` counts down, so the fixed name varies within a round: 3 gives "vip", 2 "premium", and
      // 4 and 1 both "moderator".
      Badge b{coin(rng) ? random_text(rng, 4) : fixed_names[static_cast<std::size_t>(n) % 3], random_text(rng, 2), ""};
      if (coin(rng)) index.urls[b.name + "/" + b.version] = "https://b.test/" + random_text(rng, 4);
      badges.push_back(b);
    }
    // Worked out after the index is complete, because a later badge with the same name and version
    // may have replaced an earlier URL. The index is asked first, then the fixed table, and a
    // badge found in neither is expected to be missing.
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& b : badges) {
      auto u = index.lookup(b.name, b.version);
      std::string url = u && !u->empty() ? *u : hardcoded_badge_cdn(b.name, kImg);
      if (!url.empty()) want.emplace_back(url, b.name);
    }
    const std::string html = badges_html_resolved(badges, &index, kImg);
    // Comparing whole lists also checks that badge order and repeated badges are kept.
    ASSERT_EQ(parse_badges_html(html), want) << html;
  }
}
