#include <algorithm>

#include <gtest/gtest.h>

#include "qel_app/worker/assets.hpp"

namespace {

using qel_app::SpaAssets;
using qel_app::SpaRecord;

TEST(SpaTable, BinarySearchIsByteExact) {
  const SpaRecord table[] = {
      {"Z", "upper", {}, std::nullopt, std::nullopt, std::nullopt},
      {"a", "a", {}, std::nullopt, std::nullopt, std::nullopt},
      {"a/b", "ab", {}, std::nullopt, std::nullopt, std::nullopt},
      {"ab", "ab2", {}, std::nullopt, std::nullopt, std::nullopt},
      {"\xC3\xA9", "e-acute", {}, 5u, 6u, "text/plain"},
  };
  auto get = [&](std::string_view p) { return qel_app::find_spa_file(table, p); };
  EXPECT_EQ(get("a")->data, "a");
  EXPECT_EQ(get("a/b")->data, "ab");
  EXPECT_EQ(get("a\\b")->data, "ab");
  EXPECT_EQ(get("ab")->data, "ab2");
  EXPECT_EQ(get("Z")->data, "upper");
  auto e = get("\xC3\xA9");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->last_modified, 5u);
  EXPECT_EQ(e->mime_type, "text/plain");
  for (const char* miss : {"", "z", "A", "/a", "./a", "a/", "b", "\xC3"}) EXPECT_FALSE(get(miss)) << miss;
}

TEST(SpaAssets, BuiltInPageIsSortedAndComplete) {
  auto paths = SpaAssets::paths();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(paths.size(), SpaAssets::records().size());
  auto index = SpaAssets::get("index.html");
  ASSERT_TRUE(index);
  const std::string_view html = index->data;
  EXPECT_NE(html.find("<title>Plivon Chat</title>"), std::string_view::npos);

  // The one script: index.html names it, and a backslash path finds it too.
  auto script = std::find_if(paths.begin(), paths.end(), [](std::string_view p) {
    return p.substr(0, 13) == "assets/index-" && p.size() > 16 && p.substr(p.size() - 3) == ".js";
  });
  ASSERT_NE(script, paths.end());
  EXPECT_NE(html.find("./" + std::string(*script)), std::string_view::npos);
  std::string back(*script);
  back[6] = '\\';
  auto by_backslash = SpaAssets::get(back);
  ASSERT_TRUE(by_backslash);
  EXPECT_EQ(by_backslash->data.data(), SpaAssets::get(*script)->data.data());  // borrowed, not copied
  EXPECT_GT(by_backslash->data.size(), 100u);

  for (const char* miss : {"/index.html", "./index.html", "INDEX.HTML", ""}) {
    EXPECT_FALSE(SpaAssets::get(miss)) << miss;
  }
}

}  // namespace
