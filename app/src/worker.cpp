/*
 * Runs the worker's coroutine: it starts the local proxy, passes the port on, sends the page's
 * address as a "NAV:" event, then feeds commands to the optional hook. A failed bind or a
 * std::exception ends it with a line on stderr.
 */
#include "qel_app/worker.hpp"

#include <cstdio>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_app/boot_log.hpp"
#include "qel_app/proxy_hls.hpp"

namespace qel_app {

namespace {

void print_err(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

boost::asio::awaitable<void> net_loop(WorkerInputs in) {
  try {
    auto ex = co_await boost::asio::this_coro::executor;

    auto extra = std::make_shared<proxy::ExtraPages>();
    auto ad_skip = std::make_shared<proxy::AdSkip>(in.options.endpoints.ad_server_label);

    // Bound before the address goes out, since the URL needs the port returned here.
    auto port = proxy::bind_and_serve(ex, in.www, nullptr, extra, ad_skip, in.options.server);
    if (!port) {
      print_err("proxy: " + port.error().to_string());
      co_return;
    }
    (void)in.port_tx.send(*port);  // the UI thread may have given up already

    const std::string proxy_base = "http://127.0.0.1:" + std::to_string(*port);
    boot_log("proxy " + proxy_base);
    (void)in.proxy.send("NAV:" + proxy_base + "/index.html");
    boot_log("nav sent");

    // An empty receive ends the loop; without a hook, commands are taken and dropped.
    while (auto c = co_await in.commands.async_receive()) {
      if (in.options.on_command) in.options.on_command(*c);
    }
  } catch (const std::exception& e) {
    print_err(e.what());
  }
}

}  // namespace qel_app
