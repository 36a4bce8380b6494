// Starts the chat module of the fake service on its own (node modules/chat.js) and scripts it
// over its control API with a tiny blocking HTTP client of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "paths.hpp"
#include "qel_core/endpoints.hpp"

// Declared by hand because POSIX leaves that to the program. It is handed to the child so that
// node starts with the environment of the test run.
extern char** environ;

namespace qel_test {

// Owns one node process and the write end of its standard input. The constructor returns once the
// fake has printed its ready line, so ports and CA file are known before any other method runs;
// the methods that script the fake go through control(), which opens a new connection per request.
class ChatFake {
public:
  ChatFake() {
    // `in` feeds the child's standard input and `out` carries its standard output; index 0 is the
    // read end of each.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the write end of its own standard input, or it would never see end
    // of file when the destructor closes ours.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = (source_dir() / "tests/fake-service/modules/chat.js").string();
    char node[] = "node";
    char* argv[] = {node, script.data(), nullptr};
    // Looks node up in PATH and returns an error number directly, not -1 with errno.
    const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Nothing is ever written to it; holding it open is what keeps the fake running.
    stdin_fd_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("could not start node");
    }
    std::string line;
    // Reading byte by byte blocks until the first newline or until the child closes its output, so
    // an empty line means that it ended without reporting.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("chat fake did not report ready");
    ready_ = nlohmann::json::parse(line);
  }
  ~ChatFake() {
    ::close(stdin_fd_);  // the fake exits when its standard input closes
    int status = 0;
    // Up to 200 rounds of 10 ms, about two seconds, for the fake to leave by itself. After that it
    // is killed, and the last waitpid collects it so that no zombie stays behind.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptor and wait for the same process a second time.
  ChatFake(const ChatFake&) = delete;
  ChatFake& operator=(const ChatFake&) = delete;

  const nlohmann::json& ready() const { return ready_; }

  // Chat at 127.0.0.1 on one server of the ready line, trusting the run's CA.
  qel_core::Endpoints endpoints(const char* server = "chat") const {
    qel_core::Endpoints ep;
    ep.chat_host = "127.0.0.1";
    // An unknown server name throws here, since at() does not add a missing key.
    ep.chat_port = static_cast<std::uint16_t>(ready_.at(server).get<int>());
    ep.ca_file = ready_.at("ca").get<std::string>();
    ep.static_image_base = "https://img.test";
    return ep;
  }

  // One blocking request per connection. "Connection: close" makes the fake end the stream, which
  // is how the read loop knows that the answer is complete. A status outside 200 to 299 throws
  // with the answer's text.
  nlohmann::json control(const std::string& method, const std::string& name,
                         const nlohmann::json& body = nullptr) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(ready_.at("http").get<int>()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("control connect failed");
    }
    const std::string payload = body.is_null() ? "" : body.dump();
    const std::string req = method + " /__fake/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                            "\r\n\r\n" + payload;
    // write may take just a part of the request, so the loop goes on from the offset reached.
    for (std::size_t off = 0; off < req.size();) {
      const ssize_t n = ::write(fd, req.data() + off, req.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    std::string resp;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto sp = resp.find(' ');
    // In "HTTP/1.1 200 OK" the number follows the first space. An answer without a space gives 0,
    // which the range check below turns into an exception.
    const int status = sp == std::string::npos ? 0 : std::atoi(resp.c_str() + sp + 1);
    const auto split = resp.find("\r\n\r\n");
    const std::string text = split == std::string::npos ? "" : resp.substr(split + 4);
    if (status < 200 || status > 299) {
      throw std::runtime_error("control " + name + ": " + std::to_string(status) + " " + text);
    }
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }

  nlohmann::json connections() const { return control("GET", "chat/connections"); }
  void send_lines(const std::vector<std::string>& lines) const {
    control("POST", "chat/send", {{"lines", lines}});
  }
  void send_raw(const std::string& bytes) const;
  void close_newest() const { control("POST", "chat/close", nlohmann::json::object()); }

  // Polls the connection list until `pred` holds; throws after the deadline.
  nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                          std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto conns = connections();
      if (pred(conns)) return conns;
      // Checked after the predicate, so even a deadline of zero gets one look at the connections;
      // the message shows the last state seen.
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("condition not met: " + conns.dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // What the newest connection has written, once it holds `count` complete lines.
  std::vector<std::string> wait_lines(std::size_t count) const {
    // The emptiness test has to come first, because back() on an empty array is undefined. More
    // lines than `count` may come back.
    auto conns = wait_for([&](const nlohmann::json& c) { return !c.empty() && c.back()["lines"].size() >= count; });
    return conns.back()["lines"].get<std::vector<std::string>>();
  }

private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  nlohmann::json ready_;
};

// Goes out as Base64 because dump() throws on text that is not valid UTF-8, and raw bytes may be
// just that.
inline void ChatFake::send_raw(const std::string& bytes) const {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended and spilling ones into the higher
    // bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    // Three bytes make four 6-bit digits, highest first: "Man" becomes "TWFu".
    for (int k = 18; k >= 0; k -= 6) b64 += table[(v >> k) & 63];
  }
  // One or two bytes are left, and padding fills the group to four: "M" gives "TQ==", "Ma" gives
  // "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    b64 += table[(v >> 18) & 63];
    b64 += table[(v >> 12) & 63];
    b64 += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
    b64 += '=';
  }
  control("POST", "chat/send", {{"raw_b64", b64}});
}

}  // namespace qel_test
