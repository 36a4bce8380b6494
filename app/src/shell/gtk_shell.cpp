#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "qel_app/probe_hooks.hpp"
#include "qel_app/shell/media_warmup.hpp"
#include "qel_app/shell/shell.hpp"
#include "qel_app/base/boot_log.hpp"

namespace qel_app {

namespace {

[[noreturn]] void exit_now(int code) {
  // No shutdown sequence: the worker thread and its tasks simply end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}

// The event loop's user-event queue. Events are kept in one list and drained by one idle
// callback at a time, so they are handled in exactly the order they were received.
class GtkUiSink final : public UiSink, public std::enable_shared_from_this<GtkUiSink> {
public:
  bool post(UiEvent ev) override {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    events_.push_back(std::move(ev));
    schedule_locked();
    return true;
  }

  void set_host(WebViewHost* host) {
    std::lock_guard lk(mu_);
    host_ = host;
    if (!events_.empty()) schedule_locked();
  }

  void end() {
    std::lock_guard lk(mu_);
    ended_ = true;
    events_.clear();
  }

private:
  void schedule_locked() {
    if (scheduled_ || host_ == nullptr) return;
    scheduled_ = true;
    auto* keep = new std::shared_ptr<GtkUiSink>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkUiSink::drain_cb, keep,
                    [](gpointer p) { delete static_cast<std::shared_ptr<GtkUiSink>*>(p); });
  }

  static gboolean drain_cb(gpointer p) {
    auto& self = **static_cast<std::shared_ptr<GtkUiSink>*>(p);
    std::deque<UiEvent> batch;
    WebViewHost* host = nullptr;
    {
      std::lock_guard lk(self.mu_);
      batch.swap(self.events_);
      self.scheduled_ = false;
      host = self.host_;
    }
    handle_ui_events(batch, *host);
    return G_SOURCE_REMOVE;
  }

  std::mutex mu_;
  std::deque<UiEvent> events_;
  bool scheduled_ = false;
  bool ended_ = false;
  WebViewHost* host_ = nullptr;
};

class WebKitHost final : public WebViewHost {
public:
  explicit WebKitHost(WebKitWebView* view) : view_(view) {}

  std::string load_url(const std::string& url) override {
    if (gone_) return "the web view was given up";
    GError* err = nullptr;
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &err)) {
      std::string text = err ? err->message : "invalid URL";
      g_clear_error(&err);
      return text;
    }
    // The web view was created with the page's address, and the worker asks for the same
    // address once the server is bound. Starting that load again while the first is still on
    // its way now and then loses the navigation inside the engine when the machine is busy: the
    // page's request is never sent and the window stays empty. The load under way is kept.
    const char* current = webkit_web_view_get_uri(view_);
    if (!settled_ && current != nullptr && url == current) return {};
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
  }

  // Called once a load has ended, well or not; a later request for the same address loads again.
  void load_settled() { settled_ = true; }

