// The playing state on the desktop window: which media the waveform views show, the highlight
// in the playlist tabs, the track information of the window and the mini player, and the
// now-playing text, held back while the media cache buffers.

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <exception>

#include "vantoli/ui/abstract/transport_abstract_view.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

namespace {

// Tag texts that only stand for "nothing known".
QString clean_tag(const QString& v) {
    const QString t = v.trimmed();
    const QString low = t.toLower();
    // Only a whole value counts as empty: " N/A " comes back empty, while "Unknown Artist" is
    // kept.
    if (low == QLatin1String("none") || low == QLatin1String("unknown title") || low == QLatin1String("unknown") ||
        low == QLatin1String("n/a"))
        return QString();
    // The trimmed text keeps its own case; the lower-cased copy serves the comparison alone.
    return t;
}

// What to call a track without tags: an address whole, a file by its name.
QString fallback_name(const QString& path) {
    if (path.isEmpty()) return QString();
    if (path.contains(QLatin1String("://"))) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // "/books/one/01.mp3" gives "01.mp3"; a path that ends in a slash gives an empty name.
    return slash < 0 ? path : path.mid(slash + 1);
}

// `info` is the second half of what the tabs return for the row, and `text` is the joined line for
// the waveform views. An empty `text` means that neither a tag nor a name was found.
struct NowPlaying {
    QString artist, album, title, info, text;
};

// What the window calls a track: the tags of its row in the tabs, else its file's name.
NowPlaying describe_track(MultiPlaylistsWidget* tabs, std::int64_t playlist_id, std::int64_t track_id,
                          const QString& path) {
    NowPlaying np;
    try {
        std::optional<std::pair<TrackRow, QString>> view;
        if (tabs) view = tabs->get_track_view_by_id(QString::number(playlist_id), QString::number(track_id));
        // Thrown to reach the handler below, which names the track by its path alone. Without tabs
        // nothing is thrown: `view` stays empty and the reported path is used.
        if (tabs && !view) throw ValueError("the track is not in the tabs");
        // The row's own path wins; the reported one serves only when the row has none.
        QString clean_path = view ? clean_tag(view->first.path) : QString();
        if (clean_path.isEmpty()) clean_path = clean_tag(path);
        const QString file_name = fallback_name(clean_path);
        if (view) {
            np.artist = clean_tag(view->first.artist);
            np.album = clean_tag(view->first.album);
            np.title = clean_tag(view->first.title);
            np.info = view->second;
        }
        // Filled in before the parts are joined, so the file name also ends the line: artist "A",
        // no album, no title and "/x/01.mp3" give "A - 01.mp3".
        if (np.title.isEmpty()) np.title = file_name;
        QStringList parts;
        for (const QString& s : {np.artist, np.album, np.title})
            if (!s.isEmpty()) parts << s;
        np.text = parts.isEmpty() ? file_name : parts.join(QStringLiteral(" - "));
    } catch (const std::exception&) {
        // Starts afresh, so no tag read before the failure is mixed with the file name.
        np = NowPlaying{};
        np.title = fallback_name(path);
        np.text = np.title;
    }
    return np;
}

}  // namespace

