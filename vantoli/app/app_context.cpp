#include "vantoli/app/app_context.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "vantoli/app/app_paths.h"
#include "vantoli/app/autosave_clock.h"
#include "vantoli/app/child_process.h"
#include "vantoli/app/resume_point.h"
#include "vantoli/app/single_instance.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event.h"
#include "vantoli/core/stderr_logger.h"
#include "vantoli/domain/bookmark_snapshot.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"
#include "vantoli/backend/ffav/pa_session.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/services/bookmarks/bookmarks_bus_handler.h"
#include "vantoli/services/cli/cli_launch_service.h"
#include "vantoli/services/bookmarks/bookmarks_service.h"
#include "vantoli/services/book_library/book_library_bus_handler.h"
#include "vantoli/services/book_library/book_library_service.h"
#include "vantoli/services/coordinator/coordinator_service.h"
#include "vantoli/services/media_cache/media_cache_bus_handler.h"
#include "vantoli/services/playlist/playlists_bus_handler.h"
#include "vantoli/services/playlist/playlists_service.h"
#include "vantoli/services/storage/storage_bus_handler.h"
#include "vantoli/services/storage/storage_service.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_service.h"
#include "vantoli/services/waveform/waveform_bus_handler.h"
#include "vantoli/services/waveform/waveform_service.h"

