/*
 * Works out which locale the interface starts in from environment variables, the Windows language
 * settings and, as a last resort, the C runtime. detect_system_locale takes the first source that
 * yields a name and passes it through _map_to_app_locale, so each path ends in the same underscore
 * form. Nothing is cached between calls.
 */
#include "vantoli/app/system_locale.h"

#include <QRegularExpression>
#include <clocale>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vantoli {

namespace {

QString env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

// "ru_RU.UTF-8@euro" -> "ru_RU"
QString strip_encoding(const QString& s) {
    const qsizetype cut = s.indexOf(QRegularExpression("[.@]"));
    return cut < 0 ? s : s.left(cut);
}

QString portable_name(const QString& s) {
    const QString t = strip_encoding(s);
    return (t == "C" || t == "POSIX") ? QString() : t;
}

// The user's default locale as the environment names it.
QString default_locale_name() {
    // The first non-empty variable decides, even when it names no language: LC_ALL=C gives an
    // empty result although LANG may hold de_DE.
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
        const QString v = env(var);
        if (v.isEmpty()) continue;
        return portable_name(v.section(':', 0, 0));
    }
    return {};
}

}  // namespace

QString _map_to_app_locale(const QString& tag) {
    const QString norm = QString(tag).trimmed().replace('-', '_');
    const QString low = norm.toLower();
    if (low.startsWith("ru")) return "ru_RU";
    if (low.startsWith("uk")) return "uk_UA";
    if (low.startsWith("de")) return "de_DE";
    if (low.startsWith("en")) return "en_US";
    // Languages outside the four keep their own region and case, so " fr-FR " gives fr_FR, whereas
    // en_GB has already become en_US.
    return norm.isEmpty() ? QString("en_US") : norm;
}

std::optional<QString> _linux_lang_tag() {
    for (const char* var : {"LC_ALL", "LANGUAGE", "LANG"}) {
        const QString v = env(var);
        if (v.isEmpty()) continue;
        const QString tag = strip_encoding(v.section(':', 0, 0));
        // A value such as ".UTF-8" strips to nothing, and the search then goes on to the next
        // variable.
        if (!tag.isEmpty()) return QString(tag).replace('_', '-');
    }
    return std::nullopt;
}

#ifdef _WIN32
std::optional<QString> _win_ui_lang_tag() {
    wchar_t buf[85] = {};
    const LANGID lang = GetUserDefaultUILanguage();
    if (LCIDToLocaleName(MAKELCID(lang, SORT_DEFAULT), buf, 85, 0) != 0) return QString::fromWCharArray(buf);
    if (GetUserDefaultLocaleName(buf, 85) != 0) return QString::fromWCharArray(buf);
    return std::nullopt;
}
#endif

QString detect_system_locale() {
    const QString override_tag = env("APP_LOCALE");
    if (!override_tag.isEmpty()) return _map_to_app_locale(override_tag);
#ifdef _WIN32
    std::optional<QString> tag = _win_ui_lang_tag();
#else
    std::optional<QString> tag = _linux_lang_tag();
#endif
    if (!tag || tag->isEmpty()) {
        QString fallback = default_locale_name();
        if (fallback.isEmpty()) {
            // A null locale argument only queries the current setting and changes nothing.
            const char* cur = std::setlocale(LC_CTYPE, nullptr);
            fallback = portable_name(QString::fromLocal8Bit(cur ? cur : ""));
        }
        if (fallback.isEmpty()) fallback = "en_US";
        tag = fallback;
    }
    return _map_to_app_locale(*tag);
}

}  // namespace vantoli
