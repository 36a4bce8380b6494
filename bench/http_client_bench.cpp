// Requests per second and CPU per request of HttpClient against a loopback keep-alive server,
// beside the same load from the curl command-line tool (`curl --parallel`), in one run.
//
//   http_client_bench [requests=20000] [concurrency=20]
//
// The server runs in a child process forked before any thread exists, so the CPU time measured
// for our client (getrusage of this process) and for curl (wait4 of its process) is the
// client's alone. Both clients see the same server, the same small answer and at most
// `concurrency` connections in flight, each reused for the whole run.
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false alarms inside inlined Asio code

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qel_core/http/client.hpp"
#include "qel_core/version.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

extern char** environ;

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";

asio::awaitable<void> serve(tcp::socket s) {
  asio::streambuf buf;
  try {
    for (;;) {
      std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
      buf.consume(n);  // GET requests only: no body to skip
      co_await asio::async_write(s, asio::buffer(kAnswer), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acc) {
  for (;;) {
    tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acc.get_executor(), serve(std::move(s)), asio::detached);
  }
}

// Forks the server; returns its pid and port.
std::pair<pid_t, int> start_server() {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    asio::io_context ctx(1);
    tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acc.listen(1024);
    int port = acc.local_endpoint().port();
    if (::write(fds[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    ::close(fds[1]);
    asio::co_spawn(ctx, accept_loop(acc), asio::detached);
    ctx.run();
    std::_Exit(0);
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) std::exit(1);
  ::close(fds[0]);
  return {pid, port};
}

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Figure {
  double wall = 0;
  double cpu = 0;
  int ok = 0;
};

void print(const char* name, const Figure& f, int requests) {
  std::printf("%-22s %7d ok of %d   %9.0f req/s   %7.1f us CPU/request   (%.2f s wall, %.2f s CPU)\n", name, f.ok,
              requests, requests / f.wall, f.cpu / requests * 1e6, f.wall, f.cpu);
}

Figure run_ours(const std::string& url, int requests, int concurrency) {
  asio::io_context ctx(1);
  qel_core::http::ClientOptions o;
  o.user_agent = std::string(qel_core::kUserAgent);
  o.max_idle_per_host = static_cast<std::size_t>(concurrency);
  o.idle_timeout = std::chrono::seconds(90);
  auto client = qel_core::http::HttpClient::create(ctx.get_executor(), o).value();
  std::atomic<int> next{0}, ok{0};
  auto worker = [&]() -> asio::awaitable<void> {
    while (next.fetch_add(1) < requests) {
      auto r = co_await client.get(url);
      if (r && r->status == 200 && r->body == "ok") ++ok;
    }
  };
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < concurrency; ++i) asio::co_spawn(ctx, worker(), asio::detached);
  ctx.run();
  auto t1 = std::chrono::steady_clock::now();
  ::getrusage(RUSAGE_SELF, &after);
  return {std::chrono::duration<double>(t1 - t0).count(), cpu_seconds(after) - cpu_seconds(before), ok.load()};
}

Figure run_curl(const std::string& url, int requests, int concurrency) {
  char tmpl[] = "/tmp/qel-bench-curl-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream cfg(tmpl);
    for (int i = 0; i < requests; ++i) cfg << "url = \"" << url << "\"\n";
  }
  std::string par = std::to_string(concurrency);
  std::vector<std::string> args = {"curl", "--parallel", "--parallel-max", par, "--silent", "--show-error", "--no-progress-meter",
                                   "--user-agent", std::string(qel_core::kUserAgent), "--config", tmpl};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Figure f;
  if (rc == 0) {
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    auto t1 = std::chrono::steady_clock::now();
    f.wall = std::chrono::duration<double>(t1 - t0).count();
    f.cpu = cpu_seconds(ru);
    f.ok = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? requests : 0;
  } else {
    std::fprintf(stderr, "cannot start curl\n");
  }
  ::unlink(tmpl);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int concurrency = argc > 2 ? std::atoi(argv[2]) : 20;
  if (requests <= 0 || concurrency <= 0) {
    std::fprintf(stderr, "usage: %s [requests] [concurrency]\n", argv[0]);
    return 2;
  }
  auto [server, port] = start_server();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bench";
  std::printf("loopback keep-alive server, %d GET requests, %d at a time\n", requests, concurrency);

  // A short warm-up for both, so neither pays for first-touch costs in its figure.
  (void)run_ours(url, 200, concurrency);
  (void)run_curl(url, 200, concurrency);

  Figure ours = run_ours(url, requests, concurrency);
  Figure ref = run_curl(url, requests, concurrency);
  print("HttpClient", ours, requests);
  print("curl --parallel", ref, requests);

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return ours.ok == requests ? 0 : 1;
}