namespace vantoli {

namespace {

// The bus's own default capacity: a smaller queue drops state exports and save reports under
// ordinary load, and the quit then saves defaults over the listener's data.
constexpr long long BUS_QUEUE_SIZE = 10000;

struct ExportRequest {
    std::int64_t target;
    std::int64_t opcode;
};

ExportRequest export_request_for(std::int64_t store_key) {
    switch (store_key) {
        case STORE_KEY_PLAYLISTS: return {T_PLAYLISTS_SERVICE, PL_EXPORT_STATE_BYTES};
        case STORE_KEY_BOOKMARKS: return {T_BOOKMARKS_SERVICE, BM_EXPORT_STATE_BYTES};
        case STORE_KEY_TRANSPORT: return {T_TRANSPORT, TR_EXPORT_STATE_BYTES};
        case STORE_KEY_WAVEFORM: return {T_WAVEFORM_SERVICE, WF_EXPORT_STATE_BYTES};
        case STORE_KEY_BOOK_LIBRARY: return {T_BOOK_LIBRARY, BL_EXPORT_STATE_BYTES};
        default: return {0, 0};
    }
}

// Runs one quit step; a step that fails is logged and never keeps the later steps from running.
template <typename Fn>
void guarded(const LoggerPtr& logger, const char* step, Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        log_line(logger, LogLevel::Error, "[SHUTDOWN] ", std::string(step) + " failed: " + e.what());
    } catch (...) {
        log_line(logger, LogLevel::Error, "[SHUTDOWN] ", std::string(step) + " failed");
    }
}

// Correlations of the exports and of the writes they make. The quit's first round asks each
// owner under its store key and has storage write under QUIT_SAVE_CORR; its second try and the
// periodic save have bases of their own (a periodic round takes the next slot of eight above
// its base). A save report is counted only for the round that asked for it, so a late report of
// an earlier save never stands in for this one.
constexpr std::int64_t QUIT_SAVE_CORR = 7400000;
constexpr std::int64_t RETRY_CORR_BASE = 7600000;
constexpr std::int64_t AUTOSAVE_CORR_BASE = 7500000;
constexpr std::int64_t AUTOSAVE_ROUND_SLOTS = 12000;

const char* state_name(std::int64_t store_key) {
    switch (store_key) {
        case STORE_KEY_PLAYLISTS: return "playlists";
        case STORE_KEY_BOOKMARKS: return "bookmarks";
        case STORE_KEY_TRANSPORT: return "transport";
        case STORE_KEY_WAVEFORM: return "waveform";
        case STORE_KEY_BOOK_LIBRARY: return "book library";
        default: return "state";
    }
}

std::string key_names(const std::set<std::int64_t>& keys) {
    std::string out;
    for (std::int64_t key : keys) {
        if (!out.empty()) out += ", ";
        out += std::string(state_name(key)) + " (" + std::to_string(key) + ")";
    }
    return out;
}

bool is_state_bytes(std::int64_t opcode) {
    return opcode == PLE_STATE_BYTES || opcode == BME_STATE_BYTES || opcode == TR_STATE_BYTES ||
           opcode == WFE_STATE_BYTES || opcode == BLE_STATE_BYTES;
}

bool is_integer(const QVariant& v) {
    const NumberKind kind = number_kind(v);
    return kind != NumberKind::None && kind != NumberKind::Real;
}

// The owners' answers to one round of exports, shared with the listener on the bus thread,
// which may still run after the round has stopped waiting.
struct ExportAnswers {
    std::mutex m;
    std::map<std::int64_t, std::int64_t> key_of_corr;
    std::map<std::int64_t, QVariant> blobs;
    Event all_answered;
};

// Asks the owner of each key for its state, to the context (correlation `corr_base` + key), and
// waits up to `seconds` for the answers, or until `cancel`; the blobs that came, by key. The
// owners answer the context rather than storage, so that the round reaches the state file as
// one write: a kill between two writes of one round would leave, say, a resume point beside
// playlists that do not know its track yet.
std::map<std::int64_t, QVariant> collect_exports(EventBus& bus, const std::vector<std::int64_t>& keys,
                                                 std::int64_t corr_base, double seconds,
                                                 const CancelToken& cancel = CancelToken()) {
    auto answers = std::make_shared<ExportAnswers>();
    for (std::int64_t key : keys) answers->key_of_corr[corr_base + key] = key;
    if (answers->key_of_corr.empty()) return {};
    const EventBus::HandlerId sub = bus.subscribe(T_APP_CONTEXT, [answers](const BusMessagePtr& msg) {
        if (!is_state_bytes(msg->opcode)) return;
        const QVariantList p = msg->payload.toList();
        if (p.size() != 2 || !is_integer(p[0])) return;
        std::lock_guard g(answers->m);
        const auto it = answers->key_of_corr.find(msg->corr_id);
        if (it == answers->key_of_corr.end() || p[0].toLongLong() != it->second) return;
        answers->blobs[it->second] = p[1];
        if (answers->blobs.size() == answers->key_of_corr.size()) answers->all_answered.set();
    });
    {
        const CancelCallback on_cancel(cancel, [answers] { answers->all_answered.set(); });
        for (std::int64_t key : keys) {
            const ExportRequest req = export_request_for(key);
            bus.post_until_queued(BusMessage(req.target, req.opcode, QVariantList{}, corr_base + key, T_APP_CONTEXT, 0),
                                  cancel);
        }
        answers->all_answered.wait_for(std::max(0.0, seconds));
    }
    try {
        bus.unsubscribe(T_APP_CONTEXT, sub);
    } catch (...) {
        // A listener left behind only gathers answers nobody reads any more.
    }
    std::lock_guard g(answers->m);
    return answers->blobs;
}

// An owner that answered with no bytes holds nothing it may write over the stored state (its
// stored blob could not be read for want of memory): that key is not saved this session, as one
// whose stored state cannot be read from the disk is not.
bool withheld(const QVariant& blob) { return !blob.isValid(); }

// Hands storage the blobs of one round as one write; it reports each key under `corr`. The
// round's messages must arrive: the periodic save waits for room on a full bus until `cancel`,
// the quit (on the thread that never waits) has them queued at once.
void post_batch(EventBus& bus, const std::map<std::int64_t, QVariant>& blobs, std::int64_t corr,
                const CancelToken& cancel = CancelToken()) {
    QVariantList pairs;
    for (const auto& [key, blob] : blobs)
        if (!withheld(blob)) pairs.append(QVariant(QVariantList{QVariant::fromValue<qlonglong>(key), blob}));
    if (pairs.isEmpty()) return;
    bus.post_until_queued(BusMessage(T_STORAGE, ST_SAVE_BLOBS, pairs, corr, 0, 0), cancel);
}

// The keys handed to storage, whose saves it reports.
std::vector<std::int64_t> keys_of(const std::map<std::int64_t, QVariant>& blobs) {
    std::vector<std::int64_t> out;
    for (const auto& [key, blob] : blobs)
        if (!withheld(blob)) out.push_back(key);
    return out;
}

// One round of the quit's saves, shared with its listener on the bus thread: the keys handed
// to storage under the round's correlation, which of them storage has reported, and which were
// saved.
struct SaveWait {
    std::mutex m;
    std::int64_t corr = 0;
    std::set<std::int64_t> expected;
    std::set<std::int64_t> reported;
    std::set<std::int64_t> saved_ok;
    Event done_evt;

