// The worker's start-up without a window: port hand-over, page navigation, local server, and
// commands from the page reaching the worker; and its end, which lets go of everything. The
// fake plays every outside host, so nothing leaves the loopback interface.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qel_app/probe_hooks.hpp"
#include "qel_app/worker/runtime.hpp"
#include "qel_app/worker/worker.hpp"
#include "qel_core/http/client.hpp"
#include "qel_core/text.hpp"
#include "shared_fake.hpp"
#include "ui_recorder.hpp"

namespace qel_core::http {

// The client's own watch, which only tests reach.
struct HttpClientProbe {
  static std::weak_ptr<const void> watch(const HttpClient& c) { return c.watch(); }
};

}  // namespace qel_core::http

namespace {

using namespace qel_app;
using namespace std::chrono_literals;

// Sends a GET to the local server; the connection is returned open (-1 when it failed).
int send_get(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

std::string fetch(std::uint16_t port, const std::string& target) {
  const int fd = send_get(port, target);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// What the worker shows its probe: the names of the commands it takes, and its HTTP client.
class SeenProbe final : public Probe {
public:
  void command_taken(const NetCmd& c) override {
    std::lock_guard lk(mu_);
    seen_.emplace_back(net_cmd_name(c));
    cv_.notify_all();
  }
  void http_client_built(const qel_core::http::HttpClient& c) override {
    std::lock_guard lk(mu_);
    client_ = qel_core::http::HttpClientProbe::watch(c);
  }

  bool wait_seen(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::weak_ptr<const void> client() const {
    std::lock_guard lk(mu_);
    return client_;
  }

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::weak_ptr<const void> client_;
};

// The worker on a runtime of its own, as the program runs it.
struct Worker {
  WorkerRuntime runtime;
  std::shared_ptr<qel_test::UiRecorder> ui = std::make_shared<qel_test::UiRecorder>();
  std::shared_ptr<SeenProbe> probe = std::make_shared<SeenProbe>();
  CommandSender tx;
  std::optional<PortSlot::Receiver> port_rx;
  std::future<void> done;

  explicit Worker(WorkerOptions opts) {
    auto [cmd_tx, cmd_rx] = CommandQueue::make();
    tx = std::move(cmd_tx);
    auto [ptx, prx] = PortSlot::make();
    port_rx.emplace(std::move(prx));
    opts.probe = probe;
    auto www = std::make_shared<const proxy::WwwRoot>(
        std::map<std::string, std::string>{{"index.html", "<p>page</p>"}});
    WorkerInputs in{UiProxy(ui), std::move(ptx), {}, "config.json", www, std::move(cmd_rx), std::move(opts)};
    done = boost::asio::co_spawn(runtime.executor(), net_loop(std::move(in)), boost::asio::use_future);
  }
  // The page gone, the worker ends; then its runtime stops, as the thread "qel-net" does.
  ~Worker() {
    tx.reset();
    done.wait_for(10s);
    runtime.stop();
  }
};

class WorkerStartup : public qel_test::SharedFakeTest {
protected:
  // The fake's endpoints: no host name of the real service is ever looked up.
  WorkerOptions loopback() const {
    WorkerOptions opts;
    opts.endpoints = fake_->endpoints();
    return opts;
  }
};

TEST_F(WorkerStartup, SendsPortNavigatesAndServesThePage) {
  Worker w(loopback());
  auto port = w.port_rx->recv_timeout(10s);
  ASSERT_TRUE(port) << port.error();
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/index.html";
  ASSERT_TRUE(w.ui->wait_for([&](const auto& t) { return !t.empty(); }));
  const auto posted = w.ui->messages();
  ASSERT_EQ(posted.size(), 1u);
  const auto* nav = std::get_if<ui::Navigate>(&posted[0]);
  ASSERT_NE(nav, nullptr) << "the first message is not a navigation";
  EXPECT_EQ(nav->url, url);

  const std::string page = fetch(*port, "/index.html");
  EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("\r\n\r\n<p>page</p>"), std::string::npos) << page;

  // The page's commands, as the web view's hook hands them over, reach the worker in order.
  const UrlOpener no_browser = [](const std::string&) {};
  handle_qel("qel://ready", w.tx, no_browser);
  handle_qel("qel://connect?channel=abc", w.tx, no_browser);
  handle_qel("qel://ready", w.tx, no_browser);
  ASSERT_TRUE(w.probe->wait_seen(3));
  EXPECT_EQ(w.probe->seen(), (std::vector<std::string>{"Ready", "Connect", "Ready"}));

  // The last sender gone (the web view closed): the worker ends.
  w.tx.reset();
  ASSERT_EQ(w.done.wait_for(10s), std::future_status::ready);
}

TEST_F(WorkerStartup, BindFailureEndsTheWorkerBeforeThePort) {
  WorkerOptions opts = loopback();
  opts.server.bind_address = "not-an-address";
  testing::internal::CaptureStderr();
  Worker w(std::move(opts));
  auto port = w.port_rx->recv_timeout(10s);
  ASSERT_EQ(w.done.wait_for(10s), std::future_status::ready);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().to_string(), "channel is empty and sending half is closed");
  EXPECT_NE(err.find("proxy: could not resolve to any address\n"), std::string::npos) << err;
  EXPECT_TRUE(w.ui->texts().empty());
}

TEST_F(WorkerStartup, HttpClientFailureEndsTheWorkerBeforeThePort) {
  WorkerOptions opts = loopback();
  opts.endpoints.ca_file = "/nonexistent/qel-test-ca.pem";  // a CA file that cannot be read
  testing::internal::CaptureStderr();
  Worker w(std::move(opts));
  auto port = w.port_rx->recv_timeout(10s);
  ASSERT_EQ(w.done.wait_for(10s), std::future_status::ready);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().to_string(), "channel is empty and sending half is closed");
  EXPECT_EQ(err.rfind("http: ", 0), 0u) << err;
  EXPECT_EQ(err.find("proxy"), std::string::npos) << err;
}

// A request in flight when the worker ends holds the shared client (and the client the
// request): stopping the runtime must still let go of both, and of the coroutine waiting.
TEST_F(WorkerStartup, StopReleasesTheHttpClientWithARequestInFlight) {
  fake_->route("GET", "/slow/seg.ts", {{"status", 200}, {"body", "late"}, {"delay_ms", 60000}});
  WorkerOptions opts = loopback();
  opts.endpoints.proxy_allow_suffixes = {"localhost"};
  auto w = std::make_unique<Worker>(std::move(opts));
  auto port = w->port_rx->recv_timeout(10s);
  ASSERT_TRUE(port) << port.error();
  const std::weak_ptr<const void> client = w->probe->client();  // shown before the server binds

  // The media proxy's request goes out on the shared client, and the fake holds its answer.
  const int page = send_get(*port, "/proxy?url=" + qel_core::text::percent_encode(fake_->https_base("localhost") + "/slow/seg.ts"));
  ASSERT_GE(page, 0);
  EXPECT_EQ(fake_->wait_for_requests("/slow/seg.ts", 1).size(), 1u);
  ASSERT_FALSE(client.expired());

  w.reset();
  EXPECT_TRUE(client.expired()) << "the shared HTTP client outlived the worker's runtime";
  ::close(page);
}

}  // namespace
