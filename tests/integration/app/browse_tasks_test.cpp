// The browse and search tasks against the fake service: the one page event each posts, the
// "append" flag, the cursor or its absence, and the boot-log line written before the event.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "qel_app/tasks/browse.hpp"
#include "worker_harness.hpp"

namespace {

using namespace qel_app;
using namespace std::chrono_literals;
using nlohmann::json;

// Each test scripts the fake service's answer under an operation name, drives one task to its end,
// then compares the recorded page event and the whole boot log.
class BrowseTasks : public qel_test::WorkerTaskTest {
protected:
  // Runs one task to its end; gives the one page event it posted.
  qel_test::PageEvent run(boost::asio::awaitable<void> task) {
    // Qualified because this `run` hides the base's: a plain call would recurse without end.
    WorkerTaskTest::run(std::move(task));
    const auto evs = ui_->page_events();
    EXPECT_EQ(evs.size(), 1u);
    // EXPECT_EQ records a failure but carries on, so an empty list still gets here, where `back()`
    // would be undefined.
    return evs.empty() ? qel_test::PageEvent{} : evs.back();
  }

  std::size_t gql_count() const { return fake_->requests(std::string_view("/gql")).size(); }

  // Built from the recorder that `ui_` holds at construction; a test that swaps the recorder has
  // to renew both.
  UiProxy proxy_{ui_};
};

TEST_F(BrowseTasks, CategoriesReplaceWithoutACursorAndAppendWithOne) {
  // The next cursor is that of the last edge, k2, and is given because hasNextPage is true.
  fake_->answer_gql("BrowsePage_AllCategories", {{"json", json::parse(R"({"data":{"games":{"edges":[
    {"cursor":"k1","node":{"id":"1","name":"Chess","displayName":"Chess","viewersCount":3}},
    {"cursor":"k2","node":{"id":"2","name":"Art","displayName":"Art"}}],"pageInfo":{"hasNextPage":true}}}})")}});
  auto ev = run(browse_categories_task(proxy_, fake_->endpoints(), std::nullopt));
  EXPECT_EQ(ev.name, "browse.categories");
  EXPECT_EQ(ev.payload["append"], false);
  EXPECT_EQ(ev.payload["cursor"], "k2");
  EXPECT_EQ(ev.payload["categories"].size(), 2u);
  EXPECT_EQ(log(), "browse_categories ok: 2 cats, next=\"k2\"\n");

  // A request for more that finds nothing is still a continuation.
  fake_->answer_gql("BrowsePage_AllCategories", {{"json", {{"data", {{"games", {{"edges", json::array()}}}}}}}});
  // `run` expects exactly one event, and the old recorder still holds the first; a fresh one keeps
  // the count at 1.
  ui_ = std::make_shared<qel_test::UiRecorder>();
  proxy_ = UiProxy(ui_);
  ev = run(browse_categories_task(proxy_, fake_->endpoints(), std::string("k2")));
  EXPECT_EQ(ev.payload, (json{{"append", true}, {"categories", json::array()}, {"cursor", nullptr}}));
  // The log still holds the first run's line, so only its end is compared.
  EXPECT_TRUE(log().ends_with("browse_categories ok: 0 cats, next=none\n")) << log();
}

TEST_F(BrowseTasks, AFailedRequestForMoreStreamsHasAnErrorAndNoCursor) {
  fake_->answer_gql("DirectoryStreams", {{"status", 500}, {"body", "down"}});
  const auto ev = run(browse_streams_task(proxy_, fake_->endpoints(), std::string("c9")));
  EXPECT_EQ(ev.name, "browse.streams");
  // Comparing the whole payload also proves that "cursor" is absent here, whereas a successful
  // last page carries it as null.
  EXPECT_EQ(ev.payload, (json{{"append", true}, {"error", "gql 500 Internal Server Error: down"},
                              {"streams", json::array()}}));
  EXPECT_EQ(log(), "browse_streams err: gql 500 Internal Server Error: down\n");
}

TEST_F(BrowseTasks, StreamsOfTheDirectoryWithTheirNextCursor) {
  // Thirty edges with cursors from c-<prefix>0 to c-<prefix>29; hasNextPage is true on both pages,
  // so the service never signals an end.
  const auto page_of = [](const std::string& prefix) {
    json edges = json::array();
    for (int i = 0; i < 30; ++i) {
      const std::string n = prefix + std::to_string(i);
      edges.push_back({{"cursor", "c-" + n}, {"node", {{"id", n}, {"broadcaster", {{"login", "u" + n}}}}}});
    }
    return json{{"data", {{"streams", {{"edges", edges}, {"pageInfo", {{"hasNextPage", true}}}}}}}};
  };
  fake_->once_gql("DirectoryStreams", {{"json", page_of("a")}});
  fake_->once_gql("DirectoryStreams", {{"json", page_of("b")}});
  const auto ev = run(browse_streams_task(proxy_, fake_->endpoints(), std::nullopt));
  EXPECT_EQ(ev.payload["append"], false);
  EXPECT_EQ(ev.payload["streams"].size(), 60u) << "two requests of 30";
  // The last edge of page b. That page still promises more, so the task stops after two requests
  // of its own accord and hands the rest on through this cursor.
  EXPECT_EQ(ev.payload["cursor"], "c-b29");
  EXPECT_EQ(gql_count(), 2u);
  EXPECT_EQ(log(), "browse_streams ok: 60 streams, next=\"c-b29\"\n");
}

