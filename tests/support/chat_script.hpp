// Scripting the chat server of the fake service (modules/chat.js) from a test: what it sends,
// when it closes, and waiting on what the client wrote. Header-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "qel_core/endpoints.hpp"

namespace qel_test {

class ChatScript {
public:
  explicit ChatScript(const FakeService& fake) : fake_(fake) {}

  // Chat at 127.0.0.1 on one chat server of the ready line, trusting the run's CA.
  qel_core::Endpoints endpoints(const char* server = "chat") const {
    qel_core::Endpoints ep = fake_.endpoints();
    ep.chat_port = static_cast<std::uint16_t>(fake_.ready().at(server).get<int>());
    ep.static_image_base = "https://img.test";
    return ep;
  }

  nlohmann::json connections() const { return fake_.control("GET", "chat/connections"); }
  void reset() const { fake_.control("POST", "chat/reset"); }
  void send_lines(const std::vector<std::string>& lines) const {
    fake_.control("POST", "chat/send", {{"lines", lines}});
  }
  void send_raw(const std::string& bytes) const {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 2 < bytes.size(); i += 3) {
      const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
      for (int k = 18; k >= 0; k -= 6) b64 += table[(v >> k) & 63];
    }
    if (i < bytes.size()) {
      unsigned v = byte(i) << 16;
      if (i + 1 < bytes.size()) v |= byte(i + 1) << 8;
      b64 += table[(v >> 18) & 63];
      b64 += table[(v >> 12) & 63];
      b64 += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
      b64 += '=';
    }
    fake_.control("POST", "chat/send", {{"raw_b64", b64}});
  }
  void close_newest() const { fake_.control("POST", "chat/close", nlohmann::json::object()); }

  // Polls the connection list until `pred` holds; throws after the deadline.
  nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                          std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    nlohmann::json conns;
    if (!poll(pred, deadline, conns)) throw std::runtime_error("condition not met: " + conns.dump());
    return conns;
  }

  // Whether the newest connection, once there are at least `min_conns`, has written a line that
  // satisfies `pred` within the deadline.
  bool wait_line(const std::function<bool(const std::string&)>& pred, std::size_t min_conns = 1,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    nlohmann::json conns;
    return poll(
        [&](const nlohmann::json& c) {
          if (c.size() < min_conns || c.empty()) return false;
          for (const auto& l : c.back()["lines"]) {
            if (pred(l.get<std::string>())) return true;
          }
          return false;
        },
        deadline, conns);
  }

  // Whether the server has seen `n` connections within the deadline.
  bool wait_connections(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    nlohmann::json conns;
    return poll([&](const nlohmann::json& c) { return c.size() >= n; }, deadline, conns);
  }

  // Whether connection `id` (1-based, in connect order) has been closed within the deadline.
  bool wait_closed(std::size_t id, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    nlohmann::json conns;
    return poll([&](const nlohmann::json& c) { return c.size() >= id && c[id - 1]["open"] == false; }, deadline,
                conns);
  }

  // The lines the newest connection has written, once it has written at least `count`.
  std::vector<std::string> wait_lines(std::size_t count) const {
    auto conns = wait_for([&](const nlohmann::json& c) { return !c.empty() && c.back()["lines"].size() >= count; });
    return conns.back()["lines"].get<std::vector<std::string>>();
  }

private:
  // Polls the connection list until `pred` holds (true) or the deadline passes (false); `conns`
  // is the last list seen.
  bool poll(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds deadline,
            nlohmann::json& conns) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      conns = connections();
      if (pred(conns)) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const FakeService& fake_;
};

}  // namespace qel_test
