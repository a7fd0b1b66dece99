#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "vantoli/core/blob_read.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/task_group.h"
#include "vantoli/services/waveform/waveform_cache.h"

namespace vantoli {

class WaveformBusHandler;

// A started waveform, as the service hands it to its gateway.
struct WaveformResult {
    QString wave_id;
    QString path;  // the build's logical path
    std::int64_t points = 0;
    std::int64_t duration_ms = 0;  // 0: no duration
};

// What one build is started with.
struct WaveformBuildRequest {
    QString wave_id;
    QString decode_path;   // a file, a time range of one, or the media cache's data file
    QString logical_path;  // reported in the start event
    std::int64_t points = 0;
    std::int64_t max_bytes = 0;             // decode only this many leading bytes; 0: all
    std::int64_t duration_override_ms = 0;  // a known duration instead of the estimate; 0: none
    bool save_cache = true;                 // look the wave up in the disk cache and store it there
    bool report_errors = true;              // a failed build becomes an error event
};

// A settings value as a whole number: integers stay, fractions are truncated toward zero,
// booleans give 0 or 1, texts must spell a decimal integer (sign and surrounding blanks
// allowed). Numbers beyond 64 bits saturate, so a huge value still meets the setters' bounds.
// None for NaN, infinities, other texts and other kinds.
std::optional<std::int64_t> waveform_setting_int(const QVariant& value);
std::optional<std::int64_t> waveform_setting_int(const nlohmann::ordered_json& value);

// The waveform overview of the playing track. Each request runs on a build thread of its own,
// which looks the wave up in the disk cache or decodes the track into `points` minimum and
// maximum columns and reports them in chunks through the gateway, which owns the service's only
// connection to the bus. A new request cancels the build before it and never waits for it.
//
// Builds own the service while they run (they may outlive a request, the gateway's shutdown and
// the owner's reference), so it is always held by a shared pointer: build it with create().
class WaveformService : public std::enable_shared_from_this<WaveformService> {
public:
    static constexpr std::int64_t CACHE_SIZE_MB = 32;
    static constexpr std::int64_t WAVE_POINTS = 2048;
    static constexpr std::int64_t CHUNK_POINTS = 16;
    static constexpr std::int64_t MAX_CACHE_MB = 1024;
    static constexpr std::int64_t MAX_WAVE_POINTS = 8192;
    static constexpr std::int64_t MAX_CHUNK_POINTS = 1024;
    // The longest shutdown waits for builds, all of them together.
    static constexpr double SHUTDOWN_WAIT_SEC = 0.5;

    // Makes the service and its gateway, which subscribes to the waveform target at once, and
    // creates the cache folder (`cache_dir`, or ".cache/vantoli/waves" below the home folder)
    // with its parents. Throws when the folder cannot be created.
    static std::shared_ptr<WaveformService> create(std::shared_ptr<EventBus> event_bus,
                                                   LoggerPtr logger = {}, const QString& cache_dir = {});
    ~WaveformService();
    WaveformService(const WaveformService&) = delete;
    WaveformService& operator=(const WaveformService&) = delete;

    // Called with a new build's wave id before its thread starts, so a build answered at once
    // from the cache is already the one its listener expects.
    using IdHook = std::function<void(const QString& wave_id)>;

    // ---- requests
    // Builds the waveform of a file (or a time range of one). An empty or blank path cancels
    // the running build and returns empty text; `points` 0 means the current point setting.
    QString start_for_path(const QString& path, std::int64_t points = 0, const IdHook& before_start = {});
    // A partial waveform of a download in progress: the first `prefix_bytes` of `cached_path`
    // laid out over `duration_ms`, reported under `logical_path`, never cached, errors unreported.
    // Empty text, and nothing cancelled, when a path is empty or the prefix is not above 0.
    QString start_for_cached_prefix(const QString& cached_path, const QString& logical_path,
                                    std::int64_t prefix_bytes, std::int64_t duration_ms,
                                    std::int64_t points = 0, const IdHook& before_start = {});
    // Cancels the previous build, starts this one and returns its wave id (the given one, or
    // one computed from the request). Throws ClosedError after shutdown.
    QString _start_request(WaveformBuildRequest request, const IdHook& before_start = {});
    // Cancels the latest build; nothing is waited for.
    void cancel();
    // Cancels every build and waits for them SHUTDOWN_WAIT_SEC at most in all. Later requests
    // are refused.
    void shutdown();

    // MD5 of "<path>|<mtime seconds>|<size>|<points>" when the file (the reference's base) can
    // be examined, else of "<path>|<points>", in lower-case hex.
    QString _compute_wave_id(const QString& path, std::int64_t points) const;
    static QString _partial_wave_id(const QString& logical_path, std::int64_t prefix_bytes,
                                    std::int64_t points, std::int64_t duration_ms);
    static bool _is_stream_source(const QString& path);

