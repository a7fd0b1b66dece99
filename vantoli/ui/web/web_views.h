#pragma once

// The browser views: the state records the pages mirror (playlists, transport, bookmarks,
// waveform), kept current from the services' events by the same domain routers the desktop window
// uses, and the frames that carry each change to the pages.
//
// The routers call the views on the bus thread. Each view keeps its state as an immutable record
// that an operation replaces whole, so the server's loop can take the current one at any time
// (for a new page, for the state read) and never sees one half written.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <utility>
#include <algorithm>
#include <QByteArray>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoli/core/json_text.h"
#include "vantoli/core/shared_slot.h"
#include "vantoli/ui/web/web_frames.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

// What a track's row holds besides its id and path. Rows with equal details share one: tracks
// added before their tags are read all have the same, so a large add claims little memory.
struct WebTrackDetails {
    std::int64_t dur_ms = 0, sample_rate = 0, bitrate = 0, channels = 0, file_size = 0;
    QString title, artist, album;
    QString ext;
    bool operator==(const WebTrackDetails&) const = default;
};

// One track as the pages get it.
struct WebTrackPayload {
    std::int64_t id = 0;
    QString path;
    std::shared_ptr<const WebTrackDetails> details;  // never null
};
// A piece of a playlist: tracks in order, and the range of their ids, so an update by id looks
// only into the pieces that may hold it (ids mostly grow as tracks are added).
class WebTrackChunk {
public:
    void reserve(std::size_t n) { _rows.reserve(n); }
    void push_back(WebTrackPayload&& t) {
        _min_id = _rows.empty() ? t.id : std::min(_min_id, t.id);
        _max_id = _rows.empty() ? t.id : std::max(_max_id, t.id);
        _rows.push_back(std::move(t));
    }
    // Replaces the row at `k`; the id range only widens, so it still holds every id here.
    void replace(std::size_t k, WebTrackPayload&& t) {
        _min_id = std::min(_min_id, t.id);
        _max_id = std::max(_max_id, t.id);
        _rows.at(k) = std::move(t);
    }

    std::size_t size() const { return _rows.size(); }
    bool empty() const { return _rows.empty(); }
    const WebTrackPayload& operator[](std::size_t k) const { return _rows[k]; }
    std::vector<WebTrackPayload>::const_iterator begin() const { return _rows.begin(); }
    std::vector<WebTrackPayload>::const_iterator end() const { return _rows.end(); }
    // Whether an id may be here (never false for an id that is).
    bool may_hold(std::int64_t id) const { return id >= _min_id && id <= _max_id; }
    std::int64_t min_id() const { return _min_id; }
    std::int64_t max_id() const { return _max_id; }

private:
    std::vector<WebTrackPayload> _rows;
    std::int64_t _min_id = 0, _max_id = 0;
};

struct WebPlaylistEntry {
    // Tracks per piece; every piece but the last is full.
    static constexpr std::size_t CHUNK_TRACKS = 512;

    std::int64_t id = 0;
    QString name;
    // Tracks in order, in shared pieces that never change once in a record: an edit copies only
    // the pieces it changes, and records before and after it share the others.
    std::vector<std::shared_ptr<const WebTrackChunk>> chunks;
    std::size_t track_count() const;
};

struct WebPlaylistsState {
    std::int64_t active_id = 0;
    std::vector<WebPlaylistEntry> playlists;
};
OrderedJson to_json(const WebPlaylistsState& s);
// Appends the same record as compact JSON text, exactly as to_json(s) would be dumped, written
// straight from the tracks: a 100,000-track record built as a JSON tree first costs several times
// as much.
void write_json(std::string& out, const WebPlaylistsState& s);

// A playlists record as the server sends it: the state, its version (one more with each change,
// from 1), and its JSON text, built once on the server's loop when first needed and shared by
// every greeting, state read and snapshot frame of this record.
class WebPlaylistsRecord {
public:
    WebPlaylistsRecord(std::shared_ptr<const WebPlaylistsState> state, std::uint64_t version);

    const std::shared_ptr<const WebPlaylistsState>& state() const { return _state; }
    std::uint64_t version() const { return _version; }
    // The record as UTF-8 JSON, as write_json writes it.
    QByteArray json() const;
    // The record as a "playlists_snapshot" frame.
    WsMessage snapshot_frame() const { return _frame; }

private:
    struct Text;
    std::shared_ptr<const WebPlaylistsState> _state;
    std::uint64_t _version;
    std::shared_ptr<Text> _text;
    WsMessage _frame;
};

class WebPlaylistsView : public PlaylistsView {
public:
    explicit WebPlaylistsView(std::shared_ptr<WebBroadcaster> bc);