    // A new round, whose reports carry `round_corr`; nothing is expected until `expect`.
    void begin(std::int64_t round_corr) {
        std::lock_guard g(m);
        corr = round_corr;
        expected.clear();
        reported.clear();
        done_evt.clear();
    }
    // The keys handed to storage in this round: the wait ends once each is reported (at once
    // when there are none).
    void expect(const std::vector<std::int64_t>& keys) {
        std::lock_guard g(m);
        expected.insert(keys.begin(), keys.end());
        if (all_reported()) done_evt.set();
    }
    void on_report(std::int64_t report_corr, std::int64_t key, bool ok) {
        std::lock_guard g(m);
        if (report_corr != corr || !expected.count(key)) return;
        reported.insert(key);
        if (ok) saved_ok.insert(key);
        if (all_reported()) done_evt.set();
    }
    std::set<std::int64_t> unsaved(const std::set<std::int64_t>& keys) {
        std::lock_guard g(m);
        std::set<std::int64_t> out;
        for (std::int64_t key : keys)
            if (!saved_ok.count(key)) out.insert(key);
        return out;
    }

private:
    bool all_reported() const {
        return std::includes(reported.begin(), reported.end(), expected.begin(), expected.end());
    }
};

// The key a storage report names, if it is well formed.
std::optional<std::int64_t> reported_key(const BusMessage& msg) {
    const QVariantList p = msg.payload.toList();
    if (msg.payload.typeId() != QMetaType::QVariantList || p.size() != 2 || !is_integer(p[0])) return std::nullopt;
    try {
        return static_cast<std::int64_t>(BusInt(p[0]));
    } catch (...) {
        return std::nullopt;  // a report without a usable key names no blob this quit waits for
    }
}

}  // namespace

// The loads asked for at start and not yet reported; shared with the subscription on the bus
// thread.
struct AppContext::LoadWatch {
    mutable std::mutex m;
    std::set<std::int64_t> pending;
    Event all_loaded;

    bool loaded(std::int64_t key) const {
        std::lock_guard g(m);
        return pending.count(key) == 0;
    }
};

// The periodic save, on its own thread ("StateAutosave"): each round refreshes the resume point
// while a track plays or is paused, or where the listener stopped it, then asks every owner whose stored state has reached it for
// its state and hands storage all of it as one write (a blob that has not changed is not
// written again). Rounds come every period, and sooner after the listening place moved
// (AutosaveClock). It owns everything it touches, so it may outlive a join that gave up.
struct AppContext::Autosave {
    std::shared_ptr<EventBus> bus;
    LoggerPtr logger;
    double period = 0.0;
    std::vector<std::int64_t> keys;
    std::shared_ptr<LoadWatch> loads;
    std::shared_ptr<AutosaveClock> clock;
    std::shared_ptr<PlaybackWatch> playback;
    CancelToken token;
    // The saver's thread alone touches it.
    std::int64_t round = 0;

    // The playlists answer on the bus thread; one busy for this long is asked again next time.
    static constexpr double ROW_WAIT_SEC = 5.0;
    // The owners answer on the bus thread or their workers; one that is this late is asked
    // again next round, and the others' state is written without it.
    static constexpr double EXPORT_WAIT_SEC = 5.0;

