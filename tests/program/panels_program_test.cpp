// The channel's panels in the real program under Xvfb, against the fake service: the emote
// picker, the rewards sheet with a redemption that reaches the GraphQL service, and the
// chatters dialog. A page script (panels_drive.js) plays the viewer and asks for pictures.
#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "live_channel.hpp"
#include "paths.hpp"
#include "program_run.hpp"

// Runs the program once on a live channel and judges it by the lines its page script logs, the
// GraphQL requests the fake receives and the size of the saved pictures. The fake's answers and
// the config are in place before the program starts. Once the chat is joined, the room id is sent
// and the script runs to its end. The program is then ended and its output copied to the artifacts
// before the main checks, so a failing run still leaves its logs.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qel_test::read_file;
namespace fs = std::filesystem;
using qel_test::logged;

// Reads four bytes as a big-endian number: 00 00 01 A4 gives 0x1A4, which is 420. The cast to
// unsigned char comes first because plain char may be signed, and A4 would then widen to FFFFFFA4
// and spoil the higher bytes. There is no length check, so the caller must make sure that at + 3
// lies inside the string.
std::uint32_t be32(const std::string& png, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
}

// With a balance of 1500, each reward covers its own case: one affordable, one affordable that
// needs typed text, one beyond the balance and one switched off.
json points_context() {
  return json::parse(R"({"data":{"user":{"id":"4242","channel":{"id":"4242",
    "self":{"communityPoints":{"balance":1500,"availableClaim":null}},
    "communityPointsSettings":{
      "customRewards":[
        {"id":"r-hydrate","title":"Hydrate","prompt":"Drink some water","cost":100,"isEnabled":true,
         "isPaused":false,"isInStock":true,"isUserInputRequired":false,"backgroundColor":"#00C7AC"},
        {"id":"r-say","title":"Say it","prompt":"Your words on stream","cost":200,"isEnabled":true,
         "isPaused":false,"isInStock":true,"isUserInputRequired":true,"backgroundColor":"#FA1ED2"},
        {"id":"r-car","title":"Buy me a car","cost":90000,"isEnabled":true,"isPaused":false,
         "isInStock":true,"isUserInputRequired":false},
        {"id":"r-off","title":"Switched off","cost":5,"isEnabled":false}],
      "automaticRewards":[]}}}}})");
}

