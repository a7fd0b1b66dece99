// The internet cache settings (stored policy, the dialog against a real cache router on a bus),
// the restart dialog and the gradient overlays, on real widgets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <limits>
#include <memory>

#include "support/desktop_widgets.h"
#include "support/shipped_catalogue.h"
#include "ui_bindings/core/router_bus_fixture.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/widgets/gradient_widget.h"
#include "vantoli/ui/widgets/internet_cache_settings_dialog.h"
#include "vantoli/ui/widgets/restart_dialog.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {
namespace {

// The type is qlonglong so that products such as 5000 * GB are computed in 64 bits: 2 * GB is
// already 2147483648, one more than a 32-bit int can hold.
constexpr qlonglong GB = 1073741824;
constexpr std::int64_t MAX64 = std::numeric_limits<std::int64_t>::max();

// An INI file of its own in a temporary folder, with the two values written as raw text.
struct Ini {
    // Declared before settings, so it is destroyed after it: QSettings may still write pending
    // values when it goes, and the folder must exist until then.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    // A null argument leaves its key out of the file, while an empty string writes the key with
    // nothing after the equals sign, so absent and empty are separate cases. Writing the text
    // directly also allows values such as "abc" or " 4 " that a saved number would not produce.
    explicit Ini(const char* size = nullptr, const char* days = nullptr) {
        const QString path = dir.path() + QStringLiteral("/vantoli.ini");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("[internet_cache]\n");
        if (size) f.write(QByteArray("max_size_gb=") + size + "\n");
        if (days) f.write(QByteArray("retention_days=") + days + "\n");
        // Closed before QSettings opens the path, so the buffered text is on disk when it is
        // parsed.
        f.close();
        settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    }
};

TEST(InternetCacheSettingsDialog, ShowsTheStoredPolicyBoundedToItsRanges) {
    // One row is checked at two levels: max_bytes and retention are what the policy reader
    // returns, shown_gb and shown_days what the spin boxes display. They differ on purpose for
    // large values: 5000 GB stays 5000 GB in the policy, while the field stops at 1024.
    struct Case {
        const char* size;
        const char* days;
        std::int64_t max_bytes, retention;
        int shown_gb, shown_days;
    };
    // Absent, empty, unparsable and zero values fall back to 2 GB and 7 days, but a negative one
    // is raised to 1, the bottom of the range. The size overflows at 10^10 because 10^10 * 2^30 is
    // about 1.07 * 10^19, above the 64-bit maximum of about 9.22 * 10^18. The same count of days
    // needs no multiplication and is kept as it is. Twenty nines do not fit 64 bits at all, so
    // there both values end at MAX64.
    for (const Case c : {
             Case{nullptr, nullptr, 2 * GB, 7, 2, 7},
             Case{"0", "0", 2 * GB, 7, 2, 7},
             Case{"-5", "-5", GB, 1, 1, 1},
             Case{"5000", "10000", 5000 * GB, 10000, 1024, 3650},
             Case{"3", "30", 3 * GB, 30, 3, 30},
             // 10^10 GB do not fit 64 bits: the largest count, never a wrapped negative limit.
             Case{"10000000000", "10000000000", MAX64, 10000000000LL, 1024, 3650},
             Case{"99999999999999999999", "99999999999999999999", MAX64, MAX64, 1024, 3650},
             Case{"abc", "abc", 2 * GB, 7, 2, 7},
             Case{"3.5", "3.5", 2 * GB, 7, 2, 7},
             Case{"", " 4 ", 2 * GB, 4, 2, 4},
         }) {
        SCOPED_TRACE(testing::Message() << (c.size ? c.size : "(absent)") << " / " << (c.days ? c.days : "(absent)"));
        Ini ini(c.size, c.days);
        const MediaCachePolicy policy = saved_media_cache_policy(*ini.settings);
        EXPECT_EQ(policy.max_bytes, c.max_bytes);
        EXPECT_EQ(policy.retention_days, c.retention);
        InternetCacheSettingsDialog d(*ini.settings);
        EXPECT_EQ(d.max_size_gb->value(), c.shown_gb);
        EXPECT_EQ(d.retention_days->value(), c.shown_days);
        EXPECT_EQ(d.size_label->text(), QStringLiteral("0.0 MB"));  // no controller
    }
}

class CacheDialogTest : public test::RouterBusTest {
protected:
    // Each test gets a new router, so an error or size remembered from one test cannot show up in
    // the next. Dialogs receive a plain pointer to it, which stays valid because the fixture
    // outlives the objects local to a test body.
    std::shared_ptr<MediaCacheUIRouter> router = std::make_shared<MediaCacheUIRouter>();
    void SetUp() override { main.attach_routers({router}); }
    // Sends a state event as the bus would deliver it: a map with the policy, then the cache size
    // in bytes. The policy is the same in every event, so a change in a dialog comes from the size
    // alone. The qlonglong cast gives QVariant an exact type where std::int64_t is a long.
    void state(std::int64_t size) {
        event(MCE_STATE, QVariantList{QVariantMap{{"max_bytes", 2 * GB}, {"retention_days", 7}}, qlonglong(size)});
    }
};

TEST_F(CacheDialogTest, ShowsTheSizeOrTheErrorAndSavesStoresAndConfigures) {
    // The stored 5000 GB lies beyond the field's maximum and differs from the 2 GB in the state
    // events, which lets a later check tell the two sources apart.
    Ini ini("5000", nullptr);
    // Sent before the dialog exists, so the dialog can show this text only if the router keeps the
    // last error and hands it over during construction.
    event(MCE_ERROR, QVariantList{QStringLiteral("Media cache command queue is full")});
    InternetCacheSettingsDialog d(*ini.settings, nullptr, router.get());
    EXPECT_EQ(d.size_label->text(), QStringLiteral("Media cache command queue is full"));
    // Opening the dialog asks for the state once. take_sent also empties the record, so the count
    // after saving starts from zero.
    auto sent = take_sent(T_MEDIA_CACHE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->opcode, MC_CMD_REQUEST_STATE);
    // The size is divided by 1048576 and shown with one decimal: 1572864 bytes give 1.5 MB. The
    // unit stays MB for larger sizes too, so 2 GB reads 2048.0 MB. The first state also replaces
    // the error text.
    for (const auto& [bytes, text] : std::vector<std::pair<std::int64_t, const char*>>{
             {0, "0.0 MB"}, {1572864, "1.5 MB"}, {GB, "1024.0 MB"}, {2 * GB, "2048.0 MB"}}) {
        state(bytes);
        EXPECT_EQ(d.size_label->text(), QString::fromLatin1(text));
    }
    // Still the stored limit cut to the range. The states received so far carried a policy of 2
    // GB, and they must not overwrite a field the user may be editing.
    EXPECT_EQ(d.max_size_gb->value(), 1024);
    d.max_size_gb->setValue(3);
    d.retention_days->setValue(30);
    EXPECT_EQ(d.minimumWidth(), 460);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Vantoli - Internet cache settings"));
    // The handler is set up before exec() because exec() blocks in its own event loop until the
    // dialog ends. The key goes to a spin box, not to the button, which checks that Enter pressed
    // while editing a limit still saves.
    test::with_next_dialog([](QDialog* dlg) {
        test::save_screenshot(dlg, QStringLiteral("dialog_internet_cache"));
        QTest::keyClick(dlg->findChild<QSpinBox*>(), Qt::Key_Return);  // Save is the default button
    });
    EXPECT_EQ(d.exec(), QDialog::Accepted);
    // Read through a separate QSettings object, so the check is on what was stored under the keys
    // and not on the fields of the dialog.
    QSettings reread(ini.settings->fileName(), QSettings::IniFormat);
    EXPECT_EQ(reread.value(QString::fromLatin1(MAX_SIZE_KEY)).toInt(), 3);
    EXPECT_EQ(reread.value(QString::fromLatin1(RETENTION_KEY)).toInt(), 30);
    sent = take_sent(T_MEDIA_CACHE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->opcode, MC_CMD_CONFIGURE);
    // The size travels in bytes and the retention in days, in that order: the 3 in the field
    // becomes 3221225472.
    EXPECT_EQ(sent[0]->payload.toList(), (QVariantList{3 * GB, 30}));
    // Closed: later states no longer reach it.
    state(5 * GB);
    // The text of the last state received while open. A dialog that was still listening would show
    // 5120.0 MB here.
    EXPECT_EQ(d.size_label->text(), QStringLiteral("2048.0 MB"));
}

TEST_F(CacheDialogTest, CancelEscapeAndCloseWriteAndSendNothing) {
    // Way 0 is the Cancel button, 1 the Escape key and 2 the close button of the title bar.
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        Ini ini("4", "9");
        InternetCacheSettingsDialog d(*ini.settings, nullptr, router.get());
        // Discards the state request sent by the constructor, so the final check for an empty
        // record covers just the way out of the dialog.
        take_sent(T_MEDIA_CACHE);
        // The edit makes the outcome visible: if leaving saved anything, the file would hold 10
        // instead of 4.
        d.max_size_gb->setValue(10);
        test::with_next_dialog([way](QDialog* dlg) {
            auto* shell = qobject_cast<BaseDialog*>(dlg);
            if (way == 0) QTest::mouseClick(dlg->findChild<QPushButton*>("internet_cache_cancel_button"), Qt::LeftButton);
            if (way == 1) QTest::keyClick(dlg, Qt::Key_Escape);
            if (way == 2) QTest::mouseClick(shell->pushButton_close, Qt::LeftButton);
        });
        EXPECT_EQ(d.exec(), QDialog::Rejected);
        QSettings reread(ini.settings->fileName(), QSettings::IniFormat);
        EXPECT_EQ(reread.value(QString::fromLatin1(MAX_SIZE_KEY)).toInt(), 4);
        EXPECT_TRUE(take_sent(T_MEDIA_CACHE).empty());
    }
}

