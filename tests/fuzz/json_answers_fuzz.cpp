// The readers of the services' JSON answers: REST (users, badges, emotes), GraphQL (browse,
// search, chatters, channel points, redemptions, the viewer's emotes, the device code) and the
// two emote services. The input is an answer body; every reader gets it. Beyond not crashing:
// no reader lets an exception out (a task that throws ends the worker), whatever shape the
// answer has, and the emote readers only file emotes under their own code with an image URL on
// the image host they were given (a 7TV set may name its own).
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "qel_core/emotes/index.hpp"
#include "qel_core/gql/browse.hpp"
#include "qel_core/gql/chatters.hpp"
#include "qel_core/gql/device_auth.hpp"
#include "qel_core/gql/points.hpp"
#include "qel_core/gql/redeem.hpp"
#include "qel_core/gql/transport.hpp"
#include "qel_core/helix/badges.hpp"
#include "qel_core/helix/chat.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/json_read.hpp"
#include "qel_core/text.hpp"

namespace {

using nlohmann::json;
namespace emotes = qel_core::emotes;

constexpr std::string_view kImages = "https://img.example";
constexpr std::string_view kBttv = "https://bttv.example";
constexpr std::string_view kSeventv = "https://7tv.example";

template <class F>
void no_throw(const char* reader, std::string_view body, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    qel_fuzz::fail(__FILE__, __LINE__, reader, std::string(e.what()) + "\n" + std::string(body));
  }
}

// `base` empty: the set names its own image host, so only the file name is fixed.
void check_map(const emotes::EmoteMap& map, std::string_view base, std::string_view body) {
  for (const auto& [code, e] : map) {
    QEL_FUZZ_CHECK(!code.empty() && code == e.code && !e.id.empty(), body);
    if (!base.empty()) {
      QEL_FUZZ_CHECK(e.url.starts_with(base), e.url);
    } else {
      QEL_FUZZ_CHECK(e.url.starts_with("http") && e.url.ends_with("/2x.webp"), e.url);
    }
  }
}

void check_list(const std::vector<emotes::CachedEmote>& list, std::string_view base, std::string_view body) {
  for (const auto& e : list) {
    QEL_FUZZ_CHECK(!e.code.empty(), body);
    QEL_FUZZ_CHECK(e.url.starts_with(base), e.url);
  }
}

void read_all(const json& j, std::string_view body) {
  namespace gql = qel_core::gql;
  namespace helix = qel_core::helix;
  no_throw("categories", body, [&] { (void)gql::parse_categories(j); });
  no_throw("directory", body, [&] { (void)gql::parse_directory_streams(j); });
  no_throw("game streams", body, [&] { (void)gql::parse_game_streams(j, "Just Chatting"); });
  no_throw("search", body, [&] { (void)gql::parse_search(j); });
  no_throw("stream node", body, [&] { (void)gql::map_stream_node(j); });
  no_throw("chatters", body, [&] { (void)gql::parse_chatters(j); });
  no_throw("channel points", body, [&] {
    if (auto p = gql::parse_channel_points(j)) (void)qel_core::text::is_valid_utf8(p->channel_id);
  });
  no_throw("single reward", body, [&] {
    if (auto r = gql::parse_single_reward(j)) (void)gql::reward_json(*r).dump();
  });
  no_throw("claim", body, [&] { (void)gql::parse_claim(j); });
  no_throw("follow status", body, [&] { (void)gql::parse_follow_status(j); });
  no_throw("redeem", body, [&] { (void)gql::parse_redeem(j); });
  no_throw("automatic redeem", body, [&] {
    (void)gql::parse_automatic_redeem("SEND_HIGHLIGHTED_MESSAGE", j, "123", 100, "tx");
  });
  no_throw("json_i64", body, [&] {
    (void)gql::json_i64(j);
    (void)gql::json_i64(j, "balance");
  });
  no_throw("first data", body, [&] {
    if (auto d = helix::first_data(j)) (void)helix::parse_user(*d);
  });
  no_throw("user", body, [&] {
    (void)helix::parse_user(j);
    (void)qel_core::json_read::string_or_number(j, "id");
  });
  no_throw("badges", body, [&] { (void)helix::parse_helix_badges(j); });
  no_throw("rest emotes", body, [&] { check_list(helix::parse_helix_emotes(j, kImages), kImages, body); });
  no_throw("own emotes", body, [&] { check_list(helix::parse_user_emotes(j, kImages).first, kImages, body); });
  no_throw("third-party emotes", body, [&] {
    emotes::EmoteIndex index;
    emotes::merge_bttv(index, j, kBttv);
    emotes::merge_7tv_set(index, j, kSeventv);
    check_map(index.bttv, kBttv, body);
    check_map(index.seventv, {}, body);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = qel_fuzz::as_text(data, size);
  no_throw("device code", body, [&] { (void)qel_core::gql::parse_device_code(body); });
  auto parsed = qel_core::json_read::parse_json(qel_core::text::sanitize_utf8(body));
  if (!parsed) {
    QEL_FUZZ_CHECK(!parsed.error().to_string().empty(), body);
    return 0;
  }
  read_all(*parsed, body);
  // The same answer one level down, where the readers look for their members.
  for (const char* key : {"data", "user", "channel"}) {
    if (parsed->is_object() && parsed->contains(key)) read_all((*parsed)[key], body);
  }
  return 0;
}