    void run() {
        using Clock = AutosaveClock::Clock;
        const double pace = std::min(AppContext::MOVED_SAVE_PACE_SEC, period);
        const double gap = std::min(AppContext::MIN_SAVE_GAP_SEC, period);
        // Added before the lock is taken and removed after it is let go: the callback takes it.
        const CancelCallback wake(token, [c = clock] {
            std::lock_guard g(c->m);
            c->cv.notify_all();
        });
        Clock::time_point last = Clock::now();
        std::unique_lock lk(clock->m);
        while (!token.cancelled()) {
            const Clock::time_point due = clock->next_round(last, period, pace, gap);
            if (Clock::now() < due) {
                // A move or a cancel wakes it; either way the round's time is worked out again.
                clock->cv.wait_until(lk, due);
                continue;
            }
            clock->round_started();
            last = Clock::now();
            lk.unlock();
            try {
                tick();
            } catch (const std::exception& e) {
                log_line(logger, LogLevel::Error, "[AUTOSAVE] ", std::string("periodic save failed: ") + e.what());
            }
            lk.lock();
        }
    }

    void tick() {
        std::vector<std::int64_t> ready;
        for (std::int64_t key : keys)
            if (!loads || loads->loaded(key)) ready.push_back(key);
        // Before the export: the bookmarks gateway handles its requests in order.
        if (std::find(ready.begin(), ready.end(), STORE_KEY_BOOKMARKS) != ready.end()) refresh_resume_point();
        if (token.cancelled()) return;
        const std::int64_t corr = AUTOSAVE_CORR_BASE + 8 * (1 + round++ % AUTOSAVE_ROUND_SLOTS);
        const std::map<std::int64_t, QVariant> blobs = collect_exports(*bus, ready, corr, EXPORT_WAIT_SEC, token);
        if (token.cancelled()) return;
        if (blobs.size() < ready.size() && !blobs.empty())
            log_line(logger, LogLevel::Warning, "[AUTOSAVE] ",
                     "not every owner handed over its state in time; the others are saved without it");
        post_batch(*bus, blobs, corr, token);
    }

    void refresh_resume_point() {
        if (!playback || playback->post_place() != PlaybackWatch::Post::NoRow) return;
        // The row the watch asked for as the track started has not come yet: asked by its id once
        // more, and waited for.
        const std::optional<PlayingTrack> now = playback->playing();
        if (!now) return;
        const std::optional<QVariantMap> got =
            query_row_metadata(*bus, now->playlist_id, now->track_id, ROW_WAIT_SEC, token);
        if (!got) {
            if (!token.cancelled())
                log_line(logger, LogLevel::Warning, "[AUTOSAVE] ",
                         "the playlists did not answer in time; the resume point waits for the next save");
            return;
        }
        playback->set_row(now->playlist_id, now->track_id, *got);
        playback->post_place();
    }
};

AppContext::AppContext(const QString& ui_mode, std::shared_ptr<EventBus> bus, std::optional<double> save_period_sec)
    : _ui_mode(ui_mode) {
    _logger_init();
    // PortAudio's device scan runs on a thread of its own while the services are built and the
    // state loads, so the first sound does not wait for it.
    _portaudio = std::make_unique<PortAudioKeeper>(logger);
    _create_services(std::move(bus));
    _clock = std::make_shared<AutosaveClock>(AutosaveClock::Pacing{MOVE_QUIET_SEC, MOVED_SAVE_PACE_SEC});
    _watch = std::make_shared<PlaybackWatch>(
        event_bus, [clock = _clock](double settle_sec, bool listening) { clock->note_move(settle_sec, listening); });
    _request_state_load();
    _save_period_sec = save_period_sec ? *save_period_sec : save_period_from_environment();
    if (!std::isfinite(_save_period_sec) || _save_period_sec <= 0.0) _save_period_sec = 0.0;
    _start_autosave();
}

AppContext::~AppContext() { _stop_autosave(); }

double AppContext::save_period_from_environment() {
    const QByteArray text = qgetenv("VANTOLI_SAVE_PERIOD_SEC").trimmed();
    if (text.isEmpty()) return DEFAULT_SAVE_PERIOD_SEC;
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // A negative period is no period: it would turn the periodic save off unseen.
    if (ok && std::isfinite(seconds) && seconds >= 0.0) return seconds;
    log_line(std::make_shared<StderrLogger>(StderrLogger::level_from_environment()), LogLevel::Warning, "",
             "VANTOLI_SAVE_PERIOD_SEC is not a number of seconds; the state is saved every " +
                 std::to_string(static_cast<int>(DEFAULT_SAVE_PERIOD_SEC)) + " s");
    return DEFAULT_SAVE_PERIOD_SEC;
}