TEST_F(BrowseTasks, AnUnknownCategoryIsAnEmptySuccessNamedAsAsked) {
  // A null game is a valid answer, so the event has an empty list and a null cursor instead of an
  // error.
  fake_->answer_gql("GameStreams", {{"json", {{"data", {{"game", nullptr}}}}}});
  const auto ev = run(browse_category_streams_task(proxy_, fake_->endpoints(), "Nope Game", std::nullopt));
  EXPECT_EQ(ev.name, "browse.category_streams");
  EXPECT_EQ(ev.payload, (json{{"append", false}, {"category", "Nope Game"}, {"cursor", nullptr},
                              {"streams", json::array()}}));
  EXPECT_EQ(log(), "browse_category_streams ok: 0 streams for Nope Game, next=none\n");
}

TEST_F(BrowseTasks, AFailedCategoryRequestKeepsItsCategory) {
  fake_->answer_gql("GameStreams", {{"body", "not json"}});
  const auto ev = run(browse_category_streams_task(proxy_, fake_->endpoints(), "Chess", std::string("x")));
  EXPECT_EQ(ev.payload["append"], true);
  EXPECT_EQ(ev.payload["category"], "Chess");
  EXPECT_EQ(ev.payload["streams"], json::array());
  EXPECT_FALSE(ev.payload.contains("cursor"));
  const std::string error = ev.payload["error"];
  // Only the prefix is fixed, as the rest is the parser's wording; the log line must then repeat
  // the very same text.
  EXPECT_TRUE(error.starts_with("json: ")) << error;
  EXPECT_EQ(log(), "browse_category_streams err: " + error + "\n");
}

TEST_F(BrowseTasks, SearchReportsTheQueryAsThePageSentIt) {
  fake_->answer_gql("SearchFor", {{"json", json::parse(R"({"data":{"searchFor":{"channels":{"items":[
    {"id":"1","login":"foo","displayName":"Foo","stream":{"title":"On air","viewersCount":3,"game":{"name":"Chess"}}}]}}}})")}});
  const auto ev = run(search_channels_task(proxy_, fake_->endpoints(), "  foo "));
  EXPECT_EQ(ev.name, "search.channels");
  // The spaces survive in the event and the log, while the request's variables below carry the
  // trimmed "foo".
  EXPECT_EQ(ev.payload["query"], "  foo ");
  ASSERT_EQ(ev.payload["results"].size(), 1u);
  EXPECT_EQ(ev.payload["results"][0]["isLive"], true);
  EXPECT_EQ(ev.payload["results"][0]["viewerCount"], 3);
  EXPECT_FALSE(ev.payload.contains("append"));
  EXPECT_FALSE(ev.payload.contains("cursor"));
  EXPECT_EQ(json::parse(fake_->requests(std::string_view("/gql")).at(0).body)["variables"]["query"], "foo");
  EXPECT_EQ(log(), "search_channels ok: 1 channels for '  foo '\n");
}

TEST_F(BrowseTasks, ABlankSearchAnswersWithoutAsking) {
  const auto ev = run(search_channels_task(proxy_, fake_->endpoints(), "   "));
  EXPECT_EQ(ev.payload, (json{{"query", "   "}, {"results", json::array()}}));
  // Three spaces trim to nothing, so no request goes out and no answer needs scripting; the page
  // still gets its event.
  EXPECT_EQ(gql_count(), 0u);
  EXPECT_EQ(log(), "search_channels ok: 0 channels for '   '\n");
}

TEST_F(BrowseTasks, AFailedSearchHasItsErrorAndNoResults) {
  // Breaks the exchange below HTTP, so there is no status to report and the error starts with
  // "http: " where a 500 answer gives "gql 500".
  fake_->answer_gql("SearchFor", {{"reset", true}});
  const auto ev = run(search_channels_task(proxy_, fake_->endpoints(), "foo"));
  EXPECT_EQ(ev.payload["query"], "foo");
  EXPECT_EQ(ev.payload["results"], json::array());
  const std::string error = ev.payload["error"];
  EXPECT_TRUE(error.starts_with("http: ")) << error;
  EXPECT_EQ(log(), "search_channels err: " + error + "\n");
}

TEST_F(BrowseTasks, AClosedWindowIsNoFailure) {
  fake_->answer_gql("BrowsePage_AllCategories", {{"json", json::object()}});
  ui_->close();
  // Spawned directly because `run` would demand one page event, which a closed window need not
  // record. The wait is bounded so that a stuck task fails the assertion.
  auto done = spawn(browse_categories_task(proxy_, fake_->endpoints(), std::nullopt));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // `get` rethrows whatever escaped the task, so this is where a failed post to the closed window
  // would show.
  EXPECT_NO_THROW(done.get());
  // The line is written before the event is posted, so it appears even with the window gone; an
  // answer of `{}` counts as zero categories.
  EXPECT_EQ(log(), "browse_categories ok: 0 cats, next=none\n");
}

}  // namespace
