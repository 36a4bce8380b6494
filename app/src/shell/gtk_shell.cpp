#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "qel_app/shell/media_warmup.hpp"
#include "qel_app/shell/shell.hpp"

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

  void evaluate_script(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

private:
  WebKitWebView* view_;
  bool settled_ = false;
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

struct UiCall {
  std::function<void()> fn;
};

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

qel_core::Result<void> Shell::create_webview(const std::string& initial_url, NavigationHook hook) {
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
  g_signal_connect(v, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer host) {
                     if (ev == WEBKIT_LOAD_FINISHED) static_cast<WebKitHost*>(host)->load_settled();
                   }),
                   impl_->host.get());
  webkit_web_view_load_uri(impl_->view, initial_url.c_str());
  impl_->sink->set_host(impl_->host.get());
  return qel_core::ok();
}

void Shell::run() {
  gtk_main();
  exit_now(0);
}

void Shell::close_window() {
  if (impl_->window != nullptr) gtk_window_close(GTK_WINDOW(impl_->window));
}

void Shell::snapshot_png(const std::string& path, std::function<void(bool)> done) {
  if (impl_->view == nullptr) {
    done(false);
    return;
  }
  struct Req {
    std::string path;
    std::function<void(bool)> done;
  };
  auto* req = new Req{path, std::move(done)};
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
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
      req);
}

void Shell::run_on_ui(std::function<void()> fn) {
  auto* call = new UiCall{std::move(fn)};
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        static_cast<UiCall*>(p)->fn();
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer p) { delete static_cast<UiCall*>(p); });
}

void open_in_browser(const std::string& url) {
  // GIO hands the URL to the desktop's handler directly; no command interpreter is involved.
  g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

}  // namespace qel_app
