// The test build of the program. It starts exactly like the shipped one; environment variables
// that only this build reads let the program tests observe and steer it:
//   QEL_TEST_BIND_ADDRESS  address the local server binds to instead of 127.0.0.1
//   QEL_TEST_SNAPSHOT      PNG file for a picture of the window once the page said "ready"
//   QEL_TEST_CLOSE         "1": close the window after that (as the user would)
//   QEL_TEST_ECHO          "1": once "ready" arrived, post three scripts that each send the
//                          page command "log" with their number, before the picture
//   QEL_TEST_SERVICE_BASE  every outside HTTP host at this base URL (the loopback fake service)
//   QEL_TEST_CHAT_PORT     the chat server at 127.0.0.1 on this port
//   QEL_TEST_CA_FILE       a CA certificate file to trust besides the system store
//   QEL_TEST_CONNECT       once "ready" arrived, the page opens this channel
// Every command the worker takes is logged as "test: worker got <Name>".
#include <atomic>
#include <cstdlib>
#include <string>

#include "qel_app/boot.hpp"
#include "qel_app/boot_log.hpp"
#include "qel_app/shell.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::atomic<qel_app::Shell*> g_shell{nullptr};
std::atomic<bool> g_snapshot_taken{false};
qel_app::UiProxy g_proxy;  // set on the UI thread before the loop runs, read after "ready"

void after_ready() {
  const std::string snapshot = env("QEL_TEST_SNAPSHOT");
  const bool close = env("QEL_TEST_CLOSE") == "1";
  if (auto channel = env("QEL_TEST_CONNECT"); !channel.empty()) {
    g_proxy.send("(()=>{const a=document.createElement('a');a.href='qel://connect?channel=" + channel +
                 "';document.body.appendChild(a);a.click();a.remove()})()");
  }
  if (env("QEL_TEST_ECHO") == "1") {
    for (int i = 1; i <= 3; ++i) {
      g_proxy.send("(()=>{const a=document.createElement('a');a.href='qel://log?msg=echo+" +
                   std::to_string(i) + "';document.body.appendChild(a);a.click();a.remove()})()");
    }
  }
  qel_app::Shell::run_on_ui([snapshot, close] {
    qel_app::Shell* shell = g_shell.load();
    if (shell == nullptr) return;
    auto finish = [shell, close](bool ok) {
      qel_app::boot_log(std::string("test: snapshot ") + (ok ? "saved" : "failed"));
      if (close) shell->close_window();
    };
    if (snapshot.empty()) {
      finish(false);
    } else {
      shell->snapshot_png(snapshot, finish);
    }
  });
}

}  // namespace

int main() {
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
  if (auto ca = env("QEL_TEST_CA_FILE"); !ca.empty()) opts.worker.endpoints.ca_file = ca;
  opts.worker.on_command = [](const qel_app::NetCmd& c) {
    qel_app::boot_log("test: worker got " + std::string(qel_app::net_cmd_name(c)));
    if (std::holds_alternative<qel_app::cmd::Ready>(c) && !g_snapshot_taken.exchange(true)) {
      after_ready();
    }
  };
  opts.on_webview_built = [](qel_app::Shell& shell) {
    g_proxy = shell.proxy();
    g_shell.store(&shell);
  };
  qel_app::boot_main(std::move(opts));
}
