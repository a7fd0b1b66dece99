// The launch service: requests, their stages and the timer thread.
#include <QVariant>
#include <QVariantList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/event.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/cli/cli_ipc_server.h"
#include "vantoli/services/cli/cli_launch_service.h"

namespace vantoli {

namespace {

using Clock = std::chrono::steady_clock;

const char* const MODE_PLAY_FILE = "play_file";
const char* const MODE_NEW_PLAYLIST = "add_to_new_playlist_and_play";
const char* const MODE_ACTIVE_PLAYLIST = "add_to_active_playlist_and_play";

// Correlation ids of our own requests (new playlists, track adds): far above the playlists
// service's own (1 to 2^31-1), so only the answer to this service's request moves it on.
std::atomic<std::int64_t> g_next_corr{(static_cast<std::int64_t>(T_CLI) << 40) + 1};

bool known_mode(const QString& mode) {
    return mode == MODE_PLAY_FILE || mode == MODE_NEW_PLAYLIST || mode == MODE_ACTIVE_PLAYLIST;
}

QStringList prepare_launch_paths(const QStringList& paths, const CancelToken& cancel, WalkLeftOut& left_out) {
    return _expand_folders_to_media(_normalize_paths(paths), cancel, &left_out);
}

// The notices of what requests could not add, kept for an interface that asks once it starts;
// the newest this many.
constexpr std::size_t LEFT_OUT_NOTICES_KEPT = 64;

struct LeftOutNotice {
    std::int64_t id = 0;
    WalkLeftOut what;
};

QVariant left_out_payload(const LeftOutNotice& n) {
    QVariantList names;
    QVariantList whys;
    for (qsizetype i = 0; i < n.what.names.size(); ++i) {
        names << n.what.names.at(i);
        whys << (n.what.why_at(i) == LeftOutWhy::NameNotText ? QString::fromLatin1(LEFT_OUT_NAME_NOT_TEXT) : QString());
    }
    return QVariantList{QVariant::fromValue<qlonglong>(n.id), QVariant::fromValue<qlonglong>(n.what.count), names, whys};
}

enum class Stage { Init, Debounce, WaitReady, WaitSnapshot, WaitPlaylistAdded, PidReady, WaitTracksAdded, Done };

const char* stage_name(Stage s) {
    switch (s) {
        case Stage::Init: return "init";
        case Stage::Debounce: return "debounce";
        case Stage::WaitReady: return "wait_ready";
        case Stage::WaitSnapshot: return "wait_snapshot";
        case Stage::WaitPlaylistAdded: return "wait_playlist_added";
        case Stage::PidReady: return "pid_ready";
        case Stage::WaitTracksAdded: return "wait_tracks_added";
        case Stage::Done: return "done";
    }
    return "?";
}

struct Req {
    QString mode;
    QStringList paths;
    QString created_name;
    std::int64_t playlist_id = 0;
    std::int64_t first_track_id = 0;
    Stage stage = Stage::Init;
    std::int64_t playlist_corr = 0;
    std::int64_t add_corr = 0;
    // The running program's own command line: one whole request that no other start completes,
    // so it waits for no debounce.
    bool own = false;
};

// A request as it came, before its paths are prepared.
struct RawRequest {
    QString mode;
    QStringList paths;
    bool own = false;
};

std::optional<QVariantList> as_list(const QVariant& v) {
    if (v.typeId() == QMetaType::QVariantList) return v.toList();
    if (v.typeId() == QMetaType::QStringList) {
        QVariantList out;
        for (const QString& s : v.toStringList()) out << s;
        return out;
    }
    return std::nullopt;
}

// An integer field of a payload; nothing for none, texts that spell no number, lists and maps.
std::optional<std::int64_t> as_int(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    try {
        return whole_number_of(v);
    } catch (...) {
        return std::nullopt;
    }
}

QString as_text(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return QString();
    if (v.typeId() == QMetaType::QByteArray) return QString::fromUtf8(v.toByteArray());
    return v.toString();
}

std::string join_paths(const QStringList& p) { return ("[" + p.join(", ") + "]").toStdString(); }

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

}  // namespace

struct CliLaunchService::Core {
    std::shared_ptr<EventBus> bus;
    LoggerPtr logger;
    Options opt;

