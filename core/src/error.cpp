/*
 * Turns an Error into display text and gives access to the underlying cause for the kinds that
 * carry one.
 */
#include "qel_core/error.hpp"

#include "qel_core/overload.hpp"

namespace qel_core::error {

using qel_core::Overload;

std::string Error::to_string() const {
  return std::visit(Overload{
                        [](const MessageV& m) { return m.text; },
                        [](const IoError& e) { return "io: " + e.text(); },
                        [](const HttpError& e) { return "http: " + e.text(); },
                        [](const JsonError& e) { return "json: " + e.text(); },
                        [](const TlsV& t) { return "tls: " + t.text; },
                        [](const IrcClosedV&) { return std::string("irc closed"); },
                        [](const NotFoundV&) { return std::string("not found"); },
                    },
                    v_);
}

// Points into this Error, so the pointer is valid only while the Error lives and v_ is not
// reassigned. Tls errors have text yet give nullptr, as do the plain kinds.
const Cause* Error::source() const {
  if (auto* io = std::get_if<IoError>(&v_)) return io;
  if (auto* http = std::get_if<HttpError>(&v_)) return http;
  if (auto* json = std::get_if<JsonError>(&v_)) return json;
  return nullptr;
}

}  // namespace qel_core::error
