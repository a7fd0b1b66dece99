#pragma once

// The views that the domain routers drive: one interface per service area. A router hands each
// event to its view as one call with converted arguments; the desktop window and the browser
// remote implement these. A view need not have every operation: `offers(op)` answers whether it
// has one, and a router asks before it reads the payload, so a view that lacks an operation
// never sees (nor trips over) that event. The few operations a router calls without asking are
// pure virtual here; every other one does nothing unless overridden.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <optional>
#include <vector>

#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/domain/folder_walk.h"
#include "vantoli/domain/playlist_models.h"

namespace vantoli {

// Playback commands' errors.
class CoordinatorView {
public:
    enum class Op { on_transport_error };

    virtual ~CoordinatorView() = default;
    virtual bool offers(Op op) const = 0;

    virtual void on_transport_error(const QString& /*message*/) {}
};

// The playlists and their tracks.
class PlaylistsView {
public:
    enum class Op {
        apply_snapshot,
        add_playlist,
        rename_playlist,
        remove_playlist,
        set_active_playlist,
        append_tracks,
        remove_tracks,
        move_tracks,
        reorder_tracks,
        apply_tracks_meta,
        progress_event,
        sort_started,
        sort_progress,
        sort_order_chunk,
        sort_done,
        cover_set,
        on_playlist_stats,
        on_playlist_export,
        on_last_add_dir,
        on_media_cache_cleared,
    };

    virtual ~PlaylistsView() = default;
    virtual bool offers(Op op) const = 0;

    // `playlists` is the service's value as it came: a list of (playlist id, name, rows), the
    // rows a QList<TrackListItem>.
    virtual void apply_snapshot(const QVariant& /*playlists*/, std::int64_t /*active_id*/,
                                std::int64_t /*repeat_mode*/, std::int64_t /*order_mode*/) {}
    virtual void add_playlist(std::int64_t /*pid*/, const QString& /*name*/) {}
    virtual void rename_playlist(std::int64_t /*pid*/, const QString& /*name*/) {}
    virtual void remove_playlist(std::int64_t /*pid*/) {}
    virtual void set_active_playlist(std::int64_t /*pid*/) {}
    virtual void append_tracks(std::int64_t /*pid*/, const QList<TrackListItem>& /*items*/) {}
    virtual void remove_tracks(std::int64_t /*pid*/, const std::vector<std::int64_t>& /*track_ids*/) {}
    virtual void move_tracks(std::int64_t /*pid*/, const std::vector<std::int64_t>& /*moved_ids*/,
                             std::int64_t /*dest_index*/) {}
    virtual void reorder_tracks(std::int64_t /*pid*/, const std::vector<std::int64_t>& /*ordered_ids*/) {}
    // The full rows as the service sent them (a QList<TrackListItem>).
    virtual void apply_tracks_meta(std::int64_t /*pid*/, const QVariant& /*items*/) {}
    // Every element of the event, unchanged: (playlist id, correlation number, phase, done, total).
    virtual void progress_event(const QVariantList& /*args*/) {}
    virtual void sort_started(std::int64_t /*pid*/, std::int64_t /*mode*/, std::int64_t /*corr*/,
                              std::int64_t /*total*/) {}
    virtual void sort_progress(std::int64_t /*pid*/, std::int64_t /*corr*/, std::int64_t /*done*/,
                               std::int64_t /*total*/) {}
    virtual void sort_order_chunk(std::int64_t /*pid*/, std::int64_t /*corr*/, std::int64_t /*cursor*/,
                                  const std::vector<std::int64_t>& /*track_ids*/) {}
    virtual void sort_done(std::int64_t /*pid*/, std::int64_t /*corr*/) {}
    // The cover path as the service sent it.
    virtual void cover_set(const QVariant& /*cover_path*/) {}
    virtual void on_playlist_stats(std::int64_t /*pid*/, std::int64_t /*tracks*/, std::int64_t /*dur_ms*/,
                                   std::int64_t /*size*/, std::int64_t /*corr_id*/) {}
    virtual void on_playlist_export(std::int64_t /*pid*/, const QString& /*fmt*/, const QString& /*name*/,
                                    const QByteArray& /*blob*/, std::int64_t /*corr_id*/) {}
    virtual void on_last_add_dir(std::int64_t /*pid*/, const QString& /*path*/, std::int64_t /*corr_id*/) {}
    virtual void on_media_cache_cleared(std::int64_t /*pid*/, std::int64_t /*entries*/,
                                        std::int64_t /*removed_bytes*/) {}
};

// What the audio device menu shows; a field left empty keeps what the view had.
struct AudioMenuState {
    std::optional<QVariant> devices;  // the transport's device tuples, as they came
    std::optional<std::int64_t> device_index;
    std::optional<std::int64_t> samplerate;
    std::optional<std::int64_t> resample_enabled;
    std::optional<QVariantList> backends;
    std::optional<QString> selected_backend_id;
    std::optional<bool> backend_switching;