TEST_F(CacheDialogTest, ClearAsksFirstAndOnlyClearSendsTheRequest) {
    Ini ini;
    InternetCacheSettingsDialog d(*ini.settings, nullptr, router.get());
    // Shown without exec(), so the test keeps control and the next dialog to run is the
    // confirmation that the clear button opens.
    d.show();
    take_sent(T_MEDIA_CACHE);
    struct Answer {
        std::function<void(QDialog*)> act;
        bool clears;
    };
    // Makes a handler that clicks the button of the given object name. It captures the bare
    // pointer, which is fine for string literals since they live as long as the program.
    const auto press = [](const char* name) {
        return [name](QDialog* dlg) { QTest::mouseClick(dlg->findChild<QPushButton*>(name), Qt::LeftButton); };
    };
    // Enter is listed among the answers that do not clear: the confirmation's default is Cancel,
    // so a hasty key press deletes nothing. The same open dialog is used for all four answers,
    // which also shows that a refusal leaves the clear button working.
    for (const Answer& a : {Answer{press("choice_cancel_button"), false},
                            Answer{[](QDialog* dlg) { QTest::keyClick(dlg, Qt::Key_Return); }, false},
                            Answer{[](QDialog* dlg) { QTest::keyClick(dlg, Qt::Key_Escape); }, false},
                            Answer{[](QDialog* dlg) {
                                       test::save_screenshot(dlg, QStringLiteral("dialog_clear_cache_confirm"));
                                       QTest::mouseClick(dlg->findChild<QPushButton*>("choice_clear_button"),
                                                         Qt::LeftButton);
                                   },
                                   true}}) {
        // Must come before the click, which does not return until the confirmation has been
        // answered. The record can therefore be read directly after it.
        test::with_next_dialog(a.act);
        QTest::mouseClick(d.clear_button, Qt::LeftButton);
        const auto sent = take_sent(T_MEDIA_CACHE);
        ASSERT_EQ(sent.size(), a.clears ? 1u : 0u);
        if (a.clears) {
            EXPECT_EQ(sent[0]->opcode, MC_CMD_CLEAR);
        }
    }
    EXPECT_EQ(d.clear_button->minimumWidth(), 164);
}