    mutable std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Req>> q;
    std::shared_ptr<Req> active;
    std::optional<Clock::time_point> debounce_at, retry_at, stage_at;
    // Cancelled once when the service goes: the timer and the instance server stop on it. Read
    // under `m` where a decision must not race the close.
    CancelToken stop;

    Event storage_ready, playlists_ready;

    std::vector<std::pair<std::int64_t, EventBus::HandlerId>> subs;
    // Requests waiting for the expansion worker, in arrival order; guarded by `m` and woken by
    // `expand_cv`.
    std::deque<RawRequest> to_expand;
    std::condition_variable expand_cv;
    WorkerThread expand_thr;
    WorkerThread timer_thr;
    std::unique_ptr<CliIpcServer> ipc;
    // Guarded by `m`.
    std::deque<LeftOutNotice> left_out_notices;
    std::int64_t last_notice_id = 0;
    // The quit has closed the intake (guarded by `m`): what is left is carried out at once, and
    // nothing is played. `intake_mark_seen`: the mark posted then has come back, so every request
    // queued before it is in `to_expand`; `expanding`: the worker has one in hand. `idle_cv` wakes
    // the quit's wait whenever one of them, or the requests under way, changes.
    bool closing = false;
    bool intake_mark_seen = false;
    bool expanding = false;
    std::condition_variable idle_cv;

    void log(LogLevel level, const std::string& msg) const { log_line(logger, level, "[CLI] ", msg); }

    // Each step waits for the answer to the one before, so a request lost on a full bus would
    // leave the listener's files unadded once the stage's time is up. The timer and the expansion
    // threads wait for room, holding nothing (every post is made with `m` let go), until the
    // service stops; from the bus thread the message goes in at once.
    void post(std::int64_t target, std::int64_t opcode, QVariant payload, std::int64_t corr = 0,
              std::int64_t reply_to = 0) {
        try {
            if (!bus->post_until_queued(BusMessage(target, opcode, std::move(payload), corr, reply_to, T_CLI), stop) &&
                !stop.cancelled())
                log(LogLevel::Warning, "a launch step was not sent: the bus has stopped");
        } catch (const std::exception& e) {
            log(LogLevel::Warning, std::string("bus post failed: ") + e.what());
        }
    }

    // Stages after the debounce each get their own time limit.
    void set_stage_locked(Req& r, Stage s) {
        r.stage = s;
        if (s == Stage::Debounce || s == Stage::Done || s == Stage::Init)
            stage_at.reset();
        else
            stage_at = Clock::now() + seconds(opt.stage_limit_sec);
        cv.notify_all();
    }

    void arm_debounce_locked() {
        debounce_at = Clock::now() + seconds(opt.debounce_sec);
        cv.notify_all();
    }

    // `r` has just become the active request: a later start's request collects its kind for the
    // debounce, the program's own goes on at once. True when it is to be moved on past the
    // readiness check (outside the lock).
    bool activate_locked(Req& r) {
        if (!r.own && !closing) {
            arm_debounce_locked();
            return false;
        }
        debounce_at.reset();
        set_stage_locked(r, Stage::WaitReady);
        return true;
    }

    // ------------------------------------------------------------------ intake

    // Bus thread: only cheap checks here; the paths are prepared on the expansion worker.
    void enqueue(const QString& mode_in, const QStringList& paths_in, bool own) {
        const QString mode = mode_in.trimmed();
        if (mode.isEmpty() || paths_in.isEmpty()) {
            log(LogLevel::Warning, ("enqueue ignored (mode/paths empty): mode=" + mode).toStdString() +
                                       " paths=" + join_paths(paths_in));
            return;
        }
        if (!known_mode(mode)) {
            log(LogLevel::Warning, ("launch request refused: unknown mode=" + mode).toStdString() +
                                       " paths=" + join_paths(paths_in));
            return;
        }
        std::lock_guard g(m);
        if (stop.cancelled()) return;
        to_expand.push_back(RawRequest{mode, paths_in, own});
        expand_cv.notify_all();
    }

