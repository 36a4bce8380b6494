// The test build of the program. It starts exactly like the shipped one; environment variables
// that only this build reads let the program tests observe and steer it:
//   QEL_TEST_BIND_ADDRESS  address the local server binds to instead of 127.0.0.1
//   QEL_TEST_SNAPSHOT      PNG file for a picture of the window once the page said "ready"
//   QEL_TEST_CLOSE         "1": close the window after the picture (as the user would)
//   QEL_TEST_ECHO          "1": once "ready" arrived, post three scripts that each send the
//                          page command "log" with their number, before the picture
//   QEL_TEST_SERVICE_BASE  every outside HTTP host at this base URL (the loopback fake service)
//   QEL_TEST_CHAT_PORT     the chat server at 127.0.0.1 on this port
//   QEL_TEST_CHAT_TIMES    "<connect limit>,<quiet time before a PING>,<PING answer time>", in
//                          milliseconds: shorter chat times, so a program test can see a
//                          connection go quiet and come back within seconds
//   QEL_TEST_CA_FILE       a CA certificate file to trust besides the system store
//   QEL_TEST_PROXY_ALLOW   the media proxy's host allow-list, comma-separated, in place of the
//                          built-in one (the fake service is "localhost")
//   QEL_TEST_CONNECT       once "ready" arrived, the page opens this channel: signed in, with a
//                          click on its row in the followed-channels list; signed out, with the
//                          bare "connect" command
//   QEL_TEST_SNAPSHOT_WHEN_PLAYING
//                          PNG file for a picture of the window once the page's video has
//                          played on for QEL_TEST_PLAY_SECONDS (default 5) of media from where it
//                          was first seen playing; until then the
//                          video's state is polled and each change reported through the page
//                          command "log" as "test video t=<s> paused=<b> seeking=<b> ready=<n>
//                          size=<w>x<h> shown=<b>" (shown: the page has made the video visible);
//                          QEL_TEST_CLOSE then closes the window after that picture
//   QEL_TEST_SCRIPT        a file of page script, run once in each page after its "ready" (after
//                          the channel is opened when QEL_TEST_CONNECT asks for it): a page the
//                          shell loaded again runs it again, a page that repeats its "ready" not
//   QEL_TEST_SHOT_DIR      folder for pictures the page asks for: setting window.__qelTestShot to
//                          a name (letters, digits, "-" and "_") saves the window as <name>.png
//                          there, logs "test: shot <name> saved" (or "failed") and then appends
//                          the name to window.__qelTestShotsTaken, so a script can wait for it;
//                          setting window.__qelTestClose closes the window as the viewer's close
//                          button does, at the moment the script chooses, and logs "test: window
//                          closed by the page"
//   QEL_TEST_TIMES         "1": every command the worker takes is also logged with the time
//                          it arrived, "test: at <ms since the epoch> worker got <Name>", and
//                          the start of main as "test: at <ms> main start"
//   QEL_TEST_PROBE         "1": once "ready" arrived, a probe in the page reports, each once
//                          and through the page command "log", "probe follows shown at <ms>"
//                          (the first followed-channel row on screen), "probe click at <ms>" (a
//                          click on such a row) and, after a click, "probe first frame at <ms>
//                          t=<s>" (the first frame in which the video's current time moved on)
//                          "chat": the first of these, not the click and first-frame ones (with
//                          no video their polling in every frame would count as the chat's
//                          cost), and every second "probe chat at <ms> lines=<n> p50=<ms>
//                          p99=<ms> max=<ms> late=<ms> late_all=<ms>" about the chat
//                          lines whose id is "flood-<seq>-<ms of the server's write>": distinct
//                          lines that reached the page's store, quantiles of the time from the
//                          write to their insertion, and the longest lateness of a 10 ms timer
//                          in the last second and since the probe began (the page's longest task)
//   QEL_TEST_WEB_TRUST_CERT
//                          a server certificate that the web view accepts for "localhost" and
//                          "127.0.0.1" (the fake service's), so the page's images from the fake
//                          load at once instead of failing the certificate check on every line
//   QEL_TEST_LOSE_READY    a number N: the page's first N "ready" commands are lost on their
//                          way, before the shell or the worker sees them, each logged as
//                          "test: ready <k> lost"
//   QEL_TEST_ALIVE_LIMIT_MS
//                          how long a load of the page may go without a "ready" before the shell
//                          takes it for stuck, in place of the shipped 10 s
// Every command the worker takes is logged as "test: worker got <Name>".
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "qel_app/probe.hpp"
#include "qel_app/probe_hooks.hpp"
#include "qel_app/shell/boot.hpp"
#include "qel_app/base/boot_log.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The window and the web view, set on the UI thread before the loop runs.
std::atomic<GtkWindow*> g_window{nullptr};
std::atomic<WebKitWebView*> g_view{nullptr};
std::atomic<bool> g_ready_seen{false};
qel_app::ProbeScripts g_page{qel_app::UiProxy{}};  // set on the UI thread before the loop runs, read after "ready"

