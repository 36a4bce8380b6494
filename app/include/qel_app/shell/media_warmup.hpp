// Building the web view's media plugin registry ahead of the first video.
#pragma once

#include <string>

namespace qel_app {

// The web view starts its media framework only when a page first asks about media. On the very
// first start on an account (or with a fresh cache folder) that framework first scans every
// plugin and writes its registry, about half a second on this hardware, and that lands between
// the viewer's click on a live channel and the first frame. When no registry file exists yet,
// this starts the framework on a thread of its own in this process, so the registry is written
// while the page is still starting; the web view's processes read the same file and find it
// ready. Nothing is done when a registry exists or the framework is not loaded. Returns at once.
void warm_media_registry();

// The folder the media framework keeps its registry in: $XDG_CACHE_HOME/gstreamer-1.0 (or the
// home's .cache), as the framework itself picks it. Empty when neither is known.
std::string media_registry_dir();

// True when `dir` holds a registry file of the media framework ("registry.<arch>.bin").
bool media_registry_present(const std::string& dir);

}  // namespace qel_app
