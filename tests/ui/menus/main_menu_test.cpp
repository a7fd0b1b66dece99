// The main-menu popup, run for real: what each entry reports, the ticked style and language, and
// the language stored at once.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <optional>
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

// The main window as the restart finds it: by the application's property, with its quit.
class QuitCountingWindow : public QWidget {
    Q_OBJECT
public:
    int quits = 0;
    Q_INVOKABLE void quit_application() { ++quits; }
};

// A language run with the restart question answered: the window and the restart command are in
// place for the popup and gone after; `answer` acts on the question.
struct LanguageRun {
    QTemporaryDir dir;
    QString record = dir.path() + "/started";
    QuitCountingWindow window;
    QByteArray saved_record = qgetenv("VANTOLI_ARGV_RECORD");
    QStringList question_texts;

    explicit LanguageRun(const QString& restart_program) {
        QSettings().setValue("ui/locale", "en_US");
        qApp->setProperty("vantoli_main_window", QVariant::fromValue<QObject*>(&window));
        qputenv("VANTOLI_ARGV_RECORD", record.toUtf8());
        set_restart_command(restart_program, {"two words", "--ui"});
    }
    ~LanguageRun() {
        set_restart_command(QString(), {});
        qputenv("VANTOLI_ARGV_RECORD", saved_record);
        qApp->setProperty("vantoli_main_window", QVariant());
        qApp->setProperty("vantoli_locale", QVariant());
        QSettings().remove("ui/locale");
    }
    // Chooses `language` and presses the question's button `button` (object name).
    PopupRun choose(const QString& language, const QString& button) {
        test::on_next_dialog([this, button](QDialog* d) {
            question_texts = texts_of(d);
            if (auto* b = d->findChild<QPushButton*>(button)) QTest::mouseClick(b, Qt::LeftButton);
        });
        return run_main_menu("default", "Languages", language);
    }
    static QStringList texts_of(QWidget* w) {
        QStringList out{w->windowTitle()};
        for (QLabel* l : w->findChildren<QLabel*>())
            if (!l->text().isEmpty()) out << l->text();
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (!b->text().isEmpty()) out << b->text();
        return out;
    }
    QStringList started_with() const {
        QFile f(record);
        if (!f.open(QIODevice::ReadOnly)) return {};
        const QByteArray all = f.readAll();
        QStringList args;
        for (const QByteArray& a : all.left(all.lastIndexOf('\0')).split('\0')) args << QString::fromUtf8(a);
        return args.mid(1);  // after its own path
    }
};

const QString RECORDER = QStringLiteral(VANTOLI_TEST_BIN_DIR "/argv_recorder");

// Every modal dialog shown while it lives, as its texts; each is rejected once seen, so that a
// fault shows as a failure instead of a hang.
struct DialogWatch {
    DialogWatch() {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                seen << LanguageRun::texts_of(d).join(" | ");
                d->reject();
            }
        });
        timer.start(2);
    }
    QTimer timer;
    QStringList seen;
};

TEST(MainMenu, ALanguageIsStoredAtOnceAndLaterKeepsTheProgramRunning) {
    // A helper that cannot start: a restart tried after all would say so in a dialog of its own,
    // which the watch started once "Later" is pressed sees.
    LanguageRun run(QStringLiteral("/no/such/restart/helper"));
    std::optional<DialogWatch> after_later;
    test::on_next_dialog([&](QDialog* question) {
        run.question_texts = LanguageRun::texts_of(question);
        if (auto* b = question->findChild<QPushButton*>("restart_cancel_button")) QTest::mouseClick(b, Qt::LeftButton);
        after_later.emplace();
    });
    const PopupRun popup = run_main_menu("default", "Languages", "Українська");
    ASSERT_TRUE(popup.result.has_value());
    EXPECT_EQ(*popup.result, (MainMenuSelection{"language", QString("uk_UA")}));
    EXPECT_EQ(QSettings().value("ui/locale").toString(), "uk_UA");
    EXPECT_EQ(qApp->property("vantoli_locale").toString(), "uk_UA");
    EXPECT_TRUE(run.question_texts.join('\n').contains("Restart now?")) << run.question_texts.join(" | ").toStdString();
    EXPECT_EQ(run.window.quits, 0);
    // Whatever the answer queued has run.
    ASSERT_TRUE(test::posted_events_delivered());
    ASSERT_TRUE(after_later.has_value()) << "the question was not answered";
    EXPECT_TRUE(after_later->seen.isEmpty()) << "nothing may start after Later: " << after_later->seen.join(" / ").toStdString();
}

TEST(MainMenu, RestartStartsTheHelperDetachedThenQuitsThroughTheWindow) {
    LanguageRun run(RECORDER);
    const PopupRun popup = run.choose("Deutsch", "restart_ok_button");
    ASSERT_TRUE(popup.result.has_value());
    EXPECT_EQ(*popup.result, (MainMenuSelection{"language", QString("de_DE")}));
    EXPECT_EQ(run.window.quits, 1);
    ASSERT_TRUE(test::run_gui_until([&] { return QFileInfo::exists(run.record); }));
    EXPECT_EQ(run.started_with(), (QStringList{"two words", "--ui"}));
    // Stored before the new instance could read it.
    QSettings fresh;
    EXPECT_EQ(fresh.value("ui/locale").toString(), "de_DE");
}

TEST(MainMenu, AHelperThatCannotStartKeepsTheProgramAndSaysWhenTheLanguageApplies) {
    LanguageRun run(QStringLiteral("/no/such/restart/helper"));
    QStringList warning;
    test::on_next_dialog([&](QDialog* question) {
        // The warning comes as the next dialog, once "Restart" has been pressed.
        test::on_next_dialog([&](QDialog* d) { warning = LanguageRun::texts_of(d); });
        if (auto* b = question->findChild<QPushButton*>("restart_ok_button")) QTest::mouseClick(b, Qt::LeftButton);
    });
    const PopupRun popup = run_main_menu("default", "Languages", "Deutsch");
    ASSERT_TRUE(popup.result.has_value());
    EXPECT_EQ(run.window.quits, 0) << "quitting would end the player for good";
    EXPECT_TRUE(warning.join('\n').contains("The new language applies at the next start."))
        << warning.join(" | ").toStdString();
    EXPECT_EQ(QSettings().value("ui/locale").toString(), "de_DE");
}

TEST(MainMenu, TheLanguageInUseAsksNoQuestion) {
    LanguageRun run(RECORDER);
    QSettings().setValue("ui/locale", "de_DE");
    DialogWatch watch;
    // Already checked: choosing it changes nothing.
    const PopupRun popup = run_main_menu("default", "Languages", "Deutsch");
    ASSERT_TRUE(popup.result.has_value());
    EXPECT_EQ(*popup.result, (MainMenuSelection{"language", QString("de_DE")}));
    // Whatever the choice queued has run.
    ASSERT_TRUE(test::posted_events_delivered());
    EXPECT_TRUE(watch.seen.isEmpty()) << watch.seen.join(" / ").toStdString();
    EXPECT_EQ(run.window.quits, 0);
}

}  // namespace
}  // namespace vantoli

#include "main_menu_test.moc"
