#include "qel_app/tasks/channel_context.hpp"

namespace qel_app {

bool ChannelContext::post(PageEvent name, const nlohmann::json& payload) const {
  if (!current()) return false;
  post_event(proxy, name, payload);
  return true;
}

}  // namespace qel_app
