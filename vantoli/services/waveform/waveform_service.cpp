// The waveform service: requests and the life of a build, the build itself (cache lookup,
// decoding, reduction to points, chunks), and the synchronous twin of the build.

#include "vantoli/services/waveform/waveform_service.h"

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <algorithm>
#include <cmath>

#include "vantoli/backend/cache/media_source.h"
#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/waveform/peaks.h"
#include "vantoli/services/waveform/waveform_bus_handler.h"
#include "vantoli/services/waveform/waveform_decoder.h"

namespace vantoli {

namespace {

const std::string kTag = "[WAVE-SVC] ";

// The hash is taken over the UTF-8 bytes and given as 32 lowercase hex digits, so an id holds no
// separator or other character of the path it came from.
QString md5_hex(const QString& key) {
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5).toHex());
}

// A failure as the user interfaces see it: its kind, then its text in single quotes.
QString failure_text(const std::exception& e) {
    // Stays the kind for an exception that matches none of the types below. A ValueError with the
    // text "empty path" becomes ValueError('empty path').
    const char* kind = "Error";
    if (dynamic_cast<const FfmpegError*>(&e))
        kind = "FfmpegError";
    else if (dynamic_cast<const ValueError*>(&e))
        kind = "ValueError";
    else if (dynamic_cast<const TypeError*>(&e))
        kind = "TypeError";
    else if (dynamic_cast<const IoError*>(&e))
        kind = "IoError";
    return QString::fromLatin1(kind) + "('" + QString::fromUtf8(e.what()) + "')";
}

// Milliseconds of `samples` at `rate`, truncated; bounded before the conversion.
std::int64_t samples_to_ms(std::int64_t samples, int rate) {
    // 0 stands for "unknown": the builds test for it later and then derive the length from the
    // points they built.
    if (samples <= 0 || rate <= 0) return 0;
    const double ms = static_cast<double>(samples) / static_cast<double>(rate) * 1000.0;
    // 9.0e18 lies just under the largest 64-bit integer, about 9.22e18. Converting a double beyond
    // that range would be undefined behaviour.
    return static_cast<std::int64_t>(std::min(ms, 9.0e18));
}

// How many samples one point covers, so that the expected audio spreads over the requested points.
// 480000 samples over 1000 points give 480. The division rounds down, so the samples can yield
// more points than asked for; the decoding loops therefore stop at the requested count.
std::int64_t samples_per_point_for(std::int64_t est_total_samples, std::int64_t points) {
    if (est_total_samples <= 0) return 2048;
    // The inner bound keeps a zero or negative count out of the divisor. The outer one gives audio
    // shorter than the point count one sample per point instead of 0.
    return std::max<std::int64_t>(1, est_total_samples / std::max<std::int64_t>(1, points));
}

std::filesystem::path default_cache_dir() {
    return std::filesystem::path(QDir::homePath().toStdString()) / ".cache" / "vantoli" / "waves";
}

}  // namespace

// ---------------------------------------------------------------- construction

std::shared_ptr<WaveformService> WaveformService::create(std::shared_ptr<EventBus> event_bus, LoggerPtr logger,
                                                         const QString& cache_dir) {
    std::filesystem::path dir = cache_dir.isEmpty() ? default_cache_dir()
                                                    : std::filesystem::path(cache_dir.toStdString());
    // Throws std::filesystem::filesystem_error when a file is in the way.
    std::filesystem::create_directories(dir);
    // The service has to live in a shared_ptr, because _start_request calls shared_from_this() to
    // keep it alive for its worker.
    auto svc = std::make_shared<WaveformService>(PrivateTag{}, logger, std::move(dir));
    // Set only now because the handler needs the finished shared_ptr. The emit operations
    // dereference it unchecked, so no request may start before this line.
    svc->_bus_handler = std::make_unique<WaveformBusHandler>(std::move(event_bus), svc, logger);
    return svc;
}

