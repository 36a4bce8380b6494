// The browse and search queries against the fake GraphQL host: what each request carries, how
// the stream directory pages, which cursor comes back, and what empty and broken answers give.
#include <gtest/gtest.h>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "shared_fake.hpp"
#include "qel_core/gql/browse.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using qel_core::Result;
namespace gql = qel_core::gql;

namespace {

// The login also fills the id and the display name. An empty login still gives a complete node,
// which the directory code leaves out of its items; the tests use that to make a stream that
// counts for nothing.
json stream_node(const std::string& login) {
  return {{"id", "s-" + login},
          {"title", "t"},
          {"viewersCount", 1},
          {"createdAt", "2024-01-15T10:00:00Z"},
          {"game", {{"id", "g"}, {"displayName", "Game"}}},
          {"broadcaster", {{"login", login}, {"displayName", login}}}};
}

// One directory answer: `count` streams named <prefix>0.., every edge with a cursor
// "<prefix>-c<i>", and the next-page flag.
json directory_page(const std::string& prefix, int count, bool has_next, int skipped = 0) {
  // Starts as an explicit array so that a count of 0 gives "edges": []; a default json value would
  // stay null, which is a different answer.
  json edges = json::array();
  for (int i = 0; i < count; ++i) {
    // The first `skipped` edges lose their login but keep their place and cursor: ("a", 30, true,
    // 1) gives "", a1 .. a29 with cursors a-c0 .. a-c29. The last cursor therefore does not depend
    // on how many streams are unusable.
    const std::string login = i < skipped ? "" : prefix + std::to_string(i);
    edges.push_back({{"cursor", prefix + "-c" + std::to_string(i)}, {"node", stream_node(login)}});
  }
  return {{"data", {{"streams", {{"edges", edges}, {"pageInfo", {{"hasNextPage", has_next}}}}}}}};
}

class BrowseOps : public qel_test::SharedFakeTest {
protected:

  // T appears in no parameter, so the caller names it and F is deduced. The runner hands back a
  // finished Result, so f and whatever it captured by reference outlive the coroutine that uses
  // them.
  template <class T, class F>
  Result<T> run(F f) {
    return rt_.run([&]() -> asio::awaitable<Result<T>> { co_return co_await f(); }, 30s);
  }

  // The helpers below share one pattern: the endpoints are copied into a local, the lambda borrows
  // that local and the arguments, and run() returns before they go out of scope. Returning the
  // awaitable itself would leave it with dangling references.
  Result<gql::CategoryPage> categories(std::optional<std::string> cursor, std::size_t limit) {
    auto ep = fake_->endpoints();
    return run<gql::CategoryPage>([&] { return gql::browse_categories_gql(ep, cursor, limit, 5s); });
  }
  Result<gql::StreamPage> top(std::optional<std::string> cursor, std::size_t limit) {
    auto ep = fake_->endpoints();
    return run<gql::StreamPage>([&] { return gql::browse_top_streams_gql(ep, cursor, limit, 5s); });
  }
  Result<gql::StreamPage> in_category(std::string name, std::optional<std::string> cursor, std::size_t limit) {
    auto ep = fake_->endpoints();
    return run<gql::StreamPage>([&] { return gql::browse_category_streams_gql(ep, name, cursor, limit, 5s); });
  }
  Result<std::vector<gql::SearchChannelItem>> search(std::string q) {
    auto ep = fake_->endpoints();
    return run<std::vector<gql::SearchChannelItem>>([&] { return gql::search_channels_gql(ep, q, 5s); });
  }

  // The "variables" object of the GraphQL requests recorded so far, in the order the fake lists
  // them. Its size doubles as the request count, so a test that makes a second call clears the
  // recorded requests first or looks at back(). A body that is not JSON throws here and fails the
  // test.
  std::vector<json> variables() const {
    std::vector<json> out;
    for (const auto& r : fake_->requests(std::string_view("/gql"))) out.push_back(json::parse(r.body)["variables"]);
    return out;
  }