void AppContext::_start_autosave() {
    if (_save_period_sec <= 0.0) return;
    auto saver = std::make_shared<Autosave>();
    saver->bus = event_bus;
    saver->logger = logger;
    saver->period = _save_period_sec;
    saver->keys = _state_keys;
    saver->loads = _loads;
    saver->clock = _clock;
    saver->playback = _watch;
    _autosave = saver;
    _autosave_thread = std::make_unique<WorkerThread>();
    _autosave_thread->start("StateAutosave", [saver] { saver->run(); }, logger);
}

void AppContext::_stop_autosave() {
    if (!_autosave) return;
    _autosave->token.cancel();
    // Its longest step is a wait on the bus, which the cancel ends; a thread still running
    // after this owns what it touches.
    if (_autosave_thread && !_autosave_thread->join_for(1.0))
        log_line(logger, LogLevel::Warning, "[AUTOSAVE] ", "the periodic save did not end in time");
    _autosave.reset();
}

// Warnings and errors of every component reach the standard error stream; VANTOLI_LOG asks
// for more.
void AppContext::_logger_init() {
    logger = std::make_shared<StderrLogger>(StderrLogger::level_from_environment());
}

// Every service in its fixed order: media cache, back-end registry and manager, coordinator,
// transport, playlists, bookmarks, waveform, book library, storage, command-line launch. Each
// gateway subscribes as it is created, so it may handle messages while later services are still
// being built; a service that keeps state in the state file also calls _owns_state.
void AppContext::_create_services(std::shared_ptr<EventBus> bus) {
    event_bus = bus ? std::move(bus) : std::make_shared<EventBus>(BUS_QUEUE_SIZE, "BusDispatcher", logger);

    set_default_media_cache_dir(UserDirectories::CACHE::MEDIA_STREAMS_DIR());
    media_cache_service = std::make_shared<MediaCacheService>();
    media_cache_bus = std::make_unique<MediaCacheBusHandler>(event_bus, media_cache_service, logger);

    backend_manager = std::make_shared<PlaybackBackendManager>(
        create_default_playback_backend_registry(), BackendDependencies{media_cache_service, logger});

    coordinator_service = CoordinatorService::create(event_bus, logger);

    TransportService::Options transport;
    transport.buffer_size = 512;
    transport.logger = logger;
    transport.progress_period_ms = 50;
    transport.media_cache = media_cache_service;
    transport.backend_manager = backend_manager;
    transport.media_source_tools = std::make_shared<FfavSourceTools>();
    transport.vst_scan = VstScanConfig{VST_FOLDERS(), UserDirectories::CACHE::HOSTLINGS_LIST_CACHE_FILE().string(),
                                       child_task_command(VstScanService::PROBE_TASK)};
    transport_service = TransportService::create(*event_bus, transport);
    _owns_state(STORE_KEY_TRANSPORT);

    PlaylistsService::Options playlists;
    // The state load comes after every service is built, while the user interfaces may already
    // send requests: those wait for the stored playlists.
    playlists.stored_state_follows = true;
    // Its scanner reads remote chapters through the cache playback fills, not a second time.
    playlists.media_cache = media_cache_service;
    playlists_service = std::make_shared<PlaylistsService>(event_bus, logger, playlists);
    _owns_state(STORE_KEY_PLAYLISTS);

    BookmarksServiceOptions bookmarks;
    bookmarks.logger = logger;
    bookmarks.stored_state_follows = true;  // as the playlists: what comes first waits for the load
    bookmarks_service = BookmarksService::create(event_bus, bookmarks);
    _owns_state(STORE_KEY_BOOKMARKS);

    waveform_service = WaveformService::create(event_bus, logger);
    _owns_state(STORE_KEY_WAVEFORM);

    BookLibraryServiceOptions books;
    books.books_db_file = UserDirectories::DATA::BOOKS_DB_FILE();
    books.book_covers_dir = UserDirectories::CACHE::BOOK_COVERS_DIR();
    books.book_playlists_dir = UserDirectories::CACHE::BOOK_PLAYLISTS_DIR();
    // The built-in catalogue address may be overridden where the program is deployed.
    books.remote_db_url = QString::fromLocal8Bit(qgetenv("VANTOLI_BOOKS_DB_URL"));
    books.logger = logger;
    book_library_service = std::make_shared<BookLibraryService>(media_cache_service, books);
    book_library_bus = std::make_unique<BookLibraryBusHandler>(event_bus, book_library_service, logger);
    _owns_state(STORE_KEY_BOOK_LIBRARY);

    storage_service = std::make_shared<StorageService>(
        QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().string()));
    storage_bus = std::make_unique<StorageBusHandler>(event_bus, storage_service, logger);

    // The command-line launch service comes last, but before the state load: it must not miss
    // storage's answer for the playlists key.
    cli_launch_service = std::make_shared<CliLaunchService>(event_bus, logger, true);
}