// Runs `fn` on the UI thread from any thread.
void run_on_ui(std::function<void()> fn) {
  struct Call {
    std::function<void()> fn;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        static_cast<Call*>(p)->fn();
        return G_SOURCE_REMOVE;
      },
      new Call{std::move(fn)}, [](gpointer p) { delete static_cast<Call*>(p); });
}

// Writes the visible part of the page as a PNG; `done(true)` on success. UI thread. A web view
// the shell has taken out of the window (it gave the page up) shows nothing to take.
void snapshot_png(const std::string& path, std::function<void(bool)> done) {
  WebKitWebView* view = g_view.load();
  if (view == nullptr || gtk_widget_get_parent(GTK_WIDGET(view)) == nullptr) {
    done(false);
    return;
  }
  struct Req {
    std::string path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Req> r(static_cast<Req*>(p));
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        g_clear_error(&err);
        bool ok = false;
        if (surface != nullptr) {
          ok = cairo_surface_write_to_png(surface, r->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        r->done(ok);
      },
      new Req{path, std::move(done)});
}

std::string js_string(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n' || c == '\r') continue;
    out += c;
  }
  return out + "'";
}

// Opens the channel as a viewer does: signed in, by clicking its row in the home list once the
// followed channels have arrived; signed out (the page stays at the sign-in gate) there is no
// list, and the bare command opens the chat.
std::string open_channel_script(const std::string& channel) {
  return "(()=>{const name=" + js_string(channel) +
         ".toLowerCase();const started=Date.now();"
         "const send=(href)=>{const a=document.createElement('a');a.href=href;document.body.appendChild(a);"
         "a.click();a.remove()};"
         "const step=()=>{const waited=Date.now()-started;"
         "const row=[...document.querySelectorAll('.follow-row')].find((r)=>"
         "(r.querySelector('.follow-name')?.textContent||'').trim().toLowerCase()===name);"
         "if(row){row.click();return}"
         "if((waited>=5000&&document.querySelector('.gate-view'))||waited>=30000){"
         "if(!document.querySelector('.gate-view'))send('qel://log?msg='+encodeURIComponent('test: no row for '+name));"
         "send('qel://connect?channel='+encodeURIComponent(name));return}"
         "setTimeout(step,50)};step()})()";
}