  qel_test::AsyncRunner rt_;
};

// The second category has neither box art nor tags, so parsing must cope with their absence. The
// first has a tag whose two names differ, which shows which of them is taken.
const json kCategories = json::parse(R"({"data":{"games":{"edges":[
  {"cursor":"k1","node":{"id":"1","name":"Chess","displayName":"Chess","boxArtURL":"https://img.test/chess.jpg",
   "viewersCount":1500,"tags":[{"tagName":"strategy","localizedName":"Стратегия"}]}},
  {"cursor":"k2","node":{"id":"2","name":"Just Chatting","displayName":"Just Chatting","viewersCount":90000}}
 ],"pageInfo":{"hasNextPage":true}}}})");

}  // namespace

TEST_F(BrowseOps, CategoriesAreAskedAnonymouslyAsTheTvClientAndGiveTheirNextCursor) {
  // This answer stays in force, so it also serves the second call at the end of the test;
  // once_gql, used further down, queues an answer for a single request.
  fake_->answer_gql("BrowsePage_AllCategories", {{"json", kCategories}});
  auto page = categories(std::nullopt, 60);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->items.size(), 2u);
  // The localized name wins over tagName, which is "strategy" here.
  EXPECT_EQ(page->items[0].tags, (std::vector<std::string>{"Стратегия"}));
  EXPECT_EQ(page->items[1].viewers_count, 90000);
  // The cursor of the last edge, handed out because hasNextPage is true.
  EXPECT_EQ(page->next_cursor, "k2");

  auto reqs = fake_->requests(std::string_view("/gql"));
  ASSERT_EQ(reqs.size(), 1u);
  // Both sides are compared as parsed JSON, so key order and spacing in the body do not matter.
  EXPECT_EQ(json::parse(reqs[0].body), gql::categories_body(std::nullopt, 60));
  EXPECT_EQ(reqs[0].header("Client-Id"), std::string(gql::TV_CLIENT_ID));
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string(gql::BROWSER_UA));
  EXPECT_FALSE(reqs[0].header("Authorization"));

  // The next page is asked after the cursor, and no page is larger than 100.
  auto more = categories(std::string("k2"), 150);
  ASSERT_TRUE(more) << more.error();
  // back() is the second request: its limit of 150 was cut to 100, while the 60 of the first went
  // out as it was.
  EXPECT_EQ(variables().back(), (json{{"cursor", "k2"}, {"limit", 100}}));
}

// Follows the cursor through the paging: nothing, then a-c29 from the end of the first page, then
// b-c29, which goes back to the caller. Items keep the order in which the pages came.
TEST_F(BrowseOps, TheDirectoryFillsSixtyInTwoRequestsOfThirty) {
  // Queued answers are used in the order they were added, so the "a" page belongs to the first
  // request and the "b" page to the second.
  fake_->once_gql("DirectoryStreams", {{"json", directory_page("a", 30, true)}});
  fake_->once_gql("DirectoryStreams", {{"json", directory_page("b", 30, true)}});
  auto page = top(std::nullopt, 60);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->items.size(), 60u);
  EXPECT_EQ(page->items.front().login, "a0");
  EXPECT_EQ(page->items.back().login, "b29");
  EXPECT_EQ(page->next_cursor, "b-c29");
  const auto v = variables();
  ASSERT_EQ(v.size(), 2u);
  // "after" must be present with a null value; an object without the key would not compare equal.
  EXPECT_EQ(v[0], (json{{"after", nullptr}, {"first", 30}}));
  EXPECT_EQ(v[1], (json{{"after", "a-c29"}, {"first", 30}}));
  for (const auto& r : fake_->requests(std::string_view("/gql")))
    EXPECT_EQ(r.header("Client-Id"), std::string(gql::TV_CLIENT_ID));

  // The same, but the second page is the last one: no next cursor.
  fake_->clear_requests();
  fake_->once_gql("DirectoryStreams", {{"json", directory_page("a", 30, true)}});
  fake_->once_gql("DirectoryStreams", {{"json", directory_page("b", 30, false)}});
  page = top(std::string("start"), 60);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->items.size(), 60u);
  // The last edge does carry the cursor b-c29, but without a next page it must not reach the
  // caller, who would otherwise ask for a page that is not there.
  EXPECT_EQ(page->next_cursor, std::nullopt);
  // The requests were cleared above, so index 0 is the first request of the second call and shows
  // that the caller's cursor is passed on.
  EXPECT_EQ(variables().at(0)["after"], "start");
}

