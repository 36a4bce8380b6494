// The program's local server on its own, for browser tests that must go through the real media
// proxy route: it serves a built page from a folder and proxies the hosts it is told to allow,
// trusting one extra CA (the fake service's). It prints {"port":N} once listening and stops when
// its standard input closes. QEL_PROXY_UPSTREAM_LIMIT_MS, when set, shortens the proxy's
// upstream limit, so that a test of a silent upstream need not wait the shipped one out.
//
//   qel_page_proxy_server <page folder> <CA file> <allowed host suffix>...
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "qel_app/proxy/hls.hpp"
#include "qel_app/proxy/server.hpp"
#include "qel_core/http/client.hpp"
#include "qel_core/version.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: qel_page_proxy_server <page folder> <CA file> <allowed host suffix>...\n";
    return 2;
  }
  const fs::path root(argv[1]);
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    files.emplace(fs::relative(it->path(), root).generic_string(),
                  std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  if (ec || files.find("index.html") == files.end()) {
    std::cerr << "no built page in " << root << "\n";
    return 2;
  }

  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  qel_core::http::ClientOptions o;
  o.user_agent = std::string(qel_core::kUserAgent);
  o.ca_file = argv[2];
  o.connect_timeout = 5s;
  o.timeout = 20s;
  auto client = qel_core::http::HttpClient::create(ioc.get_executor(), o);
  if (!client) {
    std::cerr << "http client: " << client.error() << "\n";
    return 1;
  }
  qel_core::Endpoints ep;
  ep.proxy_allow_suffixes.assign(argv + 3, argv + argc);
  qel_app::proxy::ServerOptions opts;
  if (const char* limit = std::getenv("QEL_PROXY_UPSTREAM_LIMIT_MS"); limit != nullptr && *limit != '\0') {
    opts.upstream_limit = std::chrono::milliseconds(std::strtol(limit, nullptr, 10));
  }
  auto port = qel_app::proxy::bind_and_serve(
      ioc.get_executor(), std::make_shared<const qel_app::proxy::WwwRoot>(std::move(files)),
      std::make_shared<qel_core::http::HttpClient>(*client), std::make_shared<qel_app::proxy::ExtraPages>(),
      std::make_shared<qel_app::proxy::AdSkip>(ep), opts);
  if (!port) {
    std::cerr << "listen: " << port.error() << "\n";
    return 1;
  }
  std::cout << "{\"port\":" << *port << "}" << std::endl;

  std::thread stdin_watch([&] {
    for (int c; (c = std::getchar()) != EOF;) {
    }
    work.reset();
    ioc.stop();
  });
  ioc.run();
  stdin_watch.join();
  return 0;
}