    bool operator==(const AudioMenuState&) const = default;
};

// Output devices, back ends, volumes, playing state, progress and level frames.
class TransportView {
public:
    enum class Op {
        set_play_progress,
        sync_audio_menu_state,
        set_controls,
        on_playback_state_changed,
        apply_meter_settings,
        on_media_cache_progress,
        on_transport_error,
        on_playback_failed,
    };

    virtual ~TransportView() = default;
    virtual bool offers(Op op) const = 0;

    // Called for every progress event without asking `offers`; the values come as the transport
    // sent them: position, duration in ms, channels, the four level tuples, frame index.
    virtual void set_play_progress(const QVariant& position, const QVariant& duration_ms, const QVariant& channels,
                                   const QVariant& rms_dbfs, const QVariant& peak_dbfs,
                                   const QVariant& rms_hold_dbfs, const QVariant& peak_hold_dbfs,
                                   const QVariant& frame_index) = 0;
    virtual void sync_audio_menu_state(const AudioMenuState& /*state*/) {}
    virtual void set_controls(double /*gain_a*/, double /*gain_b*/, std::int64_t /*mute_a*/,
                              std::int64_t /*mute_b*/, std::int64_t /*decode_channels*/) {}
    virtual void on_playback_state_changed(std::int64_t /*playlist_id*/, std::int64_t /*track_id*/,
                                           const QString& /*path*/, std::int64_t /*state*/, double /*position*/,
                                           std::int64_t /*duration_ms*/) {}
    virtual void apply_meter_settings(const QVariantMap& /*settings*/) {}
    virtual void on_media_cache_progress(const QString& /*path*/, const QString& /*state*/,
                                         std::int64_t /*cached_bytes*/, std::int64_t /*total_bytes*/,
                                         const QVariantList& /*ranges_norm*/, const QString& /*message*/) {}
    virtual void on_transport_error(const QString& /*message*/) {}
    // The track that could not be played, or stopped at an error, and why: the view marks it and
    // says which one it was ("Playback error" stands for an empty message).
    virtual void on_playback_failed(std::int64_t /*playlist_id*/, std::int64_t /*track_id*/, const QString& /*path*/,
                                    const QString& /*message*/) {}
};

// The listener's bookmarks.
class BookmarksView {
public:
    enum class Op { set_state, show_error, build_snapshot_from_active_playlist_selection };

    virtual ~BookmarksView() = default;
    virtual bool offers(Op op) const = 0;

    // The whole bookmarks state exactly as the service sent it.
    virtual void set_state(const QVariant& /*state*/) {}
    virtual void show_error(const QString& /*message*/) {}
    // The snapshot to create a bookmark from (or, with `last_playing`, the resume point); none
    // when no track qualifies. Asked by the desktop command adapter, never by the router.
    virtual std::optional<QVariantMap> build_snapshot_from_active_playlist_selection(bool /*last_playing*/) {
        return std::nullopt;
    }
};

// Stored state that could not be read and was put aside beside the state file: each file, once;
// once, that the state is not being saved at all, and that it is again; and each part whose
// stored state is kept unread, so not saved, once.
class StateNoticeView {
public:
    enum class Op { show_set_aside, show_not_saving, hide_not_saving, show_key_not_saved };

    virtual ~StateNoticeView() = default;
    virtual bool offers(Op op) const = 0;

