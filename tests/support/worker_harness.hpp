// The worker driven as the page drives it, without a window: qel:// URLs go through handle_qel,
// every posted page event is captured and read back, and the fake service plays the outside
// hosts, the chat server over real TLS among them. Header-only, for the app test programs.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_service.hpp"
#include "paths.hpp"
#include "qel_app/page/bridge.hpp"
#include "qel_app/worker.hpp"
#include "ui_recorder.hpp"

namespace qel_test {

class WorkerHarness : public ::testing::Test {
protected:
  using json = nlohmann::json;

  // Starts the worker; `tune` may change its options (shorter pauses, test hooks) first.
  void start(qel_core::AppConfig cfg, const std::function<void(qel_app::WorkerOptions&)>& tune = nullptr) {
    auto [cmd_tx, cmd_rx] = qel_app::CommandQueue::make();
    tx_ = std::move(cmd_tx);
    auto [ptx, prx] = qel_app::PortSlot::make();
    qel_app::WorkerOptions opts;
    opts.endpoints = fake_.endpoints();
    opts.times.follows_pause_step = std::chrono::milliseconds(20);
    opts.times.auth_interval_unit = std::chrono::milliseconds(10);
    if (tune) tune(opts);
    auto www = std::make_shared<const qel_app::proxy::WwwRoot>(std::map<std::string, std::string>{{"index.html", "<p>x</p>"}});
    qel_app::WorkerInputs in{qel_app::UiProxy(ui_), std::move(ptx), std::move(cfg), dir_.path() / "config.json", www,
                    std::move(cmd_rx), std::move(opts)};
    done_ = boost::asio::co_spawn(pool_, qel_app::net_loop(std::move(in)), boost::asio::use_future);
    auto port = prx.recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(port);
    port_ = *port;
  }

  void TearDown() override {
    tx_.reset();
    if (done_.valid()) done_.wait_for(std::chrono::seconds(10));
    pool_.stop();
    pool_.join();
  }

  void page(const std::string& url) { qel_app::handle_qel(url, tx_, [](const std::string&) {}); }

  // Every posted text in order; texts that are not page events (the "NAV:" one, the
  // picture-in-picture script) are kept as nameless entries so positions match the recorder's.
  std::vector<PageEvent> events() const {
    std::vector<PageEvent> out;
    for (const auto& t : ui_->texts()) out.push_back(parse_dispatch(t).value_or(PageEvent{}));
    return out;
  }

  // Waits until an event of that name at or after position `from` satisfies `pred`, and gives
  // its position; throws (failing the test) when none comes.
  std::size_t wait_event(const std::string& name, std::size_t from = 0,
                         const std::function<bool(const json&)>& pred = nullptr) {
    std::size_t found = SIZE_MAX;
    ui_->wait_for([&](const std::vector<std::string>& texts) {
      for (std::size_t i = from; i < texts.size(); ++i) {
        auto ev = parse_dispatch(texts[i]);
        if (ev && ev->name == name && (!pred || pred(ev->payload))) {
          found = i;
          return true;
        }
      }
      return false;
    });
    if (found == SIZE_MAX) throw std::runtime_error("no \"" + name + "\" event after " + std::to_string(from));
    return found;
  }

  json connections() const { return fake_.control("GET", "chat/connections"); }

  // The GraphQL requests of one operation: opening a channel also asks for its chatters.
  std::vector<qel_test::RecordedRequest> gql_requests(std::string_view operation) const {
    std::vector<qel_test::RecordedRequest> out;
    for (auto& r : fake_.requests(std::string_view("/gql"))) {
      const json body = json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("operationName", "") == operation) out.push_back(std::move(r));
    }
    return out;
  }

  // Waits until the newest chat connection has written a line that satisfies `pred`.
  bool wait_chat_line(const std::function<bool(const std::string&)>& pred, std::size_t min_conns = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      json conns = connections();
      if (conns.size() >= min_conns) {
        for (const auto& l : conns.back()["lines"]) {
          if (pred(l.get<std::string>())) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void server_says(const std::vector<std::string>& lines) { fake_.control("POST", "chat/send", {{"lines", lines}}); }

  qel_test::FakeService fake_;
  qel_test::TempDir dir_;
  boost::asio::thread_pool pool_{4};
  std::shared_ptr<qel_test::UiRecorder> ui_ = std::make_shared<qel_test::UiRecorder>();
  qel_app::CommandSender tx_;
  std::future<void> done_;
  std::uint16_t port_ = 0;
};

}  // namespace qel_test
