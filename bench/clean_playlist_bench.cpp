// Cost of the advertising filter on one live media playlist, as the proxy runs it on every
// playlist refresh (every two seconds per quality the player follows).
#include <benchmark/benchmark.h>

#include <string>

#include "qel_app/proxy/hls.hpp"

namespace {

// A live media playlist as the video service sends one: a header, then `segments` entries of
// about two seconds, each with its wall-clock tag and a long signed segment URL. With `ad_every`
// > 0, every such entry starts an advertising break of three entries led by a discontinuity.
std::string live_playlist(int segments, int ad_every) {
  std::string p =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:48213\n"
      "#EXT-X-DISCONTINUITY-SEQUENCE:2\n";
  for (int i = 0; i < segments; ++i) {
    const bool ad = ad_every > 0 && i % ad_every < 3 && i >= ad_every;
    if (ad_every > 0 && i % ad_every == 0 && i > 0) p += "#EXT-X-DISCONTINUITY\n";
    p += "#EXT-X-PROGRAM-DATE-TIME:2026-12-15T16:20:" + std::to_string(10 + i % 50) + ".123Z\n";
    p += ad ? "#EXTINF:2.000,Amazon|" + std::to_string(i) + "\n" : "#EXTINF:2.000,live\n";
    p += "https://video-edge-c2a1b4.fra05.abs.hls.ttvnw.net/v1/segment/"
         "CqAFbDRYxq0Hk2JtV3nFbZp9mWcL4sQe8uRrTgYhNjMkLoPiUyTrEwQaSdFgHjKlZxCvBnMqWeRtYuIoPaSdFgHjKl" +
         std::to_string(i) + (ad ? "-ad-" : "") + ".ts\n";
  }
  return p;
}

void BM_CleanLivePlaylist(benchmark::State& state) {
  const std::string body = live_playlist(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) {
    std::string out = qel_app::proxy::AdSkip::clean_playlist(body);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_CleanLivePlaylist)->Arg(15)->Arg(60)->Unit(benchmark::kMicrosecond);

void BM_CleanPlaylistWithAdBreak(benchmark::State& state) {
  const std::string body = live_playlist(static_cast<int>(state.range(0)), 6);
  for (auto _ : state) {
    std::string out = qel_app::proxy::AdSkip::clean_playlist(body);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CleanPlaylistWithAdBreak)->Arg(15)->Arg(60)->Unit(benchmark::kMicrosecond);

// What the proxy does per playlist: remember the advertising entries, then clean and keep the
// entries' numbers steady.
void BM_RememberAndCleanWithAdBreak(benchmark::State& state) {
  const std::string body = live_playlist(static_cast<int>(state.range(0)), 6);
  const std::string url = "https://video-weaver.fra05.hls.ttvnw.net/v1/playlist/CpkF.m3u8";
  qel_app::proxy::AdSkip ads(qel_core::Endpoints{});
  for (auto _ : state) {
    ads.remember_playlist(body, url);
    std::string out = ads.clean_for_player(body, url);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RememberAndCleanWithAdBreak)->Arg(15)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