    bool offers(Op op) const override;
    void apply_snapshot(const QVariant& playlists, std::int64_t active_id, std::int64_t repeat_mode,
                        std::int64_t order_mode) override;
    void add_playlist(std::int64_t pid, const QString& name) override;
    void rename_playlist(std::int64_t pid, const QString& name) override;
    void remove_playlist(std::int64_t pid) override;
    void set_active_playlist(std::int64_t pid) override;
    void append_tracks(std::int64_t pid, const QList<TrackListItem>& items) override;
    void apply_tracks_meta(std::int64_t pid, const QVariant& items) override;
    // The pages follow the tracks the service holds: removed tracks leave the list (a cleared
    // playlist, the files a second start replaced), and a new order is taken as it comes. Moves
    // and sorts, whose indices are the service's own, are followed by asking for the whole state
    // (the controller does).
    void remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids) override;
    void reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_ids) override;

    // The current state, whole; never changes once handed out.
    std::shared_ptr<const WebPlaylistsState> state() const { return _record.load()->state(); }
    std::shared_ptr<const WebPlaylistsRecord> record() const { return _record.load(); }
    void _emit_snapshot();

    // One row (a TrackListItem, or a sequence read by position) as the pages get it; throws for
    // a row that is too short or whose values do not convert.
    static WebTrackPayload _track_payload(const QVariant& item);
    static WebTrackPayload _track_payload(const TrackListItem& item);

private:
    // The next record; with a change of rows, the frame that carries only that change, written
    // by `write_change` as the data of a frame of type `change_type`.
    void _replace(std::shared_ptr<const WebPlaylistsState> s);
    void _replace(std::shared_ptr<const WebPlaylistsState> s, const std::string& change_type, FrameWriter write_change);

    std::shared_ptr<WebBroadcaster> _bc;
    SharedSlot<const WebPlaylistsRecord> _record;
};

struct WebDeviceEntry {
    QString name, api;
    std::int64_t max_out = 0;
    std::int64_t device_index = -1;
    // The back end's default device: the one in use while none is chosen.
    bool is_default = false;
};

struct WebTransportState {
    enum class Extra { backends, selected_backend_id, backend_switching };

    std::int64_t device_index = -1, samplerate = 0, resample = 0;
    // The transport's volumes as factors (main 0 to 1, back 0 to 2) and mutes, as last reported.
    double gain_a = 0.0, gain_b = 0.0;
    std::int64_t mute_a = 0, mute_b = 0;
    std::shared_ptr<const std::vector<WebDeviceEntry>> devices;
    double pos_norm = 0.0;
    std::int64_t duration_ms = 0;
    std::int64_t play_pid = 0, play_tid = 0;
    QString play_path;
    std::int64_t play_state = 0;
    double play_pos = 0.0;
    std::int64_t play_dur_ms = 0;
    // Keys that join the record when first received, in that order.
    std::vector<Extra> extras;
    QVariantList backends;
    QString selected_backend_id;
    bool backend_switching = false;
};
OrderedJson to_json(const WebTransportState& s);

// A track that could not be played and has not played since, as the pages mark it.
struct WebFailedTrack {
    std::int64_t pid = 0, tid = 0;
    QString path;
    QString message;
};
// {"pid", "tid", "path", "message"}: the data of a "playback_failed" frame.
OrderedJson to_json(const WebFailedTrack& f);

class WebTransportView : public TransportView {
public:
    explicit WebTransportView(std::shared_ptr<WebBroadcaster> bc);

    bool offers(Op op) const override;
    void set_play_progress(const QVariant& position, const QVariant& duration_ms, const QVariant& channels,
                           const QVariant& rms_dbfs, const QVariant& peak_dbfs, const QVariant& rms_hold_dbfs,
                           const QVariant& peak_hold_dbfs, const QVariant& frame_index) override;
    void sync_audio_menu_state(const AudioMenuState& menu) override;
    void on_playback_state_changed(std::int64_t pid, std::int64_t tid, const QString& path, std::int64_t state,
                                   double pos, std::int64_t dur_ms) override;
    // The volumes and mutes the transport holds: the pages' sliders show them, and a change one
    // page makes reaches the others. A "transport_state" frame goes out when they changed.
    void set_controls(double gain_a, double gain_b, std::int64_t mute_a, std::int64_t mute_b,
                      std::int64_t decode_channels) override;
    // A "playback_error" frame: the pages show what failed.
    void on_transport_error(const QString& message) override;
    // A "playback_failed" frame: the pages mark the track and name it. The track is kept as failed
    // until it plays, so a page opened later is greeted with it too.
    void on_playback_failed(std::int64_t pid, std::int64_t tid, const QString& path, const QString& message) override;

    std::int64_t get_mute_a() const { return _mute_a; }
    std::int64_t get_mute_b() const { return _mute_b; }
    std::shared_ptr<const WebTransportState> state() const { return _state.load(); }
    // The failed tracks, oldest first; at most MAX_FAILED_TRACKS, the oldest going first.
    std::shared_ptr<const std::vector<WebFailedTrack>> failed_tracks() const { return _failed.load(); }
    static constexpr std::size_t MAX_FAILED_TRACKS = 64;

private:
    std::shared_ptr<WebBroadcaster> _bc;
    SharedSlot<const std::vector<WebFailedTrack>> _failed;
    std::int64_t _progress_div = 10;
    std::int64_t _progress_msg_cnt = 0;
    std::int64_t _mute_a = 0, _mute_b = 0;
    SharedSlot<const WebTransportState> _state;
};

