// Every HTTP service the worker talks to, each of its four faults tried once against the whole
// worker: the service refuses (its base URL points at a closed loopback port), takes the
// request and says nothing past the request's limit, answers with an error status, or sends a
// body that is malformed or cut short. One live channel is opened signed in, with the followed
// list, browse, search and a redemption beside it; each row names the parts of the page that
// the failing service feeds. Those parts must say so in their own place, every other part must
// come as if nothing had failed, and the boot log must name the failure.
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qel_app/tasks/browse.hpp"
#include "qel_core/http/client.hpp"
#include "worker_harness.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qel_test::FakeService;

// The parts of the page that the services feed.
enum Part : unsigned {
  kFollows = 1u << 0,       // the followed list on the home tab
  kStreamLine = 1u << 1,    // the channel's stream line (title, viewers, uptime)
  kPlayer = 1u << 2,        // "player.load", or the player's error overlay with its retry
  kHistory = 1u << 3,       // the chat's recent lines
  kChatters = 1u << 4,      // the chatters dialog
  kPoints = 1u << 5,        // the points balance and the rewards sheet
  kTwitchEmotes = 1u << 6,  // the service's own emotes in the picker
  kBttv = 1u << 7,          // the picker's BTTV emotes
  kSevenTv = 1u << 8,       // the picker's 7TV emotes
  kBrowse = 1u << 9,        // the browse tab's live streams
  kSearch = 1u << 10,       // the search tab's results
  kRedeem = 1u << 11,       // a redemption's outcome banner
};

enum class Fault { Refused, Silent, Status, Malformed };

// The REST paths every part of the scene asks for.
const std::vector<std::string> kRestPaths = {"/helix/users", "/helix/streams", "/helix/channels/followed",
                                             "/helix/chat/badges/global", "/helix/chat/badges",
                                             "/helix/chat/emotes/global", "/helix/chat/emotes"};
// The GraphQL operations of the lists and the channel points (the playback token is a row of its own).
const std::vector<std::string> kGqlOperations = {"DirectoryStreams", "SearchFor", "CommunityTab",
                                                 "ChannelPointsContext", "RedeemCustomReward"};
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
  std::vector<std::string> log_lines;  // each names the failure in the boot log
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The lists' and the points' operations failing as one.
const std::vector<std::string> kGqlLogs = {"chatters err for foo: ", "points farm: ", "browse_streams err: ",
                                           "search_channels err: ", "reward redeem err: "};
constexpr unsigned kGqlParts = kBrowse | kSearch | kChatters | kPoints | kRedeem;
// REST feeds the followed list, the stream line and the service's own emotes.
const std::vector<std::string> kRestLogs = {"push_follows attempt 3 ", "stream status of foo: ",
                                            "emote load of foo: global emotes: "};