    // As storage announced it (see wire::SetAside): `key` is the store key whose blob was copied,
    // or one of the SET_ASIDE_STATE_FILE keys for the state file itself; `path` is where the file
    // now lies; `lost` what the blob's owner left out when it read the rest (SET_ASIDE_LOST_*),
    // none when none of it could be read; whether the save before's was restored in its place,
    // and why the copy could not be kept, if it could not.
    virtual void show_set_aside(const wire::SetAside& /*entry*/) {}
    // `reason` is one of the NOT_SAVING_ reasons, `path` the file or folder it is about, `detail`
    // the system's own words.
    virtual void show_not_saving(std::int64_t /*reason*/, const QString& /*path*/, const QString& /*detail*/) {}
    // The state is saved again: what show_not_saving told is over.
    virtual void hide_not_saving() {}
    // `key`'s stored state is kept unread this session, so what changes in it is not saved.
    virtual void show_key_not_saved(std::int64_t /*key*/) {}
};

// Files and folders an add could not open, and so did not add: each add's, once.
class AddNoticeView {
public:
    enum class Op { show_left_out };

    virtual ~AddNoticeView() = default;
    virtual bool offers(Op op) const = 0;

    // `count` of them, the first few named in `names` as the listener reads them, each with why
    // in `whys`, beside it.
    virtual void show_left_out(std::int64_t /*count*/, const QStringList& /*names*/,
                               const std::vector<LeftOutWhy>& /*whys*/) {}
};

// The online book library's window.
class BookLibraryView {
public:
    enum class Op {
        set_books,
        show_error,
        on_cover_ready,
        on_download_started,
        on_download_progress,
        on_download_done,
        on_download_failed,
        on_download_canceled,
        show_catalogue_refusal,
    };

    virtual ~BookLibraryView() = default;
    virtual bool offers(Op op) const = 0;

    // The books as the service sent them (a list of book maps).
    virtual void set_books(const QVariant& /*books*/) {}
    virtual void show_error(const QString& /*message*/) {}
    virtual void on_cover_ready(std::int64_t /*book_uid*/, const QString& /*cache_path*/) {}
    virtual void on_download_started(std::int64_t /*book_uid*/, std::int64_t /*total*/) {}
    virtual void on_download_progress(std::int64_t /*book_uid*/, std::int64_t /*done*/, std::int64_t /*total*/,
                                      const QString& /*phase*/, const QVariantMap& /*details*/) {}
    virtual void on_download_done(std::int64_t /*book_uid*/, const QString& /*playlist_name*/) {}
    virtual void on_download_failed(std::int64_t /*book_uid*/, const QString& /*message*/) {}
    virtual void on_download_canceled(std::int64_t /*book_uid*/) {}
    // The catalogue the service last refused, as its snapshot names it ("source", "reason",
    // "limit"), each time that changes; an empty map once a catalogue has been taken again.
    virtual void show_catalogue_refusal(const QVariantMap& /*refusal*/) {}
};

// The effects chain window.
class VstView {
public:
    enum class Op {
        set_chain_items,
        show_error,
        set_scan_status,
        set_scan_items,
        on_editor_rect,
        on_editor_closed,
        on_presets,
    };

    virtual ~VstView() = default;
    virtual bool offers(Op op) const = 0;

    // (plugin id, name, path) triples in chain order.
    virtual void set_chain_items(const QVariantList& /*items*/) {}
    virtual void show_error(const QString& /*msg*/) {}
    virtual void set_scan_status(const QString& /*text*/) {}
    virtual void set_scan_items(const QVariantList& /*items*/) {}
    virtual void on_editor_rect(const QString& /*pid*/, std::int64_t /*w*/, std::int64_t /*h*/) {}
    virtual void on_editor_closed(const QString& /*pid*/, std::int64_t /*corr_id*/) {}
    virtual void on_presets(const QString& /*pid*/, const QString& /*selected*/, const QVariantList& /*presets*/) {}
};

// The waveform of the playing track. Every value passes as the waveform service sent it; the
// view decides what to keep (a chunk of a wave that is no longer current, say).
class WaveFormView {
public:
    enum class Op { set_state, begin_wave, apply_chunk, finish_wave, show_error, is_stream_mode };

    virtual ~WaveFormView() = default;
    // Asked only about is_stream_mode: the others are always called.
    virtual bool offers(Op op) const = 0;

    virtual void set_state(const QVariant& state, const QVariant& reason) = 0;
    virtual void begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points,
                            const QVariant& duration_ms) = 0;
    virtual void apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins,
                             const QVariant& maxs) = 0;
    virtual void finish_wave(const QVariant& wave_id) = 0;
    virtual void show_error(const QVariant& message) = 0;
    // While true, wave errors are not shown.
    virtual bool is_stream_mode() { return false; }
};

}  // namespace vantoli
