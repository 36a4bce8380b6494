// The page's styles as the program's own web view takes them, in the real window under Xvfb:
// this engine drops every declaration it does not understand without a word, so a style that a
// Chromium run shows right may be lost here. One start checks every declaration of the page
// with the web view's own CSS.supports and looks at a short chatter name's glow in a picture of
// the window. A page script (page_styles_drive.js) does the page's part.
#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "live_channel.hpp"
#include "paths.hpp"
#include "program_run.hpp"

namespace {

using namespace std::chrono_literals;
using qel_test::read_file;
namespace fs = std::filesystem;
using qel_test::logged;

// Declarations the web view rejects that the page means to carry all the same.
const std::map<std::string, std::string> kMeantForOtherEngines = {
    // The engine has no scroll anchoring to turn off; the rule keeps a Chromium run of the chat
    // scrolling as the program's window does.
    {"overflow-anchor:none", "no scroll anchoring here"},
};

std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::size_t at = 0;;) {
    const auto next = text.find(sep, at);
    out.push_back(text.substr(at, next - at));
    if (next == std::string::npos) return out;
    at = next + sep.size();
  }
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The reddest pixel of a picture's rectangle [x0, x1) x [y0, y1), clipped to the picture.
std::optional<Rgb> reddest(const fs::path& png, int x0, int x1, int y0, int y1) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  std::optional<Rgb> best;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s);
    const int h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
        std::uint32_t px = 0;  // ARGB32 or RGB24: one native-endian word, red in bits 16-23
        std::memcpy(&px, data + static_cast<std::ptrdiff_t>(y) * stride + x * 4, 4);
        const Rgb c{static_cast<int>((px >> 16) & 0xff), static_cast<int>((px >> 8) & 0xff),
                    static_cast<int>(px & 0xff)};
        if (!best || c.r - c.g > best->r - best->g) best = c;
      }
    }
  }
  cairo_surface_destroy(s);
  return best;
}

TEST(PageStylesProgram, EveryDeclarationIsUnderstoodAndAShortNameKeepsItsGlow) {
  qel_test::FakeService fake;
  qel_test::TempDir data;
  const fs::path artifacts = qel_test::binary_dir() / "tests" / "artifacts";
  fs::create_directories(artifacts);
  const fs::path shots = data.path() / "shots";
  fs::create_directories(shots);

  // An offline channel: its chat is all the test needs.
  const std::string login = "stylechan";
  fake.route("GET", "/helix/users",
             {{"json", {{"data", {{{"id", "4545"}, {"login", login}, {"display_name", "StyleChan"},
                                   {"profile_image_url", ""}}}}}}});
  fake.route("GET", "/helix/streams", {{"json", {{"data", nlohmann::json::array()}}}});
  // Followed, so the program opens it from its row as a viewer does, chat panel and all.
  fake.route("GET", "/helix/channels/followed",
             {{"json", {{"data", {{{"broadcaster_id", "4545"}, {"broadcaster_login", login},
                                   {"broadcaster_name", "StyleChan"}}}}}}});
  fs::create_directories(data.path() / "PlivonChat");
  std::ofstream(data.path() / "PlivonChat" / "config.json")
      << R"({"twitch": {"clientId": "cid", "oauthToken": "tok-styles", "username": "viewer", "tvToken": ""}})";

  const fs::path out = data.path() / "out.log";
  qel_test::StartedProgram program({.data = data.path(),
                                    .output = out,
                                    .service = &fake,
                                    .service_host = "localhost",
                                    .chat_port = fake.endpoints().chat_port,
                                    .connect = login,
                                    .script = qel_test::source_dir() / "tests" / "program" / "page_styles_drive.js",
                                    .shot_dir = shots});
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path boot_log = data.path() / "PlivonChat" / "qel-boot.log";

  // A red three-letter name, the shortest a glow cut at its box shows on.
  const bool joined = qel_test::welcome_until_joined(fake, "viewer", login, 90s);
  if (joined) {
    fake.control("POST", "chat/send",
                 {{"lines", {"@badges=;color=#FF0000;display-name=Kim;id=kim-1;room-id=4545;"
                             "tmi-sent-ts=1765900000000;user-id=78 :kim!kim@kim.tmi.test PRIVMSG #" +
                             login + " :hi"}}});
  }
  const bool finished = joined && qel_test::wait_for_script_end(boot_log, 90s);
  program.end();

  const std::string log = read_file(boot_log);
  const fs::path shot = shots / "page-styles-name.png";
  std::error_code ignored;
  fs::copy_file(out, artifacts / "page-styles-program.log", fs::copy_options::overwrite_existing, ignored);
  fs::copy_file(shot, artifacts / "program-page-styles-name.png", fs::copy_options::overwrite_existing, ignored);
  ASSERT_TRUE(joined) << read_file(out);
  ASSERT_TRUE(finished) << log;

  // Every declaration of the page, outside @font-face, is one this web view understands.
  const auto count = logged(log, "js log: test: css declarations ");
  ASSERT_TRUE(count.has_value()) << log;
  EXPECT_GT(std::stoi(*count), 300) << "the page's styles were read whole";
  const auto rejected = logged(log, "js log: test: css rejected ");
  ASSERT_TRUE(rejected.has_value()) << log;
  std::vector<std::string> lost;
  for (const auto& d : split(*rejected, " | ")) {
    if (!kMeantForOtherEngines.contains(d)) lost.push_back(d);
  }
  EXPECT_EQ(lost, std::vector<std::string>{}) << "declarations this web view drops: " << *rejected;

  ASSERT_NE(log.find("js log: test: script done"), std::string::npos) << log;
  ASSERT_NE(log.find("test: shot page-styles-name saved"), std::string::npos) << log;
  // The glow: just right of the name's letters, where nothing but the glow is drawn, the
  // picture is redder than the chat's background (#0e0e10).
  std::istringstream where(*logged(log, "js log: test: name letters "));
  double left = 0, top = 0, right = 0, bottom = 0, scale = 0;
  where >> left >> top >> right >> bottom >> scale;
  ASSERT_TRUE(where && scale > 0 && right > left) << log;
  const auto px = [scale](double css) { return static_cast<int>(css * scale); };
  const int beside = px(right) + 1;
  const auto band = reddest(shot, beside, beside + px(3), px(top + (bottom - top) / 4), px(bottom - (bottom - top) / 4));
  ASSERT_TRUE(band.has_value()) << "the picture " << shot << " could not be read";
  EXPECT_GE(band->r - band->g, 12) << "1 to 3 px right of the name, the reddest pixel is r=" << band->r
                                   << " g=" << band->g << " b=" << band->b << " (the background is r=14 g=14 b=16)";
}

}  // namespace