// _builds is given the member _logger, since the parameter has already been moved from. This
// relies on _logger being declared before _builds in the class.
WaveformService::WaveformService(PrivateTag, LoggerPtr logger, std::filesystem::path cache_dir)
    : _logger(std::move(logger)), _builds(CancelToken(), _logger), _cache_dir(std::move(cache_dir)) {}

// Defined here, where WaveformBusHandler is a complete type, as deleting it through the unique_ptr
// requires.
WaveformService::~WaveformService() = default;

void WaveformService::_log(LogLevel level, const std::string& msg) const { log_line(_logger, level, kTag, msg); }

// ---------------------------------------------------------------- requests

bool WaveformService::_is_stream_source(const QString& path) { return is_network_media_source(path); }

// The id doubles as the cache key. It covers the path as given, with any time range, plus the
// file's modification time, size and point count, so a changed file or another range gets a new id
// and old entries are no longer found for it.
QString WaveformService::_compute_wave_id(const QString& path, std::int64_t points) const {
    const MediaRef ref = parse_media_ref(path);
    // The file system knows only the base path; with the time range still attached, stat would
    // look for a file of that longer name.
    const QString file = ref.base_path.isEmpty() ? path : ref.base_path;
    struct stat st {};
    QString key;
    if (!file.isEmpty() && ::stat(file.toStdString().c_str(), &st) == 0) {
        // Whole seconds, the fraction dropped toward zero.
        std::int64_t mtime = st.st_mtim.tv_sec;
        // tv_nsec counts forward from tv_sec even before 1970: -1.5 s is stored as -2 s plus
        // 500000000 ns. Adding one gives -1, the value truncated toward zero.
        if (mtime < 0 && st.st_mtim.tv_nsec > 0) ++mtime;
        key = path + '|' + QString::number(mtime) + '|' + QString::number(static_cast<qint64>(st.st_size)) + '|' +
              QString::number(points);
    } else {
        key = path + '|' + QString::number(points);
    }
    return md5_hex(key);
}

// Built from the logical path and the prefix length without touching the file, so each longer
// prefix of the same track gets its own id. The leading "partial|" sets these keys apart from
// those of full builds.
QString WaveformService::_partial_wave_id(const QString& logical_path, std::int64_t prefix_bytes, std::int64_t points,
                                          std::int64_t duration_ms) {
    return md5_hex("partial|" + logical_path + '|' + QString::number(prefix_bytes) + '|' + QString::number(points) +
                   '|' + QString::number(duration_ms));
}

QString WaveformService::start_for_path(const QString& path, std::int64_t points, const IdHook& before_start) {
    const QString p = strip_blanks(path);
    if (p.isEmpty()) {
        // An empty path means there is nothing to show, so the running build is stopped and no id
        // is returned.
        cancel();
        return {};
    }
    WaveformBuildRequest r;
    r.decode_path = p;
    r.logical_path = p;
    // 0 selects the configured point count. It is resolved here, before the id is computed,
    // because the count is part of the id.
    r.points = points != 0 ? points : _wave_points.load();
    return _start_request(std::move(r), before_start);
}

QString WaveformService::start_for_cached_prefix(const QString& cached_path, const QString& logical_path,
                                                 std::int64_t prefix_bytes, std::int64_t duration_ms,
                                                 std::int64_t points, const IdHook& before_start) {
    const QString cached = strip_blanks(cached_path);
    const QString logical = strip_blanks(logical_path);
    const std::int64_t prefix = std::max<std::int64_t>(0, prefix_bytes);
    // Unlike an empty path in start_for_path, unusable input here leaves a running build alone.
    if (cached.isEmpty() || logical.isEmpty() || prefix <= 0) return {};
    WaveformBuildRequest r;
    r.points = points != 0 ? points : _wave_points.load();
    r.wave_id = _partial_wave_id(logical, prefix, r.points, duration_ms);
    r.decode_path = cached;
    r.logical_path = logical;
    r.max_bytes = prefix;
    // When above 0, the sample estimate comes from this length rather than from the input, so the
    // points are spaced for the whole track and the prefix fills only the first of them.
    r.duration_override_ms = duration_ms;
    // This also skips the cache lookup in _build_worker, so a partial waveform is neither stored
    // nor searched for.
    r.save_cache = false;
    // A prefix that fails to decode or yields no samples ends its build without an error event.
    r.report_errors = false;
    return _start_request(std::move(r), before_start);
}

