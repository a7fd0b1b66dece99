#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <QByteArray>
#include <nlohmann/json.hpp>

#include "vantoli/backend/playback_backend.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/blob_read.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event.h"
#include "vantoli/core/task_group.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/backend/cache/media_source_tools.h"
#include "vantoli/services/transport/transport_media.h"
#include "vantoli/services/vst/control_executor.h"
#include "vantoli/services/vst/vst_scan.h"

namespace vantoli {

class EventBus;
class MediaCacheService;
class PlaybackBackendManager;
struct BackendSwitchResult;
class TransportBusHandler;
class TransportCacheReports;
class TransportGeneration;
class TransportPrefetch;
class TransportProgressLoop;
class VstService;
struct TransportCacheSubject;

// The next track is asked for once this much of the playing track remains.
inline constexpr double NEXT_TRACK_PREFETCH_THRESHOLD_SEC = 30.0;
// The opening stretch of the next track that is fetched ahead of time.
inline constexpr double NEXT_TRACK_PREFETCH_WINDOW_SEC = 8.0;
// Around a seek target in a network file: seconds after and before it, and the smallest span,
// that must be cached before playback resumes there.
inline constexpr double MEDIA_CACHE_SEEK_WINDOW_SEC = 4.0;
inline constexpr double MEDIA_CACHE_SEEK_PRE_WINDOW_SEC = 1.0;
inline constexpr std::int64_t MEDIA_CACHE_SEEK_READY_BYTES = 1048576;

// Texts the listener reads, sent in English: the desktop window translates them in the context
// "TransportService" where it shows them, and passes any other text (a decoder's own) as it
// came. The browser remote's pages are English and show them as they come.
inline constexpr const char* TRANSPORT_NETWORK_START_ERROR_TEXT = QT_TRANSLATE_NOOP(
    "TransportService", "Could not open the online source: the server is unreachable or did not answer in time.");
inline constexpr const char* TRANSPORT_FILE_START_ERROR_TEXT =
    QT_TRANSLATE_NOOP("TransportService", "Could not open the audio file");
inline constexpr const char* TRANSPORT_BUFFERING_TEXT = QT_TRANSLATE_NOOP("TransportService", "Buffering...");
inline constexpr const char* TRANSPORT_SEEK_BUFFER_ERROR_TEXT =
    QT_TRANSLATE_NOOP("TransportService", "Could not cache this position");
inline constexpr const char* TRANSPORT_FALLBACK_ERROR_TEXT = QT_TRANSLATE_NOOP("TransportService", "transport error");
inline constexpr const char* TRANSPORT_DECODER_ERROR_TEXT = QT_TRANSLATE_NOOP("TransportService", "decoder error");

// One level-meter frame as progress events carry it: channel count, RMS, peak, RMS hold and peak
// hold levels in dBFS (-144 is silence), frame index.
struct TransportLevelFrame {
    int ch = 0;
    QVariantList rms_dbfs, peak_dbfs, rms_hold_dbfs, peak_hold_dbfs;
    std::int64_t fi = 0;
};

// Where playback stands. STARTING, BUFFERING and PLAYING are the playing state on the bus:
// BUFFERING waits for a worker of the current generation to start the back end (a network start,
// or the cache filling a seek target), STARTING waits for the back end's first audio, and
// PLAYING has announced it.
enum class TransportPhase { STOPPED, STARTING, BUFFERING, PLAYING, PAUSED };

// The playback service behind the transport target: the current track and its state machine
// (stopped, playing, paused), the start and stop of the active back end, seeking with media-cache
// buffering for network files, the background fill and next-track prefetch, and the progress
// thread that announces playing, reports progress and detects the end of a track.
//
// The service is always owned by a shared pointer (build it with create()). Its threads hold it
// only weakly and lock it for one tick or one command at a time; its short-lived workers
// (network starts, seek buffers, prefetches) belong to a task group that close() cancels and
// joins. Whatever outlives a timed-out join keeps the service alive until it ends, so no thread
// ever touches a destroyed service. The bus must outlive the service and its threads.
//
// Locks, in this order: `_op_lock` serialises everything that drives the back end (commands,
// the workers' starts, the progress tick's stop at the end of a track, close) and is held across
// back-end calls; `_lock` guards the state and is never held while the back end is called, so
// the state and its readers never wait for a device.
class TransportService : public std::enable_shared_from_this<TransportService> {
public:
    // Mixer and channel settings.
    struct Settings {
        double gain_a = 1.0;  // main volume, 0.0 to 1.0
        double gain_b = 1.0;  // back-pair volume on top of it, 0.0 to 2.0
        bool mute_a = false;
        bool mute_b = false;
        int out_channels = 2;
        int decode_channels = 2;
    };

