#include "qel_app/worker/worker.hpp"

#include <cstdio>
#include <chrono>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_app/probe_hooks.hpp"
#include "qel_app/proxy/hls.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_app/worker/runtime.hpp"
#include "qel_app/worker/worker_loop.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/http/client.hpp"
#include "qel_core/version.hpp"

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
    // The local server and the shared client keep strands of their own on the runtime's pool,
    // beside the worker's strand rather than inside it (see runtime.hpp).
    const auto pool = pool_of(ex);

    // The one HTTP client shared by the local server's media proxy and the worker's tasks.
    // libcurl turns TCP no-delay on by itself.
    qel_core::http::ClientOptions http_opts;
    http_opts.user_agent = std::string(qel_core::kUserAgent);
    http_opts.connect_timeout = std::chrono::seconds(5);
    http_opts.timeout = qel_core::http::kSharedClientTimeLimit;
    http_opts.idle_timeout = std::chrono::seconds(90);
    http_opts.max_idle_per_host = 20;
    http_opts.ca_file = in.options.endpoints.ca_file;
    auto client = qel_core::http::HttpClient::create(pool, std::move(http_opts));
    if (!client) {
      print_err(client.error().to_string());  // the display text already reads "http: ..."
      co_return;
    }
    auto http = std::make_shared<qel_core::http::HttpClient>(std::move(client).value());
    if (in.options.probe) in.options.probe->http_client_built(*http);

    auto extra = std::make_shared<proxy::ExtraPages>();
    auto ad_skip = std::make_shared<proxy::AdSkip>(in.options.endpoints);

    auto port = proxy::bind_and_serve(pool, in.www, http, extra, ad_skip, in.options.server);
    if (!port) {
      // The system's own text, as in "proxy: could not resolve to any address".
      const auto* cause = port.error().source();
      print_err("proxy: " + (cause ? cause->text() : port.error().to_string()));
      co_return;
    }
    (void)in.port_tx.send(*port);  // the UI thread may have given up already

    const std::string proxy_base = "http://127.0.0.1:" + std::to_string(*port);
    boot_log("proxy " + proxy_base);
    navigate(in.proxy, proxy_base + "/index.html");
    boot_log("nav sent");

    auto helix = qel_core::helix::Helix::create(in.cfg, ex, in.options.endpoints, in.options.times.request_limit);
    if (!helix) {
      print_err(helix.error().to_string());
      co_return;
    }

    WorkerState st;
    st.ex = ex;
    st.proxy = in.proxy;
    st.cfg = std::move(in.cfg);
    st.settings_path = std::move(in.settings_path);
    st.endpoints = in.options.endpoints;
    st.proxy_base = proxy_base;
    st.http = http;
    st.helix = std::move(helix).value();
    st.mailbox = std::make_shared<WorkerMailbox>(ex, kChatInboxSlots);
    st.extra = extra;
    st.times = in.options.times;
    st.chat = ChatLink({st.ex, st.mailbox, st.proxy, st.endpoints, st.times, in.options.probe});
    co_await serve(st, std::move(in.commands), std::move(in.options.probe));
  } catch (const std::exception& e) {
    print_err(e.what());
  }
}

}  // namespace qel_app
