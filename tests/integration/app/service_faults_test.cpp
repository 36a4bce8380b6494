// Every HTTP service the worker talks to, each of its four faults tried once against the whole
// worker: the service refuses (its base URL points at a closed loopback port), takes the
// request and says nothing past the request's limit, answers with an error status, or sends a
// body that is malformed or cut short. One live channel is opened signed in, with the followed
// list, the browse lists, search and two redemptions beside it; each row names the parts of the
// page that the failing service feeds. Those parts must say so in their own place, every other
// part must come as if nothing had failed, and the boot log must name the failure. Every request
// the scene makes is answered as the service would answer it, so "every other part" is measured
// against a healthy program: the fake's own 404 for a request nothing was scripted for fails
// every row.
//
// The limits are the worker's options, shortened only for the row whose service goes silent,
// so no row waits a real 15 s limit and no other row's requests race a short one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qel_core/http/client.hpp"
#include "worker_harness.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qel_test::FakeService;

// The parts of the page that the services feed. The followed list is none of them: with REST
// down it comes over GraphQL, with GraphQL down over REST, and no row fails both.
enum Part : unsigned {
  kStreamLine = 1u << 0,        // the channel's stream line (title, viewers, uptime)
  kPlayer = 1u << 1,            // "player.load", or the player's error overlay with its retry
  kHistory = 1u << 2,           // the chat's recent lines
  kChatters = 1u << 3,          // the chatters dialog
  kPoints = 1u << 4,            // the points balance and the rewards sheet
  kClaim = 1u << 5,             // the watching bonus claimed on top of the balance
  kTwitchEmotes = 1u << 6,      // the service's global and channel emotes in the picker
  kOwnEmotes = 1u << 7,         // the viewer's own emotes (of other channels) in the picker
  kFollowStatus = 1u << 8,      // the channel's follower emotes unlocked for a follower
  kBadges = 1u << 9,            // the chat's badges
  kBttv = 1u << 10,             // BTTV emotes in the picker and in the chat's lines
  kSevenTv = 1u << 11,          // 7TV emotes in the picker and in the chat's lines
  kBrowse = 1u << 12,           // the browse tab's live streams
  kCategories = 1u << 13,       // the browse tab's categories
  kCategoryStreams = 1u << 14,  // one category's live streams
  kSearch = 1u << 15,           // the search tab's results
  kRedeem = 1u << 16,           // a custom reward's outcome banner
  kAutoReward = 1u << 17,       // an automatic reward's outcome banner
};

enum class Fault { Refused, Silent, Status, Malformed };

// The REST paths every part of the scene asks for.
const std::vector<std::string> kRestPaths = {"/helix/users", "/helix/streams", "/helix/channels/followed",
                                             "/helix/chat/badges/global", "/helix/chat/badges",
                                             "/helix/chat/emotes/global", "/helix/chat/emotes"};
// Every GraphQL operation of the scene but the playback token (a row of its own). The account's
// fallback (CurrentUser, FollowingPage) is not asked while REST answers; the bonus claim is not
// reached while the balance's query fails, so it has a row of its own too.
const std::vector<std::string> kGqlOperations = {
    "DirectoryStreams",   "BrowsePage_AllCategories",   "GameStreams",      "SearchFor",
    "CommunityTab",       "ChannelPointsContext",       "ClaimCommunityPoints",
    "RedeemCustomReward", "SendHighlightedChatMessage", "UserFollowStatus", "CurrentUserEmotesFull",
    "CurrentUser",        "FollowingPage"};
const std::vector<std::string> kBttvPaths = {"/3/cached/emotes/global", "/3/cached/users/twitch/4242"};
const std::vector<std::string> kSevenTvPaths = {"/v3/emote-sets/global", "/v3/users/twitch/4242"};
const std::string kHistoryPath = "/api/v2/recent-messages/foo";

// A service that takes the request and then says nothing: far past any limit a row sets.
const json kSilent = {{"delay_ms", 20'000}, {"json", json::object()}};
const json kStatus = {{"status", 500}, {"body", "upstream down"}};
// A chunked answer that ends before its last chunk: the connection closes mid-body.
const json kCut = {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}},
                   {"chunks", {"{\"data\":[{\"id\":\"4242\",\"log"}}, {"cut", true}};