TEST(PanelsProgram, PickerRewardsSheetWithARedemptionAndTheChattersDialog) {
  qel_test::FakeService fake;
  qel_test::TempDir data;
  const fs::path artifacts = qel_test::binary_dir() / "tests" / "artifacts";
  fs::create_directories(artifacts);
  const fs::path shots = data.path() / "shots";
  fs::create_directories(shots);

  const std::string login = "streamer";  // the fake's emote hosts know this channel's room id
  // The id 4242 ties the answers together: the same value stands in the stream, the followed row,
  // the points, the chatters and the ROOMSTATE line, and is expected as channelID in the
  // redemption. Change it in all of them or in none.
  fake.route("GET", "/helix/users",
             {{"json", {{"data", {{{"id", "4242"}, {"login", login}, {"display_name", "Streamer"},
                                   {"profile_image_url", ""}}}}}}});
  fake.route("GET", "/helix/streams",
             {{"json", {{"data", {{{"id", "9001"}, {"user_id", "4242"}, {"user_login", login},
                                   {"user_name", "Streamer"}, {"game_name", "Testing"}, {"type", "live"},
                                   {"title", "Panels"}, {"viewer_count", 7},
                                   {"started_at", "2026-12-15T18:00:00Z"}}}}}}});
  fake.route("GET", "/helix/channels/followed",
             {{"json", {{"data", {{{"broadcaster_id", "4242"}, {"broadcaster_login", login},
                                   {"broadcaster_name", "Streamer"}}}}}}});
  fake.answer_gql("ChannelPointsContext", {{"json", points_context()}});
  // The new balance fits the reward the script redeems: 1500 less the 200 of "Say it" is 1300.
  fake.answer_gql("RedeemCustomReward",
                  {{"json", {{"data", {{"redeemCommunityPointsCustomReward",
                                        {{"balance", 1300}, {"redemption", {{"id", "red-1"}}}}}}}}}});
  // helperbot is served as a moderator on purpose, since the dialog is expected to move it to the
  // bots.
  fake.answer_gql("CommunityTab",
                  {{"json", json::parse(R"({"data":{"user":{"id":"4242","channel":{"id":"4242","chatters":{"count":6,
            "broadcasters":[{"login":"streamer"}],"moderators":[{"login":"modone"},{"login":"helperbot"}],
            "vips":[{"login":"vipper"}],"viewers":[{"login":"alice"},{"login":"bob"}]}}}}})")}});

  fs::create_directories(data.path() / "PlivonChat");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program starts. The token comes back in the Authorization check below.
  std::ofstream(data.path() / "PlivonChat" / "config.json")
      << R"({"twitch": {"clientId": "cid", "oauthToken": "tok-panels", "username": "viewer", "tvToken": ""}})";

  const fs::path script = qel_test::source_dir() / "tests" / "program" / "panels_drive.js";
  const fs::path out = data.path() / "out.log";
  qel_test::StartedProgram program({.data = data.path(),
                                    .output = out,
                                    .service = &fake,
                                    .service_host = "localhost",
                                    .chat_port = fake.endpoints().chat_port,
                                    .connect = login,
                                    .script = script,
                                    .shot_dir = shots});
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path boot_log = data.path() / "PlivonChat" / "qel-boot.log";

  // The chat server welcomes the viewer and tells the room id, which starts the emote load.
  const bool joined = qel_test::welcome_until_joined(fake, "viewer", login, 90s);
  if (joined) {
    fake.control("POST", "chat/send",
                 {{"lines", {"@emote-only=0;followers-only=-1;r9k=0;room-id=4242;slow=0;subs-only=0 :tmi.test "
                             "ROOMSTATE #" + login}}});
  }
  // A failed join skips the wait for the script, which could otherwise take another 150 s. Both
  // results are asserted only after the copies below.
  const bool finished = joined && qel_test::wait_for_script_end(boot_log, 150s);
  program.end();

  const std::string log = read_file(boot_log);
  // The error code overload keeps a missing picture from throwing here; the loop at the end of the
  // test reports it instead.
  std::error_code ignored;
  fs::copy_file(out, artifacts / "panels-program.log", fs::copy_options::overwrite_existing, ignored);
  fs::copy_file(boot_log, artifacts / "panels-program-boot.log", fs::copy_options::overwrite_existing, ignored);
  for (const char* name : {"panels-picker", "panels-rewards", "panels-redeemed", "panels-chatters"}) {
    fs::copy_file(shots / (std::string(name) + ".png"), artifacts / (std::string("program-") + name + ".png"),
                  fs::copy_options::overwrite_existing, ignored);
  }
  ASSERT_TRUE(joined) << read_file(out);
  ASSERT_TRUE(finished) << log;
  ASSERT_NE(log.find("js log: test: script done"), std::string::npos) << log;

  // The sheet listed the enabled rewards the fake serves, cheapest first; the one beyond the
  // balance was drawn disabled.
  EXPECT_EQ(logged(log, "js log: test: balance "), "1.5K") << log;
  // "Switched off" costs 5 and would come first if disabled rewards were listed. A line missing
  // from the log gives an empty optional, which equals no string, so the check fails cleanly.
  EXPECT_EQ(logged(log, "js log: test: reward cards "), "Hydrate | Say it | Buy me a car (disabled)") << log;

  // The redemption reached the GraphQL service with the reward's members and the typed text.
  std::vector<json> inputs;
  for (const auto& r : fake.gql_requests("RedeemCustomReward")) {
    inputs.push_back(json::parse(r.body)["variables"]["input"]);
    EXPECT_EQ(r.header("Authorization"), "OAuth tok-panels");
  }
  // Exactly one request: a second would mean the reward was redeemed twice. It must be an ASSERT,
  // because inputs[0] is read next.
  ASSERT_EQ(inputs.size(), 1u) << log;
  EXPECT_EQ(inputs[0]["channelID"], "4242");
  EXPECT_EQ(inputs[0]["rewardID"], "r-say");
  EXPECT_EQ(inputs[0]["title"], "Say it");
  EXPECT_EQ(inputs[0]["cost"], 200);
  EXPECT_EQ(inputs[0]["prompt"], "Your words on stream");
  EXPECT_EQ(inputs[0]["textInput"], "hello from the program");
  EXPECT_EQ(inputs[0]["pricingType"], "POINTS");
  // The program makes up this id, so only its presence can be checked; a missing key falls back to
  // the empty string and fails too.
  EXPECT_FALSE(inputs[0].value("transactionID", "").empty());
  // The sheet closed on the answer and the banner said so.
  EXPECT_EQ(logged(log, "js log: test: banner "), "ok Награда \"Say it\" успешно получена!") << log;

  // The chatters dialog listed the fake's chatters by role, the bot among the bots.
  EXPECT_EQ(logged(log, "js log: test: chatters "),
            "Стример=streamer | Модераторы=modone | VIP=vipper | Боты=helperbot | Чаттеры=alice,bob")
      << log;

  // The picker showed the emotes of the published index, the bits emote locked.
  const auto cells = logged(log, "js log: test: picker cells ");
  ASSERT_TRUE(cells.has_value()) << log;
  // The added commas let the first and last cells match like the others, and make ",Kappa," match
  // a whole name rather than the start of a longer one.
  const std::string listed = "," + *cells + ",";
  EXPECT_NE(listed.find(",Kappa,"), std::string::npos) << *cells;
  EXPECT_NE(listed.find(",streamerBits (locked),"), std::string::npos) << *cells;

  for (const char* name : {"panels-picker", "panels-rewards", "panels-redeemed", "panels-chatters"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(log.find(std::string("test: shot ") + name + " saved"), std::string::npos) << log;
    const std::string png = read_file(shots / (std::string(name) + ".png"));
    // A PNG has its width at bytes 16 to 19 and its height at 20 to 23, so this length must hold
    // before be32 reads them.
    ASSERT_GT(png.size(), 24u);
    // The signature's first byte is not a letter, so the comparison starts at the second.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(be32(png, 16), 420u);
    EXPECT_EQ(be32(png, 20), 800u);
  }
}

}  // namespace