void AppContext::_owns_state(std::int64_t store_key) {
    if (std::find(_state_keys.begin(), _state_keys.end(), store_key) == _state_keys.end())
        _state_keys.push_back(store_key);
    std::sort(_state_keys.begin(), _state_keys.end());
}

void AppContext::_request_state_load() {
    init_user_storage();
    const std::int64_t keys[] = {STORE_KEY_PLAYLISTS, STORE_KEY_BOOKMARKS, STORE_KEY_TRANSPORT, STORE_KEY_WAVEFORM,
                                 STORE_KEY_BOOK_LIBRARY};
    auto watch = std::make_shared<LoadWatch>();
    watch->pending.insert(std::begin(keys), std::end(keys));
    _loads = watch;
    // Storage hands an owner its state before it reports the load, so a reported key is one
    // whose owner holds what was stored.
    _loads_sub = event_bus->subscribe(T_STORAGE, [watch](const BusMessagePtr& msg) {
        if (msg->opcode != STE_BLOB_LOADED || msg->sender != T_STORAGE) return;
        const auto key = reported_key(*msg);
        if (!key) return;
        std::lock_guard g(watch->m);
        if (watch->pending.erase(*key) && watch->pending.empty()) watch->all_loaded.set();
    });
    // A load lost on a full bus would leave its owner holding its requests for good.
    for (std::int64_t key : keys)
        event_bus->post_until_queued(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{QVariant::fromValue<qlonglong>(key)},
                                                key, 0, 0));
}

std::vector<std::int64_t> AppContext::_loaded_state_keys() const {
    std::vector<std::int64_t> keys;
    for (std::int64_t key : _state_keys) {
        bool waiting = false;
        if (_loads) {
            std::lock_guard g(_loads->m);
            waiting = _loads->pending.count(key) != 0;
        }
        if (waiting)
            log_line(logger, LogLevel::Warning, "",
                     "state " + std::to_string(key) + " is not loaded yet; its stored copy is kept");
        else
            keys.push_back(key);
    }
    return keys;
}

void AppContext::request_persist() {
    post_batch(*event_bus, collect_exports(*event_bus, _loaded_state_keys(), 0, PERSIST_WAIT_SEC), QUIT_SAVE_CORR);
}

