// The main-menu popup, run for real: what each entry reports, the ticked style and language, and
// the language stored at once.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QSettings>
#include <QTest>
#include <QWidget>
#include <stdexcept>

#include "support/desktop_widgets.h"
#include "vantoli/ui/menus/main_window_context_menus.h"

namespace vantoli {
namespace {

// Opens the popup, walks into `submenu` when given, and picks the entry whose text is `text`
// (none: dismisses it); answers what the popup returned and the checked entries it showed.
struct PopupRun {
    std::optional<MainMenuSelection> result;
    QStringList checked;
};

PopupRun run_main_menu(const QString& checked_style, const QString& submenu, const QString& text) {
    QWidget parent;
    PopupRun out;
    test::when_shown([] { return QApplication::activePopupWidget(); },
                     [&](QWidget* popup) {
                         auto* menu = qobject_cast<QMenu*>(popup);
                         for (QAction* a : menu->actions()) {
                             if (a->menu()) {
                                 for (QAction* sub : a->menu()->actions())
                                     if (sub->isChecked()) out.checked << sub->text();
                             }
                         }
                         // Chosen by the keyboard, as a listener would: into the submenu, then Return.
                         QMenu* target = menu;
                         if (!submenu.isEmpty()) {
                             for (QAction* a : menu->actions()) {
                                 if (a->text() == submenu) {
                                     menu->setActiveAction(a);
                                     QTest::keyClick(menu, Qt::Key_Right);
                                     target = a->menu();
                                 }
                             }
                         }
                         for (QAction* a : target->actions()) {
                             if (!text.isEmpty() && a->text() == text) {
                                 target->setActiveAction(a);
                                 QTest::keyClick(target, Qt::Key_Return);
                                 return;
                             }
                         }
                         menu->close();
                     });
    out.result = MainMenuButtonMenuController().show(&parent, QPoint(10, 10), checked_style);
    return out;
}

TEST(MainMenu, EachEntryReportsItsKindAndAStyleItsId) {
    struct Case {
        const char* submenu;
        const char* text;
        MainMenuSelection expected;
    };
    const Case cases[] = {
        {"", "Web interface", {"web_ui", std::nullopt}},
        {"", "VST Plugins", {"vst", std::nullopt}},
        {"", "Internet cache settings", {"internet_cache", std::nullopt}},
        {"", "Check for updates", {"updates", std::nullopt}},
        {"", "About", {"about", std::nullopt}},
        {"", "Quit", {"quit", std::nullopt}},
        {"Styles", "Dark theme", {"style", QString("dark")}},
        {"Styles", "Custom theme", {"style", QString("custom")}},
    };
    for (const Case& c : cases) {
        const PopupRun run = run_main_menu("default", c.submenu, c.text);
        ASSERT_TRUE(run.result.has_value()) << c.text;
        EXPECT_EQ(*run.result, c.expected) << c.text;
    }
    EXPECT_FALSE(run_main_menu("default", "", "").result.has_value());  // dismissed
}

TEST(MainMenu, TicksTheStyleInUseAndTheStoredLanguage) {
    QSettings().setValue("ui/locale", " de_DE ");
    const PopupRun run = run_main_menu("light", "", "");
    EXPECT_EQ(run.checked, (QStringList{"Light theme", "Deutsch"}));
    QSettings().remove("ui/locale");
}

TEST(MainMenu, ALanguageIsStoredAtOnceAndReported) {
    QSettings().setValue("ui/locale", "en_US");
    const PopupRun run = run_main_menu("default", "Languages", "Українська");
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, (MainMenuSelection{"language", QString("uk_UA")}));
    EXPECT_EQ(QSettings().value("ui/locale").toString(), "uk_UA");
    EXPECT_EQ(qApp->property("vantoli_locale").toString(), "uk_UA");
    QSettings().remove("ui/locale");
    qApp->setProperty("vantoli_locale", QVariant());
}

}  // namespace
}  // namespace vantoli
