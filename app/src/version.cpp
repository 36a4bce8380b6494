/*
 * Gives the version as a string literal, valid for the whole run.
 */
#include "qel_app/version.hpp"

namespace qel_app {

const char* version() { return "0.1"; }

}  // namespace qel_app
