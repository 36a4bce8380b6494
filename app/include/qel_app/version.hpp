#pragma once

namespace qel_app {

// The program's version as shown in its user agent.
const char* version();

}  // namespace qel_app