  // The page is to be loaded afresh, whatever the view shows or is loading now.
  void reload(const std::string& url) {
    settled_ = false;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  // The view has left the window for an error text: events for the page have nowhere to go.
  void give_up() { gone_ = true; }

  void evaluate_script(const std::string& script) override {
    if (gone_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

private:
  WebKitWebView* view_;
  bool settled_ = false;
  bool gone_ = false;
};

// Watches that the page comes up and stays up. The page says "ready" once it runs; a web process
// that dies (crashed, out of memory, ended) or a load that stops moving before the page says
// anything would otherwise leave a dark window for good. The first such failure loads the page
// again; the second puts a plain error text in the window in place of the web view.
//
// A load is judged by its progress, not by its whole length: on a machine at load 58 (8 cores)
// the engine took 20 s to start its web process and report the load begun, and a slow start
// must not be taken for a stuck one. A load asked for has three bounds to show its first sign of
// progress; after each sign it has one bound for the next, and the page's "ready" ends the watch
// of the load. The engine reports the begin of a load, and some progress, on its own side at
// once, also when the page's new process has still to start (after a crash): such signs never
// cut the first three bounds short.
//
// Once up, the page is asked a trivial question every half bound. A page that has not answered
// within two bounds has a web process whose main thread is stuck: the web view's media back end
// was seen to block it for good in the middle of a start's seek, with the window frozen and no
// script of the page left to say so. Its process is ended and the page loaded again. A page that
// has answered for a while since its "ready" counts as well again, so a hang an hour later is
// met with a reload too and not with the error text.
class PageWatch {
public:
  PageWatch(GtkWidget* window, WebKitWebView* view, WebKitHost& host, std::string url,
            std::chrono::milliseconds alive_limit)
      : window_(window), view_(view), host_(host), url_(std::move(url)), alive_limit_(alive_limit) {
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&PageWatch::on_terminated), this);
    g_signal_connect(view_, "notify::estimated-load-progress",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer p) { static_cast<PageWatch*>(p)->load_moved(); }),
                     this);
  }

  // A load of the page was asked for.
  void load_requested() {
    if (given_up_) return;
    alive_ = false;
    stop_asking();
    first_signs_until_ = Clock::now() + 3 * alive_limit_;
    arm(3 * alive_limit_);
  }

  // The engine has begun a load in the main frame: whatever ran before is gone.
  void load_started() {
    if (given_up_) return;
    alive_ = false;
    stop_asking();
    arm_after_sign();
  }

  // A sign of progress of the load under way.
  void load_moved() {
    if (given_up_ || alive_) return;
    arm_after_sign();
  }

  void page_alive() {
    if (given_up_) return;
    disarm();
    if (alive_) return;  // a "ready" asked again by the same page
    alive_ = true;
    alive_since_ = std::chrono::steady_clock::now();
    start_asking();
  }

