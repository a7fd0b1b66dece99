/*
 * Checks how a language tag is mapped onto an interface locale, and which environment variable
 * supplies the tag when several are set. The tests that read the environment build a LocaleEnv
 * first, which clears five variables, sets those of the case and puts the old values back at scope
 * end. The environment belongs to the whole process, so these tests must not run in parallel
 * threads.
 */
#include "vantoli/app/system_locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <optional>

namespace vantoli {
namespace {

// Sets the locale variables for one case and puts the old values back afterwards.
class LocaleEnv {
public:
    explicit LocaleEnv(const std::map<const char*, const char*>& values) {
        for (const char* var : {"APP_LOCALE", "LC_ALL", "LC_CTYPE", "LANGUAGE", "LANG"}) {
            // Unset is saved as nullopt and set-but-empty as an empty QByteArray, so the
            // destructor can restore either state.
            _saved[var] = qEnvironmentVariableIsSet(var) ? std::optional(qgetenv(var)) : std::nullopt;
            qunsetenv(var);
        }
        for (const auto& [k, v] : values) qputenv(k, v);
    }
    ~LocaleEnv() {
        for (const auto& [k, v] : _saved) {
            if (v) qputenv(k, *v);
            else qunsetenv(k);
        }
    }

private:
    // Ordered by pointer, not by text, which is enough because the destructor only walks the map.
    std::map<const char*, std::optional<QByteArray>> _saved;
};

TEST(SystemLocale, MapsTagsOntoInterfaceLocales) {
    const std::pair<const char*, const char*> cases[] = {
        {"de-AT", "de_DE"},    {" uk-UA ", "uk_UA"},         {"Ukrainian", "uk_UA"},
        {"Russian_Russia", "ru_RU"}, {"english", "en_US"},   {"fr-FR", "fr_FR"},
        {"   ", "en_US"},      {"", "en_US"},                {"pt_BR", "pt_BR"}};
    for (const auto& [tag, want] : cases) EXPECT_EQ(_map_to_app_locale(tag), want) << tag;
}

TEST(SystemLocale, OverrideWinsAndIsMappedWhenNotEmpty) {
    const struct {
        const char* app_locale;
        const char* expected;
    } cases[] = {{"de-AT", "de_DE"}, {" uk-UA ", "uk_UA"}, {"   ", "en_US"}, {"fr-FR", "fr_FR"}};
    // Three blanks still count as an override and give en_US, although LANG names Russian.
    for (const auto& c : cases) {
        LocaleEnv env({{"APP_LOCALE", c.app_locale}, {"LANG", "ru_RU.UTF-8"}});
        EXPECT_EQ(detect_system_locale(), c.expected) << c.app_locale;
    }
    LocaleEnv env({{"APP_LOCALE", ""}, {"LANG", "ru_RU.UTF-8"}});  // empty counts as unset
    EXPECT_EQ(detect_system_locale(), "ru_RU");
}

TEST(SystemLocale, LinuxEnvironmentOrder) {
    const struct {
        std::map<const char*, const char*> env;
        std::optional<QString> tag;
        const char* locale;
    } cases[] = {
        {{{"LANGUAGE", "de:en"}, {"LANG", "ru_RU.UTF-8"}}, QString("de"), "de_DE"},
        {{{"LC_ALL", "ru_RU.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, QString("ru-RU"), "ru_RU"},
        {{{"LANG", "uk_UA.UTF-8@euro"}}, QString("uk-UA"), "uk_UA"},
        {{{"LC_ALL", ".UTF-8"}, {"LANG", "de_AT"}}, QString("de-AT"), "de_DE"},
        {{{"LANG", "fr_FR"}}, QString("fr-FR"), "fr_FR"},
    };
    // In the fourth case LC_ALL holds only an encoding, so the search moves on to LANG: de_AT
    // becomes the tag de-AT and then de_DE.
    for (const auto& c : cases) {
        LocaleEnv env(c.env);
        EXPECT_EQ(_linux_lang_tag(), c.tag);
        EXPECT_EQ(detect_system_locale(), c.locale);
    }
}

TEST(SystemLocale, NothingFoundFallsBackToEnglish) {
    LocaleEnv env({});
    // Copied into a string, because a later setlocale call may overwrite the returned text.
    const std::string old = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(_linux_lang_tag(), std::nullopt);
    EXPECT_EQ(detect_system_locale(), "en_US");
    std::setlocale(LC_CTYPE, old.c_str());
}

}  // namespace
}  // namespace vantoli
