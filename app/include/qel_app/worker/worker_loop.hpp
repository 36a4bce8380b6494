// The worker's main loop over its mailbox.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/worker/worker_state.hpp"

namespace qel_app {

class Probe;

// Serves page commands, the notes of its own tasks (a chat connect that ended, a chat retry
// that is due, a step of the sign-in) and chat events until the command queue closes.
// `probe`, when there is one, is shown every command before it is handled.
boost::asio::awaitable<void> serve(WorkerState& st, CommandReceiver commands, std::shared_ptr<Probe> probe);

}  // namespace qel_app