private:
  using Clock = std::chrono::steady_clock;

  // The question in flight, by number: answers to an earlier one, or to one asked of a page that
  // has since been replaced, are not taken.
  struct Question {
    PageWatch* watch;
    std::uint64_t serial;
  };

  void start_asking() {
    stop_asking();
    const auto every = std::max<std::chrono::milliseconds>(alive_limit_ / 2, std::chrono::milliseconds(1));
    beat_ = g_timeout_add(static_cast<guint>(every.count()), &PageWatch::on_beat, this);
  }

  void stop_asking() {
    if (beat_ != 0) g_source_remove(beat_);
    beat_ = 0;
    asked_ = 0;
    ++serial_;
  }

  static gboolean on_beat(gpointer p) {
    auto& self = *static_cast<PageWatch*>(p);
    if (self.given_up_ || !self.alive_) {
      self.beat_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (self.asked_ != 0) {
      if (Clock::now() - self.asked_at_ < 2 * self.alive_limit_) return G_SOURCE_CONTINUE;
      self.beat_ = 0;
      self.stop_asking();
      self.ending_stuck_ = true;
      webkit_web_view_terminate_web_process(self.view_);
      self.failed("the page stopped answering");
      return G_SOURCE_REMOVE;
    }
    self.asked_ = ++self.serial_;
    self.asked_at_ = Clock::now();
    webkit_web_view_evaluate_javascript(self.view_, "0", -1, nullptr, nullptr, nullptr, &PageWatch::on_answer,
                                        new Question{&self, self.asked_});
    return G_SOURCE_CONTINUE;
  }

  static void on_answer(GObject* view, GAsyncResult* res, gpointer p) {
    std::unique_ptr<Question> q(static_cast<Question*>(p));
    GError* err = nullptr;
    if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err)) g_object_unref(v);
    g_clear_error(&err);
    PageWatch& self = *q->watch;
    if (q->serial != self.asked_) return;
    self.asked_ = 0;
    if (self.reloaded_ && Clock::now() - self.alive_since_ >= 6 * self.alive_limit_) {
      self.reloaded_ = false;
      boot_log("web view: the page has been answering since it came back");
    }
  }

  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
    auto& self = *static_cast<PageWatch*>(p);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API && self.ending_stuck_) {
      self.ending_stuck_ = false;  // ours: the stuck page's process, ended before the reload
      return;
    }
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED: self.failed("the web process crashed"); break;
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: self.failed("the web process exceeded its memory limit"); break;
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: self.failed("the web process was ended"); break;
    }
  }

  static gboolean on_limit(gpointer p) {
    auto& self = *static_cast<PageWatch*>(p);
    self.timer_ = 0;
    if (self.alive_ || self.given_up_) return G_SOURCE_REMOVE;
    // A process that stopped answering would take the reload with it: it is ended first.
    const bool answers = webkit_web_view_get_is_web_process_responsive(self.view_);
    if (!answers) {
      self.ending_stuck_ = true;
      webkit_web_view_terminate_web_process(self.view_);
    }
    self.failed(answers ? "the page's load stopped moving, the page said nothing"
                        : "the web process stopped answering");
    return G_SOURCE_REMOVE;
  }

  void failed(const std::string& why) {
    if (given_up_) return;
    disarm();
    if (!reloaded_) {
      reloaded_ = true;
      boot_log("web view: " + why + "; loading the page again");
      host_.reload(url_);
      load_requested();
      return;
    }
    boot_log("web view: " + why + " again; showing the error text");
    stop_asking();
    show_error();
  }

  void show_error() {
    given_up_ = true;
    ending_stuck_ = false;
    host_.give_up();
    // The view stays alive outside the window: its signals and any call still on its way find
    // a live object.
    g_object_ref(view_);
    gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    GtkWidget* label = gtk_label_new(kErrorText);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
    gtk_widget_set_margin_start(label, 24);
    gtk_widget_set_margin_end(label, 24);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kErrorCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window_), label);
    gtk_widget_show(label);
  }

  // One bound for the next sign, but never less than what is left of the first three.
  void arm_after_sign() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first_signs_until_ - Clock::now());
    arm(std::max(alive_limit_, left));
  }

  void arm(std::chrono::milliseconds limit) {
    disarm();
    timer_ = g_timeout_add(static_cast<guint>(limit.count()), &PageWatch::on_limit, this);
  }

  void disarm() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
  }

  // In the page's language, on the page's own colours.
  static constexpr const char* kErrorText =
      "Не удалось показать окно приложения: страница перестала отвечать.\n"
      "Закройте окно и запустите Plivon Chat снова.";
  static constexpr const char* kErrorCss = "label { color: #efeff1; font-size: 15px; }";

  GtkWidget* window_;
  WebKitWebView* view_;
  WebKitHost& host_;
  std::string url_;
  std::chrono::milliseconds alive_limit_;
  // Until when a load asked for may take to show its first signs (three bounds).
  Clock::time_point first_signs_until_{};
  guint timer_ = 0;
  guint beat_ = 0;
  std::uint64_t serial_ = 0;
  std::uint64_t asked_ = 0;  // the question in flight (0: none)
  Clock::time_point asked_at_{};
  Clock::time_point alive_since_{};
  bool alive_ = false;
  bool reloaded_ = false;
  bool given_up_ = false;
  bool ending_stuck_ = false;
};

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses keep the web view's default handling
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  const char* current = webkit_web_view_get_uri(view);
  auto& hook = *static_cast<NavigationHook*>(data);
  const bool allow = hook(uri ? uri : "", current ? current : "");
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkUiSink*>(data)->end();
  exit_now(0);
}

// Turns off one of the engine's web features, found by its identifier; unknown ones are ignored.
void disable_feature(WebKitSettings* settings, const char* id) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), id) == 0) {
      webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
  }
  webkit_feature_list_unref(all);
}

// The page's background (its palette's --bg, passed in by the build). The window and the web view
// are drawn long before the page: on the toolkit's own light grey, or the engine's white, the
// window would flash a colour the page never has.
constexpr const char* kPageBackground = "#" QEL_PAGE_BACKGROUND;

GdkRGBA page_background() {
  GdkRGBA c{0, 0, 0, 1};
  gdk_rgba_parse(&c, kPageBackground);
  return c;
}

}  // namespace

