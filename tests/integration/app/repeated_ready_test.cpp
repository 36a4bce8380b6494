// The page says "ready" again when its first one went unanswered, and after a reload of its web
// view. Every "ready" is answered with the config; what a start does only once stays done once.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_service.hpp"
#include "ui_recorder.hpp"
#include "worker_harness.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RepeatedReady : public qel_test::WorkerHarness {};

TEST_F(RepeatedReady, EveryReadyGetsTheConfigAndTheCachesAreFetchedOnce) {
  fake_->route("GET", "/helix/users", {{"json", {{"data", {{{"id", "11"}, {"login", "viewer"}, {"display_name", "Viewer"}}}}}}});
  start(qel_core::AppConfig{{"", "", "viewer", "tok123"}});
  page("qel://ready");
  const auto first_at = wait_event("config");
  ASSERT_EQ(fake_->wait_for_requests("/helix/chat/badges/global", 1).size(), 1u);
  page("qel://ready");
  const auto second_at = wait_event("config", first_at + 1);
  EXPECT_EQ(events()[second_at].payload, events()[first_at].payload);
  EXPECT_EQ(events()[second_at].payload["authed"], true);
  // A third "ready" and the followed list after it: the list's request comes after whatever
  // the "ready" before it started.
  page("qel://ready");
  wait_event("config", second_at + 1);
  page("qel://refreshFollows");
  ASSERT_EQ(fake_->wait_for_requests("/helix/channels/followed", 1).size(), 1u);
  EXPECT_EQ(fake_->wait_for_requests("/helix/chat/badges/global", 2, 500ms).size(), 1u)
      << "the run-wide caches were fetched again";
  EXPECT_EQ(fake_->requests(std::string_view("/helix/chat/emotes/global")).size(), 1u);
}

}  // namespace