// A whole answer whose body is not JSON.
const json kNotJson = {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", "<html>busy"}};

// A loopback port bound and never listened on: every connect to it is refused. Kept bound for
// the process's life, so nothing else takes it.
std::uint16_t closed_port() {
  static const std::uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::uint16_t{0};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }();
  return port;
}

std::string refused_base() { return "https://127.0.0.1:" + std::to_string(closed_port()); }

void route_all(FakeService& fake, const std::vector<std::string>& paths, const json& answer) {
  for (const auto& path : paths) {
    fake.unroute("GET", path);  // the scene's own answers, those for one query among them
    fake.route("GET", path, answer);
  }
}

void answer_ops(FakeService& fake, const std::vector<std::string>& ops, const json& answer) {
  for (const auto& op : ops) fake.answer_gql(op, answer);
}

struct Row {
  const char* name;
  Fault fault;
  // Scripts the fault into the fake or into the worker's options.
  std::function<void(FakeService&, qel_app::WorkerOptions&)> inject;
  unsigned failing;
  // Each names the failure in the boot log; a line listed twice stands there twice.
  std::vector<std::string> log_lines;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The lists', the points', the redemptions' and the picker's operations failing as one.
const std::vector<std::string> kGqlLogs = {"chatters err for foo: ",
                                           "points farm: ",
                                           "browse_streams err: ",
                                           "browse_categories err: ",
                                           "browse_category_streams err: ",
                                           "search_channels err: ",
                                           "reward redeem err: ",  // the custom reward
                                           "reward redeem err: ",  // the automatic one
                                           "emote load of foo: follow status: ",
                                           "emote load of foo: own emotes: "};
constexpr unsigned kGqlParts = kBrowse | kCategories | kCategoryStreams | kSearch | kChatters | kPoints | kRedeem |
                               kAutoReward | kFollowStatus | kOwnEmotes;
// REST feeds the stream line, the service's global and channel emotes and the badges; the
// viewer's user, followed channels and own emotes come over GraphQL when it fails.
const std::vector<std::string> kRestLogs = {"stream status of foo: ", "emote load of foo: global emotes: ",
                                            "emote load of foo: global badges: ", "emote load of foo: channel emotes: ",
                                            "emote load of foo: channel badges: "};
constexpr unsigned kRestParts = kStreamLine | kTwitchEmotes | kBadges;

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Row kRows[] = {
    // REST: users, streams, followed channels, badges and emotes.
    {"Rest_Refused", Fault::Refused,
     [](FakeService&, qel_app::WorkerOptions& o) { o.endpoints.helix_base = refused_base(); }, kRestParts, kRestLogs},
    {"Rest_Silent", Fault::Silent,
     [](FakeService& f, qel_app::WorkerOptions& o) {
       route_all(f, kRestPaths, kSilent);
       o.times.request_limit = 1s;
     },
     kRestParts, kRestLogs},
    {"Rest_Status", Fault::Status, [](FakeService& f, qel_app::WorkerOptions&) { route_all(f, kRestPaths, kStatus); },
     kRestParts, kRestLogs},
    {"Rest_CutBody", Fault::Malformed, [](FakeService& f, qel_app::WorkerOptions&) { route_all(f, kRestPaths, kCut); },
     kRestParts, kRestLogs},

    // GraphQL: the browse lists, search, chatters, channel points, the redemptions, the viewer's
    // own emotes and follow status. Refused, the host takes the playback token with it.
    {"Gql_Refused", Fault::Refused,
     [](FakeService&, qel_app::WorkerOptions& o) { o.endpoints.gql_base = refused_base(); },
     kGqlParts | kPlayer, plus(kGqlLogs, {"player start of foo failed: "})},
    {"Gql_Silent", Fault::Silent,
     [](FakeService& f, qel_app::WorkerOptions& o) {
       answer_ops(f, kGqlOperations, kSilent);
       o.times.request_limit = 1s;
     },
     kGqlParts, kGqlLogs},
    {"Gql_Status", Fault::Status,
     [](FakeService& f, qel_app::WorkerOptions&) { answer_ops(f, kGqlOperations, kStatus); },
     kGqlParts, kGqlLogs},
    {"Gql_CutBody", Fault::Malformed,
     [](FakeService& f, qel_app::WorkerOptions&) { answer_ops(f, kGqlOperations, kCut); },
     kGqlParts, kGqlLogs},
    // The watching bonus alone: the balance's query answers and offers a claim, the claim fails.
    {"Gql_ClaimStatus", Fault::Status,
     [](FakeService& f, qel_app::WorkerOptions&) { f.answer_gql("ClaimCommunityPoints", kStatus); }, kClaim,
     {"points claim: "}},

    // The playback token. Refused is the GraphQL host's row above; here the host drops the
    // connection before it answers.
    {"PlaybackToken_Dropped", Fault::Refused,
     [](FakeService& f, qel_app::WorkerOptions&) { f.answer_gql("PlaybackAccessToken", {{"reset", true}}); }, kPlayer,
     {"player start of foo failed: "}},
    {"PlaybackToken_Silent", Fault::Silent,
     [](FakeService& f, qel_app::WorkerOptions& o) {
       f.answer_gql("PlaybackAccessToken", kSilent);
       o.times.playback_token_limit = 2s;
     },
     kPlayer, {"player start of foo failed: "}},
    {"PlaybackToken_Status", Fault::Status,
     [](FakeService& f, qel_app::WorkerOptions&) { f.answer_gql("PlaybackAccessToken", kStatus); }, kPlayer,
     {"player start of foo failed: "}},
    {"PlaybackToken_NotJson", Fault::Malformed,
     [](FakeService& f, qel_app::WorkerOptions&) { f.answer_gql("PlaybackAccessToken", kNotJson); }, kPlayer,
     {"player start of foo failed: "}},

    // The recent-messages service.
    {"History_Refused", Fault::Refused,
     [](FakeService&, qel_app::WorkerOptions& o) { o.endpoints.recent_messages_base = refused_base(); }, kHistory,
     {"history err: "}},
    {"History_Silent", Fault::Silent,
     [](FakeService& f, qel_app::WorkerOptions& o) {
       f.route("GET", kHistoryPath, kSilent);
       o.times.history_limit = 1s;
     },
     kHistory, {"history err: "}},
    {"History_Status", Fault::Status,
     [](FakeService& f, qel_app::WorkerOptions&) {
       f.route("GET", kHistoryPath, {{"status", 503}, {"json", {{"error", "overloaded"}}}});
     },
     kHistory, {"history err: "}},
    {"History_NotJson", Fault::Malformed,
     [](FakeService& f, qel_app::WorkerOptions&) { f.route("GET", kHistoryPath, kNotJson); }, kHistory,
     {"history err: "}},

    // BTTV's API host.
    {"Bttv_Refused", Fault::Refused,
     [](FakeService&, qel_app::WorkerOptions& o) { o.endpoints.bttv_api_base = refused_base(); }, kBttv,
     {"emote load of foo: bttv global: ", "emote load of foo: bttv channel: "}},
    {"Bttv_Silent", Fault::Silent,
     [](FakeService& f, qel_app::WorkerOptions& o) {
       route_all(f, kBttvPaths, kSilent);
       o.times.third_party_limit = 500ms;
     },
     kBttv, {"emote load of foo: bttv global: ", "emote load of foo: bttv channel: "}},
    {"Bttv_Status", Fault::Status, [](FakeService& f, qel_app::WorkerOptions&) { route_all(f, kBttvPaths, kStatus); },
     kBttv, {"emote load of foo: bttv global: ", "emote load of foo: bttv channel: "}},
    {"Bttv_CutBody", Fault::Malformed, [](FakeService& f, qel_app::WorkerOptions&) { route_all(f, kBttvPaths, kCut); },
     kBttv, {"emote load of foo: bttv global: ", "emote load of foo: bttv channel: "}},

    // 7TV's API host.
    {"SevenTv_Refused", Fault::Refused,
     [](FakeService&, qel_app::WorkerOptions& o) { o.endpoints.seventv_api_base = refused_base(); }, kSevenTv,
     {"emote load of foo: 7tv global: ", "emote load of foo: 7tv channel: "}},
    {"SevenTv_Silent", Fault::Silent,
     [](FakeService& f, qel_app::WorkerOptions& o) {
       route_all(f, kSevenTvPaths, kSilent);
       o.times.third_party_limit = 500ms;
     },
     kSevenTv, {"emote load of foo: 7tv global: ", "emote load of foo: 7tv channel: "}},
    {"SevenTv_Status", Fault::Status,
     [](FakeService& f, qel_app::WorkerOptions&) { route_all(f, kSevenTvPaths, kStatus); }, kSevenTv,
     {"emote load of foo: 7tv global: ", "emote load of foo: 7tv channel: "}},
    {"SevenTv_NotJson", Fault::Malformed,
     [](FakeService& f, qel_app::WorkerOptions&) { route_all(f, kSevenTvPaths, kNotJson); }, kSevenTv,
     {"emote load of foo: 7tv global: ", "emote load of foo: 7tv channel: "}},
};

class ServiceFaults : public qel_test::WorkerHarness, public ::testing::WithParamInterface<Row> {
protected:
  // Every service answers as it would for the signed-in viewer "viewer" (id 11), who follows
  // the live channel "foo" (room 4242) and opens it: over REST, and over GraphQL the account's
  // questions as the fallback asks them when REST fails.
  void SetUp() override {
    const json viewer = {{"data", {{{"id", "11"}, {"login", "viewer"}, {"display_name", "Viewer"},
                                    {"profile_image_url", ""}}}}};
    const json foo = {{"data", {{{"id", "4242"}, {"login", "foo"}, {"display_name", "Foo"},
                                 {"profile_image_url", "https://img.test/foo.png"}}}}};
    fake_->route("GET", "/helix/users", {{"json", viewer}});
    fake_->route("GET", "/helix/users", {{"query", "login=foo"}, {"json", foo}});
    fake_->route("GET", "/helix/users", {{"query", "id=4242"}, {"json", foo}});
    fake_->route("GET", "/helix/streams",
                 {{"json", {{"data", {{{"id", "s1"}, {"user_id", "4242"}, {"user_login", "foo"}, {"user_name", "Foo"},
                                       {"game_name", "Chess"}, {"type", "live"}, {"title", "Openings"},
                                       {"viewer_count", 7}, {"started_at", "2026-12-15T18:00:00Z"}}}}}}});
    fake_->route("GET", "/helix/channels/followed",
                 {{"json", {{"data", {{{"broadcaster_id", "4242"}, {"broadcaster_login", "foo"},
                                       {"broadcaster_name", "Foo"}}}},
                            {"pagination", json::object()}}}});
    // The account over GraphQL: the same viewer and the same one followed channel, live.
    fake_->answer_gql("CurrentUser", {{"json", {{"data", {{"currentUser", {{"id", "11"}, {"login", "viewer"},
                                                                           {"displayName", "Viewer"},
                                                                           {"profileImageURL", ""}}}}}}}});
    const json followed_node = {{"id", "4242"}, {"login", "foo"}, {"displayName", "Foo"},
                                {"profileImageURL", "https://img.test/foo.png"},
                                {"stream", {{"id", "s1"}, {"title", "Openings"}, {"viewersCount", 7},
                                            {"createdAt", "2026-12-15T18:00:00Z"}, {"game", {{"name", "Chess"}}}}}};
    fake_->answer_gql("FollowingPage",
                      {{"json", {{"data", {{"currentUser", {{"id", "11"},
                                                            {"follows", {{"totalCount", 1},
                                                                         {"pageInfo", {{"hasNextPage", false}}},
                                                                         {"edges", {{{"cursor", "f1"},
                                                                                     {"node", followed_node}}}}}}}}}}}}});
    // The viewer's own emotes: one of another channel's, "Bar".
    fake_->answer_gql(
        "CurrentUserEmotesFull",
        {{"json", {{"data", {{"currentUser",
                              {{"id", "11"}, {"login", "viewer"},
                               {"emoteSets", {{{"id", "set-1"},
                                               {"emotes", {{{"id", "e-bar-1"}, {"token", "barWave"},
                                                            {"assetType", "STATIC"},
                                                            {"owner", {{"id", "77"}, {"login", "bar"},
                                                                       {"displayName", "Bar"},
                                                                       {"profileImageURL", ""}}}}}}}}}}}}}}}});
    // The viewer follows the channel and is not subscribed.
    fake_->answer_gql("UserFollowStatus",
                      {{"json", {{"data", {{"user", {{"id", "4242"},
                                                     {"self", {{"follower", {{"followedAt", "2026-01-02T00:00:00Z"}}},
                                                               {"subscriptionBenefit", nullptr}}}}}}}}}});
    fake_->answer_gql("PlaybackAccessToken",
                      {{"json", {{"data", {{"streamPlaybackAccessToken", {{"value", "{}"}, {"signature", "5ig"}}}}}}}});
    fake_->answer_gql("CommunityTab",
                      {{"json", {{"data", {{"user", {{"id", "4242"}, {"channel", {{"id", "4242"},
                                                     {"chatters", {{"count", 2},
                                                                   {"broadcasters", {{{"login", "foo"}}}},
                                                                   {"moderators", json::array()},
                                                                   {"vips", json::array()},
                                                                   {"viewers", {{{"login", "viewer"}}}}}}}}}}}}}}});
    // 900 points with a watching bonus to claim, one custom and one automatic reward.
    fake_->answer_gql(
        "ChannelPointsContext",
        {{"json", {{"data", {{"user", {{"id", "4242"},
                                       {"channel", {{"id", "4242"},
                                                    {"self", {{"communityPoints", {{"balance", 900},
                                                                                   {"availableClaim",
                                                                                    {{"id", "claim-1"}}}}}}},
                                                    {"communityPointsSettings",
                                                     {{"customRewards", {{{"id", "r1"}, {"title", "Hydrate"},
                                                                          {"cost", 100}}}},
                                                      {"automaticRewards",
                                                       {{{"id", "auto-hl"}, {"type", "SEND_HIGHLIGHTED_MESSAGE"},
                                                         {"cost", 150}, {"isEnabled", true}}}}}}}}}}}}}}});
    fake_->answer_gql("ClaimCommunityPoints",
                      {{"json", {{"data", {{"claimCommunityPoints", {{"currentPoints", 950},
                                                                     {"claim", {{"pointsEarnedTotal", 50}}}}}}}}}});
    fake_->answer_gql("RedeemCustomReward",
                      {{"json", {{"data", {{"redeemCommunityPointsCustomReward",
                                            {{"balance", 800}, {"redemption", {{"id", "red-1"}}}}}}}}}});
    fake_->answer_gql("SendHighlightedChatMessage",
                      {{"json", {{"data", {{"sendHighlightedChatMessage", {{"error", nullptr}, {"balance", 650}}}}}}}});
    fake_->answer_gql("DirectoryStreams",
                      {{"json", {{"data", {{"streams", {{"edges", {{{"cursor", "c1"},
                                                                    {"node", {{"id", "s1"},
                                                                              {"broadcaster", {{"login", "foo"}}}}}}}},
                                                        {"pageInfo", {{"hasNextPage", false}}}}}}}}}});
    fake_->answer_gql("BrowsePage_AllCategories",
                      {{"json", {{"data", {{"games", {{"edges", {{{"cursor", "g1"},
                                                                  {"node", {{"id", "743"}, {"name", "Chess"},
                                                                            {"displayName", "Chess"},
                                                                            {"viewersCount", 7}}}}}},
                                                      {"pageInfo", {{"hasNextPage", false}}}}}}}}}});
    fake_->answer_gql("GameStreams",
                      {{"json", {{"data", {{"game", {{"id", "743"}, {"displayName", "Chess"},
                                                     {"streams", {{"edges", {{{"cursor", "c1"},
                                                                              {"node", {{"id", "s1"},
                                                                                        {"broadcaster",
                                                                                         {{"login", "foo"}}}}}}}},
                                                                  {"pageInfo", {{"hasNextPage", false}}}}}}}}}}}});
    const json found = {{"id", "4242"}, {"login", "foo"}, {"displayName", "Foo"}};
    fake_->answer_gql("SearchFor",
                      {{"json", {{"data", {{"searchFor", {{"channels", {{"items", json::array({found})}}}}}}}}}});
    fake_->route("GET", kHistoryPath,
                 {{"json", {{"messages", {"@display-name=Old;id=h1 :old!old@old.tmi.test PRIVMSG #foo :earlier"}}}}});
  }

