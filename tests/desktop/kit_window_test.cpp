// The widget kit in the real main window on the private X server: every tinted icon at rest,
// under the pointer and pressed, and the internet cache settings opened from the main menu.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>

#include "support/bus_tap.h"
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
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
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

TEST(KitInTheMainWindow, TheCacheSettingsSaveAndTheNextStartConfiguresThem) {
    {
        Window w;
        ASSERT_TRUE(w.tap->settle());
        test::with_next_dialog([](QDialog* d) {
            auto* cache = qobject_cast<InternetCacheSettingsDialog*>(d);
            ASSERT_NE(cache, nullptr);
            cache->max_size_gb->setValue(3);
            cache->retention_days->setValue(30);
            test::save_screenshot(d, QStringLiteral("main_window_internet_cache"));
            QTest::mouseClick(cache->save_button, Qt::LeftButton);
        });
        const std::size_t before = w.tap->with_opcode(MC_CMD_CONFIGURE).size();
        w.window->_on_main_menu_selection({QStringLiteral("internet_cache"), std::nullopt});
        ASSERT_TRUE(w.tap->settle());
        const auto configure = w.tap->with_opcode(MC_CMD_CONFIGURE);
        ASSERT_EQ(configure.size(), before + 1);
        EXPECT_EQ(configure.back()->payload.toList(), (QVariantList{3221225472LL, 30}));
        QSettings ini(qsettings()->fileName(), QSettings::IniFormat);
        EXPECT_EQ(ini.value(QString::fromLatin1(MAX_SIZE_KEY)).toInt(), 3);
        EXPECT_EQ(ini.value(QString::fromLatin1(RETENTION_KEY)).toInt(), 30);
        // Escape writes nothing.
        test::with_next_dialog([](QDialog* d) {
            qobject_cast<InternetCacheSettingsDialog*>(d)->max_size_gb->setValue(9);
            QTest::keyClick(d, Qt::Key_Escape);
        });
        w.window->_on_main_menu_selection({QStringLiteral("internet_cache"), std::nullopt});
        QSettings again(qsettings()->fileName(), QSettings::IniFormat);
        EXPECT_EQ(again.value(QString::fromLatin1(MAX_SIZE_KEY)).toInt(), 3);
        // The next start configures the saved policy; keep the file for it.
        QFile::copy(qsettings()->fileName(), qsettings()->fileName() + ".kept");
    }
    const QString path = qsettings()->fileName();
    auto bus = std::make_shared<EventBus>(10000);
    auto tap = std::make_unique<test::BusTap>(*bus);
    QFile::remove(path);
    QFile::rename(path + ".kept", path);
    {
        qsettings()->sync();
        VantoliWindow window(bus);
        ASSERT_TRUE(tap->settle());
        const auto configure = tap->with_opcode(MC_CMD_CONFIGURE);
        ASSERT_EQ(configure.size(), 1u);
        EXPECT_EQ(configure[0]->payload.toList(), (QVariantList{3221225472LL, 30}));
    }
    tap.reset();
    bus->shutdown(2.0);
    QFile::remove(path);
}

}  // namespace
}  // namespace vantoli
