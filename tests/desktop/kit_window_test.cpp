// The widget kit in the real main window on the private X server: every tinted icon at rest,
// under the pointer and pressed, and the internet cache settings opened from the main menu over the
// real media cache.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <filesystem>

#include "support/bus_tap.h"
#include "support/desktop_app_window.h"
#include "support/test_http_server.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "support/desktop_widgets.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/widgets/internet_cache_settings_dialog.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {
namespace {

// Whether the button, as drawn now, shows the tint on its icon: a pixel of exactly that colour
// nearest the centre, within the icon's area.
bool shows_tint(QPushButton* button, const QColor& tint) {
    const QImage img = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QSize icon = button->iconSize();
    const QPoint c(img.width() / 2, img.height() / 2);
    for (int r = 0; r <= std::max(icon.width(), icon.height()) / 2; ++r)
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx) {
                const QPoint p = c + QPoint(dx, dy);
                if (!img.rect().contains(p)) continue;
                if (QColor(img.pixel(p)) == tint) return true;
            }
    return false;
}

struct Window {
    Window() : bus(std::make_shared<EventBus>(10000)) {
        QFile::remove(qsettings()->fileName());
        tap = std::make_unique<test::BusTap>(*bus);
        window = std::make_unique<VantoliWindow>(bus);
        window->move(40, 40);
        window->show();
        EXPECT_TRUE(test::wait_exposed(window.get()));
        // A fresh installation shows the about window once, over the main window: closed here.
        const auto about = [] {
            for (QWidget* t : QApplication::topLevelWidgets())
                if (t->isVisible() && t->inherits("vantoli::AboutWindow")) return t;
            return static_cast<QWidget*>(nullptr);
        };
        EXPECT_TRUE(test::run_gui_until([&] { return about() != nullptr; }));
        if (QWidget* a = about()) a->close();
        window->activateWindow();
        QApplication::processEvents();
    }
    ~Window() {
        window.reset();
        tap.reset();
        bus->shutdown(2.0);
        QFile::remove(qsettings()->fileName());
    }
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<test::BusTap> tap;
    std::unique_ptr<VantoliWindow> window;
};

TEST(KitInTheMainWindow, EveryTintedIconRestsHoversAndPressesInItsColour) {
    Window w;
    QCursor::setPos(0, 0);
    std::vector<IconButtonBehavior*> shown;
    for (IconButtonBehavior* b : w.window->findChildren<IconButtonBehavior*>())
        if (b->button && b->button->isVisible() && b->overlay()->base_pixmap().isNull() == false) shown.push_back(b);
    ASSERT_GE(shown.size(), 10u);
    ASSERT_TRUE(test::run_gui_until([&] {
        for (auto* b : shown)
            if (b->overlay()->animation()->state() == QAbstractAnimation::Running) return false;
        return true;
    }));
    EXPECT_FALSE(test::save_screenshot(w.window.get(), QStringLiteral("main_window_icons_rest")).isEmpty());
    for (IconButtonBehavior* b : shown)
        EXPECT_TRUE(shows_tint(b->button, b->color_normal)) << b->button->objectName().toStdString();

    bool first = true;
    for (IconButtonBehavior* b : shown) {
        QPushButton* button = b->button;
        SCOPED_TRACE(button->objectName().toStdString());
        const QPoint centre = button->rect().center();
        // The behaviour reads the pointer itself: put it there, then move as a listener does.
        QCursor::setPos(button->mapToGlobal(centre));
        QTest::mouseMove(button, centre);
        EXPECT_TRUE(test::run_gui_until([&] {
            return b->tint() == b->color_hover && b->overlay()->animation()->state() != QAbstractAnimation::Running;
        }));
        EXPECT_TRUE(shows_tint(button, b->color_hover));
        if (first) test::save_screenshot(w.window.get(), QStringLiteral("main_window_icons_hover"));
        // A button with a menu opens it on the press, in a loop of its own: it is hovered only.
        if (button->menu()) {
            QCursor::setPos(0, 0);
            QTest::mouseMove(w.window.get(), QPoint(2, 2));
            continue;
        }
        QTest::mousePress(button, Qt::LeftButton, {}, centre);
        EXPECT_TRUE(test::run_gui_until([&] {
            return b->tint() == b->color_pressed && b->overlay()->animation()->state() != QAbstractAnimation::Running;
        }));
        EXPECT_TRUE(shows_tint(button, b->color_pressed));
        if (first) test::save_screenshot(w.window.get(), QStringLiteral("main_window_icons_pressed"));
        first = false;
        // Released away from the button: no click, so nothing of the window's runs.
        QCursor::setPos(0, 0);
        QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(-30, -30));
        QTest::mouseMove(w.window.get(), QPoint(2, 2));
        EXPECT_TRUE(test::run_gui_until([&] {
            return b->tint() == b->color_normal && b->overlay()->animation()->state() != QAbstractAnimation::Running;
        }));
        if (QApplication::activePopupWidget()) QApplication::activePopupWidget()->close();
    }
}