struct Shell::Impl {
  std::shared_ptr<GtkUiSink> sink = std::make_shared<GtkUiSink>();
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<WebKitHost> host;
  std::unique_ptr<NavigationHook> hook;
  std::unique_ptr<PageWatch> watch;
};

Shell::Shell() : impl_(std::make_unique<Impl>()) {}
Shell::~Shell() = default;

qel_core::Result<std::unique_ptr<Shell>> Shell::create_event_loop() {
  GError* err = nullptr;
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &err)) {
    std::string text = err ? err->message : "cannot open display";
    g_clear_error(&err);
    return qel_core::Error::msg(text);
  }
  return std::unique_ptr<Shell>(new Shell());
}

UiProxy Shell::proxy() const { return UiProxy(impl_->sink); }

qel_core::Result<void> Shell::create_window(const std::string& title, int width, int height) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (w == nullptr) return qel_core::Error::msg("could not create the window");
  impl_->window = w;
  gtk_window_set_title(GTK_WINDOW(w), title.c_str());
  // GTK sizes are logical pixels; the scale factor is applied by the toolkit.
  gtk_window_set_default_size(GTK_WINDOW(w), width, height);
  gtk_window_set_decorated(GTK_WINDOW(w), TRUE);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + kPageBackground + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), impl_->sink.get());
  gtk_widget_show(w);
  gtk_window_present(GTK_WINDOW(w));
  return qel_core::ok();
}

bool Shell::window_visible() const {
  return impl_->window != nullptr && gtk_widget_get_visible(impl_->window);
}

qel_core::Result<void> Shell::create_webview(const std::string& initial_url, NavigationHook hook,
                                             std::chrono::milliseconds alive_limit) {
  if (impl_->window == nullptr) return qel_core::Error::msg("no window for the web view");
  warm_media_registry();
  GtkWidget* v = webkit_web_view_new();
  if (v == nullptr) return qel_core::Error::msg("could not create the web view");
  impl_->view = WEBKIT_WEB_VIEW(v);
  const GdkRGBA background = page_background();
  webkit_web_view_set_background_color(impl_->view, &background);
  // This engine offers video-frame callbacks but, with its GStreamer video path, never calls
  // them: a page that waits for one before showing the picture would keep the video hidden for
  // good. Without the feature the page shows the video once the element has current data.
  disable_feature(webkit_web_view_get_settings(impl_->view), "RequestVideoFrameCallback");
  impl_->hook = std::make_unique<NavigationHook>(std::move(hook));
  g_signal_connect(v, "decide-policy", G_CALLBACK(on_decide_policy), impl_->hook.get());
  gtk_container_add(GTK_CONTAINER(impl_->window), v);
  gtk_widget_show(v);
  impl_->host = std::make_unique<WebKitHost>(impl_->view);
  impl_->watch = std::make_unique<PageWatch>(impl_->window, impl_->view, *impl_->host, initial_url, alive_limit);
  g_signal_connect(v, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     auto& impl = *static_cast<Shell::Impl*>(p);
                     if (ev == WEBKIT_LOAD_STARTED) {
                       impl.watch->load_started();
                     } else {
                       impl.watch->load_moved();
                     }
                     if (ev == WEBKIT_LOAD_FINISHED) impl.host->load_settled();
                   }),
                   impl_.get());
  webkit_web_view_load_uri(impl_->view, initial_url.c_str());
  impl_->watch->load_requested();
  impl_->sink->set_host(impl_->host.get());
  return qel_core::ok();
}

void Shell::page_alive() {
  if (impl_->watch) impl_->watch->page_alive();
}

void Shell::run() {
  gtk_main();
  exit_now(0);
}

void Shell::show_to(Probe& probe) const {
  probe.webview_built(ProbeWindow{proxy(), GTK_WINDOW(impl_->window), impl_->view});
}

void open_in_browser(const std::string& url) {
  // GIO hands the URL to the desktop's handler directly; no command interpreter is involved.
  g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

}  // namespace qel_app