    // ---- building (on the build thread)
    void _build_worker(const WaveformBuildRequest& request, const CancelToken& cancel);

    struct WaveArrays {
        std::vector<float> mins;
        std::vector<float> maxs;
        std::int64_t duration_ms = 0;
    };
    // The same points computed on the caller's thread, from the cache when it holds them, and
    // stored there. Throws ValueError "empty path" or "waveform for streams is not supported",
    // Error "No audio samples decoded", or the decoder's failure.
    WaveArrays get_wave_arrays(const QString& path, std::int64_t points = 0);

    // The reports of a build, passed to the gateway on the calling thread.
    void _emit_started(const QString& wave_id, const QString& path, std::int64_t points, std::int64_t duration_ms);
    void _emit_chunk(const QString& wave_id, std::int64_t start, std::vector<float> mins, std::vector<float> maxs);
    void _emit_done(const QString& wave_id);
    void _emit_error(const QString& wave_id, const QString& message);

    // ---- the disk cache; none of these reports a failure
    std::filesystem::path _cache_path(const QString& wave_id) const;
    std::optional<WaveformCacheEntry> _try_load_cache(const QString& wave_id) const;
    void _save_cache(const QString& wave_id, const std::vector<float>& mins, const std::vector<float>& maxs,
                     std::int64_t duration_ms);
    void _enforce_cache_limit();
    void clear_cache();
    const std::filesystem::path& cache_dir() const { return _cache_dir; }

    // ---- settings and the state blob
    // 0 or less: unlimited; above: at most MAX_CACHE_MB, and the cache is trimmed at once.
    void set_cache_max_mb(std::int64_t max_mb);
    // 0 or less changes nothing; above: at most the bound.
    void set_wave_points(std::int64_t points);
    void set_chunk_points(std::int64_t chunk_points);
    std::int64_t cache_max_mb() const { return _cache_max_mb.load(); }
    std::int64_t wave_points() const { return _wave_points.load(); }
    std::int64_t chunk_points() const { return _chunk_points.load(); }
    // "version", "cache_max_mb", "wave_points", "chunk_points".
    QVariantMap export_state_dict() const;
    // Sets all three settings from `data` (a missing key gives the default); false, with the
    // earlier settings applied, when a value does not convert or `data` is not a map.
    bool import_state_dict(const nlohmann::ordered_json& data);
    // The settings as compact JSON. After a failed import, the imported bytes themselves, until
    // a setter changes a setting: a blob this version cannot read is kept, not overwritten.
    QByteArray export_state_bytes() const;
    bool import_state_bytes(const QByteArray& blob);
    // The blob storage read from the state file, read as the writer writes it: read, damaged (a
    // blob that is not a JSON object whose three settings are whole numbers within the setters'
    // bounds, of which nothing is applied; not kept: the gateway hands it to storage to keep a
    // copy of, and the settings as they are are saved from then on), or
    // unavailable when memory failed, which says nothing of the blob: the settings are then
    // withheld, nothing written over the stored ones this session.
    BlobRead import_stored_state(const QByteArray& blob);
    bool stored_state_withheld() const { return _stored_state_withheld.load(); }

    WaveformBusHandler& bus_handler() { return *_bus_handler; }

    // Diagnostics: chunks sent by decoding builds over the service's life.
    std::int64_t sent_chunks() const { return _dbg_sent_chunks.load(); }

private:
    struct PrivateTag {};

public:
    WaveformService(PrivateTag, LoggerPtr logger, std::filesystem::path cache_dir);

private:
    void _log(LogLevel level, const std::string& msg) const;
    void _count_chunk(std::int64_t start, std::int64_t count);
    void _settings_changed();

    LoggerPtr _logger;
    std::unique_ptr<WaveformBusHandler> _bus_handler;
    std::mutex _lock;
    CancelToken _cancel_event;
    TaskGroup _builds;
    std::filesystem::path _cache_dir;
    std::atomic<std::int64_t> _cache_max_mb{CACHE_SIZE_MB};
    std::atomic<std::int64_t> _wave_points{WAVE_POINTS};
    std::atomic<std::int64_t> _chunk_points{CHUNK_POINTS};
    mutable std::mutex _kept_lock;
    std::optional<QByteArray> _kept_blob;
    std::atomic<bool> _stored_state_withheld{false};
    const bool _dbg_waveform = true;
    std::atomic<std::int64_t> _dbg_sent_chunks{0};
    std::atomic<std::int64_t> _dbg_last_start{-1};
    std::atomic<std::int64_t> _dbg_last_count{0};
};

}  // namespace vantoli
