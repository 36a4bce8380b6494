// Cost of turning raw chat lines into what the page shows: parse each line, then render the
// body and badge fragments of every message. Measured over 1,000 realistic lines, in lines per
// second. After the C++ figures the run prints the same lines through the npm package
// irc-message under Node (parse only), as a reference from a widely used parser.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include <unistd.h>

#include "chat_lines.hpp"
#include "qel_core/chat.hpp"
#include "qel_core/irc/client.hpp"

namespace {

const std::vector<std::string>& lines() {
  static const auto l = qel_bench::realistic_chat_lines(1000);
  return l;
}

void BM_ParseLine(benchmark::State& state) {
  const auto& ls = lines();
  for (auto _ : state) {
    for (const auto& line : ls) {
      auto ev = qel_core::irc::parse_line(line);
      benchmark::DoNotOptimize(ev);
    }
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * ls.size()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseLine)->Unit(benchmark::kMicrosecond);

void BM_ParseAndRender(benchmark::State& state) {
  const auto& ls = lines();
  for (auto _ : state) {
    for (const auto& line : ls) {
      auto ev = qel_core::irc::parse_line(line);
      if (!ev) continue;
      if (const auto* m = ev->get_if<qel_core::irc::IrcEvent::Message>()) {
        std::string body = qel_core::chat::parts_to_html(m->message.parts);
        std::string badges = qel_core::chat::badges_html_resolved(m->message.badges, nullptr);
        benchmark::DoNotOptimize(body);
        benchmark::DoNotOptimize(badges);
      }
    }
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * ls.size()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseAndRender)->Unit(benchmark::kMicrosecond);

// One hostile line with `n` distinct tags (and a repeat of the first at the end): the time per
// tag must stay flat as `n` grows, which the complexity fit below reports as O(N).
void BM_ParseLineWithManyTags(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string line = "@";
  for (std::size_t i = 0; i < n; ++i) line += "key-" + std::to_string(i) + "=v\\s" + std::to_string(i) + ";";
  line += "key-0=again :a!a@a.tmi.test PRIVMSG #c :hello";
  for (auto _ : state) {
    auto ev = qel_core::irc::parse_line(line);
    benchmark::DoNotOptimize(ev);
  }
  state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
  state.counters["tags/s"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseLineWithManyTags)
    ->RangeMultiplier(5)
    ->Range(400, 50000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// The same lines through irc-message under Node, if its packages are installed.
void run_reference() {
  const std::string dir = std::string(QEL_SOURCE_DIR) + "/bench/irc-message-ref";
  if (access((dir + "/node_modules/irc-message").c_str(), R_OK) != 0) {
    std::cout << "reference: irc-message not installed (npm ci in bench/irc-message-ref); skipped\n";
    return;
  }
  char tmpl[] = "/tmp/qel-chat-lines-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return;
  close(fd);
  {
    std::ofstream f(tmpl, std::ios::binary);
    for (const auto& l : lines()) f << l << '\n';
  }
  const std::string cmd = "node '" + dir + "/reference.js' '" + tmpl + "'";
  std::cout << std::flush;
  const int rc = std::system(cmd.c_str());
  if (rc != 0) std::cout << "reference: node exited with " << rc << "\n";
  std::remove(tmpl);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_reference();
  return 0;
}