TEST_F(CacheDialogTest, ADialogDestroyedWhileOpenLeavesNoListenerBehind) {
    Ini ini;
    // Parent and dialog are both on the heap because the handler deletes the parent, and Qt then
    // deletes the child dialog with it. A dialog on the stack would be destroyed twice.
    auto* parent = new QWidget;
    auto* d = new InternetCacheSettingsDialog(*ini.settings, parent, router.get());
    test::with_next_dialog([parent](QDialog*) { delete parent; });  // the owner goes while it runs
    // A QPointer turns null when its object dies, so the test can ask about the dialog after
    // exec() without touching freed memory through d.
    QPointer<InternetCacheSettingsDialog> guard(d);
    d->exec();
    EXPECT_TRUE(guard.isNull());
    // A state now reaches only live listeners; a dangling one would be called on a freed dialog.
    bool heard = false;
    // The address of heard identifies this listener. The flag is reset afterwards so that a call
    // made during registration cannot pass for the delivery of the state sent next.
    router->add_listener(&heard, [&heard](const MediaCachePolicyMap&, std::int64_t, const QString&) { heard = true; });
    heard = false;
    state(GB);
    EXPECT_TRUE(heard);
}

TEST(RestartLanguageDialog, RestartOnEnterLaterEscapeAndCloseReject) {
    {
        RestartLanguageDialog d;
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Vantoli - Restart"));
        EXPECT_EQ(d.pushButton_ok->objectName(), QStringLiteral("restart_ok_button"));
        EXPECT_EQ(d.pushButton_cancel->objectName(), QStringLiteral("restart_cancel_button"));
        EXPECT_EQ(d.pushButton_ok->text(), QStringLiteral("Restart"));
        EXPECT_EQ(d.pushButton_cancel->text(), QStringLiteral("Later"));
        EXPECT_TRUE(d.child<QLabel>(QStringLiteral("label"))->wordWrap());
        // The button now carries the object name restart_ok_button, yet child() still finds it
        // under the page's first name. Code using either findChild() or child() depends on its own
        // one of the two names.
        EXPECT_EQ(d.child<QPushButton>(QStringLiteral("pushButton_ok")), d.pushButton_ok);
        test::with_next_dialog([](QDialog* dlg) {
            test::save_screenshot(dlg, QStringLiteral("dialog_restart"));
            QTest::keyClick(dlg, Qt::Key_Return);
        });
        EXPECT_EQ(d.exec(), QDialog::Accepted);
    }
    // Way 0 is Later, 1 is Escape and 2 is the title bar's close button. Each needs a new dialog
    // that has not yet been answered.
    for (int way = 0; way < 3; ++way) {
        RestartLanguageDialog d;
        test::with_next_dialog([way](QDialog* dlg) {
            auto* shell = qobject_cast<BaseDialog*>(dlg);
            if (way == 0) QTest::mouseClick(shell->pushButton_cancel, Qt::LeftButton);
            if (way == 1) QTest::keyClick(dlg, Qt::Key_Escape);
            if (way == 2) QTest::mouseClick(shell->pushButton_close, Qt::LeftButton);
        });
        EXPECT_EQ(d.exec(), QDialog::Rejected) << way;
    }
}