    // Level-meter settings as the user interfaces edit them.
    struct MeterSettings {
        bool enable = true;
        double span_db = 72.0;
        double bar_thickness = 5.0;
        QString rms_window_mode = "medium";
        int rms_window_n = 10;
        QString rms_smoothing_mode = "medium";
        QString peak_smoothing_mode = "fast";
        double peak_hold_s = 0.6;
        double peak_fall_dbps = 36.0;
        double rms_hold_s = 0.6;
        double rms_fall_dbps = 24.0;
    };

    // The current track and its playback. Positions on the bus are fractions of duration_sec;
    // the back end works in seconds of the file (seg_start_sec + position_sec).
    struct Playback {
        std::int64_t playlist_id = 0;
        std::int64_t track_id = 0;
        QString path;          // what the back end opens: the reference without its segment
        QString display_path;  // the reference as the user interfaces know it
        double seg_start_sec = 0.0;
        double seg_end_sec = 0.0;  // 0 or less: to the end of the file
        bool is_stream = false;    // any network source
        bool seekable = false;
        int src_channels = 0;
        int src_sample_rate = 0;
        double duration_sec = 0.0;  // of the segment, or of the track; 0 when unknown
        double position_sec = 0.0;  // from the segment start
        int state = 0;              // TR_STATE_*
        QString last_error;
        bool media_cache_enabled = false;
        bool is_live = false;
    };

    struct Options {
        int buffer_size = 1024;  // accepted for compatibility, not used
        LoggerPtr logger;
        int progress_period_ms = 100;
        QString portaudio_dll = "libportaudio64bit-asio.dll";
        // The process's one media cache; the next track's warm-up reads through it.
        std::shared_ptr<MediaCacheService> media_cache;
        // Where the transport's own cache calls go; none: straight to `media_cache`. Tests put a
        // stand-in here.
        std::shared_ptr<TransportMediaCache> media_cache_view;
        std::shared_ptr<PlaybackBackendManager> backend_manager;
        std::shared_ptr<MediaSourceTools> media_source_tools;
        // The folders, cache file and probe program of the effects service's plug-in scan; the
        // default scans nothing and keeps no cache.
        VstScanConfig vst_scan;
    };

    // How long close() waits for the progress thread and for the workers.
    static constexpr double PROGRESS_JOIN_SEC = 0.5;
    static constexpr double WORKERS_JOIN_SEC = 2.0;

    // Builds the service and its gateway (subscribed to the transport target at once) and
    // starts the progress thread. Throws when a required collaborator is missing or the
    // selected back end has no settings.
    static std::shared_ptr<TransportService> create(EventBus& bus, Options options);
    // Stops what still runs without waiting for the threads (close() waits for them).
    ~TransportService();
    TransportService(const TransportService&) = delete;
    TransportService& operator=(const TransportService&) = delete;

    // Commands; the gateway calls them on its command thread. After close() they do nothing.
    void cmd_play(std::int64_t playlist_id, std::int64_t track_id, const QString& path,
                  double position_norm = 0.0, const QVariant& metadata = QVariant());
    void cmd_stop();
    // Toggles: pauses a playing track, resumes a paused one.
    void cmd_pause();
    // Resumes a paused track only; playing or stopped, nothing changes.
    void cmd_resume();
    void cmd_seek(double position_norm);
    void handle_next_prefetch_candidate(std::int64_t source_pid, std::int64_t source_tid,
                                        std::int64_t next_pid, std::int64_t next_tid,
                                        const QString& path,
                                        const QVariant& metadata = QVariant());

