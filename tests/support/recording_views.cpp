/*
 * Turns view calls into entries of that view's CallLog: an override packs its arguments into a
 * QVariantList and hands them to record() under its own name, and record() stores them with the
 * calling thread, wakes waiters and may throw. offers() maps an Op through name_of to the same
 * text and looks it up among the switched-off names. That text is the only link between the enum,
 * the log and a test, so its spelling must agree in all three. Waiting depends on the thread: the
 * Qt main thread pumps events, another thread blocks on a condition variable.
 */
#include "support/recording_views.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <chrono>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"

namespace vantoli::test {

namespace {

using payload::qint;
using payload::qint_list;

// Returns a single QVariant, so a whole id list becomes one argument of the recorded call instead
// of one argument per id.
QVariant ids(const std::vector<std::int64_t>& v) {
    return qint_list(v);
}

// These switches have no default label, so a compiler that checks enum switches can report an Op
// added without a name; the return after the switch covers values outside the enum.
const char* name_of(CoordinatorView::Op op) {
    switch (op) {
        case CoordinatorView::Op::on_transport_error: return "on_transport_error";
    }
    return "?";
}

// Each text has to equal the one the matching override passes to record(). With a different
// spelling, switch_off("add_playlist") would no longer reach offers(), or make_throw would no
// longer reach the call.
const char* name_of(PlaylistsView::Op op) {
    using O = PlaylistsView::Op;
    switch (op) {
        case O::apply_snapshot: return "apply_snapshot";
        case O::add_playlist: return "add_playlist";
        case O::rename_playlist: return "rename_playlist";
        case O::remove_playlist: return "remove_playlist";
        case O::set_active_playlist: return "set_active_playlist";
        case O::append_tracks: return "append_tracks";
        case O::remove_tracks: return "remove_tracks";
        case O::move_tracks: return "move_tracks";
        case O::reorder_tracks: return "reorder_tracks";
        case O::apply_tracks_meta: return "apply_tracks_meta";
        case O::progress_event: return "progress_event";
        case O::sort_started: return "sort_started";
        case O::sort_progress: return "sort_progress";
        case O::sort_order_chunk: return "sort_order_chunk";
        case O::sort_done: return "sort_done";
        case O::cover_set: return "cover_set";
        case O::on_playlist_stats: return "on_playlist_stats";
        case O::on_playlist_export: return "on_playlist_export";
        case O::on_last_add_dir: return "on_last_add_dir";
        case O::on_media_cache_cleared: return "on_media_cache_cleared";
    }
    return "?";
}

const char* name_of(TransportView::Op op) {
    using O = TransportView::Op;
    switch (op) {
        case O::set_play_progress: return "set_play_progress";
        case O::sync_audio_menu_state: return "sync_audio_menu_state";
        case O::set_controls: return "set_controls";
        case O::on_playback_state_changed: return "on_playback_state_changed";
        case O::apply_meter_settings: return "apply_meter_settings";
        case O::on_media_cache_progress: return "on_media_cache_progress";
        case O::on_transport_error: return "on_transport_error";
        case O::on_playback_failed: return "on_playback_failed";
    }
    return "?";
}

const char* name_of(BookmarksView::Op op) {
    using O = BookmarksView::Op;
    switch (op) {
        case O::set_state: return "set_state";
        case O::show_error: return "show_error";
        case O::build_snapshot_from_active_playlist_selection: return "build_snapshot_from_active_playlist_selection";
    }
    return "?";
}

const char* name_of(BookLibraryView::Op op) {
    using O = BookLibraryView::Op;
    switch (op) {
        case O::set_books: return "set_books";
        case O::show_error: return "show_error";
        case O::on_cover_ready: return "on_cover_ready";
        case O::on_download_started: return "on_download_started";
        case O::on_download_progress: return "on_download_progress";
        case O::on_download_done: return "on_download_done";
        case O::on_download_failed: return "on_download_failed";
        case O::on_download_canceled: return "on_download_canceled";
        case O::show_catalogue_refusal: return "show_catalogue_refusal";
    }
    return "?";
}

const char* name_of(VstView::Op op) {
    using O = VstView::Op;
    switch (op) {
        case O::set_chain_items: return "set_chain_items";
        case O::show_error: return "show_error";
        case O::set_scan_status: return "set_scan_status";
        case O::set_scan_items: return "set_scan_items";
        case O::on_editor_rect: return "on_editor_rect";
        case O::on_editor_closed: return "on_editor_closed";
        case O::on_presets: return "on_presets";
    }
    return "?";
}

const char* name_of(WaveFormView::Op op) {
    using O = WaveFormView::Op;
    switch (op) {
        case O::set_state: return "set_state";
        case O::begin_wave: return "begin_wave";
        case O::apply_chunk: return "apply_chunk";
        case O::finish_wave: return "finish_wave";
        case O::show_error: return "show_error";
        case O::is_stream_mode: return "is_stream_mode";
    }
    return "?";
}

// False when no application object exists, so wait_until then takes the blocking path. Otherwise
// the comparison is with the thread the application object lives in.
bool on_qt_main_thread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace

// Alternates between handling events and asking `done`, so a call queued by another thread can run
// and be seen by the very next check. The deadline is looked at between rounds only: a slow event
// handler or predicate can run past it.
bool pump_until(const std::function<bool()>& done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last round after the deadline picks up events posted during the final sleep. It also
    // means that with `seconds` at 0, where the loop body does not run, events are still handled
    // and `done` is asked once.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return done();
}

// Runs on the thread of the view's caller, which is why the thread id is taken here. A
// switched-off operation is not refused: switch_off only changes what offers() answers, so a
// caller that ignores offers() still leaves an entry.
void CallLog::record(const std::string& op, QVariantList args) {
    bool fail = false;
    {
        // Storing the call and reading the throw setting happen under one lock; the notify and the
        // throw come after its release, so a woken waiter does not run straight into a mutex held
        // here.
        std::lock_guard g(_m);
        _calls.push_back(ViewCall{op, std::move(args), std::this_thread::get_id()});
        fail = _throwing.count(op) != 0;
    }
    _cv.notify_all();
    // Thrown last, so a failing call is already in the log and has woken the waiters: after
    // make_throw("add_playlist"), one add_playlist call gives one entry and then the error "view
    // failed: add_playlist".
    if (fail) throw ValueError("view failed: " + op);
}

std::vector<ViewCall> CallLog::calls() const {
    std::lock_guard g(_m);
    return _calls;
}

std::vector<ViewCall> CallLog::named(const std::string& op) const {
    std::vector<ViewCall> out;
    std::lock_guard g(_m);
    for (const auto& c : _calls)
        if (c.op == op) out.push_back(c);
    return out;
}

// Takes the lock through named(), so it must not be called with _m held: the mutex is not
// recursive.
std::size_t CallLog::count(const std::string& op) const {
    return named(op).size();
}

std::vector<std::string> CallLog::names() const {
    std::vector<std::string> out;
    std::lock_guard g(_m);
    for (const auto& c : _calls) out.push_back(c.op);
    return out;
}

// Empties the calls only. Switched-off and throwing operations stay as set, and so do the rows and
// menu states that the playlists and transport views keep beside the log.
void CallLog::clear() {
    std::lock_guard g(_m);
    _calls.clear();
}

// Pumps or blocks depending on the caller's thread. Sleeping on the condition variable in the Qt
// main thread would hold up the very queued calls the predicate may be waiting for.
bool CallLog::wait_until(const std::function<bool()>& done, double seconds) const {
    if (on_qt_main_thread()) return pump_until(done, seconds);
    std::unique_lock g(_m);
    // The predicate reads the log through its own accessors, so it runs unlocked.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Each round takes the lock again after the check because the condition variable needs it
    // held. A wake-up proves nothing by itself: it may come from a call of another operation, or
    // from none, and simply leads to another check.
    while (true) {
        g.unlock();
        const bool ok = done();
        g.lock();
        if (ok) return true;
        // A timeout is not yet a failure: the predicate is asked a last time and its answer is the
        // result, so a call recorded close to the deadline still counts.
        if (_cv.wait_until(g, until) == std::cv_status::timeout) {
            g.unlock();
            return done();
        }
    }
}

// Counts all calls in the log, not just those since this wait began. With two add_playlist calls
// already logged, wait_for("add_playlist", 2) is satisfied at once, and waiting for a new one
// needs n = 3. More calls than `n` satisfy it as well.
bool CallLog::wait_for(const std::string& op, std::size_t n, double seconds) const {
    return wait_until([&] { return count(op) >= n; }, seconds);
}

// Stays in force for the life of the log, since nothing removes a name from _off. A name that
// matches no operation is accepted and changes no answer of offers().
void CallLog::switch_off(const std::string& op) {
    std::lock_guard g(_m);
    _off.insert(op);
}

// Like switch_off, this has no way back. It leaves offers() unchanged, so a caller that asks first
// still goes on to make the call and meets the error.
void CallLog::make_throw(const std::string& op) {
    std::lock_guard g(_m);
    _throwing.insert(op);
}

bool CallLog::is_on(const std::string& op) const {
    std::lock_guard g(_m);
    return _off.count(op) == 0;
}

// ---------------------------------------------------------------- coordinator

bool RecordingCoordinatorView::offers(Op op) const { return is_on(name_of(op)); }
void RecordingCoordinatorView::on_transport_error(const QString& message) {
    record("on_transport_error", {message});
}

// ---------------------------------------------------------------- playlists

bool RecordingPlaylistsView::offers(Op op) const { return is_on(name_of(op)); }
void RecordingPlaylistsView::apply_snapshot(const QVariant& playlists, std::int64_t active_id, std::int64_t repeat_mode,
                                            std::int64_t order_mode) {
    record("apply_snapshot", {playlists, qint(active_id), qint(repeat_mode), qint(order_mode)});
}
void RecordingPlaylistsView::add_playlist(std::int64_t pid, const QString& name) {
    record("add_playlist", {qint(pid), name});
}
void RecordingPlaylistsView::rename_playlist(std::int64_t pid, const QString& name) {
    record("rename_playlist", {qint(pid), name});
}
void RecordingPlaylistsView::remove_playlist(std::int64_t pid) { record("remove_playlist", {qint(pid)}); }
void RecordingPlaylistsView::set_active_playlist(std::int64_t pid) { record("set_active_playlist", {qint(pid)}); }
// The rows are kept twice: as typed items for last_appended(), and inside the recorded arguments,
// where fromValue wraps the whole list as args[1].
void RecordingPlaylistsView::append_tracks(std::int64_t pid, const QList<TrackListItem>& items) {
    {
        // Stored before record(), which wakes waiters: a test that waits for this call and then
        // reads last_appended() finds these rows or those of a later call, not older ones. The
        // inner block ends the lock first, so _rows_m and the log's mutex are not held together.
        std::lock_guard g(_rows_m);
        _last_appended = items;
    }
    record("append_tracks", {qint(pid), QVariant::fromValue(items)});
}
void RecordingPlaylistsView::remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids) {
    record("remove_tracks", {qint(pid), ids(track_ids)});
}
void RecordingPlaylistsView::move_tracks(std::int64_t pid, const std::vector<std::int64_t>& moved_ids,
                                         std::int64_t dest_index) {
    record("move_tracks", {qint(pid), ids(moved_ids), qint(dest_index)});
}
void RecordingPlaylistsView::reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_ids) {
    record("reorder_tracks", {qint(pid), ids(ordered_ids)});
}
void RecordingPlaylistsView::apply_tracks_meta(std::int64_t pid, const QVariant& items) {
    record("apply_tracks_meta", {qint(pid), items});
}
// The given list becomes the argument list itself, not an entry in it: a progress event with three
// values is logged with three arguments.
void RecordingPlaylistsView::progress_event(const QVariantList& args) { record("progress_event", args); }
// `corr` sits at args[2] here, after the mode, but at args[1] in the other three sort calls.
void RecordingPlaylistsView::sort_started(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total) {
    record("sort_started", {qint(pid), qint(mode), qint(corr), qint(total)});
}
void RecordingPlaylistsView::sort_progress(std::int64_t pid, std::int64_t corr, std::int64_t done, std::int64_t total) {
    record("sort_progress", {qint(pid), qint(corr), qint(done), qint(total)});
}
void RecordingPlaylistsView::sort_order_chunk(std::int64_t pid, std::int64_t corr, std::int64_t cursor,
                                              const std::vector<std::int64_t>& track_ids) {
    record("sort_order_chunk", {qint(pid), qint(corr), qint(cursor), ids(track_ids)});
}
void RecordingPlaylistsView::sort_done(std::int64_t pid, std::int64_t corr) {
    record("sort_done", {qint(pid), qint(corr)});
}
void RecordingPlaylistsView::cover_set(const QVariant& cover_path) { record("cover_set", {cover_path}); }
// `corr_id` is the last argument in this and the next two calls: args[4] here and in
// on_playlist_export, args[2] in on_last_add_dir.
void RecordingPlaylistsView::on_playlist_stats(std::int64_t pid, std::int64_t tracks, std::int64_t dur_ms,
                                               std::int64_t size, std::int64_t corr_id) {
    record("on_playlist_stats", {qint(pid), qint(tracks), qint(dur_ms), qint(size), qint(corr_id)});
}
void RecordingPlaylistsView::on_playlist_export(std::int64_t pid, const QString& fmt, const QString& name,
                                                const QByteArray& blob, std::int64_t corr_id) {
    record("on_playlist_export", {qint(pid), fmt, name, blob, qint(corr_id)});
}
void RecordingPlaylistsView::on_last_add_dir(std::int64_t pid, const QString& path, std::int64_t corr_id) {
    record("on_last_add_dir", {qint(pid), path, qint(corr_id)});
}
void RecordingPlaylistsView::on_media_cache_cleared(std::int64_t pid, std::int64_t entries,
                                                    std::int64_t removed_bytes) {
    record("on_media_cache_cleared", {qint(pid), qint(entries), qint(removed_bytes)});
}
QList<TrackListItem> RecordingPlaylistsView::last_appended() const {
    std::lock_guard g(_rows_m);
    return _last_appended;
}

