// Cost of building the emote picker once per channel load: grouping the Twitch emotes into
// categories, then writing the whole picker document as the page fetches it. A viewer with many
// subscriptions owns thousands of emotes, and each lands in a category through a de-duplicating
// append, so this is where a large account would feel it.
#include <benchmark/benchmark.h>

#include <string>

#include "qel_app/page/picker.hpp"
#include "qel_core/emotes/picker.hpp"

namespace {

using qel_core::emotes::CachedEmote;

CachedEmote emote(const std::string& id, const std::string& kind, const std::string& owner, bool owned) {
  CachedEmote e;
  e.id = "emotesv2_" + id;
  e.code = "code" + id;
  e.url = "https://static-cdn.jtvnw.net/emoticons/v2/" + e.id + "/default/dark/2.0";
  e.kind = kind;
  e.owner = owner;
  e.owned = owned;
  return e;
}

struct Inputs {
  std::vector<CachedEmote> global, channel, user;
  qel_core::helix::OwnerMap owners;
  qel_core::emotes::EmoteIndex index;
};

// 300 global and 60 channel emotes (as the service has them), `user` emotes of the viewer spread
// over 100 owners, and 400 BTTV and 400 7TV emotes.
Inputs inputs(int user) {
  Inputs in;
  for (int i = 0; i < 300; ++i) in.global.push_back(emote("g" + std::to_string(i), "globals", "0", false));
  const char* kinds[] = {"subscriptions", "follower", "bitstier"};
  for (int i = 0; i < 60; ++i) in.channel.push_back(emote("c" + std::to_string(i), kinds[i % 3], "42", false));
  for (int i = 0; i < user; ++i) {
    const std::string owner = std::to_string(1000 + i % 100);
    in.user.push_back(emote("u" + std::to_string(i), "subscriptions", owner, true));
    in.owners.try_emplace(owner, "Owner" + owner, "https://img.test/" + owner + ".png");
  }
  for (int i = 0; i < 400; ++i) {
    in.index.bttv.emplace("bttv" + std::to_string(i), emote("b" + std::to_string(i), "", "", false));
    in.index.seventv.emplace("stv" + std::to_string(i), emote("s" + std::to_string(i), "", "", false));
  }
  return in;
}

void BM_GroupTwitchPicker(benchmark::State& state) {
  const Inputs in = inputs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cats = qel_core::emotes::group_twitch_picker(in.global, in.channel, in.user, "streamer", "", in.owners);
    benchmark::DoNotOptimize(cats);
  }
}
BENCHMARK(BM_GroupTwitchPicker)->Arg(0)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_PickerDocument(benchmark::State& state) {
  const Inputs in = inputs(static_cast<int>(state.range(0)));
  const auto cats = qel_core::emotes::group_twitch_picker(in.global, in.channel, in.user, "streamer", "", in.owners);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = qel_app::picker_document(cats, in.index, false, true).dump();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PickerDocument)->Arg(0)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