    // Output settings of the selected back end, the state the user interfaces show, and the
    // device list. Setters clamp, ignore a value already stored, restart playback when it
    // plays, and answer with TRE_STATE.
    void cmd_request_state();
    void cmd_request_devices();
    void cmd_request_device_selected();
    void cmd_select_device_index(std::int64_t device_index);
    void cmd_set_output_sample_rate(std::int64_t sample_rate);
    void cmd_set_resample_enabled(bool enabled);
    void cmd_set_block_size(std::int64_t block_size);
    // The value is the buffer capacity in seconds.
    void cmd_set_ring_capacity_frames(std::int64_t ring_capacity_frames);

    // Volumes (0..100 main, 0..200 back, in percent) and mutes (a negative value toggles).
    void cmd_set_volume(std::int64_t value_0_100);
    void cmd_set_volume_back(std::int64_t value_0_200);
    void cmd_set_mute_value(std::int64_t value);
    void cmd_set_back_mute_value(std::int64_t value);
    void cmd_set_mute(bool muted);
    void cmd_set_back_mute(bool muted);

    // Level-meter settings: any subset of the eleven keys; always answered.
    void cmd_set_meter_settings(const QVariantMap& settings);

    // The back-end list, and a switch that carries playback over to the same file position.
    void cmd_request_backends();
    void cmd_set_backend(const QString& backend_id);

    // The transport state blob kept under the transport's store key.
    QByteArray export_state_bytes();
    bool import_state_bytes(const QByteArray& blob);
    // The blob storage read from the state file, imported as import_state_bytes does. What could
    // not be read of it is left out and storage is handed the blob to keep a copy of (at once for
    // its settings or the whole; once the control thread has refused it, for its effects chain);
    // from then on the session's state is saved, not the unreadable blob. A blob that could not
    // be read for want of memory is kept as stored: from then on the state is withheld
    // (stored_state_withheld), nothing written over it this session.
    BlobRead import_stored_state(const QByteArray& blob);
    // The same with the save before's blob beside it: taken in the stored one's place when the
    // stored one cannot be read whole and it can (read_stored), the stored one then handed to
    // storage for its copy, marked so.
    BlobRead import_stored_state(const wire::StoredImport& stored);
    bool stored_state_withheld() const { return _stored_state_withheld.load(); }
    static QByteArray _enc_uvarint(std::int64_t n);
    // Throws ValueError "unexpected EOF" or "varint too long"; `overflow` is set when the value
    // does not fit in 64 bits.
    static std::pair<std::uint64_t, std::size_t> _dec_uvarint(const QByteArray& buf, std::size_t pos,
                                                              bool* overflow = nullptr);

    // Effects chain and editors. The chain report is answered at once; the other commands hand
    // their work to the effects control thread, where it finds its plug-in (an id as text, or a
    // chain index) when it runs. A negative add index appends.
    void cmd_vst_request_state();
    void cmd_vst_add_plugin(const QString& dll_path, std::int64_t index = -1);
    void cmd_vst_move_plugin(const QVariant& ref, const QVariant& new_index);
    void cmd_vst_remove_plugin(const QVariant& ref);
    void cmd_vst_open_editor(const QVariant& ref, std::int64_t parent_hwnd);
    void cmd_vst_close_editor(const QVariant& ref, std::int64_t corr_id = 0);
    void cmd_vst_query_editor_rect(const QVariant& ref);
    // Presets: listing is answered at once; save, delete and apply run on the control thread.
    void cmd_vst_list_presets(const QVariant& ref);
    void cmd_vst_save_preset(const QVariant& ref, const QString& preset_name);
    void cmd_vst_delete_preset(const QVariant& ref, const QString& preset_name);
    void cmd_vst_apply_preset(const QVariant& ref, const QString& preset_name);
    // The plug-in scan; its callbacks post from the scan thread.
    void cmd_vst_scan_request_cached();
    void cmd_vst_scan_start(const std::optional<QVariantList>& folders = std::nullopt);
    void cmd_vst_scan_stop();
    // The chain index a plug-in reference names now; -1 for none. Text is always an id.
    int _vst_resolve_index(const QVariant& ref) const;

