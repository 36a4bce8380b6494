// The picker index as a real browser gets it: the fetch script, run in Chromium on a page of the
// local server, loads /qel/emotes.json from that server and dispatches it to the page.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <filesystem>

#include "paths.hpp"
#include "qel_app/page/picker.hpp"
#include "ui_recorder.hpp"

namespace {

using namespace qel_app;
using qel_core::emotes::CachedEmote;
using qel_core::emotes::EmoteIndex;

// Runs headless Chromium on `url` and gives the page's DOM once its fetches have settled.
std::string dump_dom(const std::string& url, const std::filesystem::path& profile) {
  const std::string cmd = "timeout 90 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
                          "--disable-background-networking --disable-component-update --disable-sync "
                          "--no-first-run --user-data-dir='" +
                          profile.string() + "' --virtual-time-budget=10000 --dump-dom '" + url + "' 2>/dev/null";
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

TEST(PickerPage, TheFetchScriptDispatchesThePublishedIndex) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  // The page stands in for the real one: its dispatch entry writes what it was given into the
  // document, and it runs the very script the worker posts after each publication.
  const std::string probe =
      "window.__qel={dispatch:function(n,p){var e=document.getElementById('out');"
      "e.textContent=n+' '+p.bttv.length+' '+p.bttv[0].code+' '+p.twitch[0].category+' '+"
      "p.twitch[0].emotes[0].locked;}};\n" +
      emotes_fetch_script() + ";\n";
  auto www = std::make_shared<const proxy::WwwRoot>(std::map<std::string, std::string>{
      {"index.html", "<!doctype html><html><body><p id=\"out\">none</p><script src=\"probe.js\"></script></body></html>"},
      {"probe.js", probe},
  });
  boost::asio::thread_pool pool{2};
  auto extra = std::make_shared<proxy::ExtraPages>();
  auto port = proxy::bind_and_serve(pool.get_executor(), www, nullptr, extra, nullptr);
  ASSERT_TRUE(port) << port.error();

  EmoteIndex index;
  index.bttv.emplace("catJAM", CachedEmote{"b1", "catJAM", "https://img.test/b1", "", "", true, false});
  index.bttv.emplace("Abc", CachedEmote{"b2", "Abc", "https://img.test/b2", "", "", false, false});
  PickerGate gate;
  auto ui = std::make_shared<qel_test::UiRecorder>();
  publish_emote_index(UiProxy(ui), *extra, gate,
                      {{"Follower", "", {CachedEmote{"f", "fol", "https://img.test/f", "follower", "1", false, false}}}},
                      index);

  qel_test::TempDir profile;
  const std::string dom = dump_dom("http://127.0.0.1:" + std::to_string(*port) + "/index.html", profile.path());
  EXPECT_NE(dom.find("<p id=\"out\">emotes.replace 2 Abc Follower true</p>"), std::string::npos) << dom;
  pool.stop();
  pool.join();
}

// The emote load passes this reason on to the page ("emotes.done"), which otherwise would wait
// for an index that never comes.
TEST(PickerPage, ADocumentThatCannotBeWrittenGivesItsReasonAndNoScript) {
  qel_test::TempDir data;
  qel_test::ScopedEnv local("LOCALAPPDATA", data.path().c_str());
  proxy::ExtraPages extra;
  PickerGate gate;
  auto ui = std::make_shared<qel_test::UiRecorder>();
  EXPECT_EQ(publish_emote_index(UiProxy(ui), extra, gate,
                                {{"Global", "", {CachedEmote{"1", "Kappa", "https://img.test/1", "", "", false, false}}}},
                                EmoteIndex{}),
            std::nullopt);
  const auto error = publish_emote_index(
      UiProxy(ui), extra, gate, {{"Global", "", {CachedEmote{"2", "bad\xff", "https://img.test/2", "", "", false, false}}}},
      EmoteIndex{});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("emotes json: ", 0), 0u) << *error;
  EXPECT_EQ(ui->texts().size(), 1u);
}
