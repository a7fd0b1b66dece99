#pragma once

// The desktop program inside a test process on the private X server: a bus with a tap, the real
// application context in the test's private HOME, and the real main window wired to it, shown.
// The quit runs as the program's does (the window's quit preparation, then the graceful shutdown),
// so a second start on the same home sees what the first one saved.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QTest>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "support/alsa_file_sink.h"
#include "support/bus_tap.h"
#include "support/desktop_widgets.h"
#include "support/pulse_sink.h"
#include "support/qt_printers.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/domain/playlist_models.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/widgets/fade_pixmap_label.h"
#include "vantoli/ui/widgets/playlist_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli::test {

// Everything a start of the program keeps in the private home: the window's settings, the state
// file and the media cache; the next start begins as a fresh installation.
inline void wipe_program_home() {
    QFile::remove(qsettings()->fileName());
    std::error_code ec;
    std::filesystem::remove(UserDirectories::DATA::STORAGE_PATH(), ec);
    std::filesystem::remove_all(UserDirectories::CACHE::MEDIA_STREAMS_DIR(), ec);
}

// Where this process's playback goes: the PulseAudio test sink when a test server runs (true),
// else the exact-sample file sink (false). Call before the first application context starts.
inline bool use_test_audio() {
    if (PulseSink::use_in_this_process()) return true;
    AlsaFileSink::install();
    return false;
}

// The transport's playback report: (path, state, position, track id).
struct PlaybackReport {
    QString path;
    std::int64_t state = -1;
    double position = 0.0;
    std::int64_t track_id = -1;
};

inline PlaybackReport last_playback_report(const BusTap& tap) {
    const auto seen = tap.with_opcode(TRE_PLAYBACK_STATE_CHANGED);
    if (seen.empty()) return {};
    const QVariantList t = seen.back()->payload.toList();
    return {t.value(2).toString(), t.value(3).toLongLong(), t.value(4).toDouble(), t.value(1).toLongLong()};
}

struct DesktopAppWindow {
    // Starts the program and shows the window at 40,40 with `size`; check `started` (or
    // HasFatalFailure) before use.
    explicit DesktopAppWindow(QSize size = QSize(900, 740), const QString& version = QStringLiteral("desktop-test")) {
        // This installation's about window counts as shown, so it stays out of the way.
        qsettings()->setValue(QStringLiteral("ui/about_install_token"), build_presentation_token(version));
        qsettings()->sync();
        bus = std::make_shared<EventBus>(10000);
        tap = std::make_unique<BusTap>(*bus);
        ctx = std::make_unique<AppContext>("qt", bus);
        window = std::make_unique<VantoliWindow>(bus, version);
        window->setGeometry(40, 40, size.width(), size.height());
        window->show();
        started = QTest::qWaitForWindowExposed(window.get()) &&
                  run_gui_until([&] { return window->_qt_ready_sent && tabs() && tabs()->get_tab_name_by_pid(0); });
        if (started) window->activateWindow();
    }
    ~DesktopAppWindow() { quit(); }
    DesktopAppWindow(const DesktopAppWindow&) = delete;
    DesktopAppWindow& operator=(const DesktopAppWindow&) = delete;

    void quit() {
        if (!ctx) return;
        if (window) window->prepare_for_quit();
        ctx->shutdown_gracefully(10.0);
        window.reset();
        ctx.reset();
        tap.reset();
        bus->shutdown(2.0);
    }

    MultiPlaylistsWidget* tabs() const { return window->playlist_tabs(); }
    PlaylistWidget* list(std::int64_t pid = 0) const { return tabs() ? tabs()->_get_widget_by_pid(pid) : nullptr; }
    QWidget* port(std::int64_t pid = 0) const { return list(pid)->view()->viewport(); }
    QRect row_rect(int row, std::int64_t pid = 0) const {
        return list(pid)->view()->visualRect(list(pid)->view()->model()->index(row, 0));
    }
    std::int64_t id_at(int row, std::int64_t pid = 0) const {
        return list(pid)->view()->model()->index(row, 0).data(TrackListModel::TrackIdRole).toLongLong();
    }
    std::size_t rows(std::int64_t pid = 0) const {
        PlaylistWidget* l = list(pid);
        return l ? l->_model->rows().size() : 0;
    }
    PlaybackReport playback() const { return last_playback_report(*tap); }
    // The cover box shows a picture (the default cover a start applies after a moment, or a
    // track's), its cross-fade over: screenshots wait for it, never for an empty box.
    bool cover_shown() const {
        auto* cover = qobject_cast<FadePixmapLabel*>(window->cover_label);
        return cover && !cover->fading() && !cover->pixmap().isNull();
    }
    void screenshot(const QString& name) {
        EXPECT_TRUE(run_gui_until([&] { return cover_shown(); })) << "the cover box stayed empty";
        EXPECT_FALSE(save_screenshot(window.get(), name).isEmpty());
    }