    // Stops playback, the progress thread and the background work, waiting a bounded time for
    // each, and disconnects the effects chain from the back end; the gateway stays subscribed
    // and the plug-ins stay loaded, so the state export still lists them. A second call changes
    // nothing visible.
    void close();
    bool closed() const;
    // Waits up to `seconds` until no worker (network start, seek buffer, prefetch) runs; true
    // when none does.
    bool wait_workers(double seconds);
    // After the state saves: releases every plug-in and runs the clean-up work earlier chain
    // changes left queued, on the effects control thread. Called on that thread (or before any
    // thread became it) it does so at once; on another it hands the work to the control thread
    // and waits for it at most `wait_sec`, after which the plug-ins stay loaded to the process's
    // end (logged). Never throws.
    void finalize_vst_shutdown(double wait_sec = 5.0);
    // Binds the effects control executor to the desktop window's dispatcher (its effects control
    // thread) and hands it the effects work kept so far, in order. TypeError "VST control dispatcher must be
    // callable" for an empty one.
    void set_gui_dispatcher(ControlDispatcher dispatcher);

    // The effects service and its control executor.
    VstService& vst() { return *_vst; }
    VstControlExecutor& vst_control() { return *_vst_control; }

    TransportBusHandler& bus_handler() { return *_bus_handler; }

    // Read-only views for the application and its tests.
    Playback playback() const;
    Settings settings() const;
    MeterSettings meter_settings() const;
    double progress_period_sec() const;
    // Where playback stands; `playback().state` follows from it.
    TransportPhase phase() const;

    // Duration in seconds from playlist metadata ("dur_ms", "duration_ms", "length_ms" in
    // milliseconds, else "duration_sec", "duration_s", "length_sec", "length_s"); 0.0 when none.
    static double _metadata_duration_sec(const QVariant& meta);
    // The first of `keys` whose value, cut to a whole number, is above 0; else 0.
    static std::int64_t _metadata_int(const QVariant& meta, std::initializer_list<const char*> keys);
    // Seconds <-> the fraction the user interfaces show; seconds pass unchanged while the
    // duration is unknown.
    double _sec_to_norm(double sec) const;
    double _norm_to_sec(double value) const;

private:
    struct PrivateTag {};

public:
    TransportService(PrivateTag, Options options);

private:
    friend struct TransportServiceProbe;  // tests hold the operation lock through this

    using OpLock = std::unique_lock<std::recursive_timed_mutex>;
    using Lock = std::unique_lock<std::mutex>;
    using Prepare = PrepareBackend;

    void _start_threads(EventBus& bus);
    // Runs `body` with the service on a worker of the task group; false once closed.
    bool _start_worker(const std::string& name, std::function<void(TransportService&, const CancelToken&)> body);

    // Posting.
    void _publish(std::int64_t target, std::int64_t opcode, const QVariant& payload = QVariant(),
                  std::int64_t corr_id = 0, std::int64_t reply_to = 0);
    void _log(LogLevel level, const QString& text) const;
    static bool _is_stream_source(const QString& src);

    // Methods whose names end in `_locked` are called with `_op_lock` held and with `_lock`
    // held; those that take the `Lock` reach the back end (or probe a file) and give `_lock` up
    // around that call.

    // The phase and the state the user interfaces see.
    void _set_phase_locked(TransportPhase phase);
    bool _is_playing_locked() const;
    // A playing transport waits again for its first audio.
    void _await_first_audio_locked();