// ---------------------------------------------------------------- transport

bool RecordingTransportView::offers(Op op) const { return is_on(name_of(op)); }
void RecordingTransportView::set_play_progress(const QVariant& position, const QVariant& duration_ms,
                                               const QVariant& channels, const QVariant& rms_dbfs,
                                               const QVariant& peak_dbfs, const QVariant& rms_hold_dbfs,
                                               const QVariant& peak_hold_dbfs, const QVariant& frame_index) {
    record("set_play_progress",
           {position, duration_ms, channels, rms_dbfs, peak_dbfs, rms_hold_dbfs, peak_hold_dbfs, frame_index});
}
// Fields that are not set get no key, so a test can tell an unset field from one set to zero or
// empty: a state with only samplerate set gives a map with that single key.
void RecordingTransportView::sync_audio_menu_state(const AudioMenuState& state) {
    QVariantMap m;
    if (state.devices) m["devices"] = *state.devices;
    if (state.device_index) m["device_index"] = qint(*state.device_index);
    if (state.samplerate) m["samplerate"] = qint(*state.samplerate);
    if (state.resample_enabled) m["resample_enabled"] = qint(*state.resample_enabled);
    if (state.backends) m["backends"] = *state.backends;
    if (state.selected_backend_id) m["selected_backend_id"] = *state.selected_backend_id;
    if (state.backend_switching) m["backend_switching"] = *state.backend_switching;
    {
        // Same order as in append_tracks: the full state is in place before record() wakes a
        // waiter that may read menu_states(). It is kept even when the operation is set to throw.
        std::lock_guard g(_menu_m);
        _menu_states.push_back(state);
    }
    record("sync_audio_menu_state", {m});
}
void RecordingTransportView::set_controls(double gain_a, double gain_b, std::int64_t mute_a, std::int64_t mute_b,
                                          std::int64_t decode_channels) {
    record("set_controls", {gain_a, gain_b, qint(mute_a), qint(mute_b), qint(decode_channels)});
}
void RecordingTransportView::on_playback_state_changed(std::int64_t playlist_id, std::int64_t track_id,
                                                       const QString& path, std::int64_t state, double position,
                                                       std::int64_t duration_ms) {
    record("on_playback_state_changed",
           {qint(playlist_id), qint(track_id), path, qint(state), position, qint(duration_ms)});
}
void RecordingTransportView::apply_meter_settings(const QVariantMap& settings) {
    record("apply_meter_settings", {settings});
}
void RecordingTransportView::on_media_cache_progress(const QString& path, const QString& state,
                                                     std::int64_t cached_bytes, std::int64_t total_bytes,
                                                     const QVariantList& ranges_norm, const QString& message) {
    record("on_media_cache_progress", {path, state, qint(cached_bytes), qint(total_bytes), ranges_norm, message});
}
void RecordingTransportView::on_transport_error(const QString& message) { record("on_transport_error", {message}); }
void RecordingTransportView::on_playback_failed(std::int64_t playlist_id, std::int64_t track_id, const QString& path,
                                                const QString& message) {
    record("on_playback_failed", {qint(playlist_id), qint(track_id), path, message});
}
// One entry per sync call, returned as a copy made under the lock. After a clear() this list can
// be longer than named("sync_audio_menu_state"), because clear() does not shorten it.
std::vector<AudioMenuState> RecordingTransportView::menu_states() const {
    std::lock_guard g(_menu_m);
    return _menu_states;
}