  void start_scene(const Row& row) {
    start(qel_core::AppConfig{{"", "", "viewer", "tok123"}}, [&](qel_app::WorkerOptions& o) {
      o.times.history_delay = 10ms;
      o.times.chatters_delay = 10ms;
      row.inject(*fake_, o);
    });
  }

  // The page as a viewer drives it: the home tab's list, then the channel, whose chat joins
  // and says which room it is; then a custom and an automatic reward, the browse tab's three
  // lists and a search.
  void drive() {
    page("qel://refreshFollows");
    page("qel://connect?channel=foo");
    ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; })) << log();
    server_says({"@emote-only=0;room-id=4242;slow=0 :tmi.test ROOMSTATE #foo"});
    page("qel://redeemReward?channel_id=4242&reward_id=r1&title=Hydrate&cost=100");
    page("qel://redeemReward?channel_id=4242&reward_id=auto-hl&title=Highlight&cost=150"
         "&automatic_type=SEND_HIGHLIGHTED_MESSAGE&input=hello");
    page("qel://browseStreams");
    page("qel://browseCategories");
    page("qel://browseCategoryStreams?name=Chess");
    page("qel://searchChannels?query=foo");
  }

  // The emote picker's document as the worker published it on its local server; null, with the
  // test failed, when no answer came. The request writes only into what it holds itself: a wait
  // that gives up leaves it on the runtime (until TearDown stops that), past this call's end.
  json picker_document() {
    struct Fetch {
      qel_core::http::HttpClient client;
      std::string url;
      std::optional<qel_core::Result<qel_core::http::Response>> answer;
    };
    auto client = qel_core::http::HttpClient::create(runtime_.executor(), {});
    if (!client) {
      ADD_FAILURE() << "no client: " << client.error().to_string();
      return json();
    }
    auto fetch = std::make_shared<Fetch>(
        Fetch{std::move(client).value(), "http://127.0.0.1:" + std::to_string(port_) + "/qel/emotes.json", {}});
    auto done = boost::asio::co_spawn(
        runtime_.executor(),
        [](std::shared_ptr<Fetch> f) -> boost::asio::awaitable<void> {
          // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
          auto get = f->client.get(f->url);
          f->answer.emplace(co_await std::move(get));
        }(fetch),
        boost::asio::use_future);
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from " << fetch->url << " within 10 s";
      return json();
    }
    done.get();
    if (!fetch->answer || !*fetch->answer || (*fetch->answer)->status != 200) return json();
    return json::parse((*fetch->answer)->body, nullptr, false);
  }

  // The picker's emotes of the service, by code: whether each is locked.
  static std::map<std::string, bool> twitch_emotes(const json& picker) {
    std::map<std::string, bool> out;
    for (const auto& category : picker["twitch"]) {
      for (const auto& e : category["emotes"]) out[e.value("code", "")] = e.value("locked", false);
    }
    return out;
  }

  // The chat line of that id as the page got it (waited for).
  json chat_item(const std::string& id) {
    const auto item_of = [id](const json& p) -> json {
      if (!p.is_array()) return json();
      for (const auto& item : p) {
        if (item.is_object() && item.value("id", "") == id) return item;
      }
      return json();
    };
    const auto at = wait_event("chat", 0, [&](const json& p) { return !item_of(p).is_null(); });
    return item_of(events()[at].payload);
  }

  // What the fake answered 404 because nothing was scripted for it ("no route", "no gql
  // answer"): "METHOD path", with a GraphQL request's operation. The scene scripts every request
  // it makes, so each one here is a part that fails in every row, the baseline's own fault.
  std::vector<std::string> unanswered() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->control("GET", "requests")) {
      if (r.value("status", 0) != 404) continue;
      std::string what = r.value("method", "") + " " + r.value("path", "");
      const json body = json::parse(r.value("body", ""), nullptr, false);
      if (body.is_object() && body.contains("operationName")) what += " " + body["operationName"].dump();
      out.push_back(what);
    }
    return out;
  }

  static bool has_error(const json& p) { return p.is_object() && p.contains("error") && p["error"].is_string() &&
                                                !p["error"].get<std::string>().empty(); }
  static bool fails(const Row& row, Part part) { return (row.failing & part) != 0; }

  // The payload of the first event of that name (and kind), the one the part ends with (waited for).
  json ended_with(const std::string& name, const std::function<bool(const json&)>& pred = nullptr) {
    const auto at = wait_event(name, 0, pred);
    return events()[at].payload;
  }
};