    // Back end.
    PlaybackSnapshot _snapshot_locked(Lock& lock);
    std::shared_ptr<const PlaybackBackendSettings> _backend_settings_locked() const;
    std::tuple<double, double, bool, bool> _effective_pair_controls_locked() const;
    Prepare _backend_preparer_locked();
    void _connect_active_effects_locked(Lock& lock);
    void _apply_engine_controls_locked(Lock& lock);
    int _effective_sample_rate_locked(Lock& lock);
    PlaybackRequest _playback_request_locked(double start_pos_sec,
                                             const std::optional<QString>& backend_id = {});
    // `resume`: the back end may go on from what its pause held instead of starting anew.
    void _engine_start_locked(Lock& lock, double start_pos_sec, bool resume = false);
    void _engine_stop_locked(Lock& lock);
    // Called with `_lock` let go; each logs its failure and returns.
    void _backend_stop_unlocked();
    void _retry_cache_deletions_unlocked();
    // Stops the output, letting the back end hold its playback; the position held, if it does.
    std::optional<double> _engine_pause_locked(Lock& lock);
    // The meter at rest: every stop of the sound (a stop, a failure, the end of a track) sends it,
    // so no view holds the levels of sound that no longer plays.
    void _emit_silent_meter_locked();
    // One progress report of the paused position, with the meter's current frame.
    void _emit_paused_position_locked(Lock& lock);
    QString _playback_start_error_message_locked(const std::exception* error) const;

    // Generations and asynchronous starts.
    // The operation lock for a worker, unless its work is cancelled while it waits.
    std::optional<OpLock> _op_lock_for(const CancelToken& cancel);
    void _advance_seek_seq_locked();
    // Before a stop or a play takes the operation lock: ends the current generation, so a start
    // now waiting on the back end reports nothing, then cuts that start's waits short. Takes
    // only the state lock, briefly.
    void _interrupt_backend_start();
    void _start_engine_for_play_async_locked(double start_pos_sec, std::int64_t seq);
    void _online_start_worker(double start_pos_sec, std::int64_t seq, std::int64_t pid,
                              std::int64_t tid, const QString& path);
    void _start_engine_for_current_locked(Lock& lock, double start_pos_sec, bool resume = false);
    void _restart_if_playing_locked(Lock& lock);
    // Starts the back end at the file position; a failure is reported and stops the transport.
    void _start_engine_or_report_locked(Lock& lock, double start_pos_file, bool resume = false);
    // Starts the paused track again at its recorded position.
    void _resume_locked(Lock& lock);
    void _report_start_failure_locked(const QString& text);
    // Tells the user interfaces which track failed and why (after its TRE_ERROR), while `_pb`
    // still names it.
    void _report_track_failure_locked(const QString& text);
    void _start_priority_seek_buffer_locked(Lock& lock, double start_pos_file, bool was_playing);
    void _seek_buffer_worker(const QString& path, double start_pos_file, double duration,
                             const CancelToken& cancel, std::int64_t seq, std::int64_t pid,
                             std::int64_t tid, bool was_playing);

    // Progress. The tick answers whether it must run again after one period; false while
    // nothing plays, nothing decays and nothing waits for a report, when the loop sleeps until
    // the next change wakes it.
    bool _progress_tick(double period);
    // Marks a change of the state by a command or worker (see `_op_epoch`) and wakes the loop.
    void _advance_op_epoch_locked();
    // Ends the track as played to its end; with `undecodable_tail_sec`, one that played only up to
    // a damaged end of that many seconds, which its row is marked with.
    void _finish_locked(Lock& lock, double undecodable_tail_sec = 0.0);
    void _fail_locked(Lock& lock, const QString& msg);
    // The back end's level frame, after letting it decay by `tick_sec`; none without a meter.
    // Called with no lock held.
    std::optional<TransportLevelFrame> _meter_frame(std::optional<double> tick_sec);

    // Events.
    void _emit_playback_state(bool to_ui = true, bool to_waveform = true);
    bool _announce_playback_started_if_ready_locked(Lock& lock);
    bool _announce_playback_started_if_ready_locked(const PlaybackSnapshot& snap);
    void _emit_progress(double position_sec, const TransportLevelFrame& frame = TransportLevelFrame());
    void _emit_media_cache_progress_locked(bool force = false, const QString& state = QString(),
                                           const QString& message = QString());
    void _report_cache_status_locked(const QString& state, const QString& message = QString());
    TransportCacheSubject _cache_subject_locked() const;
    void _emit_state_snapshot();
    std::int64_t _duration_ms_locked() const;
    QString _display_path_locked() const;