// ---------------------------------------------------------------- bookmarks

bool RecordingBookmarksView::offers(Op op) const { return is_on(name_of(op)); }
void RecordingBookmarksView::set_state(const QVariant& state) { record("set_state", {state}); }
void RecordingBookmarksView::show_error(const QString& message) { record("show_error", {message}); }

// ---------------------------------------------------------------- book library

bool RecordingBookLibraryView::offers(Op op) const { return is_on(name_of(op)); }
void RecordingBookLibraryView::set_books(const QVariant& books) { record("set_books", {books}); }
void RecordingBookLibraryView::show_error(const QString& message) { record("show_error", {message}); }
void RecordingBookLibraryView::on_cover_ready(std::int64_t book_uid, const QString& cache_path) {
    record("on_cover_ready", {qint(book_uid), cache_path});
}
void RecordingBookLibraryView::on_download_started(std::int64_t book_uid, std::int64_t total) {
    record("on_download_started", {qint(book_uid), qint(total)});
}
void RecordingBookLibraryView::on_download_progress(std::int64_t book_uid, std::int64_t done, std::int64_t total,
                                                    const QString& phase, const QVariantMap& details) {
    record("on_download_progress", {qint(book_uid), qint(done), qint(total), phase, details});
}
void RecordingBookLibraryView::on_download_done(std::int64_t book_uid, const QString& playlist_name) {
    record("on_download_done", {qint(book_uid), playlist_name});
}
void RecordingBookLibraryView::on_download_failed(std::int64_t book_uid, const QString& message) {
    record("on_download_failed", {qint(book_uid), message});
}
void RecordingBookLibraryView::on_download_canceled(std::int64_t book_uid) {
    record("on_download_canceled", {qint(book_uid)});
}
void RecordingBookLibraryView::show_catalogue_refusal(const QVariantMap& refusal) {
    record("show_catalogue_refusal", {refusal});
}

