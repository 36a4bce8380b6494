// Pure helpers of the REST answers: the first record, user records, viewer counts, thumbnail
// templates.
#include "qel_core/helix/client.hpp"

#include "qel_core/json_read.hpp"

namespace qel_core::helix {

Result<nlohmann::json> first_data(const nlohmann::json& answer) {
  if (const auto* data = json_read::member(answer, "data"); data != nullptr && data->is_array() && !data->empty()) {
    return data->front();
  }
  return Error::msg("helix: no data");
}

std::optional<User> parse_user(const nlohmann::json& object) {
  using json_read::string_or_number;
  User u{string_or_number(object, "id"), string_or_number(object, "login"), string_or_number(object, "display_name"),
         string_or_number(object, "profile_image_url")};
  if (u.id.empty()) return std::nullopt;
  return u;
}

std::int32_t count32(const nlohmann::json* m) { return static_cast<std::int32_t>(json_read::as_int(m).value_or(0)); }

std::string live_thumb_url(std::string_view tmpl) {
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
      s.replace(pos, from.size(), to);
      pos += to.size();
    }
    return s;
  };
  return replace_all(replace_all(std::string(tmpl), "{width}", "160"), "{height}", "90");
}

}  // namespace qel_core::helix