    void expand_loop() {
        for (;;) {
            RawRequest raw;
            {
                std::unique_lock g(m);
                expand_cv.wait(g, [&] { return stop.cancelled() || !to_expand.empty(); });
                if (stop.cancelled()) return;
                raw = std::move(to_expand.front());
                to_expand.pop_front();
                expanding = true;
            }
            expand_one(raw);
            std::lock_guard g(m);
            expanding = false;
            idle_cv.notify_all();
        }
    }

    void expand_one(const RawRequest& raw) {
        QStringList paths;
        WalkLeftOut left_out;
        try {
            paths = opt.prepare_paths ? opt.prepare_paths(raw.paths, stop, left_out)
                                      : prepare_launch_paths(raw.paths, stop, left_out);
        } catch (const std::exception& e) {
            log(LogLevel::Warning, std::string("launch request paths could not be prepared: ") + e.what());
            return;
        }
        if (stop.cancelled()) return;
        if (!left_out.empty()) tell_left_out(std::move(left_out));
        accept(raw.mode, paths, raw.own);
    }

    // Once per request: the log, and every user interface (those that start later ask for it).
    void tell_left_out(WalkLeftOut what) {
        log(LogLevel::Warning, "launch request: " + what.describe() + "; not added");
        LeftOutNotice notice;
        {
            std::lock_guard g(m);
            notice = LeftOutNotice{++last_notice_id, std::move(what)};
            left_out_notices.push_back(notice);
            while (left_out_notices.size() > LEFT_OUT_NOTICES_KEPT) left_out_notices.pop_front();
        }
        post(T_UI, CLIE_LEFT_OUT, left_out_payload(notice));
    }

    void answer_left_out(const BusMessage& request) {
        QVariantList list;
        {
            std::lock_guard g(m);
            for (const LeftOutNotice& n : left_out_notices) list << left_out_payload(n);
        }
        post(request.reply_to != 0 ? request.reply_to : T_UI, CLIE_LEFT_OUT_LIST, QVariantList{QVariant(list)},
             request.corr_id);
    }

    // Expansion worker: a prepared request joins a pending one of its mode or waits its turn.
    void accept(const QString& mode, const QStringList& paths, bool own) {
        if (paths.isEmpty()) {
            log(LogLevel::Warning, ("enqueue ignored (mode/paths empty): mode=" + mode).toStdString() +
                                       " paths=" + join_paths(paths));
            return;
        }
        bool merged = false;
        bool advance = false;
        std::size_t queue_len = 0;
        const char* active_stage = "idle";
        {
            std::lock_guard g(m);
            if (stop.cancelled()) return;
            if (active && active->mode == mode &&
                (active->stage == Stage::Debounce || active->stage == Stage::WaitReady ||
                 active->stage == Stage::WaitSnapshot)) {
                active->paths = _merge_paths(active->paths, paths);
                if (active->stage == Stage::Debounce) arm_debounce_locked();
                merged = true;
            } else if (!q.empty() && q.back()->mode == mode && q.back()->stage == Stage::Debounce) {
                q.back()->paths = _merge_paths(q.back()->paths, paths);
                merged = true;
            } else {
                auto r = std::make_shared<Req>();
                r->mode = mode;
                r->paths = paths;
                r->stage = Stage::Debounce;
                r->own = own;
                if (!active) {
                    active = r;
                    advance = activate_locked(*r);
                } else {
                    q.push_back(r);
                }
            }
            queue_len = q.size();
            if (active) active_stage = stage_name(active->stage);
        }
        log(LogLevel::Debug, ("enqueue ok: mode=" + mode).toStdString() + " merged=" + (merged ? "True" : "False") +
                                 " paths=" + join_paths(paths) + " queue_len=" + std::to_string(queue_len) +
                                 " active_stage=" + active_stage);
        if (advance) maybe_advance_after_bootstrap();
    }

    // ------------------------------------------------------------------ readiness and snapshot

    void maybe_advance_after_bootstrap() {
        {
            std::lock_guard g(m);
            if (stop.cancelled() || !active || active->stage != Stage::WaitReady || !playlists_ready.is_set()) return;
            set_stage_locked(*active, Stage::WaitSnapshot);
        }
        request_snapshot();
    }

