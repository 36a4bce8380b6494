// What the page says of settings that could not be saved (at a sign-out, at a sign-in): in the
// page's language, with only the file's path and the system's reason in their own words. The
// boot log keeps the core's own text.
#pragma once

#include <filesystem>
#include <string>

#include "qel_core/error.hpp"

namespace qel_app {

// "Файл настроек <file> не удалось записать (<reason>); проверьте, …" when the settings file
// itself could not be written; any other failure of the save (the token key's) as the core
// tells it.
std::string unsaved_settings_reason(const std::filesystem::path& file, const qel_core::Error& error);

}  // namespace qel_app