TEST_F(BrowseOps, SkippedStreamsAreMadeUpByFurtherRequests) {
  // 29 usable (one without a login), then 30, then the one still missing.
  fake_->once_gql("DirectoryStreams", {{"json", directory_page("a", 30, true, 1)}});
  // After 29 usable streams 31 are still missing, more than a request asks for, so this one is for
  // 30 again.
  fake_->once_gql("DirectoryStreams", {{"json", directory_page("b", 30, true)}});
  fake_->once_gql("DirectoryStreams", {{"json", directory_page("c", 1, true)}});
  auto page = top(std::nullopt, 60);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->items.size(), 60u);
  // The third page holds one edge, so its cursor c-c0 is where the caller goes on.
  EXPECT_EQ(page->next_cursor, "c-c0");
  const auto v = variables();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1], (json{{"after", "a-c29"}, {"first", 30}}));
  // 60 - 29 - 30 = 1, so the last request asks for exactly one stream and the result cannot
  // overshoot the limit.
  EXPECT_EQ(v[2], (json{{"after", "b-c29"}, {"first", 1}}));
}

TEST_F(BrowseOps, AnEmptyDirectoryPageEndsThePagingWithTheCursorItWasAskedWith) {
  fake_->once_gql("DirectoryStreams", {{"json", directory_page("a", 30, true)}});
  // No edges although hasNextPage is true: there is no new cursor to follow, so asking again would
  // repeat the same request.
  fake_->once_gql("DirectoryStreams", {{"json", directory_page("b", 0, true)}});
  auto page = top(std::nullopt, 60);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->items.size(), 30u);
  // The 30 streams already read are kept, and a-c29, the cursor of the empty request, lets the
  // caller try the same place again later.
  EXPECT_EQ(page->next_cursor, "a-c29");

  // On the first request without a cursor: nothing to come back to.
  fake_->clear_requests();
  // A null "streams" is read like a page without edges, as a success and not as an error.
  fake_->once_gql("DirectoryStreams", {{"json", {{"data", {{"streams", nullptr}}}}}});
  page = top(std::nullopt, 60);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->next_cursor, std::nullopt);
  EXPECT_EQ(variables().size(), 1u);
}

// Zero is raised to one, so the call still sends a request with "first": 1 and returns that
// stream.
TEST_F(BrowseOps, ADirectoryLimitOfZeroAsksForOneStream) {
  fake_->answer_gql("DirectoryStreams", {{"json", directory_page("a", 1, true)}});
  auto page = top(std::nullopt, 0);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->next_cursor, "a-c0");
  // Comparing the whole list also proves that a single request was sent, although the standing
  // answer and its next-page flag would have served more.
  EXPECT_EQ(variables(), (std::vector<json>{{{"after", nullptr}, {"first", 1}}}));
}

TEST_F(BrowseOps, ADirectoryWhoseCursorDoesNotMoveStopsAsking) {
  // Every page has only unusable streams and hands back the cursor it was asked with.
  json stuck = {{"data",
                 {{"streams",
                   {{"edges", {{{"cursor", "same"}, {"node", stream_node("")}}}},
                    {"pageInfo", {{"hasNextPage", true}}}}}}}};
  // A standing answer, so a loop that failed to notice the repeated cursor would go on being
  // served the same page.
  fake_->answer_gql("DirectoryStreams", {{"json", stuck}});
  auto page = top(std::string("same"), 60);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->items.empty());
  // Unlike the empty page above, which gives back the cursor it was asked with, a cursor that
  // leads to itself is dropped; handing it out would send the caller round the same loop.
  EXPECT_EQ(page->next_cursor, std::nullopt);
  EXPECT_EQ(variables().size(), 1u);
}

