// What the test build of the program (app/test_main.cpp) alone uses to steer the page; the
// shipped program never includes this. The hooks it is handed the page's proxy by are in
// probe_hooks.hpp.
#pragma once

#include <string>
#include <utility>

#include "qel_app/page/ui_event.hpp"

namespace qel_app {

// The test build's own scripts for the page: run in order with every other message to it, and
// never joined with the page events around them.
class ProbeScripts {
public:
  explicit ProbeScripts(UiProxy page) : page_(std::move(page)) {}
  // False without a window's loop, or once it has ended (the script is dropped).
  bool run(std::string script) const { return page_.send(ui::Script{std::move(script)}); }

private:
  UiProxy page_;
};

}  // namespace qel_app
