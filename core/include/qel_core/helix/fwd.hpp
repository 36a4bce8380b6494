// The REST client by name only, for headers that pass it around (std::shared_ptr<Helix>) and
// need not see its whole interface, and with it the HTTP client's.
#pragma once

namespace qel_core::helix {
class Helix;
}  // namespace qel_core::helix