bool AppContext::shutdown_gracefully(double timeout_sec) {
    // Take the resume point, stop what produces state changes, export and wait for the saves,
    // then release the services, the bus and the lock. Every step is guarded so a failing one
    // never keeps the later ones from running.
    const double limit = std::max(0.1, timeout_sec);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    auto left = [&] {
        return std::max(0.0, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
    };

    // The periodic save ends first, so nothing it posts comes after the quit's own requests.
    guarded(logger, "periodic save stop", [&] { _stop_autosave(); });

    // A later start's files are taken only while they can still be added and saved: from here
    // on the instance server answers that the program is quitting (that start waits, and becomes
    // the program once the lock is let go), and what it took before is added now, before the
    // playlists' state is taken.
    if (cli_launch_service) guarded(logger, "launch intake close", [&] { cli_launch_service->close_intake(limit / 4); });

    // Without a desktop window the listening position would be lost: it is taken while the
    // transport still plays, from what the services hold, with a part of the time so that the
    // saves keep the rest.
    std::optional<QVariantMap> resume_point;
    std::optional<PlayingTrack> stopped_place;
    if (!_resume_point_posted && transport_service && playlists_service && bookmarks_service)
        guarded(logger, "resume point", [&] {
            resume_point = query_resume_point(*event_bus, limit / 4, logger);
            if (!resume_point && _watch) stopped_place = _watch->stopped();
        });

    // Playback stops first; the transport still answers the state export afterwards.
    if (transport_service) guarded(logger, "transport close", [&] { transport_service->close(); });
    if (playlists_service) guarded(logger, "playlists stop", [&] { playlists_service->stop(); });

    // A quit right after the start first lets the stored state reach its owners.
    if (_loads) guarded(logger, "load wait", [&] { _loads->all_loaded.wait_for(left()); });
    if (_loads_sub) guarded(logger, "load listener", [&] { event_bus->unsubscribe(T_STORAGE, *_loads_sub); });
    _loads_sub.reset();
    std::vector<std::int64_t> keys;
    guarded(logger, "loaded keys", [&] { keys = _loaded_state_keys(); });

    // Before the export: the bookmarks gateway handles its requests in order, so the exported
    // state holds it. Bookmarks still waiting for their stored state are not exported at all.
    const bool bookmarks_loaded = std::find(keys.begin(), keys.end(), STORE_KEY_BOOKMARKS) != keys.end();
    if (resume_point && bookmarks_loaded)
        guarded(logger, "resume point", [&] {
            event_bus->post_until_queued(BusMessage(T_BOOKMARKS_SERVICE, BM_UPDATE_LAST_PLAYING,
                                                    QVariantList{*resume_point}, 0, 0, T_APP_CONTEXT));
        });
    // Stopped by the listener, the place is where the Stop left it; the Stop posted it already,
    // unless its row had not come by then.
    if (!resume_point && stopped_place && bookmarks_loaded)
        guarded(logger, "stopped place", [&] {
            if (_watch->post_place() != PlaybackWatch::Post::NoRow) return;
            const std::optional<QVariantMap> row =
                query_row_metadata(*event_bus, stopped_place->playlist_id, stopped_place->track_id, left() / 4);
            if (!row) {
                log_line(logger, LogLevel::Warning, "[SHUTDOWN] ",
                         "the playlists did not answer in time; the resume point is kept");
                return;
            }
            _watch->set_row(stopped_place->playlist_id, stopped_place->track_id, *row);
            _watch->post_place();
        });

    // Only a save storage reports as done counts. A key whose save failed or was not reported
    // in time is asked for once more; what is still unsaved then is named, and the program ends
    // with a failure status: the listener's state did not reach the disk.
    const std::set<std::int64_t> need_keys(keys.begin(), keys.end());
    auto wait = std::make_shared<SaveWait>();
    wait->begin(QUIT_SAVE_CORR);

    std::optional<EventBus::HandlerId> on_storage;
    guarded(logger, "save listener", [&] {
        on_storage = event_bus->subscribe(T_STORAGE, [wait](const BusMessagePtr& msg) {
            if (msg->opcode != STE_BLOB_SAVED) return;
            const QVariant ok = msg->payload.toList().value(1);
            if (!is_integer(ok)) return;
            const auto key = reported_key(*msg);
            if (!key) return;
            wait->on_report(msg->corr_id, *key, ok.toLongLong() == 1);
        });
    });

    // Every owner's state goes to storage in one write, so a kill during the quit leaves the
    // file either as the last periodic save wrote it or with all of the quit's state, never the
    // bookmarks of one beside the playlists of the other.
    const auto save_round = [&](const std::vector<std::int64_t>& round_keys, std::int64_t export_base,
                                std::int64_t corr, double seconds) {
        const auto round_end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        const auto round_left = [&] {
            return std::max(0.0, std::chrono::duration<double>(round_end - std::chrono::steady_clock::now()).count());
        };
        std::map<std::int64_t, QVariant> blobs;
        guarded(logger, "state export", [&] { blobs = collect_exports(*event_bus, round_keys, export_base, round_left()); });
        guarded(logger, "state write", [&] {
            wait->expect(keys_of(blobs));
            post_batch(*event_bus, blobs, corr);
        });
        guarded(logger, "save wait", [&] { wait->done_evt.wait_for(std::max(0.1, round_left())); });
    };
    save_round(keys, 0, QUIT_SAVE_CORR, left());

    std::set<std::int64_t> unsaved = need_keys;
    guarded(logger, "save count", [&] { unsaved = wait->unsaved(need_keys); });
    if (!unsaved.empty()) {
        guarded(logger, "save retry", [&] {
            log_line(logger, LogLevel::Warning, "[SHUTDOWN] ", "saving again: " + key_names(unsaved));
            wait->begin(RETRY_CORR_BASE);
            // A save that failed fails again at once; an owner or a disk that was slow gets half
            // the quit's time once more.
            save_round(std::vector<std::int64_t>(unsaved.begin(), unsaved.end()), RETRY_CORR_BASE, RETRY_CORR_BASE,
                       limit / 2);
            unsaved = wait->unsaved(need_keys);
        });
    }
    if (!unsaved.empty())
        log_line(logger, LogLevel::Error, "[SHUTDOWN] ",
                 "not every state blob was saved in time; not saved: " + key_names(unsaved));

    if (on_storage) guarded(logger, "save listener", [&] { event_bus->unsubscribe(T_STORAGE, *on_storage); });

    // The plug-ins go only now, after their state was saved, on the effects control thread (the
    // desktop window's own, which this waits for).
    if (transport_service) guarded(logger, "plug-in release", [&] { transport_service->finalize_vst_shutdown(); });

    // Gateways in their fixed order: bookmarks, waveform, transport, playlists, book library,
    // storage, media cache.
    std::vector<std::function<void()>> gateways;
    if (bookmarks_service) gateways.emplace_back([this] { bookmarks_service->bus_handler().shutdown(); });
    if (waveform_service) gateways.emplace_back([this] { waveform_service->bus_handler().shutdown(); });
    if (transport_service) gateways.emplace_back([this] { transport_service->bus_handler().shutdown(); });
    if (playlists_service) gateways.emplace_back([this] { playlists_service->shutdown_gateway(); });
    if (book_library_bus) gateways.emplace_back([this] { book_library_bus->shutdown(); });
    if (storage_bus) gateways.emplace_back([this] { storage_bus->shutdown(); });
    if (media_cache_bus) gateways.emplace_back([this] { media_cache_bus->shutdown(); });
    for (auto& shutdown : gateways) {
        try {
            shutdown();
        } catch (const std::exception& e) {
            log_line(logger, LogLevel::Error, "", std::string("gateway shutdown failed: ") + e.what());
        } catch (...) {
            log_line(logger, LogLevel::Error, "", "gateway shutdown failed");
        }
    }

    if (media_cache_service) guarded(logger, "media cache close", [&] { media_cache_service->close(); });
    guarded(logger, "bus shutdown", [&] {
        if (!event_bus->shutdown(1.0))
            log_line(logger, LogLevel::Warning, "[SHUTDOWN] ", "the bus dispatcher did not end in time");
    });
    // Last, with every output stream closed (the transport's close ended them): PortAudio is
    // terminated here. A stream that would not close holds PortAudio on to the process's end.
    if (_portaudio) guarded(logger, "PortAudio release", [&] { _portaudio->release(); });
    // The server and its socket go before the lock: the start that takes the lock next binds a
    // socket of its own at the same path, which this one's removal must not find there.
    if (cli_launch_service) guarded(logger, "instance server stop", [&] { cli_launch_service->stop_ipc_server(); });
    if (_instance_guard) guarded(logger, "instance lock release", [&] { _instance_guard->release(); });
    _state_lost_at_quit = !unsaved.empty();
    return unsaved.empty();
}

}  // namespace vantoli
