/*
 * Pins the texts, kinds and causes of Error and the two states of Result. Each factory function of
 * Error fixes a kind and a text prefix, and those that wrap another error also expose it through
 * source() and cause(). Result converts implicitly from a value or an Error, so a function can
 * return either one.
 */
#include "qel_core/error.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using qel_core::Error;
using qel_core::error::ErrorKind;
using qel_core::error::HttpError;
using qel_core::error::JsonError;

TEST(ErrorTest, DisplayTexts) {
  struct Case {
    Error err;
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {Error::msg(""), "", ErrorKind::Message},
      {Error::msg(std::string("helix: no data")), "helix: no data", ErrorKind::Message},
      {Error::http(HttpError("connection refused")), "http: connection refused", ErrorKind::Http},
      {Error::json(JsonError("syntax error", 3, 7)), "json: syntax error at line 3 column 7", ErrorKind::Json},
      {Error::tls("handshake failed"), "tls: handshake failed", ErrorKind::Tls},
      {Error::irc_closed(), "irc closed", ErrorKind::IrcClosed},
      {Error::not_found(), "not found", ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.to_string(), c.text);
    EXPECT_EQ(c.err.kind(), c.kind);
  }
}

TEST(ErrorTest, IoFromMissingFileCarriesTheSystemMessage) {
  std::ifstream in("/nonexistent/qel/config.json");
  ASSERT_FALSE(in);
  // The error is built from a fixed code and not from the failed open above, which leaves no error
  // code in the stream.
  Error e = Error::io(std::make_error_code(std::errc::no_such_file_or_directory));
  // The message comes from the system library and differs between platforms, so it is fetched and
  // not spelled out.
  EXPECT_EQ(e.to_string(), "io: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  ASSERT_NE(e.source(), nullptr);
}

TEST(ErrorTest, SourceOnlyForWrappedErrors) {
  EXPECT_EQ(Error::msg("x").source(), nullptr);
  EXPECT_EQ(Error::not_found().source(), nullptr);
  EXPECT_EQ(Error::tls("x").cause(), nullptr);
  Error j = Error::json(JsonError("duplicate member \"tvToken\"", 1, 30));
  ASSERT_NE(j.source(), nullptr);
  EXPECT_EQ(j.source()->text(), "duplicate member \"tvToken\" at line 1 column 30");
  // Compares pointers: both calls have to return the same wrapped object, not equal copies.
  EXPECT_EQ(j.cause(), j.source());
}

TEST(ResultTest, HoldsValueOrError) {
  qel_core::Result<int> good = 5;
  qel_core::Result<int> bad = Error::not_found();
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "not found");
  EXPECT_EQ(bad.value_or(7), 7);
  // Without a value to hold, a default-constructed result means success.
  qel_core::Result<void> v;
  EXPECT_TRUE(v);
  qel_core::Result<void> f = Error::irc_closed();
  EXPECT_FALSE(f);
}

}  // namespace
