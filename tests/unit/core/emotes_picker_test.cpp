// The emote picker's Twitch categories: their order, which emotes they hold, and which of them
// the viewer already owns.
#include <gtest/gtest.h>

#include <ostream>

#include "qel_core/emotes/picker.hpp"

using qel_core::emotes::CachedEmote;
using qel_core::emotes::group_twitch_picker;
using qel_core::emotes::twitch_bucket;
using qel_core::emotes::TwitchCategory;
using qel_core::helix::OwnerMap;

namespace {

// Kind and owner stay empty unless a case gives them. The owned flag is not touched here, so such
// an emote shows a star only if the grouping itself sets the flag.
CachedEmote tw(std::string id, std::string code, std::string kind = "", std::string owner = "") {
  CachedEmote e;
  e.id = std::move(id);
  e.code = std::move(code);
  // Reads e.id because the parameter id has been moved from above and its content can no longer be
  // relied on.
  e.url = "https://img.test/" + e.id;
  e.kind = std::move(kind);
  e.owner = std::move(owner);
  return e;
}

// The viewer's own emotes arrive marked owned.
CachedEmote mine(std::string id, std::string code, std::string owner) {
  // The kind is fixed to "subscriptions", so what varies between the viewer's emotes in the table
  // is the owner id.
  auto e = tw(std::move(id), std::move(code), "subscriptions", std::move(owner));
  e.owned = true;
  return e;
}

// "Name(avatar): code code* | ...", a star marking an owned emote.
std::string render(const std::vector<TwitchCategory>& cats) {
  // Stays empty for an empty list, which is what the case without emotes expects. A category
  // without an avatar still prints its brackets and colon, so Bits with one emote reads "Bits():
  // chanBits". Ids, image URLs and kinds are not printed, so the table does not check them.
  std::string out;
  for (const auto& c : cats) {
    // Works as a test for the first category because each pass adds at least "():", even for an
    // empty name.
    if (!out.empty()) out += " | ";
    out += c.name + "(" + c.avatar_url + "):";
    for (const auto& e : c.emotes) out += " " + e.code + (e.owned ? "*" : "");
  }
  return out;
}

// The table fills this by position, so moving or inserting a field changes the meaning of every
// row.
struct Case {
  // Has to be unique and free of spaces and punctuation, since the name generator after the table
  // passes it to GoogleTest as part of the test's name.
  const char* name;  // the case's name in the test list
  const char* what;
  std::vector<CachedEmote> global, channel, user;
  // Both belong to the channel. The avatar is expected on the Follower category, and a bucket
  // whose name equals the login without regard to case is expected to vanish.
  std::string login, avatar;
  // Maps an owner id to its name and avatar URL, in that order.
  OwnerMap owners;
  std::string expected;
};

// A case shows as its name: the test list (and CTest's names made from it) would otherwise hold
// the case's raw bytes, pointers included, different at every build.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GroupTwitchPicker : public ::testing::TestWithParam<Case> {};

TEST_P(GroupTwitchPicker, Categories) {
  const Case& c = GetParam();
  // Comparing one text checks the order of categories and emotes, the avatars and the owned marks
  // together.
  EXPECT_EQ(render(group_twitch_picker(c.global, c.channel, c.user, c.login, c.avatar, c.owners)), c.expected)
      << c.what;
}

// In the first row chanSub precedes chanFollow in the input yet follows it in the result, and no
// separate Sub category is expected. In the row on Twitch owners the viewer's Kappa has the id of
// the global one, so it stars that entry instead of adding a second; " TWITCH " needs both
// trimming and case folding to match. Where three ids share a name, the empty avatar of id 1 is
// passed over and that of id 2 wins over id 3. With the login "BITS", chanBits is dropped, not
// moved to Channel.
INSTANTIATE_TEST_SUITE_P(
    Table, GroupTwitchPicker,
    ::testing::Values(
        Case{"FollowerFirstThenOwnersBucketsAndGlobal",
             "follower first with the subscriber emotes after it, owner groups, other buckets, global last",
             {tw("1", "Kappa"), tw("2", "LUL", "smilies")},
             {tw("c1", "chanSub", "subscriptions", "42"), tw("c2", "chanFollow", "follower", "42"),
              tw("c3", "chanBits", "bitstier", "42"), tw("c4", "chanOther", "", "42")},
             {mine("u1", "otherHi", "500")},
             "foo",
             "https://img.test/foo.png",
             {{"500", {"Other", "https://img.test/other.png"}}},
             "Follower(https://img.test/foo.png): chanFollow chanSub | Other(https://img.test/other.png): otherHi* | "
             "Bits(): chanBits | Channel(): chanOther | Global(): Kappa LUL"},
        Case{"SubscriberEmoteWithAFollowerIdListedOnce",
             "a subscriber emote with the id of a follower emote is listed once",
             {},
             {tw("same", "chanFollow", "follower"), tw("same", "chanSub", "subscriptions")},
             {},
             "foo",
             "",
             {},
             "Follower(): chanFollow"},
        Case{"ViewersCopyMarksAChannelEmoteOwned",
             "the viewer's copy of a channel emote marks it owned and forms no group of the channel's name",
             {},
             {tw("c1", "chanSub", "subscriptions", "42"), tw("c4", "chanOther", "", "42")},
             {mine("other-id", "chanSub", "42"), mine("u9", "chanOther", "42")},
             "foo",
             "av",
             {{"42", {"FOO", "https://img.test/foo.png"}}},
             "Follower(av): chanSub* | Channel(): chanOther*"},
        Case{"TwitchOwnersLandInGlobal",
             "owners 0, empty, TWITCH and one named Twitch all land in Global",
             {tw("1", "Kappa")},
             {},
             {mine("u1", "zero", "0"), mine("u2", "blank", " "), mine("u3", "upper", " TWITCH "),
              mine("u4", "named", "777"), mine("1", "Kappa", "0")},
             "foo",
             "",
             {{"777", {"twitch", "https://img.test/t.png"}}},
             "Global(): Kappa* zero* blank* upper* named*"},
        Case{"OwnerIdsOfOneNameFormOneGroup",
             "two owner ids with one name form one group; its avatar is the first non-empty one",
             {},
             {},
             {mine("u1", "a1", "1"), mine("u2", "a2", "2"), mine("u3", "a3", "3")},
             "foo",
             "",
             {{"1", {"Same", ""}}, {"2", {"Same", "https://img.test/2.png"}}, {"3", {"Same", "https://img.test/3.png"}}},
             "Same(https://img.test/2.png): a1* a2* a3*"},
        Case{"OwnerWithoutANameIsTitledByItsId",
             "an owner without an entry, or with an empty name, is titled by its id and has no avatar",
             {},
             {},
             {mine("u1", "x1", " 900 "), mine("u2", "x2", "901")},
             "foo",
             "",
             {{"901", {"", "https://img.test/901.png"}}},
             "900(): x1* | 901(): x2*"},
        Case{"GroupsSortWithoutRegardToCase",
             "groups sort without regard to case", {}, {},
             {mine("u1", "g", "3"), mine("u2", "b", "2"), mine("u3", "a", "1")},
             "foo",
             "",
             {{"1", {"alpha", ""}}, {"2", {"Beta", ""}}, {"3", {"gamma", ""}}},
             "alpha(): a* | Beta(): b* | gamma(): g*"},
        Case{"GlobalEmotesAlone",
             "global emotes alone", {tw("1", "Kappa"), tw("2", "Kappa2")}, {}, {}, "foo", "", {},
             "Global(): Kappa Kappa2"},
        Case{"NoEmotesAtAll",
             "no emotes at all", {}, {}, {}, "foo", "", {}, ""},
        Case{"ChannelNamedLikeABucketLosesIt",
             "a channel named like a bucket loses that bucket", {tw("1", "Kappa")},
             {tw("c3", "chanBits", "bitstier"), tw("c4", "chanOther")}, {}, "BITS", "", {},
             "Channel(): chanOther | Global(): Kappa"},
        Case{"GlobalEmoteOfATypedKindGoesToItsBucket",
             "a global emote of a typed kind goes to that bucket", {tw("1", "gFollow", "follower")}, {}, {}, "foo",
             "av", {}, "Follower(av): gFollow"}),
    [](const ::testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

// Kinds match exactly: "Follower" with a capital is unknown and gets the fallback, as do the empty
// kind and "globals".
TEST(TwitchBucket, ExactTypesAndFallback) {
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"subscriptions", "Sub"}, {"bitstier", "Bits"}, {"follower", "Follower"},
      {"Follower", "Channel"},  {"", "Channel"},      {"globals", "Channel"}};
  // The second argument is the caller's fallback, returned unchanged for a kind that has no
  // bucket.
  for (const auto& [kind, bucket] : cases) EXPECT_EQ(twitch_bucket(kind, "Channel"), bucket) << kind;
}

}  // namespace
