#include "qel_app/shell/boot.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qel_app/probe_hooks.hpp"
#include "qel_app/shell/shell.hpp"
#include "qel_app/worker/assets.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_app/worker/runtime.hpp"
#include "qel_core/config.hpp"
#include "qel_core/log.hpp"
#include "qel_core/text.hpp"

namespace qel_app {

namespace {

using qel_core::Error;
using qel_core::Result;

constexpr auto kPortWait = std::chrono::seconds(5);

// Whether a page command URL is "ready", its word read as the bridge reads it: after any number
// of "qel://", up to the query, without trailing slashes, in any case.
bool says_ready(std::string_view url) {
  constexpr std::string_view scheme = "qel://";
  while (url.substr(0, scheme.size()) == scheme) url.remove_prefix(scheme.size());
  url = url.substr(0, url.find('?'));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return qel_core::text::iequals_ascii(url, "ready");
}

// The page files, copied out of the embedded table once.
std::shared_ptr<const proxy::WwwRoot> load_page_files() {
  std::map<std::string, std::string> files;
  for (std::string_view path : SpaAssets::paths()) {
    if (auto f = SpaAssets::get(path)) files.emplace(std::string(path), std::string(f->data));
  }
  return std::make_shared<const proxy::WwwRoot>(std::move(files));
}

}  // namespace

Result<void> run(BootOptions opts) {
  boot_log("run()");

  auto www = load_page_files();
  boot_log("embedded_spa loaded " + std::to_string(www->size()) + " files");
  if (www->empty()) return Error::msg("embedded wwwroot/app is empty");
  boot_log("wwwroot embedded");

  auto loaded = qel_core::config::load_located();
  if (!loaded) return std::move(loaded).error();
  auto [cfg, settings_path] = std::move(loaded).value();
  boot_log(std::string("config loaded authed=") + (cfg.is_authed() ? "true" : "false") +
           " user=" + cfg.twitch.username + " path=" + settings_path.string());

  auto shell_r = Shell::create_event_loop();
  if (!shell_r) return std::move(shell_r).error();
  std::unique_ptr<Shell> shell = std::move(shell_r).value();
  UiProxy proxy = shell->proxy();

  if (auto w = shell->create_window("Plivon Chat", 420, 800); !w) return w.error();
  boot_log(std::string("window visible=") + (shell->window_visible() ? "true" : "false"));

  auto [cmd_tx, cmd_rx] = CommandQueue::make();
  CommandSender hook_tx = cmd_tx;

  std::shared_ptr<WorkerRuntime> runtime;
  try {
    runtime = std::make_shared<WorkerRuntime>();
  } catch (const std::system_error& e) {
    return Error::msg(e.what());
  }

  auto [port_tx, port_rx] = PortSlot::make();

  // The page's origin carries the server's port, and the page's own storage goes with its
  // origin: the port is kept in the data folder so that the next start can serve the same one.
  if (opts.worker.server.port_file.empty()) {
    opts.worker.server.port_file = qel_core::config::data_dir() / "qel-port";
  }

  const std::shared_ptr<Probe> probe = opts.worker.probe;  // the options go to the worker below
  WorkerInputs inputs{proxy,
                      std::move(port_tx),
                      cfg,
                      settings_path,
                      www,
                      std::move(cmd_rx),
                      std::move(opts.worker)};
  try {
    std::thread net([runtime, inputs = std::move(inputs)]() mutable {
      pthread_setname_np(pthread_self(), "qel-net");
      auto done = boost::asio::co_spawn(runtime->executor(), net_loop(std::move(inputs)), boost::asio::use_future);
      try {
        done.get();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
      }
      // Stopping the runtime ends every task still on it, the local server included, and
      // releases what they held (requests in flight, connections).
      runtime->stop();
    });
    net.detach();
  } catch (const std::system_error& e) {
    return Error::msg(e.what());
  }
  runtime.reset();

  auto port = port_rx.recv_timeout(kPortWait);
  if (!port) return std::move(port).error();

  const std::string origin = "http://127.0.0.1:" + std::to_string(*port);
  const std::string url = origin + "/index.html";
  boot_log("building webview with initial url: " + url);
  // The page's "ready" goes to the worker like every command; the shell learns from it on the
  // way, here on the UI thread, that the page runs.
  Shell* const page_host = shell.get();
  NavigationHook hook = [tx = std::move(hook_tx), origin, page_host, probe](std::string_view target,
                                                                           std::string_view current) {
    switch (decide_navigation(target, current, origin)) {
      case NavVerdict::Command:
        if (says_ready(target)) {
          if (probe && probe->lose_ready()) return false;
          page_host->page_alive();
        }
        handle_qel(target, tx, open_in_browser);
        return false;
      case NavVerdict::Allow:
        return true;
      case NavVerdict::Cancel:
        break;
    }
    return false;
  };
  if (auto v = shell->create_webview(url, std::move(hook), opts.page_alive_limit); !v) return v.error();
  boot_log("webview built");
  cmd_tx.reset();  // from now on the web view's hook holds the only sender

  if (probe) shell->show_to(*probe);
  shell.release()->run();  // the shell lives until the process ends
}

void boot_main(BootOptions opts) {
  qel_core::log::set_sink(&boot_log);  // the core library's few lines go to the boot log too
  boot_log("main start");
  auto r = run(std::move(opts));
  const std::string text = r ? std::string("event loop ended") : r.error().to_string();
  boot_log("run err: " + text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

void main() { boot_main(); }

}  // namespace qel_app
