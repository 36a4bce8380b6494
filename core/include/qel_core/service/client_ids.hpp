// The client identities the program presents to the streaming service. The REST client takes
// the TV one when the settings name none, and each GraphQL operation says which it presents.
#pragma once

#include <string_view>

namespace qel_core::service {

inline constexpr std::string_view WEB_CLIENT_ID = "zq4rnb7vtx2lpw9cyd0hm3usge5ajf";
inline constexpr std::string_view MOBILE_CLIENT_ID = "w7hxe2rj9mcs0aqv5pnk3tdyl8gof1u";
inline constexpr std::string_view TV_CLIENT_ID = "g3fk8ybm1pzr5cjh0xdw7lva4nqe2i";

}  // namespace qel_core::service
