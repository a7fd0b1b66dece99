#pragma once

#include <QString>
#include <optional>

namespace vantoli {

// The interface locale to use when the listener has chosen none: "APP_LOCALE" when set, else
// the system's interface language, mapped onto ru_RU, uk_UA, de_DE or en_US (other languages
// pass through normalised). Asks again on every call.
QString detect_system_locale();

QString _map_to_app_locale(const QString& tag);
// The language of the Linux environment (LC_ALL, LANGUAGE, LANG) as a tag such as "ru-RU".
std::optional<QString> _linux_lang_tag();
#ifdef _WIN32
std::optional<QString> _win_ui_lang_tag();
#endif

}  // namespace vantoli
