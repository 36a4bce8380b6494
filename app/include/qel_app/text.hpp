// Small text helpers shared by the bridge and the local server.
#pragma once

#include <string>
#include <string_view>

namespace qel_app {

// ASCII letters A-Z lower-cased, every other byte kept.
std::string ascii_lower(std::string_view s);

}  // namespace qel_app
