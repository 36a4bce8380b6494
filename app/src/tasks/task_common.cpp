#include "qel_app/tasks/task_common.hpp"

#include "qel_app/page/bridge.hpp"

namespace qel_app {

bool post_if_current(const GenerationCheck& still_open, const UiProxy& proxy, PageEvent name,
                     const nlohmann::json& payload) {
  if (!still_open.current()) return false;
  (void)proxy.send(dispatch_js(name, payload));  // a window that has gone takes nothing
  return true;
}

}  // namespace qel_app