// Renders the widget anew and reads the red channel in the middle column, which stands for the
// brightness as long as the colour is grey. y must lie from 0 to height - 1.
int grey_at(QWidget& w, int y) { return qRed(w.grab().toImage().pixel(w.width() / 2, y)); }

TEST(GradientOverlays, FillEverythingOpaqueWithStopsThatFollowTheHeight) {
    // Two heights tell relative stops from fixed pixel positions: nine tenths down is row 90 in
    // one and row 270 in the other, and both must have the same grey.
    for (const int h : {100, 300}) {
        SCOPED_TRACE(h);
        GradientOverlay top;
        GradientInvertOverlay band;
        top.resize(40, h);
        band.resize(40, h);
        const QImage img = top.grab().toImage();
        for (int y = 0; y < h; y += 7) EXPECT_EQ(qAlpha(img.pixel(5, y)), 255);
        // The top overlay falls from 73 to 55 by nine tenths of the height and stays there to the
        // last row. The other one rises from 55 to 73 in the middle and falls to 40 at the bottom.
        // A tolerance of 1 allows for rounding between stops.
        EXPECT_NEAR(grey_at(top, 0), 73, 1);
        EXPECT_NEAR(grey_at(top, h * 9 / 10), 55, 1);
        EXPECT_NEAR(grey_at(top, h - 1), 55, 1);
        EXPECT_NEAR(grey_at(band, h / 2), 73, 1);
        EXPECT_NEAR(grey_at(band, h - 1), 40, 1);
        EXPECT_NEAR(grey_at(band, 0), 55, 1);
    }
    // With no area there is nothing to render, and grab() must return a null pixmap.
    GradientOverlay empty;
    empty.resize(0, 0);
    EXPECT_TRUE(empty.grab().isNull());
}

}  // namespace
}  // namespace vantoli