    // Background fill and next-track prefetch.
    void _cancel_next_prefetch_locked(bool reset_request = true);
    void _cancel_media_cache_background_fill_locked();
    void _start_media_cache_background_fill_locked();
    void _maybe_request_next_prefetch_locked(const PlaybackSnapshot& snap);
    double _refresh_duration_from_engine_locked(const PlaybackSnapshot& snap);
    double _cache_duration_for_current_locked() const;

    // Settings side.
    // `refresh`: read from the audio library again, not from the list the back end keeps.
    // `default_device`, when given: the index of the device the back end plays on when none is
    // chosen, -1 when it cannot tell.
    std::vector<OutputDevice> _device_list_locked(Lock& lock, bool refresh = false, int* default_device = nullptr);
    void _resolve_device_names_locked(Lock& lock, const std::optional<std::vector<OutputDevice>>& devs);
    void _select_device_index_locked(Lock& lock, std::int64_t device_index, const std::vector<OutputDevice>& devs);
    void _publish_device_list_locked(Lock& lock, bool refresh = false);
    // Hands the effects the format the selected back end's settings give now.
    void _update_vst_format_locked(Lock& lock);
    MeterState _meter_state_locked() const;
    void _emit_meter_settings();
    void _emit_backends_locked();
    void _set_backend_locked(Lock& lock, const QString& backend_id);
    void _backend_switch_completed(const BackendSwitchResult& result, bool was_playing);
    // Applies a settings object; `lost`, when given, is told of a part that could not be taken
    // (a stored device the chosen back end does not have).
    void _import_settings(const nlohmann::ordered_json& data, QVariantMap* lost = nullptr);
    void _apply_settings_dict_locked(Lock& lock, const nlohmann::ordered_json& data, QVariantMap* lost = nullptr);
    // A stored device number the chosen back end's device list does not hold (by number or by
    // names) gives way to the default device.
    void _settle_stored_device_locked(Lock& lock, const std::string& backend_id, QVariantMap* lost);
    void _keep_state_blob(const QByteArray& blob);
    // The listener changed a setting: a kept blob is no longer what to save.
    void _state_changed_locked();
    // The import in two steps: a blob is read into a DecodedState without acting on anything,
    // and only the blob taken is applied. `stored`: the blob is the state file's (what cannot
    // be read of it is then handed to storage for a copy, and the control thread's refusal of
    // its effects has a copy kept); `others` are the further copies storage is owed with it.
    struct DecodedState;
    static DecodedState _decode_state(const QByteArray& blob, bool stored);
    static bool _decode_container(const QByteArray& blob, bool stored, DecodedState& d);
    static void _decode_earlier_form(const QByteArray& blob, bool stored, DecodedState& d);
    static void _decode_effects(bool stored, DecodedState& d);
    bool _apply_decoded(const DecodedState& d, const QByteArray& blob, bool stored, BlobRead& read,
                        const std::vector<wire::SetAsideBlob>& others);
    bool _queue_vst_state_import(const QByteArray& document, const QByteArray& stored = QByteArray());
    // Hands storage the stored blob to keep a copy of, once per import: `lost` what was left out
    // of it (empty: all of it).
    void _keep_stored_copy(const QByteArray& stored, const QVariantMap& lost, bool restored = false);
    void _withhold_stored_state(const std::string& why);


