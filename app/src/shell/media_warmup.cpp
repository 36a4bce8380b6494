#include "qel_app/shell/media_warmup.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "qel_app/base/boot_log.hpp"

namespace qel_app {

namespace {

// gst_init_check(int* argc, char*** argv, GError** error). The framework is loaded with the web
// view's library; the program is not built against its headers, so the one call is looked up.
using InitCheck = int (*)(int*, char***, void**);

InitCheck find_init_check() {
  void* sym = dlsym(RTLD_DEFAULT, "gst_init_check");
  if (sym == nullptr) return nullptr;
  InitCheck fn = nullptr;
  static_assert(sizeof fn == sizeof sym);
  std::memcpy(&fn, &sym, sizeof fn);
  return fn;
}

}  // namespace

std::string media_registry_dir() {
  namespace fs = std::filesystem;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
    return (fs::path(cache) / "gstreamer-1.0").string();
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return (fs::path(home) / ".cache" / "gstreamer-1.0").string();
  }
  return {};
}

bool media_registry_present(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("registry.") && name.ends_with(".bin") && it->is_regular_file(ec)) return true;
  }
  return false;
}

void warm_media_registry() {
  // A registry named elsewhere is the caller's own arrangement; leave it alone.
  if (std::getenv("GST_REGISTRY") != nullptr || std::getenv("GST_REGISTRY_1_0") != nullptr) return;
  const std::string dir = media_registry_dir();
  if (dir.empty() || media_registry_present(dir)) return;
  InitCheck init = find_init_check();
  if (init == nullptr) return;
  boot_log("media registry missing: building it ahead of the first video");
  std::thread([init] {
    if (init(nullptr, nullptr, nullptr) == 0) boot_log("media registry: the framework did not start");
  }).detach();
}

}  // namespace qel_app
