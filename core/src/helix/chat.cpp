#include "qel_core/helix/chat.hpp"

#include "qel_core/helix/client.hpp"
#include "qel_core/json_read.hpp"
#include "qel_core/text.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

namespace qel_core::helix {

using emotes::CachedEmote;

namespace {

using json_read::member;
using json_read::string_member;
using json_read::string_or_number;
using text::iequals_ascii;

}  // namespace

std::string emote_image_url(std::string_view id, std::string_view image_base) {
  std::string url;
  url.reserve(image_base.size() + id.size() + 32);
  url.append(image_base).append("/emoticons/v2/").append(id).append("/default/dark/2.0");
  return url;
}

std::vector<CachedEmote> parse_helix_emotes(const nlohmann::json& answer, std::string_view image_base) {
  std::vector<CachedEmote> out;
  const auto* data = member(answer, "data");
  if (data == nullptr || !data->is_array()) return out;
  for (const auto& e : *data) {
    CachedEmote emote;
    emote.id = string_or_number(e, "id");
    emote.code = string_or_number(e, "name");
    if (emote.id.empty() || emote.code.empty()) continue;
    if (const auto* format = member(e, "format"); format != nullptr && format->is_array()) {
      for (const auto& f : *format) {
        if (f.is_string() && f.get_ref<const std::string&>() == "animated") emote.animated = true;
      }
    }
    emote.url = emote_image_url(emote.id, image_base);
    emote.kind = string_or_number(e, "emote_type");
    emote.owner = string_or_number(e, "owner_id");
    emote.owned = false;
    out.push_back(std::move(emote));
  }
  return out;
}

std::pair<std::vector<CachedEmote>, OwnerMap> parse_user_emotes(const nlohmann::json& answer,
                                                                std::string_view image_base) {
  std::pair<std::vector<CachedEmote>, OwnerMap> out;
  const auto* user = json_read::object_path(answer, {"data", "currentUser"});
  if (user == nullptr) return out;
  const std::string viewer_id = string_member(*user, "id");
  std::unordered_set<std::string> taken;
  const auto* sets = member(*user, "emoteSets");
  if (sets == nullptr || !sets->is_array()) return out;
  for (const auto& set : *sets) {
    const auto* list = member(set, "emotes");
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& e : *list) {
      const std::string id = string_member(e, "id");
      const std::string token = string_member(e, "token");
      if (token.empty() || id.empty() || taken.contains(id)) continue;
      taken.insert(id);
      std::string owner_id = viewer_id;
      if (const auto* owner = json_read::object_member(e, "owner")) {
        if (std::string oid = string_member(*owner, "id"); !oid.empty()) {
          owner_id = oid;
          if (!out.second.contains(oid)) {
            std::string name = string_member(*owner, "displayName");
            if (name.empty()) name = string_member(*owner, "login");
            out.second.emplace(oid, std::make_pair(std::move(name), string_member(*owner, "profileImageURL")));
          }
        }
      }
      CachedEmote emote;
      emote.id = id;
      emote.code = token;
      emote.url = emote_image_url(id, image_base);
      emote.kind = "subscriptions";
      emote.owner = std::move(owner_id);
      emote.animated = iequals_ascii(string_member(e, "assetType"), "animated");
      emote.owned = true;
      out.first.push_back(std::move(emote));
    }
  }
  return out;
}

nlohmann::json user_emotes_request() {
  return nlohmann::json{
      {"operationName", "CurrentUserEmotesFull"},
      {"query",
       "query CurrentUserEmotesFull { currentUser { id login emoteSets { id emotes { id token assetType owner { id "
       "login displayName profileImageURL(width: 70) } } } } }"},
  };
}

std::vector<std::string> users_by_ids_paths(const std::vector<std::string>& ids) {
  std::vector<std::string> paths;
  for (std::size_t start = 0; start < ids.size(); start += 100) {
    std::string p = "/helix/users?";
    const std::size_t end = std::min(ids.size(), start + 100);
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) p += '&';
      p += "id=" + text::percent_encode(ids[i]);
    }
    paths.push_back(std::move(p));
  }
  return paths;
}

boost::asio::awaitable<Result<BadgeIndex>> Helix::global_badges() const {
  auto answer = co_await get(url("/helix/chat/badges/global"));
  if (!answer) co_return std::move(answer).error();
  co_return parse_helix_badges(*answer);
}

boost::asio::awaitable<Result<BadgeIndex>> Helix::channel_badges(std::string broadcaster_id) const {
  auto answer = co_await get(url("/helix/chat/badges?broadcaster_id=" + text::percent_encode(broadcaster_id)));
  if (!answer) co_return std::move(answer).error();
  co_return parse_helix_badges(*answer);
}

boost::asio::awaitable<Result<std::vector<CachedEmote>>> Helix::global_emotes() const {
  auto answer = co_await get(url("/helix/chat/emotes/global"));
  if (!answer) co_return std::move(answer).error();
  co_return parse_helix_emotes(*answer, endpoints_.static_image_base);
}

boost::asio::awaitable<Result<std::vector<CachedEmote>>> Helix::channel_emotes(std::string broadcaster_id) const {
  auto answer = co_await get(url("/helix/chat/emotes?broadcaster_id=" + text::percent_encode(broadcaster_id)));
  if (!answer) co_return std::move(answer).error();
  co_return parse_helix_emotes(*answer, endpoints_.static_image_base);
}

boost::asio::awaitable<Result<std::vector<User>>> Helix::users_by_ids(std::vector<std::string> ids) const {
  std::vector<User> users;
  for (const std::string& path : users_by_ids_paths(ids)) {
    auto answer = co_await get(url(path));
    if (!answer) co_return std::move(answer).error();
    const auto* data = member(*answer, "data");
    if (data == nullptr || !data->is_array()) continue;
    for (const auto& item : *data) {
      if (auto user = parse_user(item)) users.push_back(std::move(*user));
    }
  }
  co_return users;
}

}  // namespace qel_core::helix