namespace vantoli {
namespace {

// The shipped Russian catalogue, made by lrelease: every dialog shows its texts from its own
// context, the window title's prefix stays as it is.
TEST(DialogTranslations, EveryDialogShowsItsOwnContextsTexts) {
    // Created before the dialogs, whose texts are read straight after construction with no
    // language change in between.
    test::ShippedCatalogue catalogue;
    ASSERT_TRUE(catalogue.installed());

    BaseDialog input(QStringLiteral("T"), QStringLiteral("input_text_dialog"));
    EXPECT_EQ(input.pushButton_cancel->text(), QString::fromUtf8("ОТМЕНА"));
    EXPECT_EQ(input.lineEdit_name->placeholderText(), QCoreApplication::translate("DialogPage", "Type name…"));
    // Needed beside the check above: translate() returns the source text when it finds no
    // translation, so two untranslated strings would also compare equal.
    EXPECT_NE(input.lineEdit_name->placeholderText(), QStringLiteral("Type name…"));
    BaseDialog eq(QStringLiteral("T"), QStringLiteral("question_dialog_eq"));
    EXPECT_EQ(eq.child<QPushButton>(QStringLiteral("pushButton_choose"))->text(), QString::fromUtf8("ВЫБРАТЬ"));
    EXPECT_EQ(eq.pushButton_cancel->text(), QString::fromUtf8("ОТМЕНА"));
    BaseDialog progress(QStringLiteral("T"), QStringLiteral("progress_dialog"));
    EXPECT_EQ(progress.pushButton_cancel->text(), QString::fromUtf8("ОТМЕНА"));

    RestartLanguageDialog restart;
    EXPECT_EQ(restart.windowTitle(), QString::fromUtf8("Vantoli - Перезапуск"));
    EXPECT_EQ(restart.pushButton_ok->text(), QString::fromUtf8("Перезапуск"));
    EXPECT_EQ(restart.pushButton_cancel->text(), QString::fromUtf8("Позже"));
    EXPECT_TRUE(restart.child<QLabel>(QStringLiteral("label"))->text().startsWith(QString::fromUtf8("Смена языка")));

    Ini ini;
    InternetCacheSettingsDialog cache(*ini.settings);
    EXPECT_EQ(cache.windowTitle(), QString::fromUtf8("Vantoli - Настройки интернет-кэша"));
    EXPECT_EQ(cache.save_button->text(), QString::fromUtf8("Сохранить"));
    EXPECT_EQ(cache.retention_days->suffix(), QString::fromUtf8(" дн."));
    EXPECT_EQ(cache.max_size_gb->suffix(), QString::fromUtf8(" ГБ"));
    // Only the unit is compared, which leaves the number format free.
    EXPECT_TRUE(cache.size_label->text().endsWith(QString::fromUtf8(" МБ"))) << cache.size_label->text().toStdString();
    cache.show();
    QApplication::processEvents();
    test::save_screenshot(&cache, QStringLiteral("dialog_internet_cache_ru"));
    restart.show();
    QApplication::processEvents();
    test::save_screenshot(&restart, QStringLiteral("dialog_restart_ru"));
}

// Over the main window in each style the limits' values read in their fields, as editable values
// do, and their arrows show.
TEST(InternetCacheSettingsDialog, TheLimitsReadInTheirFieldsInEveryStyle) {
    for (const char* style : {STYLE_DEFAULT, STYLE_LIGHT, STYLE_DARK}) {
        SCOPED_TRACE(style);
        Ini ini;
        QWidget main;
        // Qt passes a widget's style sheet on to its children, dialogs included, so the dialog
        // takes its look from this parent. The object name lets rules that select #MAIN match.
        main.setObjectName("MAIN");
        main.setStyleSheet(read_style_sheet(style_path_for_id(style, QString())).text);
        InternetCacheSettingsDialog d(*ini.settings, &main);
        d.show();
        ASSERT_TRUE(test::wait_exposed(&d));
        QApplication::processEvents();
        for (QSpinBox* box : {d.max_size_gb, d.retention_days}) {
            const QImage image = box->grab().toImage();
            // The background is sampled three pixels from the left edge at half height, inside the
            // border and before the digits. If the padding shrank so far that a digit covered this
            // point, both contrasts would be measured against the wrong colour.
            const QColor field = image.pixelColor(3, image.height() / 2);
            // The value at the left, the arrows at the right.
            EXPECT_GE(test::ink_contrast(image, QRect(2, 2, image.width() / 2, image.height() - 4), field), 4.5);
            // The strip is 14 pixels wide and ends 2 pixels before the right edge, so the border
            // does not count as ink. The arrows need less contrast than the digits, 2.5 against
            // 4.5.
            EXPECT_GE(test::ink_contrast(image, QRect(image.width() - 16, 2, 14, image.height() - 4), field), 2.5);
        }
        test::save_screenshot(&d, QString("dialog_internet_cache_") + style);
    }
}

}  // namespace
}  // namespace vantoli