// ---------------------------------------------------------------- effects chain

bool RecordingVstView::offers(Op op) const { return is_on(name_of(op)); }
// The explicit QVariant makes the list one argument: args.size() is 1 however many items there
// are, and args[0] holds them all. progress_event does the opposite.
void RecordingVstView::set_chain_items(const QVariantList& items) { record("set_chain_items", {QVariant(items)}); }
void RecordingVstView::show_error(const QString& msg) { record("show_error", {msg}); }
void RecordingVstView::set_scan_status(const QString& text) { record("set_scan_status", {text}); }
void RecordingVstView::set_scan_items(const QVariantList& items) { record("set_scan_items", {QVariant(items)}); }
void RecordingVstView::on_editor_rect(const QString& pid, std::int64_t w, std::int64_t h) {
    record("on_editor_rect", {pid, qint(w), qint(h)});
}
void RecordingVstView::on_editor_closed(const QString& pid, std::int64_t corr_id) {
    record("on_editor_closed", {pid, qint(corr_id)});
}
void RecordingVstView::on_presets(const QString& pid, const QString& selected, const QVariantList& presets) {
    record("on_presets", {pid, selected, presets});
}

// ---------------------------------------------------------------- waveform

bool RecordingWaveFormView::offers(Op op) const {
    // Stream mode has to be offered on purpose: until offer_stream_mode() is called this is false
    // even though nothing was switched off. After that, switch_off("is_stream_mode") can still
    // turn it off.
    if (op == Op::is_stream_mode && !_stream_offered) return false;
    return is_on(name_of(op));
}
void RecordingWaveFormView::set_state(const QVariant& state, const QVariant& reason) {
    record("set_state", {state, reason});
}
void RecordingWaveFormView::begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points,
                                       const QVariant& duration_ms) {
    record("begin_wave", {wave_id, path, points, duration_ms});
}
void RecordingWaveFormView::apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins,
                                        const QVariant& maxs) {
    record("apply_chunk", {wave_id, start, mins, maxs});
}
void RecordingWaveFormView::finish_wave(const QVariant& wave_id) { record("finish_wave", {wave_id}); }
void RecordingWaveFormView::show_error(const QVariant& message) { record("show_error", {message}); }
// Logged like the others, then answered with the value given to offer_stream_mode, or false if
// that was not called. When the operation is set to throw, record() leaves by the exception and no
// answer is returned.
bool RecordingWaveFormView::is_stream_mode() {
    record("is_stream_mode", {});
    return _stream_answer;
}

}  // namespace vantoli::test