    // The effects chain: the processing format, the periodic clean-up on the control thread.
    void _vst_set_processing_format(int sample_rate, int block_size, int channels);
    // Hands a task to the effects control thread (kept until a dispatcher is bound).
    void _run_on_gui(ControlTask task);
    // As _run_on_gui, for a task that needs the transport: it runs only if the transport still
    // exists then.
    void _run_vst_task(std::function<void(TransportService&)> body);
    // Posts the chain as it stands.
    void _vst_publish_state();
    // The listener changed the effects: a kept unreadable blob is no longer what to save.
    void _vst_setting_changed();
    // Control thread: the editor-size watch.
    void _vst_unwatch_editor(const std::string& plugin_id);
    void _vst_editor_rect_tick_gui();
    void _start_editor_rect_watcher();
    void _stop_editor_rect_watcher(double join_sec);
    // The plug-in id, selected preset and preset names at `idx`; on an error VST_EV_ERROR is
    // posted and nothing returned.
    std::optional<QVariantList> _vst_preset_read(int idx);
    void _vst_preset_task(const QVariant& ref, std::function<void(VstService&, int)> change);
    void _schedule_vst_cleanup();

    LoggerPtr _logger;
    std::unique_ptr<TransportBusHandler> _bus_handler;
    mutable std::recursive_timed_mutex _op_lock;
    mutable std::mutex _lock;
    Settings _settings;
    MeterSettings _meter;
    Playback _pb;
    TransportPhase _phase = TransportPhase::STOPPED;
    // While paused: the views were told that the meter rests.
    bool _paused_meter_at_rest = false;
    std::shared_ptr<MediaCacheService> _media_cache_service;
    std::shared_ptr<TransportMediaCache> _media_cache;
    std::shared_ptr<PlaybackBackendManager> _backend_manager;
    std::shared_ptr<MediaSourceTools> _media_source_tools;
    std::unique_ptr<TaskGroup> _workers;
    std::unique_ptr<TransportCacheReports> _cache_reports;
    std::unique_ptr<TransportGeneration> _generation;
    std::unique_ptr<TransportPrefetch> _prefetch;
    std::unique_ptr<TransportProgressLoop> _progress;
    double _playback_trace_started_at = 0.0;
    QString _playback_trace_source;
    double _pos_file = 0.0;
    // The effects processing format of the request built last, handed to the effects service
    // before the start, outside the state lock.
    struct VstFormat {
        int sample_rate = 48000;
        int block_size = 512;
        int channels = 2;
    };
    VstFormat _vst_format;  // under _lock
    // Set once in the constructor; shared with the control tasks, which may run after the
    // transport is gone.
    std::shared_ptr<VstControlExecutor> _vst_control;
    std::shared_ptr<VstService> _vst;
    // A stored blob whose settings could not be read, saved again unchanged until the listener
    // changes a setting.
    QByteArray _kept_state_blob;  // under _lock
    // The stored blob a copy was asked for already (one per import).
    QByteArray _stored_copy_of;  // under _lock
    // The stored blob could not be read for want of memory: nothing is exported over it.
    std::atomic<bool> _stored_state_withheld{false};
    // An effects document handed to the control thread and not yet imported there: the export
    // gives it as it came, never an empty chain.
    QByteArray _vst_pending_document;  // under _lock
    std::uint64_t _vst_import_ticket = 0;  // under _lock: the import the pending document belongs to
    // The editor-size watcher and what it watches; the two collections are touched only on the
    // effects control thread, which also sets `_vst_editor_rect_watching` while an editor is open.
    CancelToken _vst_editor_rect_stop;  // a child of the workers' token, so close's cancel reaches it
    std::shared_ptr<Event> _vst_editor_rect_watching = std::make_shared<Event>();
    // Set by the watcher while it sleeps with no editor to watch, cleared as it wakes for one.
    std::shared_ptr<Event> _vst_editor_rect_parked = std::make_shared<Event>();
    std::set<std::string> _vst_editor_rect_open;
    std::map<std::string, std::pair<int, int>> _vst_editor_rect_last;
    WorkerThread _vst_editor_rect_thr;
    static constexpr double EDITOR_WATCHER_JOIN_SEC = 0.5;
    bool _closed = false;          // under _lock
    // Advanced, under _lock, by every command and worker step that holds _op_lock, so a progress
    // tick can tell whether the state changed while it asked the back end.
    std::uint64_t _op_epoch = 0;
    bool _backend_closed = false;  // under _op_lock
};

}  // namespace vantoli