WebKitWebView* find_web_view() {
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* l = tops; l != nullptr && found == nullptr; l = l->next) {
    if (!GTK_IS_BIN(l->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(tops);
  return found;
}

// Reads the video element's state in the page; reports each new state with the page's own
// "log" command and gives the current time back while the video plays (-1 otherwise).
constexpr const char* kVideoPoll =
    "(()=>{const v=document.querySelector('video');if(!v)return -1;"
    "const s='test video t='+v.currentTime.toFixed(1)+' paused='+v.paused+' seeking='+v.seeking+"
    "' ready='+v.readyState+' size='+v.videoWidth+'x'+v.videoHeight+' shown='+v.classList.contains('shown');"
    "if(window.__qelTestVideo!==s){window.__qelTestVideo=s;const a=document.createElement('a');"
    "a.href='qel://log?msg='+encodeURIComponent(s);document.body.appendChild(a);a.click();a.remove()}"
    "return v.paused||v.seeking||v.readyState<3?-1:v.currentTime})()";

struct PlayWatch {
  std::string snapshot;
  bool close = false;
  double needed = 5;
  double first = -1;  // the current time when the video was first seen playing
  bool busy = false;
  bool done = false;
};

void take_snapshot(const std::string& path, bool close, const char* what);

gboolean poll_video(gpointer p) {
  auto* w = static_cast<PlayWatch*>(p);
  if (w->done) {
    delete w;
    return G_SOURCE_REMOVE;
  }
  if (w->busy) return G_SOURCE_CONTINUE;
  WebKitWebView* view = find_web_view();
  if (view == nullptr) return G_SOURCE_CONTINUE;
  w->busy = true;
  webkit_web_view_evaluate_javascript(
      view, kVideoPoll, -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* watch = static_cast<PlayWatch*>(data);
        watch->busy = false;
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        g_clear_error(&err);
        if (value == nullptr) return;
        const double t = jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
        g_object_unref(value);
        if (t < 0 || watch->done) return;
        if (watch->first < 0) watch->first = t;
        if (t - watch->first >= watch->needed) {
          watch->done = true;
          qel_app::boot_log("test: video playing t=" + std::to_string(t));
          take_snapshot(watch->snapshot, watch->close, "playing");
        }
      },
      w);
  return G_SOURCE_CONTINUE;
}

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The page probe (see QEL_TEST_PROBE). It only listens, except for the chat part's 10 ms timer
// and its report once a second, which run only when asked for.
constexpr const char* kPageProbe = R"JS((()=>{if(window.__qelProbe)return;
const P=window.__qelProbe={};
const log=(s)=>{const a=document.createElement('a');a.href='qel://log?msg='+encodeURIComponent(s);
a.style.display='none';document.body.appendChild(a);a.click();a.remove()};
const follows=()=>{if(P.follows||!document.querySelector('.follow-row'))return false;
P.follows=true;log('probe follows shown at '+Date.now());return true};
if(!follows()){const mo=new MutationObserver(()=>{if(follows())mo.disconnect()});
mo.observe(document.body,{childList:true,subtree:true})}
const frame=()=>{const v=document.querySelector('video');
if(v&&!v.paused&&v.readyState>=2){if(P.t0===undefined)P.t0=v.currentTime;
else if(v.currentTime>P.t0){log('probe first frame at '+Date.now()+' t='+v.currentTime.toFixed(3));return}}
requestAnimationFrame(frame)};
document.addEventListener('click',(e)=>{if(CHAT||P.clicked||!e.target.closest||!e.target.closest('.follow-row'))return;
P.clicked=true;log('probe click at '+Date.now());requestAnimationFrame(frame)},true);
if(!CHAT)return;
const hist=new Uint32Array(10001);const seen=new Set();let pending=[];let late=0,lateAll=0,worst=0;
const q=(f)=>{const want=Math.ceil(seen.size*f);let n=0;for(let i=0;i<hist.length;i++){n+=hist[i];if(n>=want&&want>0)return i}return -1};
const orig=window.__qel.dispatch;
window.__qel.dispatch=(type,payload)=>{orig(type,payload);
if(type!=='chat'||!Array.isArray(payload))return;
for(const it of payload){const m=/^flood-(\d+)-(\d+)$/.exec(String(it&&it.id));if(m)pending.push([+m[1],+m[2]])}
if(pending.length===0)return;
setTimeout(()=>{const now=Date.now();for(const [seq,ts] of pending){if(seen.has(seq))continue;seen.add(seq);
const d=Math.max(0,now-ts);worst=Math.max(worst,d);hist[Math.min(d,10000)]++}pending=[]},0)};
let due=performance.now()+10;
setInterval(()=>{const now=performance.now();const l=Math.max(0,now-due);late=Math.max(late,l);lateAll=Math.max(lateAll,l);due=now+10},10);
setInterval(()=>{log('probe chat at '+Date.now()+' lines='+seen.size+' p50='+q(0.5)+' p99='+q(0.99)+
' max='+worst+' late='+late.toFixed(1)+' late_all='+lateAll.toFixed(1));late=0},1000);
})())JS";

std::string page_probe(bool chat) {
  return std::string("(()=>{const CHAT=") + (chat ? "true" : "false") + ";" + kPageProbe + "})()";
}

