// The one error type of the core library, and the Result that carries it.
//
// Callers read an Error only through its display text (`to_string`); the variant is there so
// that producers say what failed and so that the wrapped cause can be asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace qel_core::error {

// A wrapped lower-level error: what `Error::source` hands back for Io, Http and Json.
class Cause {
public:
  virtual ~Cause() = default;
  virtual std::string text() const = 0;
};

// An operating-system I/O error (file system, sockets).
class IoError final : public Cause {
public:
  explicit IoError(std::error_code code) : code_(code), text_(code.message()) {}
  IoError(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string text() const override { return text_; }
  std::error_code code() const { return code_; }

private:
  std::error_code code_;
  std::string text_;
};

// An HTTP-client error: connect, send, time-out, body read, or an error status.
class HttpError final : public Cause {
public:
  explicit HttpError(std::string text, int status = 0) : text_(std::move(text)), status_(status) {}
  std::string text() const override { return text_; }
  // The HTTP status when the failure was an error status, 0 otherwise.
  int status() const { return status_; }

private:
  std::string text_;
  int status_;
};

// A JSON reader error; line and column are 1-based and 0 when unknown.
class JsonError final : public Cause {
public:
  explicit JsonError(std::string message, std::size_t line = 0, std::size_t column = 0)
      : message_(std::move(message)), line_(line), column_(column) {}
  std::string text() const override {
    if (line_ == 0) return message_;
    return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
  }
  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

enum class ErrorKind : std::uint8_t { Message, Io, Http, Json, Tls, IrcClosed, NotFound };

class Error {
public:
  static Error msg(std::string text) { return Error(MessageV{std::move(text)}); }
  static Error msg(std::string_view text) { return Error(MessageV{std::string(text)}); }
  static Error msg(const char* text) { return Error(MessageV{std::string(text)}); }
  static Error io(IoError e) { return Error(std::move(e)); }
  static Error io(std::error_code code) { return Error(IoError(code)); }
  static Error http(HttpError e) { return Error(std::move(e)); }
  static Error json(JsonError e) { return Error(std::move(e)); }
  static Error tls(std::string text) { return Error(TlsV{std::move(text)}); }
  static Error irc_closed() { return Error(IrcClosedV{}); }
  static Error not_found() { return Error(NotFoundV{}); }

  ErrorKind kind() const { return static_cast<ErrorKind>(v_.index()); }

  // The display text: the message itself, or a fixed prefix and the cause's own text.
  std::string to_string() const;

  // The wrapped error for Io, Http and Json; nullptr for the others.
  const Cause* source() const;
  // The older name of the same query.
  const Cause* cause() const { return source(); }

private:
  struct MessageV { std::string text; };
  struct TlsV { std::string text; };
  struct IrcClosedV {};
  struct NotFoundV {};
  using Variant = std::variant<MessageV, IoError, HttpError, JsonError, TlsV, IrcClosedV, NotFoundV>;

  template <class V>
  explicit Error(V v) : v_(std::move(v)) {}

  Variant v_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

}  // namespace qel_core::error

namespace qel_core {

using Error = error::Error;

// Holds a T or an Error. A small stand-in for std::expected, which C++20 lacks.
template <class T>
class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit on purpose

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error err) : err_(std::move(err)), failed_(true) {}  // NOLINT: implicit on purpose

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

private:
  Error err_ = Error::msg("");
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace qel_core
