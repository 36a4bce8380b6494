/*
 * Starts the fake under node with pipes on its stdin and stdout, and takes its ports and CA path
 * from the first line it prints, a JSON object. After that, scripting and log queries go through
 * control(), which makes one blocking loopback request per call with raw_call and throws on a
 * status outside 2xx. The ready line must come first, because the control port is in it. stop()
 * ends the process, both from the destructor and when the constructor gives up.
 */
#include "fake_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "paths.hpp"

extern char** environ;

namespace qel_test {

namespace {

// Folds only A to Z, so the result does not depend on the locale and bytes above 127 must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct RawAnswer {
  int status = 0;
  std::string body;
};

// One request on a fresh connection, "Connection: close", read to the end.
RawAnswer raw_call(int port, std::string_view method, std::string_view target, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake control: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("fake control: connect failed");
  }
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  req.append("Content-Type: application/json\r\nConnection: close\r\n");
  req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  std::size_t off = 0;
  while (off < req.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the whole test process. A send may take only part of the request, hence
    // the offset.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("fake control: send failed");
    }
    off += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[65536];
  // The request asks for "Connection: close", so the end of the stream marks the end of the answer
  // and no length header has to be parsed.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos || in.compare(0, 9, "HTTP/1.1 ") != 0)
    throw std::runtime_error("fake control: malformed answer");
  RawAnswer a;
  // The status is the three characters after the nine of "HTTP/1.1 ": "HTTP/1.1 204 No Content"
  // gives 204.
  a.status = std::stoi(in.substr(9, 3));
  a.body = in.substr(head_end + 4);
  return a;
}

// Percent-encodes a value for a query string but leaves '/' readable: "/a b&c" becomes
// "/a%20b%26c". Encoding '&' keeps a path from starting a new parameter.
std::string encode_component(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken unsigned so that c >> 4 stays within 0 to 15; a negative char would index
  // outside the hex table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Absent members fall back to empty or zero, while a member of the wrong type makes the JSON
// library throw.
RecordedRequest to_record(const nlohmann::json& j) {
  RecordedRequest r;
  r.scheme = j.value("scheme", "");
  r.method = j.value("method", "");
  r.target = j.value("target", "");
  r.path = j.value("path", "");
  r.query = j.value("query", "");
  // A string body is taken without JSON quotes; any other value is kept as its JSON text.
  if (j.contains("body")) r.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  // The default's type decides the type read, so 0LL keeps the full 64-bit time where a plain 0
  // would narrow it to int.
  r.time_ms = j.value("time_ms", 0LL);
  r.remote_port = j.value("remote_port", 0);
  // Entries a module logs for its own protocol may carry no headers.
  if (j.contains("headers"))
    for (const auto& h : j["headers"]) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  return r;
}

std::vector<RecordedRequest> to_records(const nlohmann::json& log) {
  std::vector<RecordedRequest> out;
  for (const auto& e : log) out.push_back(to_record(e));
  return out;
}

}  // namespace

// A header sent with no value gives an empty string, and nullopt means it was not sent.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

FakeService::FakeService(std::chrono::milliseconds ready_deadline) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the spare pipe ends out of the child. Otherwise node would hold the write
  // end of its own stdin and never see end of file there. The copies made by dup2 on 0 and 1 do
  // not carry the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("fake: pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("fake: pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::string script = (source_dir() / "tests" / "fake-service" / "fake.js").string();
  std::string node = "node";
  // argv wants writable char pointers, so both strings are named locals that outlive the spawn
  // call.
  char* argv[] = {node.data(), script.data(), nullptr};
  // The p variant looks node up in PATH. Failure comes back as the return value, not in errno.
  int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    pid_ = -1;
    throw std::runtime_error(std::string("fake: cannot start node: ") + std::strerror(rc));
  }
  // Held open until stop(). Should the test process die first, the kernel closes it and the fake's
  // stdin reaches end of file.
  stdin_fd_ = in_pipe[1];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + ready_deadline;
  bool done = false;
  while (!done) {
    // The time left is worked out anew each round, so interrupted polls and partial lines cannot
    // stretch the deadline. Stopping at zero also matters because poll takes a negative timeout as
    // waiting forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_pipe[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    ssize_t got = ::read(out_pipe[0], buf, sizeof buf);
    // The parent has closed its copy of the write end, so a node that exits early shows up here as
    // end of file instead of using up the deadline.
    if (got <= 0) break;
    line.append(buf, static_cast<std::size_t>(got));
    if (line.find('\n') != std::string::npos) done = true;
  }
  ::close(out_pipe[0]);
  if (!done) {
    // A destructor does not run for an object whose constructor throws, so the process has to be
    // stopped by hand here and in the catch below.
    stop();
    throw std::runtime_error("fake: no ready line before the deadline");
  }
  try {
    // Reads come in blocks, so bytes past the first LF may be in the buffer; they are dropped.
    ready_ = nlohmann::json::parse(line.substr(0, line.find('\n')));
    http_port_ = ready_.at("http").get<int>();
    https_port_ = ready_.at("https").get<int>();
    ca_file_ = ready_.at("ca").get<std::string>();
  } catch (const std::exception& e) {
    stop();
    throw std::runtime_error(std::string("fake: bad ready line: ") + e.what());
  }
}