    // Adds files to a playlist through the service, as another interface would; waits until the
    // window's list holds `expected_rows` rows.
    bool add_through_service(const QStringList& paths, std::size_t expected_rows, std::int64_t pid = 0) {
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{qlonglong(pid), paths, QString()}, 0, 0, T_CLI));
        return run_gui_until([&] { return rows(pid) == expected_rows; });
    }

    // The playlists of the service's own snapshot, asked for on the bus: (id, name, rows) each.
    std::optional<QVariantList> service_playlists() {
        const std::int64_t corr = ++_snapshot_corr;
        constexpr std::int64_t kReplyTarget = 4242;
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_GET_SNAPSHOT, QVariantList{}, corr, kReplyTarget, kReplyTarget));
        const auto answer = [corr](const BusMessage& m) { return m.opcode == PLE_SNAPSHOT && m.corr_id == corr; };
        if (!tap->wait_count(answer, 1)) return std::nullopt;
        return tap->matching(answer).back()->payload.toList().value(3).toList();
    }
    std::vector<std::int64_t> service_playlist_ids() {
        std::vector<std::int64_t> ids;
        for (const QVariant& p : service_playlists().value_or(QVariantList())) ids.push_back(p.toList().value(0).toLongLong());
        return ids;
    }
    // The track ids of a playlist in that snapshot; nothing when the service has no such playlist.
    std::optional<std::vector<std::int64_t>> service_track_ids(std::int64_t pid = 0) {
        for (const QVariant& p : service_playlists().value_or(QVariantList())) {
            const QVariantList t = p.toList();
            if (t.value(0).toLongLong() != pid) continue;
            std::vector<std::int64_t> ids;
            for (const TrackListItem& item : t.value(2).value<QList<TrackListItem>>()) ids.push_back(item.track_id);
            return ids;
        }
        return std::nullopt;
    }

    std::shared_ptr<EventBus> bus;
    std::unique_ptr<BusTap> tap;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<VantoliWindow> window;
    bool started = false;

private:
    std::int64_t _snapshot_corr = 70000;
};

// When the next modal dialog of class T is shown: hands it to `act` (which closes it somehow),
// and rejects it after if `act` left it open. The search is by class, so a dialog opened from
// another one's handler is found while the first is still the active modal window.
template <typename T>
void on_next_modal(std::function<void(T*)> act) {
    when_shown([]() -> QWidget* { return qobject_cast<T*>(QApplication::activeModalWidget()); },
               [act = std::move(act)](QWidget* w) {
                   QPointer<T> d = qobject_cast<T*>(w);
                   if (!d) return;
                   d->activateWindow();
                   act(d);
                   if (d && d->isVisible()) d->reject();
               });
}

// The entry of `menu` (or of its sub-menus) whose data is the pair (cmd, {"VALUE": value}), or
// whose data is the text `cmd` when no value is given.
inline QAction* menu_entry(QMenu* menu, const QString& cmd, const QVariant& value = QVariant()) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* found = menu_entry(a->menu(), cmd, value)) return found;
            continue;
        }
        const QVariantList pair = a->data().toList();
        if (value.isValid() && pair.size() == 2 && pair.at(0).toString() == cmd && pair.at(1).toMap().value("VALUE") == value)
            return a;
        if (!value.isValid() && a->data().toString() == cmd) return a;
    }
    return nullptr;
}

// When the popup `top` opens, picks `entry` in it with the keyboard, through its sub-menu when it
// sits in one, as a listener does; a null entry closes the menu without a choice.
inline void pick_in_next_popup(QMenu* top, QAction* entry) {
    when_shown([] { return QApplication::activePopupWidget(); }, [top, entry](QWidget* popup) {
        auto* menu = qobject_cast<QMenu*>(popup);
        if (!entry || !menu || menu != top) {
            popup->close();
            return;
        }
        if (top->actions().contains(entry)) {
            menu->setActiveAction(entry);
            QTest::keyClick(menu, Qt::Key_Return);
            return;
        }
        for (QAction* sub : top->actions()) {
            if (!sub->menu() || !sub->menu()->actions().contains(entry)) continue;
            menu->setActiveAction(sub);
            when_shown([sub] { return QApplication::activePopupWidget() == sub->menu() ? sub->menu() : nullptr; },
                       [entry](QWidget* submenu) {
                           static_cast<QMenu*>(submenu)->setActiveAction(entry);
                           QTest::keyClick(submenu, Qt::Key_Return);
                       });
            QTest::keyClick(menu, Qt::Key_Right);
            return;
        }
        popup->close();
    });
}

}  // namespace vantoli::test
