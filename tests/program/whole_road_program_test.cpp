// The whole road of a viewer in one run of the real program under Xvfb, against the fake service
// playing every outside host: signed out at the gate, the device code, the followed channels,
// the directory and a search, a live channel with its history, emotes and badges, a line sent
// with a picked emote, a dropped chat connection that comes back while the video plays, the
// picture moving on past the stream's cut advertising break, the
// watching bonus and a redemption, the chatters with a mention, and the sign-out. A page script
// (whole_road_drive.js) plays the viewer; this side plays the services and answers its reports.

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "boot_log.hpp"
#include "fake_service.hpp"
#include "live_channel.hpp"
#include "paths.hpp"
#include "program_run.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qel_test::read_file;
namespace fs = std::filesystem;
using qel_test::chat_line_seen;
using qel_test::has_line;
using qel_test::logged;

const std::string kLogin = "streamer";  // the fake's emote hosts know this channel's room id
const std::string kViewer = "roadie";
const std::string kToken = "tok-road-7c1d";
const std::string kCode = "RDWHOLE1";

// Everything the services answer for the road, besides the chat server's lines.
void serve_the_road(qel_test::FakeService& fake, const std::string& media) {
  fake.control("POST", "oauth/device", {{"user_code", kCode}, {"token", kToken}});
  qel_test::serve_followed_live_channel(fake, {"4242", kLogin, "Streamer", "On the road", media});
  // The viewer is someone else than the channel (whose own points would not count), so the
  // lookup by login has an answer of its own. An offline channel is followed too, and listed
  // first by the service: the page puts the live one above it.
  const json streamer = {{"id", "4242"}, {"login", kLogin}, {"display_name", "Streamer"}, {"profile_image_url", ""}};
  fake.route("GET", "/helix/users",
             {{"json", {{"data", {{{"id", "99"}, {"login", kViewer}, {"display_name", "Roadie"},
                                   {"profile_image_url", ""}},
                                  streamer,
                                  {{"id", "5151"}, {"login", "sleepy"}, {"display_name", "Sleepy"},
                                   {"profile_image_url", ""}}}}}}});
  fake.route("GET", "/helix/users", {{"query", "login=" + kLogin}, {"json", {{"data", {streamer}}}}});
  fake.route("GET", "/helix/channels/followed",
             {{"json", {{"data", {{{"broadcaster_id", "5151"}, {"broadcaster_login", "sleepy"},
                                   {"broadcaster_name", "Sleepy"}},
                                  {{"broadcaster_id", "4242"}, {"broadcaster_login", kLogin},
                                   {"broadcaster_name", "Streamer"}}}}}}});
  fake.answer_gql("BrowsePage_AllCategories",
                  {{"json", json::parse(R"({"data":{"games":{"edges":[
            {"cursor":"k1","node":{"id":"1","name":"Chess","displayName":"Chess","viewersCount":3000}},
            {"cursor":"k2","node":{"id":"2","name":"Art","displayName":"Art","viewersCount":12}}],
            "pageInfo":{"hasNextPage":false}}}})")}});
  fake.answer_gql("DirectoryStreams",
                  {{"json", json::parse(R"({"data":{"streams":{"edges":[{"cursor":"s1","node":{"id":"94242","title":"On the road",
            "viewersCount":7,"broadcaster":{"id":"4242","login":"streamer","displayName":"Streamer"},
            "game":{"name":"Testing"}}}],"pageInfo":{"hasNextPage":false}}}})")}});
  fake.answer_gql("SearchFor",
                  {{"json", json::parse(R"({"data":{"searchFor":{"channels":{"items":[
            {"id":"4242","login":"streamer","displayName":"Streamer",
             "stream":{"title":"On the road","viewersCount":7,"game":{"name":"Testing"}}},
            {"id":"6161","login":"streamer_two","displayName":"StreamerTwo","stream":null}]}}}})")}});
  // The viewer's points offer a watching bonus, which the program claims on its own. The
  // balance the context reports follows the claim and each redemption, as the service's would:
  // the points task asks again every cycle, and a stale balance would undo what the page shows.
  const auto points_context = [](int balance, bool claim) {
    json context = json::parse(R"({"data":{"user":{"id":"4242","channel":{"id":"4242",
    "self":{"communityPoints":{"balance":0}},
    "communityPointsSettings":{"customRewards":[
      {"id":"r-hydrate","title":"Hydrate","prompt":"Drink some water","cost":100,"isEnabled":true,
       "isPaused":false,"isInStock":true,"isUserInputRequired":false,"backgroundColor":"#00C7AC"}],
      "automaticRewards":[{"id":"a-highlight","type":"SEND_HIGHLIGHTED_MESSAGE","cost":100,"isEnabled":true}]}}}}})");
    auto& points = context["data"]["user"]["channel"]["self"]["communityPoints"];
    points["balance"] = balance;
    if (claim) points["availableClaim"] = {{"id", "claim-road"}};
    return json{{"json", context}};
  };
  const auto context_from_then = [&](int balance) { return json{{"ChannelPointsContext", points_context(balance, false)}}; };
  fake.answer_gql("ChannelPointsContext", points_context(1200, true));
  fake.answer_gql("ClaimCommunityPoints",
                  {{"json", {{"data", {{"claimCommunityPoints", {{"currentPoints", 1300}, {"claim", {{"pointsEarnedTotal", 100}}}}}}}}},
                   {"sets", context_from_then(1300)}});
  fake.answer_gql("RedeemCustomReward",
                  {{"json", {{"data", {{"redeemCommunityPointsCustomReward",
                                        {{"balance", 1200}, {"redemption", {{"id", "red-road"}}}}}}}}},
                   {"sets", context_from_then(1200)}});
  fake.answer_gql("SendHighlightedChatMessage",
                  {{"json", {{"data", {{"sendHighlightedChatMessage", {{"error", nullptr}, {"balance", 1100}}}}}}},
                   {"sets", context_from_then(1100)}});
  fake.answer_gql("CommunityTab",
                  {{"json", json::parse(R"({"data":{"user":{"id":"4242","channel":{"id":"4242","chatters":{"count":3,
            "broadcasters":[{"login":"streamer"}],"moderators":[],"vips":[],
            "viewers":[{"login":"alice"},{"login":"bob"}]}}}}})")}});
  // The chat's recent history, asked for when the channel opens.
  const json history = {{"messages", json::array({"@badge-info=;badges=;display-name=Oldie;id=old-1;room-id=4242;"
                                                  "tmi-sent-ts=1765900000000;user-id=31 :oldie!oldie@oldie.tmi.test "
                                                  "PRIVMSG #streamer :an earlier line"})}};
  fake.route("GET", "/api/v2/recent-messages/" + kLogin, {{"json", history}});
}

