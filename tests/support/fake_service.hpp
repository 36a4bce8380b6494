// Starts tests/fake-service/fake.js as a real process and scripts it over its control API.
//
// One FakeService plays every outside host on 127.0.0.1 (HTTP and HTTPS on ephemeral ports, with
// a CA made for this run). `endpoints()` points every base URL of qel_core::Endpoints at its HTTPS
// port and trusts its CA. The control calls below talk to the fake over a tiny blocking HTTP/1.1
// client of their own, so a fault in the HTTP client under test never hides in the harness.
//
// Construction throws std::runtime_error when node is missing or the fake does not report ready
// within the deadline; the destructor stops the process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "qel_core/endpoints.hpp"

namespace qel_test {

// One request as the fake saw it on the wire.
struct RecordedRequest {
  std::string scheme;  // "http" or "https"
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;
  std::string query;   // raw query bytes after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // wire order, original case
  std::string body;
  long long time_ms = 0;  // fake's clock when the request had been read
  int remote_port = 0;    // the client's port: equal ports mean one reused connection

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // Header names in wire order.
  std::vector<std::string> header_names() const;
};

class FakeService {
public:
  explicit FakeService(std::chrono::milliseconds ready_deadline = std::chrono::seconds(20));
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  const std::string& ca_file() const { return ca_file_; }
  // The whole ready line: modules add their own members (ports of their servers and so on).
  const nlohmann::json& ready() const { return ready_; }

  // "https://127.0.0.1:<port>" (or with host "localhost").
  std::string https_base(std::string_view host = "127.0.0.1") const;
  std::string http_base() const;
  // Every base URL at the HTTPS port, `ca_file` set; chat host 127.0.0.1 and, when a module
  // reports a "chat" port in the ready line, that port.
  qel_core::Endpoints endpoints(std::string_view host = "127.0.0.1") const;

  // Scripts the answer for a method and path (no query). `answer` holds any of: status,
  // headers ([[name, value], ...] sent in that order), body | json | body_b64, repeat, delay_ms,
  // reset (drop the connection with a TCP reset instead of answering), chunks + chunk_delay_ms
  // (chunked body, each piece flushed alone), cut (end a chunked body without its last chunk).
  // A sticky answer serves every request; `once` answers queue up and are used first, in order.
  void route(std::string_view method, std::string_view path, nlohmann::json answer);
  void once(std::string_view method, std::string_view path, nlohmann::json answer);
  void unroute(std::string_view method, std::string_view path);

  // Shorthand for a sticky answer with a status and a body.
  void answer(std::string_view method, std::string_view path, int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {});

  // Scripts the GraphQL host's answer to one operation, by the request body's operationName:
  // several operations are often in flight at once. A sticky answer, or a `once` answer queued
  // before it; `answer` as for `route`. Answers routed for POST /gql itself still win.
  void answer_gql(std::string_view operation, nlohmann::json answer);
  void once_gql(std::string_view operation, nlohmann::json answer);
  // The logged GraphQL requests of one operation, in arrival order.
  std::vector<RecordedRequest> gql_requests(std::string_view operation) const;

  // The request log, optionally only the requests to one path.
  std::vector<RecordedRequest> requests(std::optional<std::string_view> path = std::nullopt) const;
  // Waits until at least `count` requests to `path` are logged, or the deadline passes.
  std::vector<RecordedRequest> wait_for_requests(std::string_view path, std::size_t count,
                                                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  void clear_requests();
  // Forgets every route, the log and every module's state (GraphQL answers, chat connections,
  // emote-host modes, device codes), so that the next test starts from a clean fake.
  void reset();

  // A raw control call for module endpoints: `method` on /__fake/<name>, JSON in and out.
  // Throws std::runtime_error on a non-2xx answer.
  nlohmann::json control(std::string_view method, std::string_view name,
                         const nlohmann::json& body = nullptr) const;

private:
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
  std::string ca_file_;
  nlohmann::json ready_;
};

}  // namespace qel_test