    void request_snapshot() {
        log(LogLevel::Debug, "request snapshot");
        post(T_PLAYLISTS_SERVICE, PL_GET_SNAPSHOT, QVariantList{}, 0, T_CLI);
    }

    void on_snapshot(std::int64_t active_id) {
        std::unique_lock g(m);
        const auto r = active;
        if (!r || r->stage != Stage::WaitSnapshot) return;
        if (r->mode == MODE_NEW_PLAYLIST) {
            r->created_name.clear();
            r->playlist_corr = g_next_corr.fetch_add(1);
            const std::int64_t corr = r->playlist_corr;
            set_stage_locked(*r, Stage::WaitPlaylistAdded);
            g.unlock();
            log(LogLevel::Info, "creating new playlist (auto-name)");
            post(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{QString()}, corr);
            return;
        }
        const std::int64_t pid = r->mode == MODE_ACTIVE_PLAYLIST ? active_id : 0;
        if (pid < 0) {
            retry_at = Clock::now() + seconds(opt.snapshot_retry_sec);
            cv.notify_all();
            g.unlock();
            log(LogLevel::Warning, "playlist id not resolved; retry snapshot");
            return;
        }
        r->playlist_id = pid;
        execute_with_pid_locked(g);
    }

    // Only the playlist made for this request: one that a user interface or the book library
    // created meanwhile is announced the same way, with another correlation id.
    void on_playlist_added(std::int64_t pid, const QString& name, std::int64_t corr) {
        std::unique_lock g(m);
        const auto r = active;
        if (!r || r->stage != Stage::WaitPlaylistAdded || corr != r->playlist_corr) return;
        r->playlist_id = pid;
        set_stage_locked(*r, Stage::PidReady);
        g.unlock();
        log(LogLevel::Info, "playlist created: id=" + std::to_string(pid) + " name=" + name.toStdString());
        g.lock();
        if (active != r || r->stage != Stage::PidReady) return;
        // A negative id names no playlist: the request waits here until its stage limit.
        execute_with_pid_locked(g);
    }

    // Called with the lock held through `g`; releases it before posting.
    void execute_with_pid_locked(std::unique_lock<std::mutex>& g) {
        const auto r = active;
        if (!r || r->playlist_id < 0) return;
        const std::int64_t pid = r->playlist_id;
        const QString mode = r->mode;
        const QStringList paths = r->paths;
        r->add_corr = g_next_corr.fetch_add(1);
        const std::int64_t corr = r->add_corr;
        set_stage_locked(*r, Stage::WaitTracksAdded);
        g.unlock();

        log(LogLevel::Info, ("execute: mode=" + mode).toStdString() + " pid=" + std::to_string(pid) +
                                " paths=" + join_paths(paths));
        if (mode == MODE_PLAY_FILE) {
            log(LogLevel::Info, "clearing playlist pid=" + std::to_string(pid));
            post(T_PLAYLISTS_SERVICE, PL_CLEAR_PLAYLIST, wire::PlaylistId{pid}.encode());
        }
        log(LogLevel::Debug, "set active playlist pid=" + std::to_string(pid));
        post(T_PLAYLISTS_SERVICE, PL_SET_ACTIVE, wire::PlaylistId{pid}.encode());
        log(LogLevel::Info, "adding tracks pid=" + std::to_string(pid) + " count=" + std::to_string(paths.size()));
        QVariantList list;
        for (const QString& p : paths) list << p;
        // Two fields, no folder to remember: the launch names files, not a folder the listener chose.
        post(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{QVariant::fromValue<qlonglong>(pid), list}, corr);
    }

