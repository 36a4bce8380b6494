// Relaying a 4 MB video segment through the local proxy against fetching it directly from the
// same loopback upstream, with the same HTTP client reading both. Prints the throughput ratio
// and how much the process's peak memory grew while relaying (the relay never holds a segment
// whole, so it should stay far below the segment size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qel_app/proxy/hls.hpp"
#include "qel_app/proxy/server.hpp"
#include "qel_core/http/client.hpp"
#include "qel_core/version.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kSegmentBytes = 4 * 1024 * 1024;
// Completion results arrive as a tuple with the error code first, so a closed connection ends a
// coroutine through a plain check instead of an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // On Linux this is a high-water mark in kilobytes that never falls, so a difference of two
  // readings shows only growth beyond the earlier peak.
  return u.ru_maxrss;
}

// A keep-alive HTTP/1.1 upstream that answers every request with the same segment.
asio::awaitable<void> serve_upstream(tcp::socket sock, std::shared_ptr<const std::string> body) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                           std::to_string(body->size()) + "\r\n\r\n";
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", use_tuple);
    if (ec) co_return;
    // Drops just the header block that was matched; bytes read past it stay in the buffer for the
    // next round. Requests are taken to have no body.
    buf.consume(n);
    // Head and segment go out as two buffers in one write, without joining them. Both must outlive
    // the write: the head lives in this coroutine's frame, the segment is held by the shared
    // pointer.
    const std::vector<asio::const_buffer> out{asio::buffer(head), asio::buffer(*body)};
    auto [wec, wn] = co_await asio::async_write(sock, out, use_tuple);
    if (wec) co_return;
  }
}

// The acceptor is taken by value so that the coroutine owns it after the constructor that started
// it has returned.
asio::awaitable<void> accept_upstream(tcp::acceptor acc, std::shared_ptr<const std::string> body) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), serve_upstream(std::move(sock), body), asio::detached);
  }
}

// Upstream, proxy and both clients share one io_context, run by four threads of its own. The
// benchmark thread stays outside them, so it may block in fetch.
struct World {
  asio::io_context ioc;
  // Keeps run() from returning while no work is pending; it is built from ioc and so must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  std::shared_ptr<qel_core::http::HttpClient> proxy_client;
  std::shared_ptr<qel_core::http::HttpClient> reader;
  std::string direct_url;
  std::string proxied_url;

  World() {
    auto body = std::make_shared<std::string>(kSegmentBytes, '\0');
    // The product's low byte repeats every 256 bytes; the shifted index changes every 512 and
    // varies the pattern. Byte 0 is 0, while byte 512 is 0 ^ 1 = 1.
    for (std::size_t i = 0; i < body->size(); ++i) (*body)[i] = static_cast<char>((i * 131) ^ (i >> 9));
    tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 let the system choose, so the real port has to be read before the acceptor is moved
    // away.
    const auto up_port = acc.local_endpoint().port();
    asio::co_spawn(ioc, accept_upstream(std::move(acc), body), asio::detached);

    qel_core::http::ClientOptions o;
    o.user_agent = std::string(qel_core::kUserAgent);
    proxy_client = std::make_shared<qel_core::http::HttpClient>(qel_core::http::HttpClient::create(ioc.get_executor(), o).value());
    reader = std::make_shared<qel_core::http::HttpClient>(qel_core::http::HttpClient::create(ioc.get_executor(), o).value());

    qel_core::Endpoints ep;
    // Replaces the default suffix list; the proxied address below names localhost as its host.
    ep.proxy_allow_suffixes = {"localhost"};
    auto ads = std::make_shared<qel_app::proxy::AdSkip>(ep);
    const auto port = qel_app::proxy::bind_and_serve(ioc.get_executor(), std::make_shared<const qel_app::proxy::WwwRoot>(),
                                                     proxy_client, std::make_shared<qel_app::proxy::ExtraPages>(), ads)
                          .value();
    direct_url = "http://localhost:" + std::to_string(up_port) + "/v1/segment/x.ts";
    // The upstream address is percent-encoded (%3A for a colon, %2F for a slash) to travel as a
    // single query value.
    proxied_url = "http://127.0.0.1:" + std::to_string(port) + "/proxy?url=http%3A%2F%2Flocalhost%3A" +
                  std::to_string(up_port) + "%2Fv1%2Fsegment%2Fx.ts";
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~World() {
    // stop() makes run() return even with accepts still waiting; the threads must be joined before
    // the members they use are destroyed.
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  // Reads the whole answer piece by piece, as the player does; gives the byte count.
  std::size_t fetch(const std::string& url) {
    std::promise<std::size_t> done;
    auto fut = done.get_future();
    // The coroutine refers to the promise on this stack frame, which holds because the caller
    // blocks on the future until the value is set.
    asio::co_spawn(
        ioc,
        [this, url, &done]() -> asio::awaitable<void> {
          qel_core::http::Request req;
          req.url = url;
          auto s = co_await reader->open(std::move(req));
          std::size_t n = 0;
          if (s) {
            for (;;) {
              auto piece = co_await s->next();
              // An error and the end of the body both end the loop, and a failed open leaves n at
              // 0, so the byte count is the caller's only sign of failure.
              if (!piece || !*piece) break;
              n += (*piece)->size();
            }
          }
          done.set_value(n);
        },
        asio::detached);
    return fut.get();
  }
};

World& world() {
  static World w;
  return w;
}

std::atomic<double> direct_seconds{0}, proxied_seconds{0};
long rss_before_proxy = 0, rss_after_proxy = 0;

void run_fetches(benchmark::State& state, const std::string& url, std::atomic<double>& best) {
  double fastest = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t n = world().fetch(url);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (n != kSegmentBytes) state.SkipWithError("short read");
    fastest = std::min(fastest, dt);
  }
  // The fastest single fetch feeds the closing summary, whereas the library's own throughput
  // covers all iterations.
  best = fastest;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentBytes));
}

void BM_DirectFetch(benchmark::State& state) { run_fetches(state, world().direct_url, direct_seconds); }
// Real time is needed because the transfer runs on other threads while this one merely waits.
// Registered first, so in an unfiltered run the world already exists when the proxy's memory
// baseline is taken.
BENCHMARK(BM_DirectFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThroughProxy(benchmark::State& state) {
  rss_before_proxy = peak_rss_kb();
  run_fetches(state, world().proxied_url, proxied_seconds);
  rss_after_proxy = peak_rss_kb();
  state.counters["peak_rss_growth_kB"] = static_cast<double>(rss_after_proxy - rss_before_proxy);
}
BENCHMARK(BM_ThroughProxy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A figure stays 0 when a filter leaves its benchmark out; the summary is then skipped, which
  // also avoids dividing by zero.
  if (direct_seconds > 0 && proxied_seconds > 0) {
    // Dividing the direct time by the proxied time gives proxied over direct throughput: 2 ms
    // against 4 ms is about 2097 and 1049 MB/s, ratio 0.50.
    std::printf("segment %zu bytes: direct %.1f MB/s, through the proxy %.1f MB/s, ratio %.2f; "
                "peak RSS grew by %ld kB while relaying\n",
                kSegmentBytes, kSegmentBytes / direct_seconds / 1e6, kSegmentBytes / proxied_seconds / 1e6,
                direct_seconds / proxied_seconds, rss_after_proxy - rss_before_proxy);
  }
  return 0;
}