// Pages that carry edges but no usable stream, each with a fresh cursor and another page to
// come, would keep the directory asking for ever; one call asks a fixed number of pages at most.
TEST_F(BrowseOps, PagesWithoutUsableStreamsStopAfterAFixedNumberOfRequests) {
  struct Case {
    const char* name;
    int usable_on_last;  // usable streams on every page
    std::size_t limit;
  };
  // The limit of the last case must not lie below kDirectoryMaxPages: at one stream a page the
  // call would otherwise end because it is full, and the page cap would go untested.
  const Case cases[] = {
      {"no usable stream on any page", 0, 60},
      {"no usable stream, limit of one", 0, 1},
      {"one usable stream a page", 1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    // A case queues three times as many answers as it should use, so the leftovers have to go
    // before the next case adds its own, or its cursors would not start at p0.
    fake_->control("POST", "gql/reset");
    // Far more pages than the cap allows, so running out of answers cannot be what ends the call.
    for (int i = 0; i < 3 * static_cast<int>(gql::kDirectoryMaxPages); ++i) {
      const std::string prefix = "p" + std::to_string(i);
      // With one usable stream the skip count is 5 - 1 = 4: page p0 holds four empty logins and
      // then p04, with cursors p0-c0 to p0-c4.
      fake_->once_gql("DirectoryStreams", {{"json", directory_page(prefix, 5, true, 5 - c.usable_on_last)}});
    }
    auto page = top(std::nullopt, c.limit);
    ASSERT_TRUE(page) << page.error();
    const std::size_t asked = variables().size();
    EXPECT_EQ(asked, gql::kDirectoryMaxPages);
    EXPECT_EQ(page->items.size(), asked * static_cast<std::size_t>(c.usable_on_last));
    // The caller may go on from where the call stopped.
    EXPECT_EQ(page->next_cursor, "p" + std::to_string(asked - 1) + "-c4");
  }
}

// One call is all or nothing: the 30 streams of the good first page are dropped when the second
// request fails.
TEST_F(BrowseOps, AFailedDirectoryPageFailsTheWholeCall) {
  fake_->once_gql("DirectoryStreams", {{"json", directory_page("a", 30, true)}});
  fake_->once_gql("DirectoryStreams", {{"status", 502}, {"body", "upstream down"}});
  auto page = top(std::nullopt, 60);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().to_string(), "gql 502 Bad Gateway: upstream down");
  // Two requests and no third: the 502 is not tried again.
  EXPECT_EQ(variables().size(), 2u);
}

TEST_F(BrowseOps, BrokenAnswersAreErrorsAndErrorOnlyAnswersAreEmpty) {
  fake_->once_gql("BrowsePage_AllCategories", {{"body", "<html>oops"}});
  auto not_json = categories(std::nullopt, 60);
  ASSERT_FALSE(not_json);
  // Just the prefix is pinned, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(not_json.error().to_string().starts_with("json: ")) << not_json.error();

  fake_->once_gql("BrowsePage_AllCategories", {{"status", 500}, {"body", "internal"}});
  auto status = categories(std::nullopt, 60);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "gql 500 Internal Server Error: internal");

  // The connection breaks before an answer arrives, so there is no status to report and the error
  // starts with "http: " instead of "gql ".
  fake_->once_gql("BrowsePage_AllCategories", {{"reset", true}});
  auto cut = categories(std::nullopt, 60);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().to_string().starts_with("http: ")) << cut.error();

  // "errors" without "data" in a good HTTP answer counts as an empty page here, so the caller
  // cannot tell it from a service with no categories.
  fake_->once_gql("BrowsePage_AllCategories", {{"json", {{"errors", {{{"message", "rate limited"}}}}}}});
  auto errors_only = categories(std::nullopt, 60);
  ASSERT_TRUE(errors_only) << errors_only.error();
  EXPECT_EQ(*errors_only, gql::CategoryPage{});
}