// State 1 is playing and 2 is paused; every other value takes the stop path at the end. A pause
// updates the views but leaves the now-playing key, the row's mark and the track texts alone.
void TransportAbstractView::on_playback_state_changed(std::int64_t playlist_id, std::int64_t track_id,
                                                      const QString& path, std::int64_t state, double position,
                                                      std::int64_t duration_ms) {
    const bool playing = state == 1, paused = state == 2;
    if (playing || paused)
        _last_playing_report = PlaybackReport{playlist_id, track_id, path, state, position, duration_ms};
    else
        _last_playing_report.reset();
    const auto key = std::make_tuple(playlist_id, track_id, path);
    // Must be worked out before `_now_playing_key` is overwritten below. A pause keeps the key, so
    // resuming the same track announces nothing; a stop clears it, so playing that track again
    // does.
    const bool is_new = playing && (!_now_playing_key || *_now_playing_key != key);
    WaveWidget& main_wave = need(_owner.wave_widget(), "wave_widget");
    MiniPlayerWindow& mini = need(_owner.tray_mini(), "tray.mini");
    WaveWidget& mini_wave = need(mini.wave_widget, "tray.mini.wave_widget");
    const QString pid_text = QString::number(playlist_id), tid_text = QString::number(track_id);

    if (playing || paused) {
        main_wave.prepare_media(path);
        mini_wave.prepare_media(path);
    }
    if (playing) {
        _failure_shown.reset();
        _now_playing_key = key;
        // The track id comes first and the playlist id second, the reverse of this method's own
        // parameters. Both are strings, so the compiler would not notice a swap.
        need(_owner.playlist_tabs(), "playlist_tabs").set_now_playing(tid_text, pid_text);
    }
    // A duration of zero or less is taken as a stream, and this is set on both views for a stop
    // too.
    const bool stream = duration_ms <= 0;
    main_wave.set_stream_mode(stream);
    mini_wave.set_stream_mode(stream);
    mini.set_playback_state(static_cast<int>(state));

    if (playing) {
        const NowPlaying np = describe_track(_owner.playlist_tabs(), playlist_id, track_id, path);
        // With nothing to call the track, both windows keep the details they had; the row is
        // already marked and the key already set.
        if (np.text.isEmpty()) return;
        _owner.track_info_update(np.artist, np.album, np.title, np.info);
        if (is_new) {
            // While the cache blocks, the text is only stored, and a newer track's text replaces
            // it.
            if (_media_cache_blocking)
                _pending_now_playing_message = np.text;
            else
                _show_now_playing_message(np.text);
        }
        mini.track_info_update(np.artist, np.album, np.title, np.info);
        return;
    }
    if (paused) return;

    _media_cache_blocking = false;
    // A text still held back belongs to the track that has just stopped, so it is dropped.
    _pending_now_playing_message.clear();
    _now_playing_key.reset();
    need(_owner.playlist_tabs(), "playlist_tabs").clear_selections();
    main_wave.reset();
    _owner.track_info_clear();
    mini_wave.reset();
    mini.track_info_update(QCoreApplication::translate("TransportAbstract", "STOPPED"), QString(), QString(),
                           QString());
    // Comes after both views were reset, since a reset would take the notice away again.
    if (_failure_shown) _show_failure(*_failure_shown);
}

void TransportAbstractView::on_playback_failed(std::int64_t playlist_id, std::int64_t track_id, const QString& path,
                                              const QString& message) {
    // A failure without a message still gets a reason, the general playback error text.
    const QString reason = message.isEmpty() ? ui_values::PLAYBACK_ERROR : transport_text_tr(message);
    MultiPlaylistsWidget* tabs = _owner.playlist_tabs();
    if (tabs) tabs->set_track_failed(QString::number(track_id), QString::number(playlist_id), reason);
    // The chapter by its title: its artist and album name the book, not the chapter that failed.
    const QString name = describe_track(tabs, playlist_id, track_id, path).title;
    // The two-argument `arg` fills both places in one pass, so a title that itself contains "%2"
    // is not filled with the reason.
    const QString text =
        name.isEmpty() ? QCoreApplication::translate("TransportAbstract", "Could not play the chapter: %1").arg(reason)
                       : QCoreApplication::translate("TransportAbstract", "Could not play “%1”: %2").arg(name, reason);
    // Stored as well as shown, so that a stop reported after the failure can put the same text
    // back.
    _failure_shown = text;
    _show_failure(text);
}

void TransportAbstractView::_show_failure(const QString& text) {
    WaveWidget& main_wave = need(_owner.wave_widget(), "wave_widget");
    main_wave.show_message(text, QStringLiteral("error"), 0, true, false, false, true);
    MiniPlayerWindow& mini = need(_owner.tray_mini(), "tray.mini");
    need(mini.wave_widget, "tray.mini.wave_widget").show_message(text, QStringLiteral("error"), 0, true, false, false, true);
}

void TransportAbstractView::retake_playing_state() {
    if (!_last_playing_report) return;
    // A copy, because the call below assigns `_last_playing_report` while it holds the path by
    // reference.
    const PlaybackReport r = *_last_playing_report;
    // The same track: no new now-playing message, only the marks and the track's details.
    on_playback_state_changed(r.playlist_id, r.track_id, r.path, r.state, r.position, r.duration_ms);
}

}  // namespace vantoli