    void on_tracks_added(std::int64_t pid, const QVariantList& items, std::int64_t corr) {
        std::int64_t first = 0;
        std::shared_ptr<Req> r;
        {
            std::lock_guard g(m);
            r = active;
            if (!r || r->stage != Stage::WaitTracksAdded) return;
            if (corr != r->add_corr || pid != r->playlist_id || items.isEmpty()) return;
            const auto item = as_list(items.front());
            const auto tid = item && !item->isEmpty() ? as_int(item->front()) : std::nullopt;
            if (!tid) {
                log(LogLevel::Warning, "tracks added without a usable track id; still waiting");
                return;
            }
            first = *tid;
            r->first_track_id = first;
            set_stage_locked(*r, Stage::Done);
        }
        log(LogLevel::Info, "tracks added pid=" + std::to_string(pid) + " added_count=" +
                                std::to_string(items.size()) + " first_tid=" + std::to_string(first));
        post_play(r->playlist_id, first);
        finish_active(r);
    }

    // The play goes out with the tracks, whatever user interface is still starting: each one
    // asks for the playing state when it attaches and shows what it finds, so none is waited for.
    void post_play(std::int64_t pid, std::int64_t tid) {
        {
            std::lock_guard g(m);
            if (stop.cancelled()) return;
            // The listener is quitting: the files are kept in their playlist, and nothing starts
            // to sound while the program ends.
            if (closing) {
                log(LogLevel::Info, "tracks added during the quit; not played pid=" + std::to_string(pid));
                return;
            }
        }
        log(LogLevel::Info, "play selected pid=" + std::to_string(pid) + " tid=" + std::to_string(tid));
        post(T_PLAYBACK, PB_CMD_PLAY_SELECTED,
             QVariantList{QVariant::fromValue<qlonglong>(pid), QVariant::fromValue<qlonglong>(tid)});
    }

    // Drops `r` (when it is still the active request) and lets the oldest queued one in.
    void finish_active(const std::shared_ptr<Req>& r) {
        bool advance = false;
        {
            std::lock_guard g(m);
            if (active != r) return;
            debounce_at.reset();
            retry_at.reset();
            stage_at.reset();
            active.reset();
            if (!q.empty()) {
                active = q.front();
                q.pop_front();
                if (active->stage == Stage::Debounce) advance = activate_locked(*active);
            }
            cv.notify_all();
            idle_cv.notify_all();
        }
        if (advance) maybe_advance_after_bootstrap();
    }

    // ------------------------------------------------------------------ quit

    bool idle_locked() const {
        return intake_mark_seen && to_expand.empty() && !expanding && !active && q.empty();
    }

    bool close_intake(double secs) {
        const auto until = Clock::now() + seconds(secs);
        const auto left = [&] { return std::chrono::duration<double>(until - Clock::now()).count(); };
        if (ipc && !ipc->close_intake(left()))
            log(LogLevel::Warning, "a later start's request was still being handed on as the quit began");
        bool advance = false;
        {
            std::lock_guard g(m);
            if (closing) return idle_locked();
            closing = true;
            // A later start's request waiting out its debounce goes on now: no other start can
            // join it any more.
            if (active && active->stage == Stage::Debounce) {
                debounce_at.reset();
                set_stage_locked(*active, Stage::WaitReady);
                advance = true;
            }
        }
        if (advance) maybe_advance_after_bootstrap();
        post(T_CLI, CLI_INTERNAL_INTAKE_CLOSED, QVariantList{}, 0, 0);
        std::unique_lock g(m);
        if (idle_cv.wait_until(g, until, [&] { return stop.cancelled() || idle_locked(); }) && !stop.cancelled())
            return true;
        std::vector<std::string> pending;
        for (const RawRequest& r : to_expand) pending.push_back(("mode=" + r.mode).toStdString() + " paths=" + join_paths(r.paths));
        if (active) pending.push_back(("mode=" + active->mode).toStdString() + " paths=" + join_paths(active->paths) +
                                      " stage=" + stage_name(active->stage));
        for (const auto& r : q) pending.push_back(("mode=" + r->mode).toStdString() + " paths=" + join_paths(r->paths));
        if (!intake_mark_seen) pending.push_back("(requests still on the bus)");
        if (expanding) pending.push_back("(a request whose paths are being prepared)");
        g.unlock();
        for (const std::string& p : pending)
            log(LogLevel::Warning, "launch request not carried out before the quit: " + p);
        return false;
    }

    // ------------------------------------------------------------------ timer thread

