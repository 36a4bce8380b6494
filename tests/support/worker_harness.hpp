// The worker under test without a window, against the suite's shared fake service (reset before
// each test). Header-only, for the app test programs.
//
// `WorkerTaskTest` runs one of the worker's tasks alone: on a runtime of its own, built as the
// program builds the worker's (`runtime_.executor()` is where the worker's tasks run), every
// page event it posts captured in `ui_`, and a data folder of its own whose boot log can be
// read back.
// `WorkerHarness` runs the whole worker as the page drives it: qel:// URLs go through
// handle_qel, and the fake plays the outside hosts, the chat server over real TLS among them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "boot_log.hpp"
#include "chat_script.hpp"
#include "fake_service.hpp"
#include "paths.hpp"
#include "qel_app/page/bridge.hpp"
#include "qel_app/worker/runtime.hpp"
#include "qel_app/worker/worker.hpp"
#include "shared_fake.hpp"
#include "ui_recorder.hpp"

namespace qel_test {

class WorkerTaskTest : public SharedFakeTest {
protected:
  using json = nlohmann::json;

  // A task still sleeping its cycle is dropped with the runtime rather than waited for (the
  // runtime, a member of this base, outlives the clients a test's own members hold).
  void TearDown() override { runtime_.stop(); }

  // Starts a task where the worker's tasks run.
  std::future<void> spawn(boost::asio::awaitable<void> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
  }

  // Runs a task to its end; a task that has not ended after 30 s fails the test.
  void run(boost::asio::awaitable<void> task) {
    auto done = spawn(std::move(task));
    const bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the task did not end";
    if (ended) done.get();
  }

  // The boot log of the test's own data folder.
  std::string log() const { return boot_.text(); }
  bool wait_log(std::string_view what, std::size_t times = 1) const { return boot_.wait_for(what, times); }

  std::vector<PageEvent> events_named(const std::string& name) const { return ui_->events_named(name); }
  bool wait_count(const std::string& name, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return ui_->wait_count(name, count, limit);
  }
  // Names of the page events posted so far (or of `evs`), in order.
  std::vector<std::string> names() const { return names(ui_->page_events()); }
  static std::vector<std::string> names(const std::vector<PageEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& ev : evs) out.push_back(ev.name);
    return out;
  }

  BootLog boot_;
  qel_app::WorkerRuntime runtime_;
  std::shared_ptr<UiRecorder> ui_ = std::make_shared<UiRecorder>();
};

class WorkerHarness : public WorkerTaskTest {
protected:
  // Starts the worker; `tune` may change its options (shorter pauses, a probe) first.
  void start(qel_core::AppConfig cfg, const std::function<void(qel_app::WorkerOptions&)>& tune = nullptr) {
    auto [cmd_tx, cmd_rx] = qel_app::CommandQueue::make();
    tx_ = std::move(cmd_tx);
    auto [ptx, prx] = qel_app::PortSlot::make();
    qel_app::WorkerOptions opts;
    opts.endpoints = fake_->endpoints();
    opts.times.follows_pause_step = std::chrono::milliseconds(20);
    opts.times.auth_interval_unit = std::chrono::milliseconds(10);
    if (tune) tune(opts);
    auto www = std::make_shared<const qel_app::proxy::WwwRoot>(std::map<std::string, std::string>{{"index.html", "<p>x</p>"}});
    qel_app::WorkerInputs in{qel_app::UiProxy(ui_), std::move(ptx), std::move(cfg), config_path(), www,
                             std::move(cmd_rx), std::move(opts)};
    done_ = spawn(qel_app::net_loop(std::move(in)));
    auto port = prx.recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(port);
    port_ = *port;
  }

  // The last sender gone, the worker ends; then its runtime stops.
  void TearDown() override {
    tx_.reset();
    if (done_.valid()) done_.wait_for(std::chrono::seconds(10));
    WorkerTaskTest::TearDown();
  }

  void page(const std::string& url) { qel_app::handle_qel(url, tx_, [](const std::string&) {}); }

  // Where the worker keeps its settings file.
  std::filesystem::path config_path() const { return boot_.dir() / "config.json"; }

  std::vector<PageEvent> events() const { return ui_->events(); }
  std::size_t count(const std::string& name, std::size_t from = 0) const { return ui_->count(name, from); }
  std::size_t wait_event(const std::string& name, std::size_t from = 0,
                         const std::function<bool(const json&)>& pred = nullptr) {
    return ui_->wait_event(name, from, pred);
  }

  json connections() const { return chat_.connections(); }
  bool wait_chat_line(const std::function<bool(const std::string&)>& pred, std::size_t min_conns = 1) {
    return chat_.wait_line(pred, min_conns);
  }
  void server_says(const std::vector<std::string>& lines) { chat_.send_lines(lines); }

  ChatScript chat_{*fake_};
  qel_app::CommandSender tx_;
  std::future<void> done_;
  std::uint16_t port_ = 0;
};

}  // namespace qel_test