constexpr unsigned kRestParts = kFollows | kStreamLine | kTwitchEmotes;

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

    // GraphQL: browse, search, chatters, channel points, reward redemption. Refused, the host
    // takes the playback token with it.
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
  // the live channel "foo" (room 4242) and opens it.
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
    fake_->answer_gql("PlaybackAccessToken",
                      {{"json", {{"data", {{"streamPlaybackAccessToken", {{"value", "{}"}, {"signature", "5ig"}}}}}}}});
    fake_->answer_gql("CommunityTab",
                      {{"json", {{"data", {{"user", {{"id", "4242"}, {"channel", {{"id", "4242"},
                                                     {"chatters", {{"count", 2},
                                                                   {"broadcasters", {{{"login", "foo"}}}},
                                                                   {"moderators", json::array()},
                                                                   {"vips", json::array()},
                                                                   {"viewers", {{{"login", "viewer"}}}}}}}}}}}}}}});
    fake_->answer_gql(
        "ChannelPointsContext",
        {{"json", {{"data", {{"user", {{"id", "4242"},
                                       {"channel", {{"id", "4242"},
                                                    {"self", {{"communityPoints", {{"balance", 900},
                                                                                   {"availableClaim", nullptr}}}}},
                                                    {"communityPointsSettings",
                                                     {{"customRewards", {{{"id", "r1"}, {"title", "Hydrate"},
                                                                          {"cost", 100}}}},
                                                      {"automaticRewards", json::array()}}}}}}}}}}}});
    fake_->answer_gql("RedeemCustomReward",
                      {{"json", {{"data", {{"redeemCommunityPointsCustomReward",
                                            {{"balance", 800}, {"redemption", {{"id", "red-1"}}}}}}}}}});
    fake_->answer_gql("DirectoryStreams",
                      {{"json", {{"data", {{"streams", {{"edges", {{{"cursor", "c1"},
                                                                    {"node", {{"id", "s1"},
                                                                              {"broadcaster", {{"login", "foo"}}}}}}}},
                                                        {"pageInfo", {{"hasNextPage", false}}}}}}}}}});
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
      options_ = o;
    });
  }

  // The page as a viewer drives it: the home tab's list, then the channel, whose chat joins
  // and says which room it is; then browse and search, and one redemption.
  void drive() {
    page("qel://refreshFollows");
    page("qel://connect?channel=foo");
    ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; })) << log();
    server_says({"@emote-only=0;room-id=4242;slow=0 :tmi.test ROOMSTATE #foo"});
    page("qel://redeemReward?channel_id=4242&reward_id=r1&title=Hydrate&cost=100");
    // The two lists' tasks with the worker's own request limit, as the worker starts them.
    browse_ = spawn(qel_app::browse_streams_task(qel_app::UiProxy(ui_), options_.endpoints, std::nullopt,
                                                 options_.times.request_limit));
    search_ = spawn(qel_app::search_channels_task(qel_app::UiProxy(ui_), options_.endpoints, "foo",
                                                  options_.times.request_limit));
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

  static bool has_error(const json& p) { return p.is_object() && p.contains("error") && p["error"].is_string() &&
                                                !p["error"].get<std::string>().empty(); }
  static bool fails(const Row& row, Part part) { return (row.failing & part) != 0; }

  // The payload of the first event of that name, the one the part ends with (waited for).
  json ended_with(const std::string& name) {
    const auto at = wait_event(name);
    return events()[at].payload;
  }

  qel_app::WorkerOptions options_;
  std::future<void> browse_;
  std::future<void> search_;
};

TEST_P(ServiceFaults, TheFailingPartSaysSoInItsPlaceAndEveryOtherPartGoesOn) {
  const Row& row = GetParam();
  ASSERT_NE(closed_port(), 0);
  start_scene(row);
  drive();
  if (HasFatalFailure()) return;

  // The chat never depends on an HTTP service.
  wait_event("connection", 0, [](const json& p) { return p.value("connected", false); });

  // The followed list: its own error with its retry, or the channel.
  const json follows = ended_with("follows");
  if (fails(row, kFollows)) {
    EXPECT_TRUE(has_error(follows)) << follows.dump();
  } else {
    EXPECT_FALSE(has_error(follows)) << follows.dump();
    EXPECT_EQ(follows["channels"].size(), 1u) << follows.dump();
  }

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

  // The points: the balance, or a failure that ends the balance's wait.
  const json points = ended_with("points");
  EXPECT_EQ(has_error(points), fails(row, kPoints)) << points.dump();
  if (!fails(row, kPoints)) {
    EXPECT_EQ(points.value("balance", 0), 900);
  }

  // A redemption: its banner, success or the error.
  const json redeemed = ended_with("rewards.redeemed");
  EXPECT_EQ(redeemed.value("success", false), !fails(row, kRedeem)) << redeemed.dump();
  EXPECT_EQ(has_error(redeemed), fails(row, kRedeem)) << redeemed.dump();

  // Browse and search: their lists, or their errors with their retries.
  const json browse = ended_with("browse.streams");
  EXPECT_EQ(has_error(browse), fails(row, kBrowse)) << browse.dump();
  if (!fails(row, kBrowse)) {
    EXPECT_EQ(browse["streams"].size(), 1u);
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
  bool twitch_emotes = false;
  for (const auto& category : picker["twitch"]) twitch_emotes = twitch_emotes || !category["emotes"].empty();
  EXPECT_EQ(twitch_emotes, !fails(row, kTwitchEmotes)) << picker["twitch"].dump();

  // The boot log names each failure.
  for (const auto& line : row.log_lines) {
    EXPECT_TRUE(wait_log(line)) << "no \"" << line << "\" in\n" << log();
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
}

INSTANTIATE_TEST_SUITE_P(EveryService, ServiceFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