TEST_P(ServiceFaults, TheFailingPartSaysSoInItsPlaceAndEveryOtherPartGoesOn) {
  const Row& row = GetParam();
  ASSERT_NE(closed_port(), 0);
  start_scene(row);
  drive();
  if (HasFatalFailure()) return;

  // The chat never depends on an HTTP service.
  wait_event("connection", 0, [](const json& p) { return p.value("connected", false); });

  // The followed list loads in every row: over GraphQL when REST fails, which the boot log
  // does not count as a failed attempt.
  const json follows = ended_with("follows");
  EXPECT_FALSE(has_error(follows)) << follows.dump();
  ASSERT_EQ(follows["channels"].size(), 1u) << follows.dump();
  EXPECT_EQ(follows["channels"][0].value("login", ""), "foo");
  EXPECT_TRUE(follows["channels"][0].value("isLive", false)) << follows.dump();
  EXPECT_EQ(follows["channels"][0].value("streamTitle", ""), "Openings");
  EXPECT_EQ(follows["user"].value("displayName", ""), "Viewer");
  EXPECT_EQ(qel_test::count_of(log(), "push_follows attempt"), 0u) << log();

  // The stream line: the live stream, or a line that says its status could not be read (not
  // "Offline").
  if (fails(row, kStreamLine)) {
    const auto at = wait_event("channel", 0, [](const json& p) { return has_error(p); });
    EXPECT_EQ(events()[at].payload.value("userName", ""), "foo");
    EXPECT_EQ(count("stream"), 0u);
  } else {
    EXPECT_EQ(ended_with("stream").value("title", ""), "Openings");
  }

  // The player: loaded, or its own error overlay (whose retry asks for a new player).
  if (fails(row, kPlayer)) {
    EXPECT_FALSE(ended_with("player.error").value("message", "").empty());
    EXPECT_EQ(count("player.load"), 0u);
  } else {
    EXPECT_EQ(ended_with("player.load").value("channel", ""), "foo");
  }
  EXPECT_EQ(count("player.error"), fails(row, kPlayer) ? 1u : 0u) << "nothing but the token covers the video";

  // The chat's recent lines: they come, and they wait for nothing else (a token that says
  // nothing until its limit must not keep them back).
  if (!fails(row, kHistory)) {
    const auto history_at = wait_event("chat.history");
    if (fails(row, kPlayer) && row.fault == Fault::Silent) {
      const auto evs = events();
      for (std::size_t i = 0; i < history_at; ++i) {
        EXPECT_NE(evs[i].name, "player.error") << "the history waited for the player's start";
      }
    }
  }

  // The chatters dialog: the list, or its error with its retry.
  const json chatters = ended_with("chatters");
  EXPECT_EQ(chatters.value("channel", ""), "foo");
  EXPECT_EQ(has_error(chatters), fails(row, kChatters)) << chatters.dump();
  if (!fails(row, kChatters)) {
    EXPECT_EQ(chatters.value("count", 0), 2);
  }

  // The points: the balance with the watching bonus claimed on it (the balance alone when the
  // claim fails, tried again next cycle), or a failure that ends the balance's wait.
  const json points = ended_with("points");
  EXPECT_EQ(has_error(points), fails(row, kPoints)) << points.dump();
  if (!fails(row, kPoints)) {
    const bool claimed = !fails(row, kClaim);
    EXPECT_EQ(points.value("balance", 0), claimed ? 950 : 900) << points.dump();
    EXPECT_EQ(points.value("claimed", -1), claimed ? 50 : 0) << points.dump();
    const json rewards = ended_with("rewards");
    std::vector<std::string> ids;
    for (const auto& r : rewards["rewards"]) ids.push_back(r.value("id", ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"auto-hl", "r1"})) << rewards.dump();
    if (claimed) {
      EXPECT_TRUE(wait_log("points claimed +50 balance=950 foo")) << log();
    }
  }

  // The redemptions: each one's banner, success or the error.
  const json redeemed = ended_with("rewards.redeemed", [](const json& p) { return p.value("rewardId", "") == "r1"; });
  EXPECT_EQ(redeemed.value("success", false), !fails(row, kRedeem)) << redeemed.dump();
  EXPECT_EQ(has_error(redeemed), fails(row, kRedeem)) << redeemed.dump();
  const json automatic =
      ended_with("rewards.redeemed", [](const json& p) { return p.value("rewardId", "") != "r1"; });
  EXPECT_EQ(automatic.value("success", false), !fails(row, kAutoReward)) << automatic.dump();
  EXPECT_EQ(has_error(automatic), fails(row, kAutoReward)) << automatic.dump();
  if (!fails(row, kAutoReward)) {
    EXPECT_EQ(automatic.value("balance", 0), 650) << automatic.dump();
  }

  // Browse and search: their lists, or their errors with their retries.
  const json browse = ended_with("browse.streams");
  EXPECT_EQ(has_error(browse), fails(row, kBrowse)) << browse.dump();
  if (!fails(row, kBrowse)) {
    EXPECT_EQ(browse["streams"].size(), 1u);
  }
  const json categories = ended_with("browse.categories");
  EXPECT_EQ(has_error(categories), fails(row, kCategories)) << categories.dump();
  if (!fails(row, kCategories)) {
    EXPECT_EQ(categories["categories"].size(), 1u) << categories.dump();
  }
  const json category = ended_with("browse.category_streams");
  EXPECT_EQ(category.value("category", ""), "Chess");
  EXPECT_EQ(has_error(category), fails(row, kCategoryStreams)) << category.dump();
  if (!fails(row, kCategoryStreams)) {
    EXPECT_EQ(category["streams"].size(), 1u) << category.dump();
  }
  const json search = ended_with("search.channels");
  EXPECT_EQ(has_error(search), fails(row, kSearch)) << search.dump();
  if (!fails(row, kSearch)) {
    EXPECT_EQ(search["results"].size(), 1u);
  }

  // The picker: every source that answered is in it; one that failed is missing, and since the
  // others fill the picker its load ends without an error.
  const json done = ended_with("emotes.done");
  EXPECT_FALSE(has_error(done)) << done.dump();
  json picker = picker_document();
  ASSERT_TRUE(picker.is_object()) << "no picker document";
  EXPECT_EQ(picker["bttv"].empty(), fails(row, kBttv)) << picker["bttv"].dump();
  EXPECT_EQ(picker["sevenTv"].empty(), fails(row, kSevenTv)) << picker["sevenTv"].dump();
  const auto twitch = twitch_emotes(picker);
  EXPECT_EQ(twitch.contains("Kappa"), !fails(row, kTwitchEmotes)) << picker["twitch"].dump();      // global
  EXPECT_EQ(twitch.contains("streamerHi"), !fails(row, kTwitchEmotes)) << picker["twitch"].dump();  // channel
  EXPECT_EQ(twitch.contains("barWave"), !fails(row, kOwnEmotes)) << picker["twitch"].dump();
  // A follower's follower emotes are open; with the follow status unknown they stay locked.
  if (twitch.contains("streamerFollow")) {
    EXPECT_EQ(twitch.at("streamerFollow"), fails(row, kFollowStatus)) << picker["twitch"].dump();
  }

  // A chat line with the channel's subscriber badge, a BTTV and a 7TV emote: the badge's
  // picture and the emotes' pictures, or their codes as text.
  server_says({"@badges=subscriber/12;color=#1E90FF;display-name=Fan;emotes=;id=fan-1;user-id=5;room-id=4242 "
               ":fan!fan@fan.tmi.test PRIVMSG #foo :catJAM peepoHappy hi"});
  const json line = chat_item("fan-1");
  const std::string html = line.value("messageHtml", "");
  EXPECT_EQ(html.find("/emote/5f1b0186cf6d2144653d2970/2x.gif") != std::string::npos, !fails(row, kBttv)) << html;
  EXPECT_EQ(html.find("https://cdn.7tv.test/emote/6100000000000000000000a1/2x.webp") != std::string::npos,
            !fails(row, kSevenTv))
      << html;
  const std::string badges = line.value("badgesHtml", "");
  EXPECT_EQ(badges.find("https://img.test/badges/v1/chan-sub-12/2") != std::string::npos, !fails(row, kBadges))
      << badges;

  // The boot log names each failure.
  std::map<std::string, std::size_t> lines;
  for (const auto& line_text : row.log_lines) ++lines[line_text];
  for (const auto& [what, times] : lines) {
    EXPECT_TRUE(wait_log(what, times)) << times << " × \"" << what << "\" wanted in\n" << log();
  }
  // A part that failed with no event of its own ends with its log line only.
  if (fails(row, kHistory)) {
    EXPECT_EQ(count("chat.history"), 0u);
  }
  if (!fails(row, kHistory)) {
    EXPECT_EQ(qel_test::count_of(log(), "history err"), 0u) << log();
  }
  if (!fails(row, kPlayer)) {
    EXPECT_EQ(qel_test::count_of(log(), "player start of foo failed"), 0u) << log();
  }
  EXPECT_EQ(unanswered(), std::vector<std::string>{}) << "the scene asked for these and the fake had no answer";
}

INSTANTIATE_TEST_SUITE_P(EveryService, ServiceFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