// The internet cache dialog of the real window over the real media cache, filled from the test
// HTTP server: it shows the cache's size; keys typed into it are saved to the INI file and the
// cache's policy (also at the next start); Clear, confirmed, empties the cache but for the file a
// chapter still reads; Escape writes nothing.
TEST(KitInTheMainWindow, TheCacheDialogShowsTheRealCacheSavesItsPolicyClearsAndEscapeWritesNothing) {
    test::use_test_audio();
    test::wipe_program_home();
    TestHttpServer http;
    constexpr std::int64_t MiB = 1048576;
    const std::string kept_url = http.url("/kept.mp3"), gone_url = http.url("/gone.mp3");
    http.serve_bytes("/kept.mp3", TestHttpServer::pattern_bytes(3 * MiB, 1), "\"k1\"", "Wed, 01 Jan 2025 00:00:00 GMT");
    http.serve_bytes("/gone.mp3", TestHttpServer::pattern_bytes(2 * MiB, 2), "\"g1\"", "Wed, 01 Jan 2025 00:00:00 GMT");
    const auto mb = [](std::int64_t bytes) { return QString::number(double(bytes) / 1048576.0, 'f', 1) + " MB"; };
    const auto configures_from_window = [](const test::BusTap& tap) {
        return tap.matching([](const BusMessage& m) { return m.opcode == MC_CMD_CONFIGURE && m.sender == T_UI; });
    };
    // The cache's answer once it runs with 3 GB and 30 days.
    const auto answers_with_saved_policy = [](const BusMessage& m) {
        if (m.opcode != MCE_STATE) return false;
        const QVariantMap policy = m.payload.toList().value(0).toMap();
        return policy.value("max_bytes").toLongLong() == 3221225472LL && policy.value("retention_days").toLongLong() == 30;
    };
    {
        test::DesktopAppWindow app;
        ASSERT_TRUE(app.started);
        MediaCacheService& cache = *app.ctx->media_cache_service;
        // One file a chapter still reads from; one read whole and let go.
        std::unique_ptr<MediaCacheLease> in_use = cache.open(kept_url);
        in_use->ensure_range(0, in_use->size());
        {
            std::unique_ptr<MediaCacheLease> done = cache.open(gone_url);
            done->ensure_range(0, done->size());
        }
        const std::int64_t filled = cache.size_bytes();
        ASSERT_GE(filled, 5 * MiB);

        // The size shown is the cache's; 3 GB and 30 days typed in, then Save. The tap records a
        // message once the bus delivers it: every count is read after a marker posted later has
        // come back.
        ASSERT_TRUE(app.tap->settle());
        const std::size_t configured = configures_from_window(*app.tap).size();
        QString shown_size;
        test::on_next_modal<InternetCacheSettingsDialog>([&](InternetCacheSettingsDialog* d) {
            EXPECT_TRUE(test::run_gui_until([&] { return d->size_label->text() == mb(filled); }))
                << d->size_label->text().toStdString();
            shown_size = d->size_label->text();
            for (auto [box, typed] : {std::pair{d->max_size_gb, "3"}, std::pair{d->retention_days, "30"}}) {
                box->setFocus();
                QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
                QTest::keyClicks(box, QString::fromLatin1(typed));
            }
            EXPECT_EQ(d->max_size_gb->value(), 3);
            EXPECT_EQ(d->retention_days->value(), 30);
            test::save_screenshot(d, QStringLiteral("main_window_internet_cache"));
            QTest::mouseClick(d->save_button, Qt::LeftButton);
        });
        app.window->_on_main_menu_selection({QStringLiteral("internet_cache"), std::nullopt});
        EXPECT_EQ(shown_size, mb(filled));
        QSettings ini(qsettings()->fileName(), QSettings::IniFormat);
        EXPECT_EQ(ini.value(QString::fromLatin1(MAX_SIZE_KEY)).toString(), QStringLiteral("3"));
        EXPECT_EQ(ini.value(QString::fromLatin1(RETENTION_KEY)).toString(), QStringLiteral("30"));
        ASSERT_TRUE(app.tap->settle());
        ASSERT_EQ(configures_from_window(*app.tap).size(), configured + 1);
        ASSERT_TRUE(app.tap->wait_count(answers_with_saved_policy, 1));

        // Clear, answered "Clear": the cache empties but for the file in use, and the label follows.
        QString after_clear;
        test::on_next_modal<InternetCacheSettingsDialog>([&](InternetCacheSettingsDialog* d) {
            EXPECT_TRUE(test::run_gui_until([&] { return d->size_label->text() == mb(filled); }));
            test::on_next_modal<ChoiceDialog>([](ChoiceDialog* confirm) {
                test::save_screenshot(confirm, QStringLiteral("main_window_internet_cache_clear_confirm"));
                QTest::mouseClick(confirm->findChild<QPushButton*>(QStringLiteral("choice_clear_button")), Qt::LeftButton);
            });
            QTest::mouseClick(d->clear_button, Qt::LeftButton);
            EXPECT_TRUE(test::run_gui_until([&] { return d->size_label->text() != mb(filled); }));
            after_clear = d->size_label->text();
            test::save_screenshot(d, QStringLiteral("main_window_internet_cache_cleared"));
            QTest::mouseClick(d->cancel_button, Qt::LeftButton);
        });
        app.window->_on_main_menu_selection({QStringLiteral("internet_cache"), std::nullopt});
        EXPECT_EQ(after_clear, mb(cache.size_bytes()));
        EXPECT_GE(cache.size_bytes(), 3 * MiB);
        EXPECT_LT(cache.size_bytes(), 4 * MiB);
        EXPECT_FALSE(cache.complete_file(gone_url).has_value());
        const auto kept_file = cache.complete_file(kept_url);
        ASSERT_TRUE(kept_file.has_value());
        EXPECT_TRUE(std::filesystem::exists(*kept_file));
        EXPECT_EQ(in_use->read_at(0, 16), TestHttpServer::pattern_bytes(16, 1));

        // Escape writes nothing and configures nothing.
        ASSERT_TRUE(app.tap->settle());
        const std::size_t before_escape = configures_from_window(*app.tap).size();
        test::on_next_modal<InternetCacheSettingsDialog>([](InternetCacheSettingsDialog* d) {
            d->max_size_gb->setFocus();
            QTest::keyClick(d->max_size_gb, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(d->max_size_gb, QStringLiteral("9"));
            QTest::keyClick(d, Qt::Key_Escape);
        });
        app.window->_on_main_menu_selection({QStringLiteral("internet_cache"), std::nullopt});
        ASSERT_TRUE(app.tap->settle());
        QSettings again(qsettings()->fileName(), QSettings::IniFormat);
        EXPECT_EQ(again.value(QString::fromLatin1(MAX_SIZE_KEY)).toString(), QStringLiteral("3"));
        EXPECT_EQ(configures_from_window(*app.tap).size(), before_escape);
        in_use.reset();
    }

    // The next start configures the saved policy.
    test::DesktopAppWindow next;
    ASSERT_TRUE(next.started);
    ASSERT_TRUE(next.tap->settle());
    const auto configure = configures_from_window(*next.tap);
    ASSERT_EQ(configure.size(), 1u);
    EXPECT_EQ(configure[0]->payload.toList(), (QVariantList{3221225472LL, 30}));
    ASSERT_TRUE(next.tap->wait_count(answers_with_saved_policy, 1));
    EXPECT_EQ(next.ctx->media_cache_service->policy().max_bytes, 3221225472LL);
    EXPECT_EQ(next.ctx->media_cache_service->policy().retention_days, 30);
    next.quit();
    test::wipe_program_home();
}

}  // namespace
}  // namespace vantoli