QString WaveformService::_start_request(WaveformBuildRequest request, const IdHook& before_start) {
    // Done before the lock is taken, so the stat call does not hold up cancel() or another
    // request.
    if (request.wave_id.isEmpty()) request.wave_id = _compute_wave_id(request.decode_path, request.points);
    // Copied because the request is moved into the worker's closure below, while the id is still
    // needed for the return value.
    const QString id = request.wave_id;
    _log(LogLevel::Debug, "request wave_id=" + id.toStdString() + " points=" + std::to_string(request.points) +
                              " path=" + request.decode_path.toStdString());
    // Cancelling the old build, replacing the token and starting the new build form one step.
    // Otherwise two requests at once could each cancel the same old build and both keep running.
    std::lock_guard lock(_lock);
    // The previous build is only told to stop: a request never waits for a build.
    _cancel_event.cancel();
    if (_builds.token().cancelled()) throw ClosedError("the waveform service is shut down");
    // A child token lets the next request stop this build alone, while cancelling the parent token
    // still reaches it.
    const CancelToken token = _builds.token().child();
    _cancel_event = token;
    // Runs before the worker exists, so the caller knows the id before the first event for it can
    // arrive. _lock is held meanwhile, so other threads' requests and cancels wait for the hook.
    if (before_start) before_start(id);
    // Captured by the worker, this keeps the service alive until the build has returned, even if
    // its owners let go earlier.
    auto self = shared_from_this();
    const bool started = _builds.start("WaveformWorker-" + id.left(8).toStdString(),
                                       [self, request = std::move(request), token](const CancelToken&) {
                                           // The build follows its own child token, not the one
                                           // passed to the closure, because a later request
                                           // cancels only the child.
                                           self->_build_worker(request, token);
                                       });
    if (!started) throw Error("cannot start a waveform build");
    return id;
}

// Only signals. The worker notices between blocks, or inside a blocking read through the predicate
// it handed to the decoder.
void WaveformService::cancel() {
    std::lock_guard lock(_lock);
    _cancel_event.cancel();
}

void WaveformService::shutdown() {
    cancel();
    _builds.cancel_all();
    // The wait is bounded. A build that outlasts it still holds its own reference to the service,
    // so its members remain valid.
    if (!_builds.join_for(SHUTDOWN_WAIT_SEC))
        _log(LogLevel::Warning, "builds still running after " + format_fixed(SHUTDOWN_WAIT_SEC, 1) + " s");
}

// ---------------------------------------------------------------- emit operations

void WaveformService::_emit_started(const QString& wave_id, const QString& path, std::int64_t points,
                                    std::int64_t duration_ms) {
    _bus_handler->on_started(WaveformResult{wave_id, path, points, duration_ms});
}

void WaveformService::_emit_chunk(const QString& wave_id, std::int64_t start, std::vector<float> mins,
                                  std::vector<float> maxs) {
    _bus_handler->on_chunk(wave_id, start, mins, maxs);
}

void WaveformService::_emit_done(const QString& wave_id) {
    if (_dbg_waveform)
        _log(LogLevel::Debug, "done wave_id=" + wave_id.toStdString() +
                                  " sent_chunks=" + std::to_string(_dbg_sent_chunks.load()) +
                                  " last_start=" + std::to_string(_dbg_last_start.load()) +
                                  " last_count=" + std::to_string(_dbg_last_count.load()));
    _bus_handler->on_done(wave_id);
}

void WaveformService::_emit_error(const QString& wave_id, const QString& message) {
    _bus_handler->on_error(wave_id, message);
}

// Feeds the debug line in _emit_done and nothing else. The counters belong to the service, not to
// one build, and are atomic because a cancelled build may still be running beside its successor.
void WaveformService::_count_chunk(std::int64_t start, std::int64_t count) {
    if (!_dbg_waveform) return;
    _dbg_sent_chunks.fetch_add(1);
    _dbg_last_start.store(start);
    _dbg_last_count.store(count);
}

