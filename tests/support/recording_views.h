/*
 * Each view class here joins a view interface to CallLog, and its recording overrides go through
 * CallLog::record, so a test can pass the object on as the interface and read it back as the log.
 * One mutex in CallLog guards the calls and both sets of names, which lets calls arrive on other
 * threads than the test's. Use switch_off, make_throw and offer_stream_mode before the calls they
 * are meant to affect; the first two cannot be undone.
 */
#pragma once

// Views for router tests: each records every call with its arguments and the thread it came on,
// and any single operation can be switched off (the view then does not offer it) or made to
// throw.

#include <QVariant>
#include <QVariantList>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli::test {

struct ViewCall {
    // The operation's name as name_of spells it; switch_off, make_throw and the waits take the
    // same text.
    std::string op;
    QVariantList args;
    // The thread that ran record(), which lets a test check that a view was called on the Qt main
    // thread.
    std::thread::id thread;
};

// Base of every view below. The mutex member makes it impossible to copy, so tests share the view
// itself; the readers hand out copies instead of references into the log.
class CallLog {
public:
    // Records the call; throws ValueError("view failed: <op>") afterwards when the op is set to throw.
    void record(const std::string& op, QVariantList args);

    std::vector<ViewCall> calls() const;
    std::vector<ViewCall> named(const std::string& op) const;
    std::size_t count(const std::string& op) const;
    // The names of the calls so far, in order.
    std::vector<std::string> names() const;
    void clear();

    // Waits until `n` calls of `op` have been recorded. On the Qt main thread it keeps handling
    // that thread's events meanwhile, so calls queued for it arrive.
    bool wait_for(const std::string& op, std::size_t n = 1, double seconds = HANG_GUARD_SEC) const;
    // `done` runs without the log's lock, so it may use calls(), count() and the other accessors.
    // It can be asked several times, also after the time is up, so it should have no side effects;
    // its last answer is returned.
    bool wait_until(const std::function<bool()>& done, double seconds = HANG_GUARD_SEC) const;

    // From then on offers() answers false for `op`; a call made anyway is still recorded.
    void switch_off(const std::string& op);
    void make_throw(const std::string& op);
    // True for a name the log has never seen, since only switched-off names are kept.
    bool is_on(const std::string& op) const;

private:
    // Guards _calls, _off and _throwing; mutable so that the const readers can lock it.
    mutable std::mutex _m;
    // Notified after each recorded call only, so a blocked wait whose predicate is about something
    // else looks again at the next call or at the deadline.
    mutable std::condition_variable _cv;
    std::vector<ViewCall> _calls;
    // Names, not Op values, since each view has its own Op enum and one log class serves them all.
    std::set<std::string> _off;
    std::set<std::string> _throwing;
};

// Handles the calling thread's Qt events until `done` holds; false if it did not in `seconds`.
bool pump_until(const std::function<bool()>& done, double seconds = HANG_GUARD_SEC);

// Its one operation shares its name with one of the transport view; the two do not mix, because
// each view object carries a log of its own.
class RecordingCoordinatorView : public CoordinatorView, public CallLog {
public:
    bool offers(Op op) const override;
    void on_transport_error(const QString& message) override;
};

// Keeps the last appended rows as typed items beside the log, so a test need not unpack them from
// a QVariant.
class RecordingPlaylistsView : public PlaylistsView, public CallLog {
public:
    bool offers(Op op) const override;
    void apply_snapshot(const QVariant& playlists, std::int64_t active_id, std::int64_t repeat_mode,
                        std::int64_t order_mode) override;
    void add_playlist(std::int64_t pid, const QString& name) override;
    void rename_playlist(std::int64_t pid, const QString& name) override;
    void remove_playlist(std::int64_t pid) override;
    void set_active_playlist(std::int64_t pid) override;
    void append_tracks(std::int64_t pid, const QList<TrackListItem>& items) override;
    void remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids) override;
    void move_tracks(std::int64_t pid, const std::vector<std::int64_t>& moved_ids, std::int64_t dest_index) override;
    void reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_ids) override;
    void apply_tracks_meta(std::int64_t pid, const QVariant& items) override;
    void progress_event(const QVariantList& args) override;
    void sort_started(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total) override;
    void sort_progress(std::int64_t pid, std::int64_t corr, std::int64_t done, std::int64_t total) override;
    void sort_order_chunk(std::int64_t pid, std::int64_t corr, std::int64_t cursor,
                          const std::vector<std::int64_t>& track_ids) override;
    void sort_done(std::int64_t pid, std::int64_t corr) override;
    void cover_set(const QVariant& cover_path) override;
    void on_playlist_stats(std::int64_t pid, std::int64_t tracks, std::int64_t dur_ms, std::int64_t size,
                           std::int64_t corr_id) override;
    void on_playlist_export(std::int64_t pid, const QString& fmt, const QString& name, const QByteArray& blob,
                            std::int64_t corr_id) override;
    void on_last_add_dir(std::int64_t pid, const QString& path, std::int64_t corr_id) override;
    void on_media_cache_cleared(std::int64_t pid, std::int64_t entries, std::int64_t removed_bytes) override;

    // The rows of the last append_tracks call.
    QList<TrackListItem> last_appended() const;

