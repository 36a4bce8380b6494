// The local server's handler alone: what each checked request is answered, with no socket.
#include <gtest/gtest.h>

#include "qel_app/proxy/server.hpp"

namespace {

using namespace qel_app::proxy;

// The policy in the index page's meta tag with frame-ancestors appended. Page answers are expected
// to carry this combined text as a header, script files and refusals included.
constexpr std::string_view kPolicy = "script-src 'self'; frame-ancestors 'none'";

// The handler's whole world for these tests: three page files and one JSON document, all in
// memory. Requests go straight to handle_request, so a result depends on nothing but the method,
// target and flag passed in.
struct Pages {
  WwwRoot www{{
      {"index.html", R"(<meta http-equiv="Content-Security-Policy" content="script-src 'self'">home)"},
      {"assets/app.js", "console.log(1)"},
      // What a lookup would find if a name that climbs were looked up at all.
      {"../secret.txt", "outside the page root"},
  }};
  ExtraPages extra;
  Pages() { extra.put_json("/qel/emotes.json", R"({"emotes":[]})"); }

  Handled handle(std::string method, std::string target, bool keep_alive = true) const {
    return handle_request({std::move(method), std::move(target), keep_alive}, www, extra);
  }
};

// One request and the full answer expected for it. keep_alive is what the request asks for and
// keeps_connection what the answer must say; they differ in the 405 rows, where a request with
// true gets false.
struct AnswerCase {
  const char* what;
  const char* method;
  const char* target;
  bool keep_alive;
  std::uint16_t status;
  const char* reason;
  Headers headers;
  const char* body;
  bool keeps_connection;
};

TEST(ServerHandler, AnswersEachRouteWithItsStatusHeadersAndBody) {
  const std::string policy(kPolicy);
  const Headers js{{"Content-Type", "application/javascript; charset=utf-8"},
                   {"Cache-Control", "no-store"},
                   {"Content-Security-Policy", policy}};
  const Headers html{{"Content-Type", "text/html; charset=utf-8"},
                     {"Cache-Control", "no-store"},
                     {"Content-Security-Policy", policy}};
  // Refused or missing page files still carry the policy, but no content type or cache header.
  const Headers policy_only{{"Content-Security-Policy", policy}};
  // Documents may be read from any origin and carry no page policy, unlike the page files above.
  const Headers document{{"Content-Type", "application/json; charset=utf-8"},
                         {"Cache-Control", "no-store"},
                         {"Access-Control-Allow-Origin", "*"}};
  const Headers any_origin{{"Access-Control-Allow-Origin", "*"}};
  const Headers preflight{{"Access-Control-Allow-Origin", "*"},
                          {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                          {"Access-Control-Allow-Headers", "*"},
                          {"Access-Control-Allow-Private-Network", "true"}};
  // Must stay the same text as index.html in Pages. It also has to outlive the table, whose rows
  // hold its c_str() pointer.
  const std::string home = R"(<meta http-equiv="Content-Security-Policy" content="script-src 'self'">home)";

  // Rows come in groups: page files, climbing paths, documents, preflights, then other methods.
  // The climbing rows expect 403 rather than 404, though "../secret.txt" exists as a key, so the
  // refusal has to come before the lookup. "/a..b" shows the rule is coarse: two dots anywhere in
  // a page name are refused, even where they climb nowhere.
  const AnswerCase cases[] = {
      {"page file", "GET", "/assets/app.js", true, 200, "OK", js, "console.log(1)", true},
      {"page file, method in lower case", "get", "/assets/app.js", true, 200, "OK", js, "console.log(1)", true},
      {"page file with a backslash", "GET", "/assets\\app.js", true, 200, "OK", js, "console.log(1)", true},
      {"the root with a query is the index", "GET", "/?channel=x", true, 200, "OK", html, home.c_str(), true},
      {"a request that ends its connection keeps that", "GET", "/index.html", false, 200, "OK", html, home.c_str(), false},
      {"missing page file", "GET", "/missing.png", true, 404, "Not Found", policy_only, "not found", true},
      {"up out of the page root", "GET", "/../secret.txt", true, 403, "Forbidden", policy_only, "forbidden", true},
      {"up out with backslashes", "GET", "/\\..\\secret.txt", true, 403, "Forbidden", policy_only, "forbidden", true},
      {"up out from below", "GET", "/assets/../../secret.txt?x=1", true, 403, "Forbidden", policy_only, "forbidden", true},
      {"two dots inside a name", "GET", "/a..b", true, 403, "Forbidden", policy_only, "forbidden", true},
      {"document, query ignored", "GET", "/qel/emotes.json?v=3", true, 200, "OK", document, R"({"emotes":[]})", true},
      {"missing document", "GET", "/qel/other.json", true, 404, "Not Found", any_origin, "not found", true},
      // The document route never falls through to the page files.
      {"up out of the documents", "GET", "/qel/../index.html", true, 404, "Not Found", any_origin, "not found", true},
      {"preflight, any target", "OPTIONS", "/qel/emotes.json", true, 204, "No Content", preflight, "", true},
      {"preflight keeps the request's flag", "options", "/", false, 204, "No Content", preflight, "", false},
      {"unknown method ends the connection", "HEAD", "/index.html", true, 405, "Method Not Allowed", {}, "", false},
      {"no proxy for other methods", "POST", "/proxy?url=x", true, 405, "Method Not Allowed", {}, "", false},
      {"no method at all", "", "/", true, 405, "Method Not Allowed", {}, "", false},
  };
  const Pages pages;
  for (const auto& c : cases) {
    // Names the failing row in the output, since every row shares the same assertions.
    SCOPED_TRACE(c.what);
    const Handled handled = pages.handle(c.method, c.target, c.keep_alive);
    const auto* answer = std::get_if<Answer>(&handled);
    // Handled holds either an Answer or a ProxyRelay. A relay here gives a null pointer, so the
    // test must stop before the lines below dereference it.
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->reason, c.reason);
    // Headers are compared as a whole, so an extra header fails a row just as a missing one does.
    EXPECT_EQ(answer->headers, c.headers);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->keep_alive, c.keeps_connection);
  }
}

// These requests get no answer from the handler itself: it returns a ProxyRelay for the caller to
// carry out. The table varies the method's case, the text after "/proxy" and the flag.
TEST(ServerHandler, MediaProxyRequestsAreHandedOnWholeWithTheirFlag) {
  const Pages pages;
  struct Case {
    const char* method;
    const char* target;
    bool keep_alive;
  };
  // The route takes every target that starts with "/proxy", its query as sent.
  const Case cases[] = {
      {"GET", "/proxy?url=https%3A%2F%2Fvideo.example%2Fa.m3u8", true},
      {"get", "/proxyxyz?url=x", false},
      {"GET", "/proxy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Handled handled = pages.handle(c.method, c.target, c.keep_alive);
    const auto* relay = std::get_if<ProxyRelay>(&handled);
    ASSERT_NE(relay, nullptr);
    // The target must come back exactly as sent: "%3A%2F%2F" stays encoded and the query stays
    // attached, so decoding is left to whoever takes the relay.
    EXPECT_EQ(relay->target, c.target);
    EXPECT_EQ(relay->keep_alive, c.keep_alive);
  }
  // A page file whose name merely contains "proxy" is no proxy request.
  EXPECT_TRUE(std::holds_alternative<Answer>(pages.handle("GET", "/assets/proxy.js")));
}

}  // namespace