void trust_certificate_in_web_view(const std::string& path) {
  WebKitWebView* view = find_web_view();
  if (view == nullptr) return;
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(path.c_str(), &err);
  if (cert == nullptr) {
    qel_app::boot_log("test: could not read " + path + ": " + (err ? err->message : "?"));
    g_clear_error(&err);
    return;
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebContext* context = webkit_web_view_get_context(view);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    webkit_web_context_allow_tls_certificate_for_host(context, cert, host);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(cert);
}

void take_snapshot(const std::string& path, bool close, const char* what) {
  GtkWindow* window = g_window.load();
  if (window == nullptr) return;
  const std::string label = what;
  auto finish = [window, close, label](bool ok) {
    qel_app::boot_log("test: " + (label.empty() ? std::string() : label + " ") + "snapshot " +
                      (ok ? "saved" : "failed"));
    // As the user's close button does.
    if (close) gtk_window_close(window);
  };
  if (path.empty()) {
    finish(false);
  } else {
    snapshot_png(path, finish);
  }
}

// Pictures on the page's request (QEL_TEST_SHOT_DIR): polled from the UI thread.
// A close asked for comes back as "!close", which no picture's name can be.
constexpr const char* kShotPoll =
    "(()=>{if(window.__qelTestClose)return '!close';"
    "const n=window.__qelTestShot;if(!n)return '';window.__qelTestShot='';return String(n)})()";

struct ShotWatch {
  std::string dir;
  bool busy = false;
};

bool plain_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

gboolean poll_shots(gpointer p) {
  auto* w = static_cast<ShotWatch*>(p);
  if (w->busy) return G_SOURCE_CONTINUE;
  WebKitWebView* view = find_web_view();
  if (view == nullptr) return G_SOURCE_CONTINUE;
  w->busy = true;
  webkit_web_view_evaluate_javascript(
      view, kShotPoll, -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* watch = static_cast<ShotWatch*>(data);
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        g_clear_error(&err);
        std::string name;
        if (value != nullptr) {
          if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            name = text;
            g_free(text);
          }
          g_object_unref(value);
        }
        if (name.empty() || g_window.load() == nullptr) {
          watch->busy = false;
          return;
        }
        if (name == "!close") {
          qel_app::boot_log("test: window closed by the page");
          gtk_window_close(g_window.load());  // as the viewer's close button does
          return;
        }
        if (!plain_name(name)) {
          qel_app::boot_log("test: shot name refused");
          watch->busy = false;
          return;
        }
        snapshot_png(watch->dir + "/" + name + ".png", [watch, name](bool ok) {
          qel_app::boot_log("test: shot " + name + (ok ? " saved" : " failed"));
          g_page.run("window.__qelTestShotsTaken=(window.__qelTestShotsTaken||[]).concat([" + js_string(name) +
                     "])");
          watch->busy = false;
        });
      },
      w);
  return G_SOURCE_CONTINUE;
}

// The page script of QEL_TEST_SCRIPT, for the page that just said "ready". A page the shell
// loaded again (its process froze or died) says "ready" anew and gets the script again, so that
// a drive can go on from where it was; a page that only asked again keeps the one it runs.
void run_page_script() {
  const std::string file = env("QEL_TEST_SCRIPT");
  if (file.empty()) return;
  std::ifstream in(file, std::ios::binary);
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || script.empty()) {
    qel_app::boot_log("test: script unreadable: " + file);
    return;
  }
  g_page.run("if(!window.__qelTestScriptRun){window.__qelTestScriptRun=true;\n" + script + "\n}");
}

void after_ready() {
  const std::string snapshot = env("QEL_TEST_SNAPSHOT");
  const std::string when_playing = env("QEL_TEST_SNAPSHOT_WHEN_PLAYING");
  const bool close = env("QEL_TEST_CLOSE") == "1";
  // Told while the page was still loading, the web view here sometimes never finished that load;
  // "ready" comes long before the page shows its first image.
  if (auto cert = env("QEL_TEST_WEB_TRUST_CERT"); !cert.empty()) {
    run_on_ui([cert] { trust_certificate_in_web_view(cert); });
  }
  if (auto probe = env("QEL_TEST_PROBE"); !probe.empty()) g_page.run(page_probe(probe == "chat"));
  if (auto channel = env("QEL_TEST_CONNECT"); !channel.empty()) g_page.run(open_channel_script(channel));
  if (auto dir = env("QEL_TEST_SHOT_DIR"); !dir.empty()) {
    auto* watch = new ShotWatch{dir};
    run_on_ui([watch] { g_timeout_add(200, poll_shots, watch); });
  }
  run_page_script();
  if (env("QEL_TEST_ECHO") == "1") {
    for (int i = 1; i <= 3; ++i) {
      g_page.run("(()=>{const a=document.createElement('a');a.href='qel://log?msg=echo+" +
                   std::to_string(i) + "';document.body.appendChild(a);a.click();a.remove()})()");
    }
  }
  if (!when_playing.empty()) {
    auto* watch = new PlayWatch{when_playing, close};
    if (auto s = env("QEL_TEST_PLAY_SECONDS"); !s.empty()) watch->needed = std::atof(s.c_str());
    run_on_ui([watch] { g_timeout_add(250, poll_video, watch); });
    if (snapshot.empty()) return;  // the window closes after the playing picture
  }
  const bool close_now = close && when_playing.empty();
  run_on_ui([snapshot, close_now] { take_snapshot(snapshot, close_now, ""); });
}

