/*
 * Feeds hand-written chat lines to the parser and compares the events that come out, then does the
 * same for the frames sent back and for channel names. A line first loses its leading tag block,
 * then its source, command and parameters decide which event is built, and the text is last cut
 * into plain and emote parts. The tests follow that path, some calling one stage directly and
 * others a whole line. They share no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "qel_core/irc/client.hpp"
#include "qel_core/service/channel.hpp"

using qel_core::chat::Badge;
using qel_core::chat::ChatMessage;
using qel_core::chat::ChatPart;
using qel_core::irc::IrcEvent;
using qel_core::irc::parse_line;
using qel_core::irc::parse_parts;

namespace {

// Passed to the parser as the image base and used again to build the expected URLs, so both sides
// of a comparison agree on the host.
const std::string kImg = "https://img.test";

// Spells out the emote URL layout by hand instead of asking the parser for it. A change of layout
// in the parser must therefore be repeated here, or the emote tests fail.
std::string emote_url(const std::string& id) { return kImg + "/emoticons/v2/" + id + "/default/dark/2.0"; }

// Parses a line that must give a message. It returns a value, so the fatal ASSERT macros cannot be
// used; ADD_FAILURE records the problem and a default message lets the caller go on to its own
// checks. The pointer from get_if points into the local event, so the message has to be returned
// by value.
ChatMessage message_of(std::string_view line) {
  auto ev = parse_line(line, kImg);
  if (!ev) {
    ADD_FAILURE() << "no event for: " << line;
    return {};
  }
  auto* m = ev->get_if<IrcEvent::Message>();
  if (!m) {
    ADD_FAILURE() << "not a message: " << line;
    return {};
  }
  return m->message;
}

// The expected parts of a text without emotes: one text part, even when the text is empty.
std::vector<ChatPart> T(std::string t) { return {ChatPart::text(std::move(t))}; }

}  // namespace

TEST(SplitTags, CutsTagsAndKeepsLaterDuplicate) {
  // The pieces in turn: a=1 is later replaced by a=2, b has an empty value but exists, c has no
  // equals sign and is dropped, =x is stored under the empty key, the empty piece between two
  // semicolons is dropped, and d is cut at its first equals sign only. That leaves a, b, the empty
  // key and d, hence a size of 4.
  auto s = qel_core::irc::split_tags("@a=1;b=;c;=x;a=2;;d=e=f :nick PRIVMSG #c :hi");
  EXPECT_EQ(s.rest, ":nick PRIVMSG #c :hi");
  EXPECT_EQ(s.tags.find("a"), "2");
  EXPECT_EQ(s.tags.find("b"), "");
  EXPECT_FALSE(s.tags.find("c"));
  EXPECT_EQ(s.tags.find(""), "x");
  EXPECT_EQ(s.tags.find("d"), "e=f");
  EXPECT_EQ(s.tags.size(), 4u);
}

TEST(SplitTags, AtSignWithoutSpaceMeansNoTags) {
  // A space ends the tag block. Without one the whole line comes back untouched as the rest, and
  // parse_line finds no command in it.
  auto s = qel_core::irc::split_tags("@a=1;b=2");
  EXPECT_TRUE(s.tags.empty());
  EXPECT_EQ(s.rest, "@a=1;b=2");
  auto p = parse_line("@room-id=5", kImg);
  EXPECT_FALSE(p);
}

TEST(ParseLine, PrivmsgWithTags) {
  auto m = message_of("@display-name=Foo;color=;id= :foo!foo@foo.tmi.test PRIVMSG #Chan :hi");
  EXPECT_EQ(m.display_name, "Foo");
  EXPECT_EQ(m.login, "foo");
  // An empty colour falls back to the default, while the empty id below stays empty: the made-up
  // id is for a missing tag, not for an empty one.
  EXPECT_EQ(m.color, "#9147ff");
  EXPECT_EQ(m.id, "");
  // The hash sign is removed but the capital letter stays, so parsing does not normalise the name
  // the way encode_privmsg does.
  EXPECT_EQ(m.channel, "Chan");
  EXPECT_EQ(m.parts, T("hi"));
  EXPECT_FALSE(m.notice);
  EXPECT_FALSE(m.action);
}

TEST(ParseLine, PrivmsgWithoutTagsUsesNickAndClockId) {
  auto m = message_of(":bar!bar@x PRIVMSG ##room :hello there");
  EXPECT_EQ(m.display_name, "bar");
  EXPECT_EQ(m.color, "#9147ff");
  // Both leading hash signs go, not just the first.
  EXPECT_EQ(m.channel, "room");
  EXPECT_EQ(m.parts, T("hello there"));
  // Must come before the character check, because find_first_not_of also gives npos for an empty
  // string.
  ASSERT_FALSE(m.id.empty());
  EXPECT_EQ(m.id.find_first_not_of("0123456789abcdef"), std::string::npos) << m.id;
  EXPECT_GT(m.id.size(), 10u);  // nanoseconds since the epoch: 16 hex digits these years
}

TEST(ParseLine, PrivmsgShapes) {
  // No source prefix, no text parameter, no space: nothing.
  EXPECT_FALSE(parse_line("PRIVMSG #c :hi", kImg));
  EXPECT_FALSE(parse_line(":nick PRIVMSG #c", kImg));
  EXPECT_FALSE(parse_line(":nick PRIVMSG", kImg));
  // Nick without '!' is the whole prefix.
  EXPECT_EQ(message_of(":server PRIVMSG #c :x").login, "server");
}

TEST(ParseLine, CommandWordsInsideTextDoNotChangeTheBranch) {
  // The command is read from its place after the source, not searched for in the line. A viewer
  // typing a command word must not turn a chat message into another event.
  auto m = message_of(":a!a@a PRIVMSG #c :ROOMSTATE USERNOTICE GLOBALUSERSTATE");
  EXPECT_FALSE(m.notice);
  EXPECT_EQ(m.parts, T("ROOMSTATE USERNOTICE GLOBALUSERSTATE"));
  auto n = message_of("@system-msg=hey :tmi.test USERNOTICE #c :PRIVMSG inside");
  EXPECT_TRUE(n.notice);
}

TEST(ParseLine, IgnoredCommandsAndEmptyLines) {
  // The lower-case roomstate shows that commands are matched by exact case. PING gives no event
  // here either; its answer is built by pong_frame.
  for (std::string_view line : {"", ":tmi.test 001 me :Welcome", "PING :tmi.test", ":a JOIN #c",
                                "@room-id=1 :tmi.test roomstate #c", ":tmi.test CLEARCHAT #c :x"}) {
    EXPECT_FALSE(parse_line(line, kImg)) << line;
  }
}

TEST(ParseLine, RoomState) {
  auto ev = parse_line("@emote-only=0;room-id=12345;slow=0 :tmi.test ROOMSTATE #chan", kImg);
  ASSERT_TRUE(ev);
  // Comparing whole events checks the kind and the id at once. The room id is the one tag that
  // matters here: when it is empty or missing, as in the two lines below, there is no event.
  EXPECT_EQ(*ev, IrcEvent{IrcEvent::RoomId{"12345"}});
  EXPECT_FALSE(parse_line("@room-id= :tmi.test ROOMSTATE #chan", kImg));
  EXPECT_FALSE(parse_line(":tmi.test ROOMSTATE #chan", kImg));
}

TEST(ParseLine, UserStateAndGlobalUserState) {
  auto ev = parse_line("@badges=moderator/1,subscriber/3;color=#FF0000;display-name=Me :tmi.test USERSTATE #c", kImg);
  ASSERT_TRUE(ev);
  auto* us = ev->get_if<IrcEvent::UserState>();
  ASSERT_TRUE(us);
  ASSERT_EQ(us->badges.size(), 2u);
  EXPECT_EQ(us->badges[0].name, "moderator");
  EXPECT_EQ(us->badges[1].version, "3");
  EXPECT_EQ(us->display_name, "Me");
  EXPECT_EQ(us->color, "#FF0000");

  // Empty name and colour tags read as absent for a user state. A user notice differs: there an
  // empty display name is kept as an empty text.
  auto g = parse_line("@badges=;color=;display-name= :tmi.test GLOBALUSERSTATE", kImg);
  ASSERT_TRUE(g);
  auto* gs = g->get_if<IrcEvent::UserState>();
  ASSERT_TRUE(gs);
  EXPECT_TRUE(gs->badges.empty());
  EXPECT_FALSE(gs->display_name);
  EXPECT_FALSE(gs->color);
}

TEST(ParseLine, ActionDetection) {
  // The literal is split after \x01 because a hex escape takes as many hex digits as follow, and
  // the A and C of ACTION are hex digits. Joined together they would form one different escape.
  auto a = message_of(":a!a@a PRIVMSG #c :\x01" "ACTION waves\x01");
  EXPECT_TRUE(a.action);
  EXPECT_EQ(a.parts, T("waves"));
  // With both the opening marker and the closing byte present this is an action, though nothing
  // stands between them. The result is one empty text part, not an empty list.
  auto empty = message_of(":a!a@a PRIVMSG #c :\x01" "ACTION \x01");
  EXPECT_TRUE(empty.action);
  EXPECT_EQ(empty.parts, T(""));
  // The closing byte is missing, so the line is ordinary text and keeps its marker byte and the
  // word ACTION. The unterminated case below fails for the same reason.
  auto bare = message_of(":a!a@a PRIVMSG #c :\x01" "ACTION ");
  EXPECT_FALSE(bare.action);
  EXPECT_EQ(bare.parts, T("\x01" "ACTION "));
  auto unterminated = message_of(":a!a@a PRIVMSG #c :\x01" "ACTION waves");
  EXPECT_FALSE(unterminated.action);
}

TEST(ParseLine, ActionEmoteRangesCountFromTheStrippedText) {
  // The marker takes eight characters: the control byte, ACTION and a blank. Range 0-4 covers
  // Kappa only if counting starts after them; counted from the raw text it would cover the control
  // byte and ACTI.
  auto a = message_of("@emotes=25:0-4 :a!a@a PRIVMSG #c :\x01" "ACTION Kappa hi\x01");
  ASSERT_EQ(a.parts.size(), 2u);
  EXPECT_EQ(a.parts[0], ChatPart::emote("Kappa", emote_url("25")));
  EXPECT_EQ(a.parts[1], ChatPart::text(" hi"));
}

TEST(ParseLine, UserNoticeWithSystemAndUserMessage) {
  auto m = message_of(
      "@badges=subscriber/0;display-name=Sub;login=sub;color=#00FF00;emotes=25:0-4;id=n1;"
      "system-msg=A\\sB\\ssubscribed! :tmi.test USERNOTICE #chan :hello");
  EXPECT_TRUE(m.notice);
  EXPECT_FALSE(m.action);
  // The line names #chan, yet a notice leaves the channel empty.
  EXPECT_EQ(m.channel, "");
  EXPECT_EQ(m.display_name, "Sub");
  EXPECT_EQ(m.login, "sub");
  EXPECT_EQ(m.color, "#00FF00");
  EXPECT_EQ(m.id, "n1");
  ASSERT_EQ(m.parts.size(), 2u);
  // The system message is unescaped, gets a colon and a blank, and stays a part of its own. The
  // emote range 0-4 counts from the start of the user's text, so it hits hello and not the system
  // words before it.
  EXPECT_EQ(m.parts[0], ChatPart::text("A B subscribed!: "));
  EXPECT_EQ(m.parts[1], ChatPart::emote("hello", emote_url("25")));
  ASSERT_EQ(m.badges.size(), 1u);
}

TEST(ParseLine, UserNoticeFallbacks) {
  // With neither a system message nor a text, a fixed word stands in so that the notice is not
  // blank. Name and colour have their own defaults, and the colour differs from the one for chat
  // messages.
  auto bare = message_of(":tmi.test USERNOTICE #chan");
  EXPECT_EQ(bare.parts, T("notice"));
  EXPECT_EQ(bare.display_name, "Twitch");
  EXPECT_EQ(bare.color, "#f0c040");
  EXPECT_EQ(bare.login, "");

  auto only_user = message_of("@display-name= :tmi.test USERNOTICE #chan :just me");
  EXPECT_EQ(only_user.parts, T("just me"));
  EXPECT_EQ(only_user.display_name, "");  // present even when empty

  // The two texts are compared after unescaping: same\stext becomes same text, equals the user's
  // text, and is shown once.
  auto same = message_of("@system-msg=same\\stext :tmi.test USERNOTICE #chan :same text");
  EXPECT_EQ(same.parts, T("same text"));

  // Every tag escape is decoded, not only the blank.
  auto other = message_of("@system-msg=a\\:b\\\\c :tmi.test USERNOTICE #c");
  EXPECT_EQ(other.parts, T("a;b\\c"));
}

TEST(ParseLine, NameColourMustBeHex) {
  struct Case {
    const char* color;
    const char* shown;
  } cases[] = {
      {"#1E90FF", "#1E90FF"},
      {"#abc", "#abc"},
      {"#AbCdEf", "#AbCdEf"},
      {"red", "#9147ff"},
      {"#12345", "#9147ff"},
      {"#1234567", "#9147ff"},
      {"#ggg", "#9147ff"},
      {"#fff)url(x", "#9147ff"},
      {"\"><script>", "#9147ff"},
  };
  for (const auto& c : cases) {
    auto m = message_of(std::string("@color=") + c.color + " :a!a@a PRIVMSG #c :x");
    EXPECT_EQ(m.color, c.shown) << c.color;
  }
  // A bad colour falls back according to the event: a notice takes the notice colour, and a user
  // state below leaves the colour absent.
  auto n = message_of("@color=javascript:1 :tmi.test USERNOTICE #c");
  EXPECT_EQ(n.color, "#f0c040");
  auto us = parse_line("@color=expression(1) :tmi.test USERSTATE #c", kImg);
  ASSERT_TRUE(us);
  const auto* state = us->get_if<IrcEvent::UserState>();
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->color);
}

// An emotes value is a list of id:start-end,start-end pieces joined by slashes. Both ends are
// included and count code points, not bytes: with the emoji at 0 and the blank at 1, range 2-6 is
// Kappa. Ranges are applied in order of their start, whatever order they came in.
TEST(ParseParts, EmoteRangeTable) {
  const auto E = [](std::string code, std::string id) { return ChatPart::emote(std::move(code), emote_url(id)); };
  const auto X = [](std::string t) { return ChatPart::text(std::move(t)); };
  struct Case {
    std::string name;
    std::string text;
    // Optional, so that a missing tag and a tag with an empty value are separate cases.
    std::optional<std::string> emotes;
    std::vector<ChatPart> want;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // one code point, four bytes
  // Odd ranges have fixed results. For 3-1 on abcdef, the text before 3 gives abc, the empty emote
  // is left out, and text resumes after 1 with cdef. Overlapping ranges 0-3 and 2-4 each take
  // their full text, abcd and cde, leaving f. An end beyond the text is cut to its length, even at
  // the largest 64-bit value, while a number too big to read drops just that range.
  std::vector<Case> cases = {
      {"absent", "Kappa", std::nullopt, {X("Kappa")}},
      {"empty value", "Kappa", "", {X("Kappa")}},
      {"empty text", "", std::nullopt, {X("")}},
      {"two ranges", "Kappa Kappa", "25:0-4,6-10", {E("Kappa", "25"), X(" "), E("Kappa", "25")}},
      {"range cut at end", "Kappa Ka", "25:0-4,6-10", {E("Kappa", "25"), X(" "), E("Ka", "25")}},
      {"out of order", "Kappa Kappa", "1:6-10,0-4", {E("Kappa", "1"), X(" "), E("Kappa", "1")}},
      {"two ids", "LUL x Kappa", "25:6-10/425618:0-2", {E("LUL", "425618"), X(" x "), E("Kappa", "25")}},
      {"emoji counts one", emoji + " Kappa!", "25:2-6", {X(emoji + " "), E("Kappa", "25"), X("!")}},
      {"emoji inside code", "a" + emoji + "b", "9:1-1", {X("a"), E(emoji, "9"), X("b")}},
      {"start past end", "hi there", "25:20-24", {X("hi there")}},
      {"one past end keeps text", "hi", "25:2-3", {X("hi")}},
      {"bad items skipped", "Kappa Kappa", "25:abc-3,3-,5,6-10", {X("Kappa "), E("Kappa", "25")}},
      {"negative and plus", "Kappa Kappa", "25:-1-3,+0-+4", {E("Kappa", "25"), X(" Kappa")}},
      {"overflow skipped", "Kappa", "25:99999999999999999999-1,0-4", {E("Kappa", "25")}},
      {"piece without colon", "Kappa", "junk/25:0-4", {E("Kappa", "25")}},
      {"end before start", "abcdef", "25:3-1", {X("abc"), X("cdef")}},
      {"overlap repeats", "abcdef", "1:0-3/2:2-4", {E("abcd", "1"), E("cde", "2"), X("f")}},
      {"whole text is emote", "Kappa", "25:0-4", {E("Kappa", "25")}},
      {"huge end saturates", "Kappa x", "25:0-18446744073709551615", {E("Kappa x", "25")}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> emotes;
    if (c.emotes) emotes = *c.emotes;
    EXPECT_EQ(parse_parts(c.text, emotes, kImg), c.want) << c.name;
  }
}

TEST(ParseBadges, ItemsAndFixedUrls) {
  // The item without a slash is skipped. A set that has no fixed picture keeps its name and
  // version but gets an empty URL. The version is not part of a fixed URL: subscriber 12 still
  // ends in /1.
  auto b = qel_core::irc::parse_badges(std::string_view("subscriber/12,vip/1,bogus,custom-set/2"), kImg);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], (Badge{"subscriber", "12", kImg + "/badges/v1/5d9f2208-5dd8-11e7-8513-2ff4adfae661/1"}));
  EXPECT_EQ(b[1], (Badge{"vip", "1", kImg + "/badges/v1/b817aba4-fad8-49e2-b88a-7cc744dfa6ec/1"}));
  EXPECT_EQ(b[2], (Badge{"custom-set", "2", ""}));
  EXPECT_TRUE(qel_core::irc::parse_badges(std::nullopt, kImg).empty());
  EXPECT_TRUE(qel_core::irc::parse_badges(std::string_view(""), kImg).empty());
}

TEST(ParseLine, FullTagSetPrivmsg) {
  auto m = message_of(
      "@badge-info=subscriber/14;badges=broadcaster/1,subscriber/12;client-nonce=abc;color=#8A2BE2;"
      "display-name=Streamer;emotes=;first-msg=0;flags=;id=3f1c-9a;mod=0;returning-chatter=0;"
      "room-id=111;subscriber=1;tmi-sent-ts=1700000000000;turbo=0;user-id=111;user-type= "
      ":streamer!streamer@streamer.tmi.twitch.tv PRIVMSG #streamer :hello <b>&\"'");
  EXPECT_EQ(m.id, "3f1c-9a");
  EXPECT_EQ(m.display_name, "Streamer");
  EXPECT_EQ(m.color, "#8A2BE2");
  ASSERT_EQ(m.badges.size(), 2u);
  EXPECT_EQ(m.badges[0].name, "broadcaster");
  // Markup characters come through unchanged, so whoever displays the text has to escape it.
  EXPECT_EQ(m.parts, T("hello <b>&\"'"));
}

TEST(PongFrame, Table) {
  EXPECT_EQ(qel_core::irc::pong_frame("PING :tmi.twitch.tv"), "PONG :tmi.twitch.tv\r\n");
  // Just the first four bytes are swapped and the remainder is copied as it is. The match is by
  // exact case and at the start of the line, so a PING after a source gets no answer.
  EXPECT_EQ(qel_core::irc::pong_frame("PINGPING"), "PONGPING\r\n");
  EXPECT_FALSE(qel_core::irc::pong_frame("ping :x"));
  EXPECT_FALSE(qel_core::irc::pong_frame("PIN"));
  EXPECT_FALSE(qel_core::irc::pong_frame(":x PING"));
}

TEST(EncodePrivmsg, OneLineAlways) {
  // A line break would end the command early and make the rest a command of its own. Each CR and
  // each LF becomes one blank, so \r\n leaves two.
  EXPECT_EQ(qel_core::irc::encode_privmsg("x", "a\r\nb"), "PRIVMSG #x :a  b\r\n");
  EXPECT_EQ(qel_core::irc::encode_privmsg("##Chan", "hi"), "PRIVMSG #chan :hi\r\n");
  EXPECT_EQ(qel_core::irc::encode_privmsg("c", "\n\n"), "PRIVMSG #c :  \r\n");
}

TEST(Channel, NormaliseAndValidate) {
  EXPECT_EQ(qel_core::service::normalize_channel("##Foo"), "foo");
  // Lower-casing also covers letters outside ASCII, but the result is still no valid channel: the
  // list of bad names below contains àb.
  EXPECT_EQ(qel_core::service::normalize_channel("ÀB"), "àb");
  for (std::string_view ok : {"foo", "foo_bar9", "_"}) EXPECT_TRUE(qel_core::service::is_valid_channel(ok)) << ok;
  // Names are checked as given, without trimming or lower-casing, so a leading blank is enough to
  // be refused. Normalise first, then validate.
  for (std::string_view bad : {"", "foo bar", "foo\r\nJOIN #x", "àb", "a#b", "a,b", "a/b", " foo"})
    EXPECT_FALSE(qel_core::service::is_valid_channel(bad)) << bad;
}

// A last parameter without the leading colon is still the text: the protocol allows it for a
// single word, and the recent-message history serves such lines.
TEST(ParseLine, PrivmsgTextIsTheLastParameter) {
  struct Case {
    const char* line;
    const char* channel;
    const char* text;
  };
  // A word without a colon loses the blanks around it. A lone colon is a present but empty text
  // and still gives a message, whereas a line with no text parameter at all gives no event.
  const Case cases[] = {
      {":a!a@a.tmi.test PRIVMSG #c word", "c", "word"},
      {"@id=1;display-name=A :a!a@a.tmi.test PRIVMSG #c word", "c", "word"},
      {":a!a@a.tmi.test PRIVMSG #c :word", "c", "word"},
      {":a!a@a.tmi.test PRIVMSG #c :two words", "c", "two words"},
      {":a!a@a.tmi.test PRIVMSG #c :", "c", ""},
      {":a!a@a.tmi.test PRIVMSG #c  word", "c", "word"},
      {":a!a@a.tmi.test PRIVMSG #c word ", "c", "word"},
  };
  for (const auto& c : cases) {
    auto m = message_of(c.line);
    EXPECT_EQ(m.channel, c.channel) << c.line;
    EXPECT_EQ(m.parts, T(c.text)) << c.line;
    EXPECT_EQ(m.login, "a") << c.line;
  }
}

// The same rule for a user notice: its message is the last parameter after the channel, with
// or without the colon.
TEST(ParseLine, UserNoticeMessageIsTheLastParameter) {
  struct Case {
    const char* line;
    std::vector<ChatPart> parts;
  };
  // A notice is accepted without a source, unlike a chat message. System and user text stay two
  // separate parts even when both are plain, and emote ranges work the same without the colon.
  const Case cases[] = {
      {":tmi.test USERNOTICE #chan word", T("word")},
      {"@login=l :tmi.test USERNOTICE #chan  word ", T("word")},
      {"USERNOTICE #chan word", T("word")},
      {"@system-msg=Sub! :tmi.test USERNOTICE #chan word", {ChatPart::text("Sub!: "), ChatPart::text("word")}},
      {"@system-msg=Sub!;emotes=25:0-4 :tmi.test USERNOTICE #chan Kappa",
       {ChatPart::text("Sub!: "), ChatPart::emote("Kappa", emote_url("25"))}},
      {":tmi.test USERNOTICE #chan :two words", T("two words")},
      // The channel alone is no message.
      {":tmi.test USERNOTICE #chan", T("notice")},
      {":tmi.test USERNOTICE #chan ", T("notice")},
      {"@system-msg=Raid :tmi.test USERNOTICE #chan", T("Raid")},
  };
  for (const auto& c : cases) {
    auto m = message_of(c.line);
    EXPECT_TRUE(m.notice) << c.line;
    EXPECT_EQ(m.parts, c.parts) << c.line;
  }
}

// Tag values carry the protocol's escapes; the viewer sees what they stand for.
TEST(SplitTags, ValuesAreUnescaped) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"Night\\sOwl", "Night Owl"},
      {"a\\:b", "a;b"},
      {"back\\\\slash", "back\\slash"},
      {"cr\\rlf\\n", "cr\rlf\n"},
      {"trailing\\", "trailing"},
      {"\\\\s", "\\s"},         // an escaped backslash, then a plain s
      {"\\x\\y", "xy"},         // an unknown escape stands for its letter
      {"plain", "plain"},
      {"", ""},
      {"\\", ""},
  };
  for (const auto& c : cases) {
    // The second tag proves that tags are split before they are unescaped. A value ending in a
    // backslash stands right before the semicolon, and unescaping first would swallow that
    // separator and lose the tag called other.
    const std::string line = "@k=" + c.raw + ";other=a\\sb :n!n@n PRIVMSG #c :hi";
    auto s = qel_core::irc::split_tags(line);
    EXPECT_EQ(s.tags.find("k"), c.want) << c.raw;
    EXPECT_EQ(s.tags.find("other"), "a b") << c.raw;
    EXPECT_EQ(s.rest, ":n!n@n PRIVMSG #c :hi");
  }
  // Unescaped values outlive what split them: a map copied or moved out of a temporary.
  const std::string line = "@a=x\\sy;b=z;c=" + std::string(100, 'q') + "\\s :n PRIVMSG #c :hi";
  // The rest of the split result dies at the end of this statement, so the map must hold its
  // unescaped values itself and may refer to nothing but the line, which outlives both maps.
  const auto copied = qel_core::irc::split_tags(line).tags;
  auto moved = qel_core::irc::split_tags(line);
  const auto taken = std::move(moved.tags);
  for (const auto* tags : {&copied, &taken}) {
    EXPECT_EQ(tags->find("a"), "x y");
    EXPECT_EQ(tags->find("b"), "z");
    EXPECT_EQ(tags->find("c"), std::string(100, 'q') + " ");
  }
}

TEST(ParseLine, ShownTagValuesAreUnescaped) {
  auto m = message_of("@display-name=Night\\sOwl;id=a\\:b :owl!owl@owl PRIVMSG #c :hoot");
  EXPECT_EQ(m.display_name, "Night Owl");
  EXPECT_EQ(m.id, "a;b");
  auto n = message_of("@system-msg=A\\sgift\\:\\sone\\\\two;login=l :tmi.test USERNOTICE #c");
  EXPECT_EQ(n.parts, T("A gift; one\\two"));
  auto ev = parse_line("@display-name=Me\\s2;color=#fff :tmi.test USERSTATE #c", kImg);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->get_if<IrcEvent::UserState>()->display_name, "Me 2");
}

// Many tags: every key found, later duplicates win, first-seen order kept.
TEST(SplitTags, ManyTagsKeepTheirValues) {
  // The counts on either side of 32 and the very large one must all behave alike.
  for (const int n : {31, 32, 33, 50000}) {
    std::string line = "@";
    for (int i = 0; i < n; ++i) line += "k" + std::to_string(i) + "=v" + std::to_string(i) + ";";
    // Repeats the first and the last key. Both take the new value but keep their old place, so the
    // size stays n instead of n + 2, and k0 is still first in the map.
    line += "k0=last;k" + std::to_string(n - 1) + "=end :n!n@n PRIVMSG #c :hi";
    auto s = qel_core::irc::split_tags(line);
    ASSERT_EQ(s.tags.size(), static_cast<std::size_t>(n)) << n;
    EXPECT_EQ(s.tags.find("k0"), "last") << n;
    EXPECT_EQ(s.tags.find("k1"), "v1") << n;
    EXPECT_EQ(s.tags.find("k" + std::to_string(n / 2)), "v" + std::to_string(n / 2)) << n;
    EXPECT_EQ(s.tags.find("k" + std::to_string(n - 1)), "end") << n;
    EXPECT_FALSE(s.tags.find("k" + std::to_string(n))) << n;
    EXPECT_EQ(s.tags.begin()->first, "k0") << n;
    EXPECT_EQ((s.tags.end() - 1)->first, "k" + std::to_string(n - 1)) << n;
    EXPECT_TRUE(parse_line(line, kImg)) << n;
  }
}
