// What every task of an open channel works with, built by the worker in one place when it
// starts the task: the channel, the check that tells whether it is still the open one, where
// its page events go and the clients, settings and pauses it uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/page/ui_event.hpp"
#include "qel_app/base/shared_state.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_core/chat.hpp"
#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/helix/fwd.hpp"
#include "qel_core/http/client.hpp"

namespace qel_app {

// The channel generation a task was started for, and the shared counter it is compared with;
// every open and every leave moves the counter. Without a counter the task counts as current
// for its whole life.
struct GenerationCheck {
  std::shared_ptr<const std::atomic<std::uint64_t>> counter;
  std::uint64_t generation = 0;

  bool current() const { return !counter || counter->load() == generation; }
};

struct ChannelContext {
  std::string channel;  // the normalised login; empty when no channel was open
  GenerationCheck still_open;
  UiProxy proxy;
  qel_core::AppConfig settings;
  qel_core::Endpoints endpoints;
  std::shared_ptr<qel_core::http::HttpClient> http;
  std::shared_ptr<qel_core::helix::Helix> helix;
  SharedEmoteIndex emotes;
  SharedBadgeIndex badges;
  ChannelTaskTimes times;

  bool current() const { return still_open.current(); }

  // Posts one page event unless the channel was left or replaced by now: the page cannot tell
  // one channel's events from another's, so the test is made at the moment of posting. The
  // check and the post are one step: the worker's loop, which moves the generation and posts
  // the next channel's reset, runs on the same strand as every channel task (see runtime.hpp),
  // so nothing runs between the two. True when posted.
  bool post(PageEvent name, const nlohmann::json& payload) const;
  // One chat line ("chat"), drawn with the context's emotes and badges, under the same check.
  bool post_chat(const qel_core::chat::ChatMessage& message) const;
};

}  // namespace qel_app