    void timer_loop() {
        std::unique_lock g(m);
        while (!stop.cancelled()) {
            std::optional<Clock::time_point> next;
            for (const auto& d : {debounce_at, retry_at, stage_at})
                if (d && (!next || *d < *next)) next = d;
            if (next)
                cv.wait_until(g, *next);
            else
                cv.wait(g);
            if (stop.cancelled()) break;
            const auto now = Clock::now();
            if (debounce_at && *debounce_at <= now) {
                debounce_at.reset();
                if (active && active->stage == Stage::Debounce) {
                    set_stage_locked(*active, Stage::WaitReady);
                    g.unlock();
                    maybe_advance_after_bootstrap();
                    g.lock();
                }
                continue;
            }
            if (retry_at && *retry_at <= now) {
                retry_at.reset();
                if (active && active->stage == Stage::WaitSnapshot) {
                    g.unlock();
                    request_snapshot();
                    g.lock();
                }
                continue;
            }
            if (stage_at && *stage_at <= now) {
                stage_at.reset();
                const auto r = active;
                if (!r || r->stage == Stage::Debounce || r->stage == Stage::Done) continue;
                g.unlock();
                log(LogLevel::Warning, ("launch request dropped: no answer in stage " + QString(stage_name(r->stage)) +
                                        ": mode=" + r->mode)
                                           .toStdString() +
                                           " paths=" + join_paths(r->paths));
                finish_active(r);
                g.lock();
            }
        }
    }

    // ------------------------------------------------------------------ bus