FakeService::~FakeService() { stop(); }

// Both members go back to -1 once released, which makes a second call do nothing.
void FakeService::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Give it a moment to remove its certificate folder, then make sure it is gone.
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      // WNOHANG returns 0 while the child still runs. A negative result means there is no child
      // left to wait for, so it ends the loop too. The 300 rounds of 10 ms allow about three
      // seconds before SIGKILL.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string FakeService::https_base(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(https_port_);
}

std::string FakeService::http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

qel_core::Endpoints FakeService::endpoints(std::string_view host) const {
  qel_core::Endpoints e;
  std::string base = https_base(host);
  e.helix_base = e.gql_base = e.oauth_base = e.hls_base = e.static_image_base = e.website_base =
      e.static_content_base = e.assets_base = base;
  e.bttv_api_base = e.bttv_image_base = e.seventv_api_base = e.seventv_image_base = e.recent_messages_base = base;
  e.chat_host = std::string(host);
  // Without an integer "chat" member the port keeps the default of Endpoints.
  if (ready_.contains("chat") && ready_["chat"].is_number_integer())
    e.chat_port = static_cast<std::uint16_t>(ready_["chat"].get<int>());
  e.ca_file = ca_file_;
  return e;
}

nlohmann::json FakeService::control(std::string_view method, std::string_view name, const nlohmann::json& body) const {
  std::string target = "/__fake/" + std::string(name);
  // A null body is sent as no bytes at all, not as the text "null".
  RawAnswer a = raw_call(http_port_, method, target, body.is_null() ? std::string() : body.dump());
  if (a.status < 200 || a.status > 299)
    throw std::runtime_error("fake control " + std::string(method) + " " + target + ": " + std::to_string(a.status) +
                             " " + a.body);
  // Parsing an empty string would throw, so an answer without a body becomes JSON null.
  if (a.body.empty()) return nullptr;
  return nlohmann::json::parse(a.body);
}

// `answer` is the method's own copy, so the members set here do not reach the caller. Erasing
// "once" keeps the answer sticky even if the caller's object carried that flag.
void FakeService::route(std::string_view method, std::string_view path, nlohmann::json answer) {
  answer["method"] = std::string(method);
  answer["path"] = std::string(path);
  answer.erase("once");
  control("POST", "route", answer);
}

void FakeService::once(std::string_view method, std::string_view path, nlohmann::json answer) {
  answer["method"] = std::string(method);
  answer["path"] = std::string(path);
  answer["once"] = true;
  control("POST", "route", answer);
}

void FakeService::unroute(std::string_view method, std::string_view path) {
  control("DELETE", "route?method=" + encode_component(method) + "&path=" + encode_component(path));
}

void FakeService::answer(std::string_view method, std::string_view path, int status, std::string body,
                         std::vector<std::pair<std::string, std::string>> headers) {
  // The body must be valid UTF-8, because dump() in control() throws on other bytes.
  nlohmann::json a = {{"status", status}, {"body", std::move(body)}};
  // Headers go as an array of pairs, since a JSON object would lose their order and merge repeated
  // names.
  nlohmann::json hs = nlohmann::json::array();
  for (auto& [k, v] : headers) hs.push_back({k, v});
  a["headers"] = hs;
  route(method, path, a);
}

// The same sticky and once split as route and once, but keyed by operation name and sent to
// gql/op.
void FakeService::answer_gql(std::string_view operation, nlohmann::json answer) {
  answer["operationName"] = std::string(operation);
  answer.erase("once");
  control("POST", "gql/op", answer);
}

void FakeService::once_gql(std::string_view operation, nlohmann::json answer) {
  answer["operationName"] = std::string(operation);
  answer["once"] = true;
  control("POST", "gql/op", answer);
}

std::vector<RecordedRequest> FakeService::gql_requests(std::string_view operation) const {
  return to_records(control("GET", "gql/requests?operationName=" + encode_component(operation)));
}

std::vector<RecordedRequest> FakeService::requests(std::optional<std::string_view> path) const {
  std::string name = "requests";
  if (path) name += "?path=" + encode_component(*path);
  return to_records(control("GET", name));
}

// Passing the deadline is not an error: the last list fetched is returned, possibly shorter than
// `count`, so the caller has to check its size.
std::vector<RecordedRequest> FakeService::wait_for_requests(std::string_view path, std::size_t count,
                                                            std::chrono::milliseconds deadline) const {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto got = requests(path);
    if (got.size() >= count || std::chrono::steady_clock::now() >= until) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FakeService::clear_requests() { control("DELETE", "requests"); }
void FakeService::reset() { control("POST", "reset"); }

}  // namespace qel_test
