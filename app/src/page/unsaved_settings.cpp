/*
 * Words a failed settings save: a recognised write failure gives a Russian message with the file
 * and the cause, other errors their own text.
 */
#include "qel_app/page/unsaved_settings.hpp"

#include "qel_core/config.hpp"

namespace qel_app {

std::string unsaved_settings_reason(const std::filesystem::path& file, const qel_core::Error& error) {
  const auto code = qel_core::config::settings_write_failure(error);
  if (!code) return error.to_string();
  return "Файл настроек " + file.string() + " не удалось записать (" + code->message() +
         "); проверьте, что его папка существует и доступна для записи";
}

}  // namespace qel_app
