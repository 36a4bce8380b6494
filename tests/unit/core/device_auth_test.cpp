// Reading the device-code answer: the two codes it must carry and the lenient polling interval.
#include <gtest/gtest.h>

#include <string>

#include "qel_core/gql/device_auth.hpp"

namespace {

using qel_core::error::ErrorKind;
using qel_core::gql::parse_device_code;

TEST(DeviceCodeParse, BothCodesWithoutIntervalOrExpiryTakeTheDefaults) {
  auto code = parse_device_code(R"({"user_code":"ABCDEFGH","device_code":"dev-1"})");
  // The streamed error is evaluated only if the check fails, so error() is not called on a good
  // result.
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->user_code, "ABCDEFGH");
  EXPECT_EQ(code->device_code, "dev-1");
  EXPECT_EQ(code->interval, 5);
  EXPECT_EQ(code->expires_in, 1800);
}

TEST(DeviceCodeParse, AMissingOrEmptyCodeIsAnError) {
  // A number is not turned into text, and null counts as missing. Valid JSON of another shape,
  // such as a list, gets this same message without the "json: " prefix.
  const char* bodies[] = {
      R"({"user_code":"","device_code":"dev-1"})",
      R"({"user_code":"ABCD","device_code":""})",
      R"({"device_code":"dev-1"})",
      R"({"user_code":"ABCD"})",
      R"({"user_code":12345678,"device_code":"dev-1"})",
      R"({"user_code":"ABCD","device_code":null})",
      R"([])",
      R"("ABCD")",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto code = parse_device_code(body);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().to_string(), "device code response missing fields");
  }
}

TEST(DeviceCodeParse, IntervalIsAWholeNumberWithinBounds) {
  // Whole numbers are held between 2 and 30: 1 becomes 2 and 31 becomes 30. The largest unsigned
  // 64-bit value must end at 30; read as signed it would be -1 and end at 2. Quoted, fractional,
  // null or boolean values take the default 5.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"7", 7},       {"2", 2},     {"1", 2},      {"0", 2},          {"-4", 2},
      {"30", 30},     {"31", 30},   {"86400", 30}, {"18446744073709551615", 30},
      {"\"7\"", 5},   {"6.5", 5},   {"null", 5},   {"true", 5},
  };
  for (const auto& [interval, expected] : cases) {
    SCOPED_TRACE(interval);
    // The row's text is pasted in unquoted, so the quotes inside "\"7\"" make that one a JSON
    // string.
    const std::string body = std::string(R"({"user_code":"U","device_code":"D","interval":)") + interval + "}";
    auto code = parse_device_code(body);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(code->interval, expected);
  }
}

TEST(DeviceCodeParse, ExpiryIsReadWhenItIsAWholeNumber) {
  auto code = parse_device_code(R"({"user_code":"U","device_code":"D","expires_in":600})");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->expires_in, 600);
  // Digits in quotes are not accepted as a number here, so the default 1800 applies instead of
  // 600.
  code = parse_device_code(R"({"user_code":"U","device_code":"D","expires_in":"600"})");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->expires_in, 1800);
}

TEST(DeviceCodeParse, TextThatIsNotJsonIsAJsonError) {
  // An empty body, a page of HTML and an object cut off before its brace fail in the parser,
  // before any field is looked at.
  for (const char* body : {"", "<html>busy</html>", R"({"user_code":"U")"}) {
    SCOPED_TRACE(body);
    auto code = parse_device_code(body);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().kind(), ErrorKind::Json);
    EXPECT_EQ(code.error().to_string().rfind("json: ", 0), 0u) << code.error();
  }
}

}  // namespace