    void on_bus_msg(const BusMessagePtr& msg) {
        if (!msg) return;
        const std::int64_t op = msg->opcode;
        const std::int64_t target = msg->target;
        const QVariant& pl = msg->payload;

        if (target == T_CLI && op == CLI_CMD_APPLY) {
            const auto t = as_list(pl);
            if (!t || t->size() != 2) return log(LogLevel::Warning, "CLI_CMD_APPLY of the wrong shape ignored");
            QStringList paths;
            const QVariant& pv = t->at(1);
            if (pv.isValid() && !pv.isNull()) {
                const auto items = as_list(pv);
                if (!items) return log(LogLevel::Warning, "CLI_CMD_APPLY without a path sequence ignored");
                for (const QVariant& item : *items) paths << as_text(item);
            }
            const QString mode = as_text(t->at(0));
            log(LogLevel::Info, ("CLI_CMD_APPLY: mode=" + mode).toStdString() + " paths=" + join_paths(paths));
            enqueue(mode, paths, msg->sender == CLI_OWN_COMMAND_LINE_SENDER);
            return;
        }
        if (target == T_CLI && op == CLI_REQUEST_LEFT_OUT) return answer_left_out(*msg);
        if (target == T_CLI && op == CLI_INTERNAL_INTAKE_CLOSED && msg->sender == T_CLI) {
            std::lock_guard g(m);
            intake_mark_seen = true;
            idle_cv.notify_all();
            return;
        }
        if (target == T_STORAGE && op == STE_BLOB_LOADED) {
            const auto t = as_list(pl);
            if (!t || t->size() != 2) return;
            const auto key = as_int(t->at(0));
            if (!key || *key != STORE_KEY_PLAYLISTS) return;
            storage_ready.set();
            const QVariant& blob = t->at(1);
            const bool empty = !blob.isValid() || blob.isNull() || blob.toByteArray().isEmpty();
            if (!empty) return log(LogLevel::Debug, "playlists blob loaded; waiting for import completion");
            log(LogLevel::Debug, "playlists blob absent; bootstrap ready");
            playlists_ready.set();
            maybe_advance_after_bootstrap();
            return;
        }
        if (target == T_UI && op == PLE_STATE_IMPORTED) {
            const auto t = as_list(pl);
            const auto ok = t && t->size() == 1 ? as_int(t->at(0)) : std::nullopt;
            log(LogLevel::Debug, "playlists state import finished ok=" + std::string(ok && *ok ? "1" : "0"));
            playlists_ready.set();
            maybe_advance_after_bootstrap();
            return;
        }
        if (op == PLE_PLAYLIST_ADDED) {
            const auto t = as_list(pl);
            if (!t || t->size() != 2) return;
            const auto pid = as_int(t->at(0));
            if (!pid) return;
            on_playlist_added(*pid, as_text(t->at(1)), msg->corr_id);
            return;
        }
        if (op == PLE_TRACKS_ADDED) {
            const auto t = as_list(pl);
            if (!t || t->size() != 2) return;
            const auto pid = as_int(t->at(0));
            if (!pid) return;
            QVariantList items;
            if (t->at(1).isValid() && !t->at(1).isNull()) {
                const auto l = as_list(t->at(1));
                if (!l) return;
                items = *l;
            }
            on_tracks_added(*pid, items, msg->corr_id);
            return;
        }
        if (target == T_CLI && op == PLE_SNAPSHOT) {
            const auto t = as_list(pl);
            if (!t || t->size() != 4) return;
            const auto active_id = as_int(t->at(0));
            if (!active_id) return;
            on_snapshot(*active_id);
            return;
        }
    }
};

CliLaunchService::CliLaunchService(std::shared_ptr<EventBus> bus, LoggerPtr logger, bool start_ipc_server)
    : CliLaunchService(std::move(bus), std::move(logger), start_ipc_server, Options()) {}

CliLaunchService::CliLaunchService(std::shared_ptr<EventBus> bus, LoggerPtr logger, bool start_ipc_server,
                                   Options options)
    : _core(std::make_shared<Core>()) {
    Core& c = *_core;
    c.bus = std::move(bus);
    c.logger = std::move(logger);
    c.opt = std::move(options);

    std::weak_ptr<Core> weak = _core;
    for (std::int64_t target : {T_CLI, T_UI, T_STORAGE})
        c.subs.emplace_back(target, c.bus->subscribe(target, [weak](const BusMessagePtr& msg) {
            if (auto core = weak.lock()) core->on_bus_msg(msg);
        }));

    auto core = _core;
    c.timer_thr.start("cli-timer", [core] { core->timer_loop(); });
    c.expand_thr.start("cli-expand", [core] { core->expand_loop(); }, c.logger);

    if (start_ipc_server) {
        c.ipc = std::make_unique<CliIpcServer>(c.bus, c.logger,
                                               c.opt.ipc_path.isEmpty() ? _user_ipc_path() : c.opt.ipc_path, c.stop);
        c.ipc->start();
    }
}

CliLaunchService::~CliLaunchService() {
    Core& c = *_core;
    for (const auto& [target, id] : c.subs) {
        try {
            c.bus->unsubscribe(target, id);
        } catch (...) {
            // The bus is going away with us; nothing more reaches the handler either way.
        }
    }
    // One cancel reaches the instance server too.
    c.stop.cancel();
    {
        // Taken so the timer and expansion threads are either waiting (and woken) or have yet to
        // read the token.
        std::lock_guard g(c.m);
        c.cv.notify_all();
        c.expand_cv.notify_all();
    }
    if (c.ipc) c.ipc->stop();
    if (!c.timer_thr.join_for(2.0)) c.log(LogLevel::Warning, "timer thread did not end in time");
    // A walk ends before its next folder; one folder's listing can still take a while on a slow
    // disk, and the worker owns what it touches.
    if (!c.expand_thr.join_for(2.0)) c.log(LogLevel::Warning, "path expansion did not end in time");
}

void CliLaunchService::enqueue(const QString& mode, const QStringList& paths) { _core->enqueue(mode, paths, false); }

QString CliLaunchService::ipc_address() const { return _core->ipc ? _core->ipc->address() : QString(); }

CliLaunchService::IpcState CliLaunchService::ipc_state() const {
    return _core->ipc ? _core->ipc->state() : IpcState::Off;
}

bool CliLaunchService::wait_ipc_settled(double seconds) const {
    return _core->ipc ? _core->ipc->wait_settled(seconds) : true;
}

bool CliLaunchService::close_intake(double seconds) { return _core->close_intake(seconds); }

void CliLaunchService::stop_ipc_server() {
    if (_core->ipc) _core->ipc->stop();
}

}  // namespace vantoli
