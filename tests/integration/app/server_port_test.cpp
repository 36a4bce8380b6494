// The local server's choice of port across runs: the port the last run kept when it is free,
// else one the system chooses, over real loopback sockets.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "boot_log.hpp"
#include "paths.hpp"
#include "qel_app/proxy/port_file.hpp"
#include "qel_app/proxy/server.hpp"

namespace {

using namespace qel_app::proxy;
namespace fs = std::filesystem;

// Keeps one server running for a scope, as one run of the app would. The constructor hands the
// port file to bind_and_serve and stores the port it got, and the destructor ends the server.
// Tests build it once or several times on one file, then compare port, the file's text and the
// boot log. port stays 0 when binding failed.
struct Bound {
  boost::asio::thread_pool pool{1};
  std::uint16_t port = 0;
  explicit Bound(const fs::path& file) {
    ServerOptions opts;
    opts.port_file = file;
    auto www = std::make_shared<const WwwRoot>(std::map<std::string, std::string>{{"index.html", "x"}});
    auto r = bind_and_serve(pool.get_executor(), www, nullptr, nullptr, nullptr, opts);
    EXPECT_TRUE(r) << r.error();
    if (r) port = *r;
  }
  // stop() comes first because a server still waiting for connections counts as work, and join()
  // alone would wait for it without end.
  ~Bound() {
    pool.stop();
    pool.join();
  }
};

// A plain listener on 127.0.0.1 that holds a port as another program would.
struct Holder {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  Holder() {
    // sin_port stays 0 from the zeroed struct, so the system picks a free port, and getsockname
    // has to read back which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Holder() { ::close(fd); }
};

std::string text_of(const fs::path& p) { return qel_test::read_file(p); }

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A port that was free a moment ago: the system's choice, released at once.
std::uint16_t free_port() {
  // The return value is copied before h closes its socket. No connection was ever made to it, so
  // nothing lingers on the port and it can be bound again at once.
  Holder h;
  return h.port;
}

TEST(ServerPort, MissingFileGivesTheSystemsChoiceAndKeepsIt) {
  qel_test::BootLog boot;
  const fs::path file = boot.dir() / "port";
  Bound b(file);
  ASSERT_NE(b.port, 0);
  EXPECT_EQ(text_of(file), std::to_string(b.port) + "\n");
  // A missing file is the normal first run, so nothing is logged about it.
  EXPECT_EQ(boot.count("proxy port"), 0u) << boot.text();
}

TEST(ServerPort, TheKeptPortIsTakenAgainWhenFree) {
  qel_test::BootLog boot;
  const fs::path file = boot.dir() / "port";
  std::uint16_t first = 0;
  {
    Bound b(file);
    first = b.port;
    // A page connection the server ends itself leaves its side of it waiting out its time on
    // the port, as a real run's connections do.
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(first);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // "Connection: close" makes the server the side that closes first, so the waiting state stays
    // on its port and not on the client's.
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[512];
    // Reads until the server's end of stream. Closing c earlier could make the client the first to
    // close, and the test would lose its point.
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }
  // The first server ended with the block above, so only the lingering connection could stand in
  // the way of the same port.
  Bound again(file);
  EXPECT_EQ(again.port, first);
  EXPECT_EQ(text_of(file), std::to_string(first) + "\n");
}

TEST(ServerPort, AFileWrittenByHandIsFollowed) {
  qel_test::BootLog boot;
  const fs::path file = boot.dir() / "port";
  const std::uint16_t want = free_port();
  write(file, std::to_string(want));  // no line end
  Bound b(file);
  EXPECT_EQ(b.port, want);
}

TEST(ServerPort, ABadFileIsNotedAndReplaced) {
  // The bad texts cover empty, letters, both sides of the range 1 to 65535, a sign, a leading
  // blank, a second line end, a leading zero and a number too big for 64 bits. The length 3 keeps
  // the zero byte in the last one; without it the text would be a valid "80".
  const std::vector<std::string> bad = {"", "abc\n", "0\n", "65536\n", "-5\n", " 8080\n", "8080\n\n", "0123\n",
                                        "99999999999999999999\n", std::string("80\0", 3)};
  for (const auto& text : bad) {
    qel_test::BootLog boot;
    const fs::path file = boot.dir() / "port";
    write(file, text);
    Bound b(file);
    ASSERT_NE(b.port, 0) << text;
    EXPECT_EQ(text_of(file), std::to_string(b.port) + "\n") << text;
    EXPECT_EQ(boot.count("proxy port file " + file.string() + " ignored: holds no port number"), 1u)
        << text << "\n" << boot.text();
  }
  qel_test::BootLog boot;
  const fs::path folder = boot.dir() / "port";
  // A folder in the file's place gets its own message, and the server still finds a port.
  fs::create_directories(folder);
  Bound b(folder);
  EXPECT_NE(b.port, 0);
  EXPECT_EQ(boot.count("ignored: not a regular file"), 1u) << boot.text();
}

TEST(ServerPort, ATakenPortGivesAnotherAndLeavesTheFileToItsHolder) {
  qel_test::BootLog boot;
  const fs::path file = boot.dir() / "port";
  Holder other;
  write(file, std::to_string(other.port) + "\n");
  Bound b(file);
  ASSERT_NE(b.port, 0);
  EXPECT_NE(b.port, other.port);
  // The file keeps the taken port although this run serves on another one, so a later run can
  // return to it.
  EXPECT_EQ(text_of(file), std::to_string(other.port) + "\n");
  EXPECT_EQ(boot.count("proxy port " + std::to_string(other.port) + " not free ("), 1u) << boot.text();
}

TEST(ServerPort, TwoInstancesAtOnceBothServeAndTheFirstKeepsTheFile) {
  qel_test::BootLog boot;
  const fs::path file = boot.dir() / "port";
  // The order matters: first writes its port to the file, and second then reads that port, finds
  // it taken and falls back without rewriting the file.
  Bound first(file);
  Bound second(file);
  ASSERT_NE(first.port, 0);
  ASSERT_NE(second.port, 0);
  EXPECT_NE(first.port, second.port);
  EXPECT_EQ(text_of(file), std::to_string(first.port) + "\n");
}

TEST(ServerPort, AnUnwritableFileIsNotedAndTheServerStillRuns) {
  qel_test::BootLog boot;
  // The parent folder does not exist, so the file reads as missing and the write afterwards fails.
  const fs::path file = boot.dir() / "no-such-folder" / "port";
  Bound b(file);
  EXPECT_NE(b.port, 0);
  EXPECT_EQ(boot.count("proxy port file " + file.string() + " not written: io: "), 1u) << boot.text();
}

TEST(ServerPort, ReadingAndWritingTheFile) {
  qel_test::TempDir dir;
  const fs::path file = dir.path() / "port";
  EXPECT_FALSE(read_port_file(file).port);
  // An empty problem with no port means there is no file; a file with bad content would name a
  // problem.
  EXPECT_EQ(read_port_file(file).problem, "");
  // 65535 and 1 are the two ends of the range a port file may hold.
  ASSERT_TRUE(write_port_file(file, 65535));
  EXPECT_EQ(read_port_file(file).port, 65535);
  ASSERT_TRUE(write_port_file(file, 1));
  EXPECT_EQ(read_port_file(file).port, 1);
  // Only the file itself is left behind, no temporary one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