// The coordinator's failures (a track not found, a bookmark that cannot be played), shown on the
// pages like the transport's.
class WebCoordinatorView : public CoordinatorView {
public:
    explicit WebCoordinatorView(std::shared_ptr<WebBroadcaster> bc) : _bc(std::move(bc)) {}
    bool offers(Op op) const override { return op == Op::on_transport_error; }
    void on_transport_error(const QString& message) override;

private:
    std::shared_ptr<WebBroadcaster> _bc;
};

// Schedules the "playback_error" frame {"message": message}.
void schedule_playback_error(WebBroadcaster& bc, const QString& message);

struct WebBookmarksState {
    std::int64_t version = 2;
    std::int64_t next_id = 1;
    QVariantList bookmarks;       // the records as the service sent them
    QVariant last_playing_bookmark;  // a record, or none
};
OrderedJson to_json(const WebBookmarksState& s);

class WebBookmarksView : public BookmarksView {
public:
    explicit WebBookmarksView(std::shared_ptr<WebBroadcaster> bc);

    bool offers(Op op) const override;
    void set_state(const QVariant& state) override;

    std::shared_ptr<const WebBookmarksState> state() const { return _state.load(); }

private:
    std::shared_ptr<WebBroadcaster> _bc;
    SharedSlot<const WebBookmarksState> _state;
};

// Stored state put aside this session because it could not be read, in the order storage
// announced it; a page shows each entry's message.
struct WebStateNotice {
    // what was put aside (the store key's name, or the state file's), "not_saved", or
    // "not_saved_" and the name of a part kept unread
    std::string kind;
    QString path;
    QString message;  // the listener's text, translated as the desktop window's
};
struct WebStateNotices {
    std::vector<WebStateNotice> notices;
};
// {"notices": [{"kind": "state_file" | "state_file_restored" | "state_file_replaced" | "playlists" |
// "bookmarks" | ... | "not_saved" | "not_saved_playlists" | ..., "path", "message"}]}
OrderedJson to_json(const WebStateNotices& s);

class WebStateNoticeView : public StateNoticeView {
public:
    explicit WebStateNoticeView(std::shared_ptr<WebBroadcaster> bc);

    bool offers(Op) const override { return true; }
    // Each adds its entry, or takes the "not_saved" one out, and sends every page the
    // "state_notices" frame with the whole list.
    void show_set_aside(const wire::SetAside& entry) override;
    void show_not_saving(std::int64_t reason, const QString& path, const QString& detail) override;
    void hide_not_saving() override;
    void show_key_not_saved(std::int64_t key) override;

    std::shared_ptr<const WebStateNotices> state() const { return _state.load(); }

private:
    void add(WebStateNotice notice);
    void publish(std::shared_ptr<WebStateNotices> next);

    std::shared_ptr<WebBroadcaster> _bc;
    SharedSlot<const WebStateNotices> _state;
};

// Files and folders the command line's adds could not open this session, one entry an add, in
// the order announced; a page shows each entry's message.
struct WebAddNotice {
    std::int64_t count = 0;
    QStringList names;  // the first few
    QString message;    // the listener's text, translated as the desktop window's
};
struct WebAddNotices {
    std::vector<WebAddNotice> notices;
};
// {"notices": [{"count", "names": [...], "message"}]}
OrderedJson to_json(const WebAddNotices& s);

class WebAddNoticeView : public AddNoticeView {
public:
    explicit WebAddNoticeView(std::shared_ptr<WebBroadcaster> bc);

    bool offers(Op op) const override { return op == Op::show_left_out; }
    // Adds the entry and sends every page the "add_notices" frame with the whole list.
    void show_left_out(std::int64_t count, const QStringList& names, const std::vector<LeftOutWhy>& whys) override;

    std::shared_ptr<const WebAddNotices> state() const { return _state.load(); }

private:
    std::shared_ptr<WebBroadcaster> _bc;
    SharedSlot<const WebAddNotices> _state;
};

struct WebWaveformState {
    QString wave_id;
    std::int64_t points = 0;
    std::int64_t duration_ms = 0;
    bool has_chunks = false;
    std::optional<QString> path;  // joins the record with the first wave
};
OrderedJson to_json(const WebWaveformState& s);

class WebWaveformView : public WaveFormView {
public:
    explicit WebWaveformView(std::shared_ptr<WebBroadcaster> bc);

    bool offers(Op op) const override;
    void set_state(const QVariant& state, const QVariant& reason) override;
    void begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points,
                    const QVariant& duration_ms) override;
    void apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins,
                     const QVariant& maxs) override;
    void finish_wave(const QVariant& wave_id) override;
    void show_error(const QVariant& message) override;

    std::shared_ptr<const WebWaveformState> state() const { return _state.load(); }

private:
    std::shared_ptr<WebBroadcaster> _bc;
    QString _wave_id;
    std::int64_t _points = 0;
    std::int64_t _duration_ms = 0;
    bool _has_any_chunk = false;
    SharedSlot<const WebWaveformState> _state;
};

}  // namespace vantoli
