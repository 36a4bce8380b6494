/*
 * Passes events and chat messages to the page only while the context is current; false tells the
 * caller that nothing was posted.
 */
#include "qel_app/tasks/channel_context.hpp"

#include "qel_app/page/presenters.hpp"

namespace qel_app {

bool ChannelContext::post(PageEvent name, const nlohmann::json& payload) const {
  if (!current()) return false;
  post_event(proxy, name, payload);
  return true;
}

bool ChannelContext::post_chat(const qel_core::chat::ChatMessage& message) const {
  if (!current()) return false;
  push_chat(proxy, emotes, badges, message);
  return true;
}

}  // namespace qel_app