private:
    // A lock apart from the log's, whose mutex is private to CallLog and so out of reach here.
    mutable std::mutex _rows_m;
    QList<TrackListItem> _last_appended;
};

class RecordingTransportView : public TransportView, public CallLog {
public:
    bool offers(Op op) const override;
    void set_play_progress(const QVariant& position, const QVariant& duration_ms, const QVariant& channels,
                           const QVariant& rms_dbfs, const QVariant& peak_dbfs, const QVariant& rms_hold_dbfs,
                           const QVariant& peak_hold_dbfs, const QVariant& frame_index) override;
    // Recorded as one map with the fields that are set.
    void sync_audio_menu_state(const AudioMenuState& state) override;
    void set_controls(double gain_a, double gain_b, std::int64_t mute_a, std::int64_t mute_b,
                      std::int64_t decode_channels) override;
    void on_playback_state_changed(std::int64_t playlist_id, std::int64_t track_id, const QString& path,
                                   std::int64_t state, double position, std::int64_t duration_ms) override;
    void apply_meter_settings(const QVariantMap& settings) override;
    void on_media_cache_progress(const QString& path, const QString& state, std::int64_t cached_bytes,
                                 std::int64_t total_bytes, const QVariantList& ranges_norm,
                                 const QString& message) override;
    void on_transport_error(const QString& message) override;
    void on_playback_failed(std::int64_t playlist_id, std::int64_t track_id, const QString& path,
                            const QString& message) override;

    // The states as they were passed, for checks on the typed fields instead of the recorded map.
    std::vector<AudioMenuState> menu_states() const;

private:
    mutable std::mutex _menu_m;
    std::vector<AudioMenuState> _menu_states;
};

class RecordingBookmarksView : public BookmarksView, public CallLog {
public:
    bool offers(Op op) const override;
    void set_state(const QVariant& state) override;
    void show_error(const QString& message) override;
};

class RecordingBookLibraryView : public BookLibraryView, public CallLog {
public:
    bool offers(Op op) const override;
    void set_books(const QVariant& books) override;
    void show_error(const QString& message) override;
    void on_cover_ready(std::int64_t book_uid, const QString& cache_path) override;
    void on_download_started(std::int64_t book_uid, std::int64_t total) override;
    void on_download_progress(std::int64_t book_uid, std::int64_t done, std::int64_t total, const QString& phase,
                              const QVariantMap& details) override;
    void on_download_done(std::int64_t book_uid, const QString& playlist_name) override;
    void on_download_failed(std::int64_t book_uid, const QString& message) override;
    void on_download_canceled(std::int64_t book_uid) override;
    void show_catalogue_refusal(const QVariantMap& refusal) override;
};

class RecordingVstView : public VstView, public CallLog {
public:
    bool offers(Op op) const override;
    void set_chain_items(const QVariantList& items) override;
    void show_error(const QString& msg) override;
    void set_scan_status(const QString& text) override;
    void set_scan_items(const QVariantList& items) override;
    void on_editor_rect(const QString& pid, std::int64_t w, std::int64_t h) override;
    void on_editor_closed(const QString& pid, std::int64_t corr_id) override;
    void on_presets(const QString& pid, const QString& selected, const QVariantList& presets) override;
};

// The only view here whose offers() has a condition beyond switch_off.
class RecordingWaveFormView : public WaveFormView, public CallLog {
public:
    bool offers(Op op) const override;
    void set_state(const QVariant& state, const QVariant& reason) override;
    void begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points,
                    const QVariant& duration_ms) override;
    void apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins,
                     const QVariant& maxs) override;
    void finish_wave(const QVariant& wave_id) override;
    void show_error(const QVariant& message) override;
    // Recorded; answers `stream_mode` (offered only when switched on with offer_stream_mode).
    bool is_stream_mode() override;

    // Call it before other threads use the view: the two flags are plain bools without a lock.
    // offer_stream_mode(false) still offers the operation and makes it answer false. A second call
    // replaces the answer.
    void offer_stream_mode(bool answer) { _stream_offered = true; _stream_answer = answer; }

private:
    bool _stream_offered = false;
    bool _stream_answer = false;
};

}  // namespace vantoli::test