// ---------------------------------------------------------------- the build

void WaveformService::_build_worker(const WaveformBuildRequest& r, const CancelToken& cancel) {
    const QString& wave_id = r.wave_id;
    try {
        if (r.save_cache) {
            if (auto hit = _try_load_cache(wave_id)) {
                _log(LogLevel::Debug, "start wave_id=" + wave_id.toStdString() + " (cache hit)");
                _emit_started(wave_id, r.logical_path, r.points, hit->duration_ms);
                // A stored waveform goes out as a single chunk from point 0, whatever the chunk
                // size setting, so listeners must accept chunks of differing length.
                _emit_chunk(wave_id, 0, std::move(hit->mins), std::move(hit->maxs));
                _emit_done(wave_id);
                return;
            }
        }
        _log(LogLevel::Debug, "start wave_id=" + wave_id.toStdString() + " (cache miss) points=" +
                                  std::to_string(r.points) + " path=" + r.decode_path.toStdString());
        WaveformAudio audio = _iter_audio_mono_f32_ffav(r.decode_path, r.max_bytes, r.duration_override_ms,
                                                        cancel.as_predicate());
        // Opening can take long; a build cancelled meanwhile ends before listeners hear of it.
        if (cancel.cancelled()) return;

        // May be 0 when there is no estimate; started then reports 0.
        std::int64_t duration_ms = samples_to_ms(audio.est_total_samples, audio.sample_rate);
        _emit_started(wave_id, r.logical_path, r.points, duration_ms);

        PeakBuilder peaks(samples_per_point_for(audio.est_total_samples, r.points), r.points);
        // Read once: a change of the setting applies from the next build on.
        const std::int64_t chunk_points = std::max<std::int64_t>(1, _chunk_points.load());
        // The number of points already sent, and so the start index of the next chunk.
        std::int64_t emitted = 0;
        std::vector<float> block;
        const auto slice = [&](const std::vector<float>& v, std::int64_t from, std::int64_t to) {
            return std::vector<float>(v.begin() + from, v.begin() + to);
        };
        while (!cancel.cancelled() && peaks.built() < r.points) {
            if (!audio.iterator->next(block)) break;
            // Must come before feed: it moves the builder to the block's own position, so audio
            // after a damaged stretch keeps its place instead of sliding forward.
            peaks.skip_to(audio.iterator->block_at());
            peaks.feed(block.data(), block.size());
            // Every chunk goes out as soon as its last point is built.
            while (emitted + chunk_points <= peaks.built()) {
                _emit_chunk(wave_id, emitted, slice(peaks.mins(), emitted, emitted + chunk_points),
                            slice(peaks.maxs(), emitted, emitted + chunk_points));
                _count_chunk(emitted, chunk_points);
                emitted += chunk_points;
            }
        }
        audio.iterator.reset();  // closes the input
        if (cancel.cancelled()) return;

        const std::int64_t built = peaks.built();
        // The rest that filled no whole chunk. With chunks of 256 and 600 points built, the loop
        // sent those starting at 0 and 256, and this sends 88 points from 512.
        if (built > 0 && emitted < built) {
            _emit_chunk(wave_id, emitted, slice(peaks.mins(), emitted, built), slice(peaks.maxs(), emitted, built));
            _count_chunk(emitted, built - emitted);
        }
        // Started has already gone out, so a reporting build closes with an error rather than
        // done.
        if (built == 0) {
            if (r.report_errors) _emit_error(wave_id, "No audio samples decoded");
            return;
        }
        // Without an estimate the length follows from the points: 1000 points of 2048 samples at
        // 48000 Hz give 42666 ms. Started was sent earlier and done carries no length, so this
        // value reaches only the cache entry, for later hits to report.
        if (duration_ms <= 0) duration_ms = samples_to_ms(built * peaks.samples_per_point(), audio.sample_rate);
        if (r.save_cache) {
            // Saved before done, so a listener that asks for the same waveform on done can already
            // be served from the cache.
            _save_cache(wave_id, peaks.mins(), peaks.maxs(), duration_ms);
            _enforce_cache_limit();
        }
        _emit_done(wave_id);
    } catch (const std::exception& e) {
        // A read interrupted by cancelling can surface as an exception; that is an expected end,
        // not an error to show.
        if (r.report_errors && !cancel.cancelled()) _emit_error(wave_id, failure_text(e));
    } catch (...) {
        if (r.report_errors && !cancel.cancelled()) _emit_error(wave_id, "Error('unknown failure')");
    }
}