// The chat server's side: a welcome for every logged-in connection, the room's state for every
// join, and the lines the script asks for when it reports that it is ready for them. A join that
// follows a drop gets a line of its own, which the script waits for; a join of a page that the
// shell loaded again before any drop does not, so the script cannot take it for the drop's.
struct ChatServer {
  qel_test::FakeService& fake;
  std::set<int> welcomed;
  std::set<int> joined;
  int joins = 0;
  std::size_t drops = 0;
  std::size_t drops_answered = 0;

  void serve() {
    for (const auto& c : fake.control("GET", "chat/connections")) {
      if (!c.value("open", false)) continue;
      const int id = c["id"].get<int>();
      bool logged_in = false;
      bool join = false;
      for (const auto& l : c["lines"]) {
        logged_in |= l == "PASS oauth:" + kToken;
        join |= l == "JOIN #" + kLogin;
      }
      if (logged_in && welcomed.insert(id).second) {
        fake.control("POST", "chat/send", {{"lines", {":tmi.test 001 " + kViewer + " :Welcome, GLHF!"}}, {"conn", id}});
      }
      if (join && joined.insert(id).second) {
        ++joins;
        fake.control("POST", "chat/send",
                     {{"lines", {"@emote-only=0;followers-only=-1;r9k=0;room-id=4242;slow=0;subs-only=0 :tmi.test "
                                 "ROOMSTATE #" + kLogin}},
                      {"conn", id}});
        if (drops_answered < drops) {
          ++drops_answered;
          say(id, "back-" + std::to_string(drops_answered), "back after the drop");
        }
      }
    }
  }

