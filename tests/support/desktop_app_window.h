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
#include <QTableWidget>
#include <QTest>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/alsa_file_sink.h"
#include "support/bus_tap.h"
#include "support/desktop_widgets.h"
#include "support/pulse_sink.h"
#include "support/qt_printers.h"
#include "support/set_aside_files.h"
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
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli::test {

// Everything a start of the program keeps in the private home: the window's settings, the state
// file (and the one kept from the save before) and the media cache; the next start begins as a
// fresh installation.
inline void wipe_program_home() {
    QFile::remove(qsettings()->fileName());
    remove_state_files();
    std::error_code ec;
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
    std::int64_t playlist_id = -1;
};

inline PlaybackReport last_playback_report(const BusTap& tap) {
    const auto seen = tap.with_opcode(TRE_PLAYBACK_STATE_CHANGED);
    if (seen.empty()) return {};
    const QVariantList t = seen.back()->payload.toList();
    return {t.value(2).toString(), t.value(3).toLongLong(), t.value(4).toDouble(), t.value(1).toLongLong(),
            t.value(0).toLongLong()};
}

// The rows of the effects chain `vst` shows; -1 without the window or its table.
inline int effects_chain_rows(const VSTWindow* vst) {
    auto* table = vst ? vst->findChild<QTableWidget*>(QStringLiteral("table_widget_processes")) : nullptr;
    return table ? table->rowCount() : -1;
}

// The effects chain as the effects layer last told the window: (id, name, path) each.
inline QVariantList reported_effects_chain(const BusTap& tap) {
    const auto reports = tap.with_opcode(VST_EV_STATE_CHANGED);
    return reports.empty() ? QVariantList() : reports.back()->payload.toList().value(0).toList();
}

// The program's own quit over a stack a test built: the window's quit preparation, the graceful
// shutdown, then the window, the context and the tap go before the bus shuts down (the tap's
// handler must not outlive its dispatcher). Any of them may be missing.
inline void quit_wired_program(std::unique_ptr<VantoliWindow>& window, std::unique_ptr<AppContext>& ctx,
                               std::unique_ptr<BusTap>* tap, const std::shared_ptr<EventBus>& bus) {
    if (window) window->prepare_for_quit();
    if (ctx) ctx->shutdown_gracefully(10.0);
    window.reset();
    ctx.reset();
    if (tap) tap->reset();
    if (bus) bus->shutdown(2.0);
}

struct DesktopAppWindow {
    // Starts the program and shows the window at 40,40 with `size`; check `started` (or
    // HasFatalFailure) before use. `logger` is the window's, as the program gives it its own.
    // `save_period_sec`: the periodic save's period (none: the environment's, which the tests
    // set to no periodic save).
    explicit DesktopAppWindow(QSize size = QSize(900, 740), const QString& version = QStringLiteral("desktop-test"),
                              LoggerPtr logger = nullptr, std::optional<double> save_period_sec = std::nullopt) {
        // This installation's about window counts as shown, so it stays out of the way.
        qsettings()->setValue(QStringLiteral("ui/about_install_token"), build_presentation_token(version));
        qsettings()->sync();
        bus = std::make_shared<EventBus>(10000);
        tap = std::make_unique<BusTap>(*bus);
        ctx = std::make_unique<AppContext>("qt", bus, save_period_sec);
        window = std::make_unique<VantoliWindow>(bus, version, std::move(logger));
        window->setGeometry(40, 40, size.width(), size.height());
        window->show();
        // Ready once the window has told the bus so, and shows the Default playlist's tab.
        started = test::wait_exposed(window.get()) && run_gui_until([&] {
                      return !tap->with_opcode(UI_EV_QT_READY).empty() && tabs() && tabs()->get_tab_name_by_pid(0);
                  });
        if (started) window->activateWindow();
    }
    ~DesktopAppWindow() { quit(); }
    DesktopAppWindow(const DesktopAppWindow&) = delete;
    DesktopAppWindow& operator=(const DesktopAppWindow&) = delete;

    void quit() {
        if (!ctx) return;
        quit_wired_program(window, ctx, &tap, bus);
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
    // The rows the list shows.
    std::size_t rows(std::int64_t pid = 0) const {
        PlaylistWidget* l = list(pid);
        return l ? static_cast<std::size_t>(l->view()->model()->rowCount()) : 0;
    }
    // What the list's rows hold in `role`, top to bottom.
    QVariantList row_data(int role, std::int64_t pid = 0) const {
        QVariantList out;
        PlaylistWidget* l = list(pid);
        if (!l) return out;
        const QAbstractItemModel* m = l->view()->model();
        for (int r = 0; r < m->rowCount(); ++r) out << m->index(r, 0).data(role);
        return out;
    }
    QStringList row_paths(std::int64_t pid = 0) const {
        QStringList out;
        for (const QVariant& v : row_data(TrackListModel::PathRole, pid)) out << v.toString();
        return out;
    }
    // The track id of the row the list marks as playing; none when it marks none.
    std::optional<std::int64_t> marked_playing(std::int64_t pid = 0) const {
        const QVariantList playing = row_data(TrackListModel::PlayingRole, pid);
        for (int r = 0; r < playing.size(); ++r)
            if (playing[r].toBool()) return id_at(r, pid);
        return std::nullopt;
    }
    PlaybackReport playback() const { return last_playback_report(*tap); }
    // What a wait for playback that failed should say: the transport's last report and its
    // errors, so a failure tells a refused open from a request that never came.
    std::string playback_story() const {
        const PlaybackReport r = playback();
        QString out = QStringLiteral("last report: track %1 state %2 at %3 s (%4)")
                          .arg(r.track_id).arg(r.state).arg(r.position).arg(r.path);
        for (const auto& m : tap->with_opcode(TRE_ERROR)) {
            QStringList parts;
            for (const QVariant& v : m->payload.toList()) parts << v.toString();
            out += QStringLiteral("; error: ") + parts.join(QStringLiteral(" | "));
        }
        return out.toStdString();
    }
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

}  // namespace vantoli::test