// Works on the caller's thread, sends no events and throws its failures. It uses the same id as
// start_for_path, so either one can use an entry the other has saved.
WaveformService::WaveArrays WaveformService::get_wave_arrays(const QString& path, std::int64_t points) {
    const QString p = strip_blanks(path);
    const std::int64_t n = points != 0 ? points : _wave_points.load();
    if (p.isEmpty()) throw ValueError("empty path");
    // Checked before the id and the cache lookup, so a network address is refused without a stat
    // call or any cache access.
    const QString base = strip_blanks(parse_media_ref(p).base_path);
    if (!base.isEmpty() && _is_stream_source(base)) throw ValueError("waveform for streams is not supported");
    const QString wave_id = _compute_wave_id(p, n);
    if (auto hit = _try_load_cache(wave_id)) return {std::move(hit->mins), std::move(hit->maxs), hit->duration_ms};

    // No interrupt is passed, so neither cancel() nor shutdown() ends this decoding.
    WaveformAudio audio = _iter_audio_mono_f32_ffav(p);
    std::int64_t duration_ms = samples_to_ms(audio.est_total_samples, audio.sample_rate);
    PeakBuilder peaks(samples_per_point_for(audio.est_total_samples, n), n);
    std::vector<float> block;
    while (!peaks.full() && audio.iterator->next(block)) {
        peaks.skip_to(audio.iterator->block_at());
        peaks.feed(block.data(), block.size());
    }
    audio.iterator.reset();
    if (peaks.built() == 0) throw Error("No audio samples decoded");
    if (duration_ms <= 0) duration_ms = samples_to_ms(peaks.built() * peaks.samples_per_point(), audio.sample_rate);
    WaveArrays out{peaks.mins(), peaks.maxs(), duration_ms};
    // A failed write is only logged inside, so the caller still gets the arrays.
    _save_cache(wave_id, out.mins, out.maxs, duration_ms);
    _enforce_cache_limit();
    return out;
}

// ---------------------------------------------------------------- the disk cache

std::filesystem::path WaveformService::_cache_path(const QString& wave_id) const {
    return waveform_cache::entry_path(_cache_dir, wave_id);
}

std::optional<WaveformCacheEntry> WaveformService::_try_load_cache(const QString& wave_id) const {
    try {
        return waveform_cache::load_file(_cache_path(wave_id));
    } catch (const std::exception& e) {
        // An unreadable entry counts as a miss: the waveform is decoded again and the entry
        // rewritten.
        _log(LogLevel::Warning, "cache read failed: " + std::string(e.what()));
        return std::nullopt;
    }
}

void WaveformService::_save_cache(const QString& wave_id, const std::vector<float>& mins,
                                  const std::vector<float>& maxs, std::int64_t duration_ms) {
    try {
        waveform_cache::save_file(_cache_path(wave_id), mins, maxs, duration_ms);
    } catch (const std::exception& e) {
        // The waveform still reaches its listeners; the next full build writes the entry again.
        _log(LogLevel::Warning, "cache write failed: " + std::string(e.what()));
    }
}

void WaveformService::_enforce_cache_limit() { waveform_cache::enforce_limit(_cache_dir, _cache_max_mb.load()); }

// Takes no lock and stops no build, so one that is still running can save its entry after the
// clearing.
void WaveformService::clear_cache() { waveform_cache::clear(_cache_dir); }

}  // namespace vantoli