  void say(int conn, const std::string& id, const std::string& text, const std::string& tags = "") {
    fake.control("POST", "chat/send",
                 {{"lines", {"@badge-info=;badges=" + tags + ";display-name=Richy;id=" + id +
                             ";room-id=4242;tmi-sent-ts=1765900000000;user-id=77 :richy!richy@richy.tmi.test "
                             "PRIVMSG #" + kLogin + " :" + text}},
                  {"conn", conn}});
  }
};

TEST(WholeRoadProgram, FromTheGateThroughAChannelsChatVideoAndPointsToTheSignOut) {
  qel_test::FakeService fake;
  qel_test::TempDir data;
  const fs::path artifacts = qel_test::binary_dir() / "tests" / "artifacts";
  fs::create_directories(artifacts);
  const fs::path shots = data.path() / "shots";
  fs::create_directories(shots);

  // A live stream of 2 s segments with an advertising break of three after the fifth segment:
  // the player starts a few seconds before it and waits at the cut until the programme after
  // the break comes into the window, some 6 s after its first request for the playlist.
  const auto stream = fake.control("POST", "hls/stream", {{"name", "road"}, {"live", 40}, {"ads", 3}, {"ad_after", 5},
                                                          {"window", 6}, {"clock_from_first_request", true}});
  ASSERT_EQ(stream["ads"].size(), 3u) << stream.dump();
  serve_the_road(fake, stream["media"].get<std::string>());

  const fs::path script = data.path() / "whole_road.js";
  std::ofstream(script) << "window.qelRoad = " << json{{"break_end_ms", stream["breaks"][0]["listed_ms"][1]}}.dump()
                        << ";\n"
                        << read_file(qel_test::source_dir() / "tests" / "program" / "whole_road_drive.js");
  const fs::path out = data.path() / "out.log";
  // No settings file: a fresh data folder, signed out.
  qel_test::StartedProgram program({.data = data.path(),
                                    .output = out,
                                    .service = &fake,
                                    .service_host = "localhost",
                                    .chat_port = fake.endpoints().chat_port,
                                    .proxy_allow = "localhost",
                                    .script = script,
                                    .shot_dir = shots});
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path settings_file = data.path() / "PlivonChat" / "config.json";
  const fs::path boot_log = data.path() / "PlivonChat" / "qel-boot.log";

  ChatServer chat{fake, {}, {}, 0};
  bool approved = false;
  std::string settings_signed_in;
  std::size_t rich_sent = 0;
  bool dropped = false;
  bool finished = false;
  std::optional<json> highlighted;
  const auto deadline = std::chrono::steady_clock::now() + 170s;
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    const std::string log = read_file(boot_log);
    if (log.find("js log: test: script done") != std::string::npos ||
        log.find("js log: test: script failed") != std::string::npos) {
      finished = true;
      break;
    }
    // The viewer's browser confirms the code once the window shows it.
    if (!approved && has_line(log, "js log: test: code shown " + kCode)) {
      approved = fake.control("POST", "oauth/approve", {{"user_code", kCode}}).value("ok", false);
    }
    if (settings_signed_in.empty() && has_line(log, "js log: test: gate gone=true")) {
      settings_signed_in = read_file(settings_file);
    }
    chat.serve();
    // Each report is answered once; a page loaded again that plays a step anew reports it anew.
    if (qel_test::count_of(log, "js log: test: chat ready") > rich_sent && !chat.joined.empty()) {
      // A service emote by position, a BTTV and a 7TV emote by name, and two badges.
      chat.say(*chat.joined.rbegin(), "rich-" + std::to_string(++rich_sent), "rich line Kappa catJAM peepoHappy",
               "subscriber/12,moderator/1;emotes=25:10-14");
    }
    if (qel_test::count_of(log, "js log: test: drop chat") > chat.drops && !chat.joined.empty()) {
      ++chat.drops;
      dropped = fake.control("POST", "chat/close", {{"conn", *chat.joined.rbegin()}}).value("ok", false);
    }
    if (!highlighted.has_value()) {
      for (const auto& r : fake.gql_requests("SendHighlightedChatMessage")) {
        highlighted = json::parse(r.body)["variables"]["input"];
      }
    }
    std::this_thread::sleep_for(100ms);  // polling the program and the fake, bounded by the deadline
  }
  const bool exited_by_itself = !program.running();
  program.end();

  const std::string log = read_file(boot_log);
  const std::string output = read_file(out);
  std::error_code ignored;
  fs::copy_file(out, artifacts / "whole-road.log", fs::copy_options::overwrite_existing, ignored);
  fs::copy_file(boot_log, artifacts / "whole-road-boot.log", fs::copy_options::overwrite_existing, ignored);
  const std::vector<std::string> pictures = {"road-1-gate", "road-3-follows", "road-5-playing", "road-8-redeemed",
                                             "road-10-signed-out"};
  for (const auto& name : pictures) {
    fs::copy_file(shots / (name + ".png"), artifacts / ("whole-" + name + ".png"), fs::copy_options::overwrite_existing,
                  ignored);
  }
  ASSERT_FALSE(exited_by_itself) << output;
  ASSERT_TRUE(finished) << log;
  ASSERT_TRUE(has_line(log, "js log: test: script done")) << log;

  // 1, 2. The gate, the code at the OAuth host, confirmed and consumed; the settings then held
  // the token sealed, never in the clear.
  EXPECT_TRUE(approved) << log;
  const auto devices = fake.control("GET", "oauth/devices");
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_TRUE(devices[0].value("consumed", false)) << devices.dump();
  EXPECT_NE(settings_signed_in.find("\"tvToken\""), std::string::npos) << settings_signed_in;
  EXPECT_EQ(settings_signed_in.find(kToken), std::string::npos) << settings_signed_in;
  EXPECT_NE(settings_signed_in.find("\"username\": \"" + kViewer + "\""), std::string::npos) << settings_signed_in;

  // 3, 4. The followed list, live first; the directory's categories; the search by name.
  EXPECT_EQ(logged(log, "js log: test: follows "), "Streamer (live) | Sleepy") << log;
  const auto categories = logged(log, "js log: test: categories ");
  ASSERT_TRUE(categories.has_value()) << log;
  EXPECT_NE(categories->find("Chess"), std::string::npos) << *categories;
  EXPECT_NE(categories->find("Art"), std::string::npos) << *categories;
  EXPECT_EQ(logged(log, "js log: test: search "), "Streamer (live) | StreamerTwo") << log;
  bool searched = false;
  for (const auto& r : fake.gql_requests("SearchFor")) searched |= json::parse(r.body)["variables"]["query"] == "streamer";
  EXPECT_TRUE(searched);

  // 5. The channel: chat logged in with the token and joined, the history shown, the video
  // played through the proxy and no advertising segment was asked for upstream.
  EXPECT_TRUE(chat_line_seen(fake, "PASS oauth:" + kToken));
  EXPECT_TRUE(has_line(log, "js log: test: history shown")) << log;
  std::size_t programme = 0;
  for (const auto& seg : stream["live"]) {
    const std::string url = seg.get<std::string>();
    programme += fake.requests(url.substr(url.find("/hls/"))).size();
  }
  EXPECT_GE(programme, 2u) << log;
  for (const auto& ad : stream["ads"]) {
    const std::string url = ad.get<std::string>();
    EXPECT_TRUE(fake.requests(url.substr(url.find("/hls/"))).empty()) << url;
  }

  // 6. The emotes of three sources and the badges drawn; the line sent reached the server as
  // plain text, the picked emote as its name.
  EXPECT_EQ(logged(log, "js log: test: rich line emotes "), "Kappa,catJAM,peepoHappy badges subscriber,moderator")
      << log;
  EXPECT_TRUE(chat_line_seen(fake, "PRIVMSG #" + kLogin + " :road trip Kappa"))
      << fake.control("GET", "chat/connections").dump();

  // 7. The drop: the chat came back on a new connection and joined again; the same video
  // element played on, loaded once by the page that played it (a page the shell loaded again,
  // as it does a frozen one, loads it anew once if it goes back into the channel, and not at
  // all if the viewer had left it).
  EXPECT_TRUE(dropped);
  EXPECT_GE(chat.joins, 2) << fake.control("GET", "chat/connections").dump();
  EXPECT_EQ(chat.drops_answered, chat.drops) << fake.control("GET", "chat/connections").dump();
  EXPECT_EQ(logged(log, "js log: test: after drop same video="), "true paused=false") << log;
  std::vector<std::size_t> loads_by_page{0};
  for (const auto& l : qel_test::lines_of(log)) {
    if (l.rfind("web view: ", 0) == 0 && l.find("; loading the page again") != std::string::npos) loads_by_page.push_back(0);
    loads_by_page.back() += l.rfind("js log: load start ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(*std::max_element(loads_by_page.begin(), loads_by_page.end()), 1u) << "the video was loaded again\n" << log;

  // 8. The bonus claimed with the offered claim, the new balance shown, the reward redeemed
  // with its members.
  EXPECT_EQ(logged(log, "js log: test: balance "), "1.3K") << log;
  std::vector<json> claims;
  std::vector<json> redemptions;
  for (const auto& r : fake.gql_requests("ClaimCommunityPoints")) claims.push_back(json::parse(r.body)["variables"]["input"]);
  for (const auto& r : fake.gql_requests("RedeemCustomReward")) {
    redemptions.push_back(json::parse(r.body)["variables"]["input"]);
  }
  ASSERT_FALSE(claims.empty()) << log;
  EXPECT_EQ(claims[0]["claimID"], "claim-road") << claims[0].dump();
  EXPECT_EQ(claims[0]["channelID"], "4242") << claims[0].dump();
  ASSERT_EQ(redemptions.size(), 1u) << log;
  EXPECT_EQ(redemptions[0]["channelID"], "4242");
  EXPECT_EQ(redemptions[0]["rewardID"], "r-hydrate");
  EXPECT_EQ(redemptions[0]["title"], "Hydrate");
  EXPECT_EQ(redemptions[0]["cost"], 100);
  EXPECT_EQ(redemptions[0]["prompt"], "Drink some water");
  EXPECT_FALSE(redemptions[0].value("transactionID", "").empty());
  EXPECT_EQ(logged(log, "js log: test: banner "), "ok Награда \"Hydrate\" успешно получена!") << log;
  EXPECT_EQ(logged(log, "js log: test: balance after "), "1.2K") << log;
  ASSERT_TRUE(highlighted.has_value()) << log;
  EXPECT_EQ((*highlighted)["channelID"], "4242") << highlighted->dump();
  EXPECT_EQ((*highlighted)["message"], "look at me") << highlighted->dump();
  EXPECT_EQ((*highlighted)["cost"], 100) << highlighted->dump();
  EXPECT_EQ(logged(log, "js log: test: highlight shown, balance "), "1.1K lines=1") << log;
  EXPECT_EQ(logged(log, "js log: test: video at the redemption "), "paused=false advancing=true") << log;
  // The picture moved on past the cut break.
  const std::string past = logged(log, "js log: test: past the break ").value_or("no report");
  EXPECT_EQ(past.rfind("moving=true ", 0), 0u) << past;

  // 9. The mention from the chatters dialog is in the draft.
  EXPECT_EQ(logged(log, "js log: test: draft "), "@alice") << log;

  // 10. Signed out: the chat session ended and the stored tokens are gone.
  for (const auto& c : fake.control("GET", "chat/connections")) EXPECT_FALSE(c.value("open", true)) << c.dump();
  const std::string settings_after = read_file(settings_file);
  EXPECT_EQ(settings_after.find(kToken), std::string::npos) << settings_after;
  const json after = json::parse(settings_after, nullptr, false);
  ASSERT_TRUE(after.is_object()) << settings_after;
  EXPECT_EQ(after["twitch"].value("tvToken", ""), "") << settings_after;
  EXPECT_EQ(after["twitch"].value("oauthToken", ""), "") << settings_after;

  // The pictures were taken, and the log holds no error line and no token.
  for (const auto& name : pictures) {
    EXPECT_TRUE(has_line(log, "test: shot " + name + " saved")) << log;
    EXPECT_EQ(read_file(shots / (name + ".png")).substr(1, 3), "PNG") << name;
  }
  for (const std::string* text : {&log, &output}) {
    for (const auto& l : qel_test::lines_of(*text)) {
      EXPECT_EQ(l.find(kToken), std::string::npos) << l;
      EXPECT_EQ(l.rfind("js error", 0), std::string::npos) << l;
      EXPECT_EQ(l.find(" err: "), std::string::npos) << l;
      EXPECT_EQ(l.find("FATAL"), std::string::npos) << l;
    }
  }
}

}  // namespace