// The hooks of this build: every command the worker takes is logged (and the first "ready"
// starts what the environment asks for, a later one the page script in a page that has none),
// the first QEL_TEST_LOSE_READY "ready"s are lost, and the window is kept for the pictures and
// the close.
class TestProbe final : public qel_app::Probe {
public:
  TestProbe(bool times, int lose_count) : times_(times), lose_count_(lose_count) {}

  void command_taken(const qel_app::NetCmd& c) override {
    if (times_) {
      qel_app::boot_log("test: at " + std::to_string(epoch_ms()) + " worker got " +
                        std::string(qel_app::net_cmd_name(c)));
    }
    qel_app::boot_log("test: worker got " + std::string(qel_app::net_cmd_name(c)));
    if (std::holds_alternative<qel_app::cmd::Ready>(c)) {
      if (!g_ready_seen.exchange(true)) {
        after_ready();
      } else {
        run_page_script();
      }
    }
  }

  bool lose_ready() override {  // UI thread alone
    if (lost_ >= lose_count_) return false;
    qel_app::boot_log("test: ready " + std::to_string(++lost_) + " lost");
    return true;
  }

  void webview_built(const qel_app::ProbeWindow& w) override {
    g_page = qel_app::ProbeScripts(w.page);
    g_view.store(w.view);
    g_window.store(w.window);
  }

private:
  const bool times_;
  const int lose_count_;
  int lost_ = 0;
};

}  // namespace

int main() {
  const bool times = env("QEL_TEST_TIMES") == "1";
  if (times) qel_app::boot_log("test: at " + std::to_string(epoch_ms()) + " main start");
  qel_app::BootOptions opts;
  if (auto bind = env("QEL_TEST_BIND_ADDRESS"); !bind.empty()) opts.worker.server.bind_address = bind;
  if (auto base = env("QEL_TEST_SERVICE_BASE"); !base.empty()) {
    auto& ep = opts.worker.endpoints;
    for (std::string* url : {&ep.helix_base, &ep.gql_base, &ep.oauth_base, &ep.hls_base, &ep.static_image_base,
                             &ep.website_base, &ep.static_content_base, &ep.assets_base, &ep.bttv_api_base,
                             &ep.bttv_image_base, &ep.seventv_api_base, &ep.seventv_image_base,
                             &ep.recent_messages_base}) {
      *url = base;
    }
  }
  if (auto port = env("QEL_TEST_CHAT_PORT"); !port.empty()) {
    opts.worker.endpoints.chat_host = "127.0.0.1";
    opts.worker.endpoints.chat_port = static_cast<std::uint16_t>(std::stoi(port));
  }
  if (auto chat = env("QEL_TEST_CHAT_TIMES"); !chat.empty()) {
    std::chrono::milliseconds* slots[] = {&opts.worker.times.chat_connect_limit, &opts.worker.times.chat_ping_idle,
                                          &opts.worker.times.chat_ping_timeout};
    std::size_t at = 0;
    for (auto* slot : slots) {
      if (at > chat.size()) break;
      const std::size_t comma = std::min(chat.find(',', at), chat.size());
      if (comma > at) *slot = std::chrono::milliseconds(std::stoll(chat.substr(at, comma - at)));
      at = comma + 1;
    }
  }
  if (auto ca = env("QEL_TEST_CA_FILE"); !ca.empty()) opts.worker.endpoints.ca_file = ca;
  if (auto allow = env("QEL_TEST_PROXY_ALLOW"); !allow.empty()) {
    auto& list = opts.worker.endpoints.proxy_allow_suffixes;
    list.clear();
    for (std::size_t at = 0; at <= allow.size();) {
      const std::size_t comma = std::min(allow.find(',', at), allow.size());
      if (comma > at) list.push_back(allow.substr(at, comma - at));
      at = comma + 1;
    }
  }
  int lose_count = 0;
  if (auto lose = env("QEL_TEST_LOSE_READY"); !lose.empty()) lose_count = std::stoi(lose);
  if (auto limit = env("QEL_TEST_ALIVE_LIMIT_MS"); !limit.empty()) {
    opts.page_alive_limit = std::chrono::milliseconds(std::stoll(limit));
  }
  opts.worker.probe = std::make_shared<TestProbe>(times, lose_count);
  qel_app::boot_main(std::move(opts));
}
