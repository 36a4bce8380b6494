// The network worker: the one task that serves the page, run on the thread "qel-net".
//
// Start-up builds the shared HTTP client, binds the local server, hands its port to the UI
// thread and makes the web view load the page; then the worker takes page commands until the
// command queue closes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/page/ui_event.hpp"
#include "qel_app/proxy/server.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_app/base/queue.hpp"
#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/http/client.hpp"

namespace qel_app {

class Probe;

// Settings of the worker that only tests change.
struct WorkerOptions {
  qel_core::Endpoints endpoints;
  proxy::ServerOptions server;
  ChannelTaskTimes times;
  // The test build's and the tests' probe (qel_app/probe_hooks.hpp); none in the shipped program.
  std::shared_ptr<Probe> probe;
};

// What the UI thread hands the worker, by move.
struct WorkerInputs {
  UiProxy proxy;
  PortSlot::Sender port_tx;
  qel_core::AppConfig cfg;
  std::filesystem::path settings_path;
  std::shared_ptr<const proxy::WwwRoot> www;
  CommandReceiver commands;
  WorkerOptions options;
};

// Runs the worker to its end: a failed start-up step (one line on standard error) or a closed
// command queue. Never throws.
boost::asio::awaitable<void> net_loop(WorkerInputs in);

}  // namespace qel_app
