// The worker's main loop over its mailbox.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/worker/worker_state.hpp"

namespace qel_app {

// Serves page commands, re-open requests and chat events until the command queue closes.
// `on_command` sees every command before it is handled (tests).
boost::asio::awaitable<void> serve(WorkerState& st, CommandReceiver commands,
                                   std::function<void(const NetCmd&)> on_command);

}  // namespace qel_app