TEST_F(BrowseOps, CategoryStreamsAskByTheNameUnchanged) {
  // The enclosing game has another id than the stream node ("g7" against "g") and a null display
  // name, so the checks below show where an item's game fields come from.
  const json answer_json = {
      {"data",
       {{"game",
         {{"id", "g7"},
          {"displayName", nullptr},
          {"streams",
           {{"edges", {{{"cursor", "x1"}, {"node", stream_node("foo")}}}}, {"pageInfo", {{"hasNextPage", true}}}}}}}}}};
  fake_->answer_gql("GameStreams", {{"json", answer_json}});
  auto page = in_category(" Just Chatting", std::string("prev"), 500);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->items.size(), 1u);
  // With no display name the item falls back to the name that was asked for, leading space
  // included; the node's own "Game" is not used.
  EXPECT_EQ(page->items[0].game_name, " Just Chatting");
  EXPECT_EQ(page->items[0].game_id, "g7");
  EXPECT_EQ(page->next_cursor, "x1");
  // The limit of 500 is cut to 100, and unlike a search word the name is not trimmed.
  EXPECT_EQ(variables().at(0), (json{{"after", "prev"}, {"first", 100}, {"name", " Just Chatting"}}));
  EXPECT_EQ(fake_->requests(std::string_view("/gql")).at(0).header("Client-Id"), std::string(gql::TV_CLIENT_ID));

  // A name the service does not know.
  fake_->answer_gql("GameStreams", {{"json", {{"data", {{"game", nullptr}}}}}});
  page = in_category("No Such Game", std::nullopt, 60);
  ASSERT_TRUE(page) << page.error();
  // An unknown category is a success equal to a default page, not an error.
  EXPECT_EQ(*page, gql::StreamPage{});
}

TEST_F(BrowseOps, SearchSendsTheTrimmedWordAsTheWebClient) {
  // The viewer count comes as the text "77" and must end up as a number; a null stream marks a
  // channel that is off air.
  fake_->answer_gql("SearchFor", {{"json", json::parse(R"({"data":{"searchFor":{"channels":{"items":[
    {"id":"1","login":"foo","displayName":"Foo","stream":{"title":"On air","viewersCount":"77","game":{"name":"Chess"}}},
    {"id":"2","login":"foobar","displayName":"FooBar","stream":null}]}}}})")}});
  // The word is wrapped in an ideographic space, plain spaces and a tab, so trimming has to know
  // Unicode blanks and not just ASCII ones.
  auto hits = search("\u3000 foo \t");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].viewer_count, 77);
  EXPECT_TRUE((*hits)[0].is_live);
  EXPECT_FALSE((*hits)[1].is_live);
  auto reqs = fake_->requests(std::string_view("/gql"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0].body), gql::search_body("foo"));
  EXPECT_EQ(reqs[0].header("Client-Id"), std::string(gql::WEB_CLIENT_ID));
  EXPECT_FALSE(reqs[0].header("Authorization"));
}

TEST_F(BrowseOps, ABlankSearchAsksNothing) {
  // The last entry mixes a tab, a no-break space and an em space; after trimming, all three words
  // are empty.
  for (const std::string q : {"", "   ", "\t\u00a0\u2003"}) {
    SCOPED_TRACE("[" + q + "]");
    auto hits = search(q);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_TRUE(hits->empty());
  }
  // Checked once after the loop: nothing clears the requests in between, so this covers all three
  // words.
  EXPECT_TRUE(fake_->requests(std::string_view("/gql")).empty());
}

// A refusal must not look like a search without hits: status, reason and body all reach the caller
// in the error text.
TEST_F(BrowseOps, AFailedSearchIsItsTransportError) {
  fake_->answer_gql("SearchFor", {{"status", 429}, {"body", "slow down"}});
  auto hits = search("foo");
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().to_string(), "gql 429 Too Many Requests: slow down");
}
