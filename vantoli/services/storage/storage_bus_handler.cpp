#include "vantoli/services/storage/storage_bus_handler.h"

#include <QVariantMap>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <algorithm>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"
#include "vantoli/core/task_group.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/storage/binary_store.h"
#include "vantoli/services/storage/storage_service.h"

namespace vantoli {

namespace {

struct Route {
    std::int64_t target;
    std::int64_t opcode;
};

const std::map<std::int64_t, Route>& import_routes() {
    static const std::map<std::int64_t, Route> routes = {
        {STORE_KEY_PLAYLISTS, {T_PLAYLISTS_SERVICE, PL_IMPORT_STATE_BYTES}},
        {STORE_KEY_BOOKMARKS, {T_BOOKMARKS_SERVICE, BM_IMPORT_STATE_BYTES}},
        {STORE_KEY_TRANSPORT, {T_TRANSPORT, TR_IMPORT_STATE_BYTES}},
        {STORE_KEY_WAVEFORM, {T_WAVEFORM_SERVICE, WF_IMPORT_STATE_BYTES}},
        {STORE_KEY_BOOK_LIBRARY, {T_BOOK_LIBRARY, BL_IMPORT_STATE_BYTES}},
    };
    return routes;
}

bool is_save_opcode(std::int64_t op) {
    return op == ST_SAVE_BLOB || op == PLE_STATE_BYTES || op == BLE_STATE_BYTES ||
           op == BME_STATE_BYTES || op == TR_STATE_BYTES || op == WFE_STATE_BYTES;
}

}  // namespace

// Everything a worker touches, shared with it, so a worker that outlives the handler (or a
// timed-out shutdown) never touches freed memory.
struct StorageBusHandler::Core {
    std::shared_ptr<EventBus> bus;
    std::shared_ptr<StorageService> svc;
    LoggerPtr logger;
    const std::int64_t sender_id = T_STORAGE;
    mutable std::recursive_mutex inflight_lock;
    std::map<std::uint64_t, std::shared_ptr<Event>> inflight;
    std::uint64_t next_worker = 1;
    // The loads and saves in flight. Nothing cancels them: a save runs to its end even after a
    // shutdown stopped waiting for it, owning the core.
    std::unique_ptr<TaskGroup> workers;

    // Saves of one key may reach the state file in any order, since each runs on a thread of
    // its own. Each is stamped on the bus thread, in delivery order; a save older than the one
    // last written for its key is skipped, so the newest blob always wins.
    std::map<std::int64_t, std::uint64_t> save_stamps;  // bus thread only
    std::mutex write_lock;                              // taken before the service's own lock
    std::map<std::int64_t, std::uint64_t> written_stamps;  // guarded by write_lock
    // What the state file holds per key, as last read or written. The state is saved again
    // every little while as the program runs; a blob that has not changed is not written again,
    // so a listener who only listens costs the disk nothing but the resume point.
    std::map<std::int64_t, QByteArray> stored_blobs;  // guarded by write_lock

    // The last failure text of each key's saves. A save that keeps failing the same way (a
    // full disk, a folder made read-only) is logged once, not at every periodic save, until a
    // save of that key succeeds again.
    std::mutex failure_lock;  // leaf
    std::map<std::int64_t, std::string> failing;

    // Blobs their owners could not read, handed back to be kept. Each is copied to a file of
    // its own before its key is written again (keep_copies_first), so an owner that goes on
    // saving its state normally never writes over the only copy of what it could not read.
    // Each with what its owner left out of it when it read the rest (empty: all of it).
    struct OwedCopy {
        QByteArray blob;
        QVariantMap lost;
        bool restored = false;  // the owner took the save before's blob of the key instead
    };
    std::mutex copies_lock;  // leaf
    std::map<std::int64_t, std::vector<OwedCopy>> pending_copies;

    // Every file put aside this session, as (key, path), in the order they were announced; and
    // why the state is not being saved, (reason, path, the system's words), once known.
    std::mutex set_aside_lock;  // leaf
    std::vector<wire::SetAside> set_aside;
    std::optional<wire::NotSaving> not_saving;
    std::int64_t not_saving_rounds = 0;  // the times saving stopped this session
    // The keys whose owners hold their stored blobs unread this session, told once each.
    std::set<std::int64_t> withheld;
    // The last reason the previous state file could not be kept, logged once until it changes.
    std::mutex previous_lock;  // leaf
    std::string previous_failure;
    // Other troubles of the state file's writes that would come back at every save, each logged
    // once a session. Under write_lock.
    std::set<std::string> logged_once;
    bool once(const std::string& text) { return logged_once.insert(text).second; }

    void log(LogLevel level, const std::string& msg, const std::string& direction = "") const {
        log_line(logger, level, "[STORE-GW" + direction + "] ", msg);
    }

    // Everything storage sends is awaited by someone: an owner's stored state and the report of
    // its load (the owner holds its requests until then), a save's report (the quit counts
    // them), a file put aside (the listener is told once). So it waits for room on a full bus
    // (never on the bus thread), until the bus stops: nothing cancels storage's work. Workers
    // post here holding at most `write_lock`, which no handler takes.
    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                 std::int64_t corr_id, std::int64_t reply_to) {
        auto msg = make_message(target, opcode, payload, corr_id, reply_to, sender_id);
        if (logger && logger->offers(LogLevel::Debug)) log(LogLevel::Debug, msg->short_text(), " ->");
        if (!bus->post_until_queued(msg))
            log(LogLevel::Warning, "not sent, the bus has stopped: " + msg->short_text());
    }

    void finished(std::uint64_t id) {
        std::shared_ptr<Event> done;
        {
            std::lock_guard g(inflight_lock);
            auto it = inflight.find(id);
            if (it == inflight.end()) return;
            done = it->second;
            inflight.erase(it);
        }
        done->set();
    }

    // ---- What cannot be read is put aside, never lost.

    // Announces a file put aside to the user interfaces and keeps it for those that ask later.
    void note_set_aside(std::int64_t key, const std::filesystem::path& where, const QVariantMap& lost = {},
                        bool restored = false, const std::string& not_kept = {}) {
        wire::SetAside entry{key, QString::fromStdString(where.string()),
                             lost.isEmpty() ? std::nullopt : std::optional(lost), restored,
                             QString::fromStdString(not_kept)};
        {
            std::lock_guard g(set_aside_lock);
            set_aside.push_back(entry);
        }
        publish(T_UI, STE_SET_ASIDE, entry.encode(), 0, 0);
    }

    // Tells the user interfaces once that the state is not being saved, and why, as the file
    // system shows it now (`failure` is what the read or the replacement of the file said).
    void note_not_saving(const std::string& failure) {
        const StorageService::Trouble t = svc->diagnose_trouble();
        wire::NotSaving entry{t.reason, QString::fromStdString(t.where.string()), QString::fromStdString(failure)};
        {
            std::lock_guard g(set_aside_lock);
            if (not_saving) return;
            entry.round = ++not_saving_rounds;
            not_saving = entry;
        }
        log(LogLevel::Warning, "the state is not being saved: " + failure);
        publish(T_UI, STE_NOT_SAVING, entry.encode(), 0, 0);
    }

    // A save whose every key was stored: a "not being saved" told before is taken down, and told
    // again should saving stop once more.
    void note_saving() {
        wire::SavingAgain again;
        {
            std::lock_guard g(set_aside_lock);
            if (!not_saving) return;
            again.round = not_saving->round;
            not_saving.reset();
        }
        log(LogLevel::Warning, "the state is being saved again");
        publish(T_UI, STE_SAVING_AGAIN, again.encode(), 0, 0);
    }

    // An owner holds its stored blob unread this session: told once.
    void note_withheld(const wire::KeyWithheld& w) {
        {
            std::lock_guard g(set_aside_lock);
            if (!withheld.insert(w.key).second) return;
        }
        log(LogLevel::Warning, "the stored blob of key=" + std::to_string(w.key) + " is kept unread this session (" +
                                   w.why.toStdString() + "); what changes in it is not saved");
        publish(T_UI, STE_KEY_NOT_SAVED, wire::KeyNotSaved{w.key}.encode(), 0, 0);
    }

    // A key storage itself could not read for want of memory stays in the file and is not
    // written this session, as a key an owner withholds: the listener is told the same way. Never
    // throws: the load's report must still go out.
    void withheld_unread(std::int64_t key, const char* why) noexcept {
        try {
            note_withheld({key, QString::fromUtf8(why)});
        } catch (const std::exception& e) {
            log(LogLevel::Error, "key=" + std::to_string(key) + " is kept unread, which could not be told: " + e.what());
        }
    }

    // What the service did to the state file on its own: a damaged file set aside (and what
    // took its place), a file someone else wrote taken as found, a previous generation that
    // could not be kept; each file set aside is announced. The caller holds write_lock: what
    // the file holds may no longer be what was known of it, and every key is then written again.
    void handle_notes_locked() {
        for (const StorageService::FileNote& n : svc->take_notes()) {
            using Kind = StorageService::FileNote::Kind;
            switch (n.kind) {
                case Kind::RestoredPrevious: {
                    stored_blobs.clear();
                    using Found = StorageService::FileNote::Found;
                    const std::filesystem::path state = svc->path().toStdString();
                    const char* what = n.found == Found::Missing    ? "is missing"
                                       : n.found == Found::Empty     ? "is empty"
                                       : n.found == Found::Unreadable ? "cannot be read"
                                                                      : "does not decode";
                    log(LogLevel::Warning,
                        "the state file " + std::string(what) + " (" + n.why + "); " +
                            (!n.where.empty() ? "it was moved to '" + n.where.string() + "' and "
                             : !n.not_kept.empty() ? "it could not be set aside (" + n.not_kept + ") and " : std::string()) +
                            "the state of the save before, '" + n.from.string() + "', was restored");
                    if (n.found == Found::Missing)
                        note_set_aside(SET_ASIDE_STATE_FILE_MISSING_RESTORED, state);
                    else if (n.found == Found::Unreadable)
                        note_set_aside(SET_ASIDE_STATE_FILE_UNREADABLE_RESTORED, state);
                    else
                        note_set_aside(SET_ASIDE_STATE_FILE_RESTORED, n.where.empty() ? state : n.where, {}, false, n.not_kept);
                    if (n.found == Found::Unreadable) note_not_saving(n.why);
                    break;
                }
                case Kind::UnreadReplaced:
                    log(LogLevel::Warning, "the state file, which could not be read at the start, can be read again; it was "
                                           "moved to '" + n.where.string() + "' and the state this session holds was saved in its place");
                    note_set_aside(SET_ASIDE_STATE_FILE_UNREAD_REPLACED, n.where);
                    break;
                case Kind::PreviousGivenUp:
                    log(LogLevel::Warning, "the disk had no room for the state file beside the one before it; '" +
                                               n.where.string() + "' was given up for it");
                    break;
                case Kind::PreviousUnread:
                    log(LogLevel::Warning, "the state file of the save before, '" + n.where.string() +
                                               "', could not be decoded (" + n.why + "); nothing falls back on it");
                    break;
                case Kind::TemporariesRemoved:
                    log(LogLevel::Info, "removed " + std::to_string(n.count) + " temporary file(s) that earlier saves left in '" +
                                            n.where.string() + "'");
                    break;
                case Kind::KeyRestored: {
                    stored_blobs.erase(n.key);
                    // Kept now, not owed: the key's next write, of the state restored, must not wait
                    // on a copy a full disk cannot take.
                    std::filesystem::path where;
                    std::string not_kept;
                    try {
                        where = svc->keep_unreadable_copy(n.key, n.blob);
                    } catch (const std::exception& e) {
                        not_kept = e.what();
                    }
                    log(LogLevel::Warning, "the stored blob of key=" + std::to_string(n.key) + " failed its check (" + n.why +
                                               "); the blob of the save before was restored, and " +
                                               (not_kept.empty() ? "a copy of the damaged one was kept in '" + where.string() + "'"
                                                                 : "the damaged one could not be kept: " + not_kept));
                    note_set_aside(n.key, not_kept.empty() ? where : std::filesystem::path(svc->path().toStdString()), {}, true,
                                   not_kept);
                    break;
                }
                case Kind::KeyDamaged: {
                    stored_blobs.erase(n.key);
                    log(LogLevel::Warning, "the stored blob of key=" + std::to_string(n.key) + " failed its check (" + n.why +
                                               ") and the save before holds no good one; it is loaded as nothing");
                    {
                        std::lock_guard g(copies_lock);
                        pending_copies[n.key].push_back(OwedCopy{n.blob, {}, false});
                    }
                    try {
                        keep_copies_first(n.key);
                    } catch (const std::exception& e) {
                        log(LogLevel::Error, "key=" + std::to_string(n.key) + ": " + e.what());
                    }
                    break;
                }
                case Kind::StartedAfresh:
                    stored_blobs.clear();
                    log(LogLevel::Warning, "the state file does not decode (" + n.why + "); it was moved to '" +
                                               n.where.string() + "' and a new one is started");
                    note_set_aside(SET_ASIDE_STATE_FILE, n.where);
                    break;
                case Kind::ReplacedBySession:
                    log(LogLevel::Warning, "the state file was found damaged (" + n.why + "); it was moved to '" +
                                               n.where.string() + "' and the state this session holds was saved in its place");
                    note_set_aside(SET_ASIDE_STATE_FILE_REPLACED, n.where);
                    break;
                case Kind::TakenAsFound:
                    stored_blobs.clear();
                    log(LogLevel::Warning, "the state file was replaced from outside; its blobs are kept as found");
                    break;
                case Kind::PreviousNotKept: {
                    std::lock_guard g(previous_lock);
                    if (previous_failure == n.why) break;
                    previous_failure = n.why;
                    log(LogLevel::Warning, "the state file was saved, but the one before it was not kept as '" +
                                               n.where.string() + "': " + n.why);
                    break;
                }
                case Kind::EarlierUntold:
                    log(LogLevel::Warning, "an earlier start set the state file aside and was stopped before its "
                                           "notice was shown; told now: '" + n.where.string() + "'");
                    note_set_aside(n.key, n.where);
                    break;
                case Kind::RestoreShared:
                    if (!once(n.why + n.not_kept)) break;
                    log(LogLevel::Warning,
                        "the restored state could not be written as a file of its own (" + n.why + "); " +
                            (n.not_kept.empty() ? "'" + n.where.string() + "' is a second name for '" + n.from.string() +
                                                      "' until a save writes it anew"
                                                : "nor could it be a second name for '" + n.from.string() + "' (" + n.not_kept +
                                                      "); the state is held and written at the next save"));
                    break;
                case Kind::FolderNotSynced:
                    log(LogLevel::Warning, n.why);
                    break;
                case Kind::ModeNotKept:
                    if (!once(n.why)) break;
                    log(LogLevel::Warning, "the state file is saved, but its file system keeps no file modes: " + n.why);
                    break;
                case Kind::NoticesTrouble:
                    log(LogLevel::Warning, n.why);
                    break;
            }
        }
    }

    // The state file's replacement, run under write_lock: a failure of the file itself (not of
    // memory) tells the listener the state is not being saved, and whatever the service did to
    // the file on the way is handled and announced, whether the call succeeded or not.
    template <typename Fn>
    auto replace_file(Fn&& fn) -> decltype(fn()) {
        struct Notes {
            Core& core;
            ~Notes() { core.handle_notes_quietly(); }
        } notes{*this};
        try {
            return fn();
        } catch (const IoError& e) {
            note_not_saving(e.what());
            throw;
        }
    }

    void handle_notes_quietly() noexcept {
        try {
            handle_notes_locked();
        } catch (const std::exception& e) {
            log(LogLevel::Error, std::string("what happened to the state file could not be told: ") + e.what());
        } catch (...) {
            log(LogLevel::Error, "what happened to the state file could not be told");
        }
    }

    // Writes the copies still owed for `key`, oldest first. The caller holds write_lock, so no
    // write of the key comes between. Throws IoError when a copy cannot be written: it stays
    // owed, and the key is not written until it is.
    void keep_copies_first(std::int64_t key) {
        for (;;) {
            OwedCopy owed;
            {
                std::lock_guard g(copies_lock);
                auto it = pending_copies.find(key);
                if (it == pending_copies.end()) return;
                owed = it->second.front();
            }
            std::filesystem::path where;
            try {
                where = svc->keep_unreadable_copy(key, owed.blob);
            } catch (const std::exception& e) {
                throw IoError("a copy of the stored blob its owner could not read was not written, so the key is "
                              "not saved over it: " + std::string(e.what()));
            }
            {
                std::lock_guard g(copies_lock);
                auto it = pending_copies.find(key);
                it->second.erase(it->second.begin());  // only write_lock's holder takes copies out
                if (it->second.empty()) pending_copies.erase(it);
            }
            log(LogLevel::Warning, "the stored blob of key=" + std::to_string(key) +
                                       (owed.restored         ? " could not be read whole by its owner, which took the save before's"
                                        : owed.lost.isEmpty() ? " could not be read by its owner"
                                                              : " could be read only in part by its owner") +
                                       "; a copy of it was kept in '" + where.string() + "'");
            note_set_aside(key, where, owed.restored ? QVariantMap() : owed.lost, owed.restored);
        }
    }

    void keep_copy(std::int64_t key) {
        std::lock_guard g(write_lock);
        try {
            keep_copies_first(key);
        } catch (const std::exception& e) {
            log(LogLevel::Error, "key=" + std::to_string(key) + ": " + e.what());
        }
    }

    void load(std::int64_t key, std::int64_t corr) {
        StorageService::Stored got;
        bool read = false;
        try {
            got = svc->read_stored(key);
            read = true;
        } catch (const ResourceError& e) {
            log(LogLevel::Error, "load failed key=" + std::to_string(key) + ": " + e.what() +
                                     "; the key is left unread and unwritten this session");
            withheld_unread(key, e.what());
        } catch (const std::bad_alloc&) {
            log(LogLevel::Error, "load failed key=" + std::to_string(key) +
                                     ": out of memory; the key is left unread and unwritten this session");
            withheld_unread(key, "out of memory");
        } catch (const IoError& e) {
            log(LogLevel::Error, "load failed key=" + std::to_string(key) + ": " + e.what());
            note_not_saving(e.what());
        } catch (const std::exception& e) {
            log(LogLevel::Error, "load failed key=" + std::to_string(key) + ": " + e.what());
        }
        {
            std::lock_guard g(write_lock);
            handle_notes_locked();
            // A save that landed first knows better.
            if (read && got.in_file) stored_blobs.try_emplace(key, got.blob);
        }
        const QByteArray blob = read ? got.blob : QByteArray("");
        // The owner's copy goes out before the report: whoever acts on the report (a quit that
        // asks for the state back, files handed over on the command line) then finds the owner
        // holding its stored state, not an empty one.
        const auto& routes = import_routes();
        if (auto it = routes.find(key); !blob.isEmpty() && it != routes.end())
            publish(it->second.target, it->second.opcode, wire::StoredImport{blob, got.previous}.encode(), corr, 0);
        publish(T_STORAGE, STE_BLOB_LOADED, wire::BlobLoaded{key, blob}.encode(), corr, 0);
    }

    // Writes unless a newer save of the key was written already; true when the blob is stored
    // or superseded.
    bool write_in_order(std::int64_t key, const QByteArray& blob, std::uint64_t stamp) {
        std::lock_guard g(write_lock);
        auto it = written_stamps.find(key);
        if (it != written_stamps.end() && it->second > stamp) return true;
        // An owner whose state has not changed hands over the very buffer it gave before, which
        // is known at once without comparing every byte of it.
        if (auto known = stored_blobs.find(key);
            known != stored_blobs.end() && (known->second.isSharedWith(blob) || known->second == blob)) {
            // Already in the file, as far as is known: a file damaged or gone since is written
            // again from what the service holds. The stamp still moves on, so an older save of
            // another blob that waits behind this one does not write over it.
            written_stamps[key] = stamp;
            keep_current_locked();
            return true;
        }
        keep_copies_first(key);
        const bool ok = replace_file([&] { return svc->write_blob(key, blob); });
        if (ok) {
            written_stamps[key] = stamp;
            stored_blobs[key] = blob;
        }
        return ok;
    }

    // A round that changes nothing still finds a state file damaged or gone since the last
    // write. Under write_lock.
    void keep_current_locked() {
        replace_file([&] { svc->keep_file_current(); });
    }

    void report_failure(std::int64_t key, const std::string& text) {
        {
            std::lock_guard g(failure_lock);
            auto [it, first] = failing.try_emplace(key, text);
            if (!first && it->second == text) return;
            it->second = text;
        }
        log(LogLevel::Error, "save failed key=" + std::to_string(key) + ": " + text);
    }

    void report_success(std::int64_t key) {
        bool was_failing = false;
        {
            std::lock_guard g(failure_lock);
            was_failing = failing.erase(key) != 0;
        }
        if (was_failing) log(LogLevel::Warning, "save of key=" + std::to_string(key) + " succeeded again");
    }

    void save(std::int64_t key, const QByteArray& blob, std::int64_t corr, std::uint64_t stamp) {
        bool ok = false;
        try {
            ok = write_in_order(key, blob, stamp);
        } catch (const std::exception& e) {
            report_failure(key, e.what());
        }
        if (ok) {
            report_success(key);
            note_saving();
        }
        publish(T_STORAGE, STE_BLOB_SAVED, wire::BlobSaved{key, ok}.encode(), corr, 0);
    }

    // One entry of a batch: the blob and the stamp its key got on the bus thread.
    struct BatchEntry {
        QByteArray blob;
        std::uint64_t stamp = 0;
    };

    // Writes the blobs of a batch that are neither superseded nor already in the file, all in
    // one replacement of the file; the outcome per key (an empty text: stored or superseded).
    std::map<std::int64_t, std::string> write_batch_in_order(const std::map<std::int64_t, BatchEntry>& entries) {
        std::map<std::int64_t, std::string> failed;
        std::lock_guard g(write_lock);
        std::map<std::int64_t, QByteArray> changed;
        std::vector<std::int64_t> in_file;  // as far as is known
        for (const auto& [key, e] : entries) {
            failed.emplace(key, std::string());
            auto it = written_stamps.find(key);
            if (it != written_stamps.end() && it->second > e.stamp) continue;
            if (auto known = stored_blobs.find(key);
                known != stored_blobs.end() && (known->second.isSharedWith(e.blob) || known->second == e.blob)) {
                written_stamps[key] = e.stamp;
                in_file.push_back(key);
                continue;
            }
            // A copy still owed for the key is written before the key: one that cannot be written
            // keeps that key out of the batch, never the others.
            try {
                keep_copies_first(key);
            } catch (const std::exception& ex) {
                failed[key] = ex.what();
                continue;
            }
            changed.emplace(key, e.blob);
        }
        if (changed.empty()) {
            // Nothing new to write; a file damaged or gone since is written again all the same.
            try {
                keep_current_locked();
            } catch (const std::exception& e) {
                for (std::int64_t key : in_file) failed[key] = e.what();
            }
            return failed;
        }
        std::map<std::int64_t, std::string> refused;
        try {
            refused = replace_file([&] { return svc->write_blobs(changed); });
        } catch (const std::exception& e) {
            for (const auto& [key, blob] : changed) failed[key] = e.what();
            return failed;
        }
        for (const auto& [key, blob] : changed) {
            if (auto r = refused.find(key); r != refused.end()) {
                failed[key] = r->second;
                continue;
            }
            written_stamps[key] = entries.at(key).stamp;
            stored_blobs[key] = blob;
        }
        return failed;
    }

    void save_batch(const std::map<std::int64_t, BatchEntry>& entries, std::int64_t corr) {
        const std::map<std::int64_t, std::string> failed = write_batch_in_order(entries);
        if (std::all_of(failed.begin(), failed.end(), [](const auto& f) { return f.second.empty(); })) note_saving();
        for (const auto& [key, text] : failed) {
            if (text.empty())
                report_success(key);
            else
                report_failure(key, text);
            publish(T_STORAGE, STE_BLOB_SAVED, wire::BlobSaved{key, text.empty()}.encode(), corr, 0);
        }
    }

    // Registers the worker before it starts, so a shutdown at the same moment already sees it.
    // False when no thread could be made (the group logs why).
    bool spawn(const std::shared_ptr<Core>& self, const char* name, std::function<void()> body) {
        auto done = std::make_shared<Event>();
        std::uint64_t id;
        {
            std::lock_guard g(inflight_lock);
            id = next_worker++;
            inflight.emplace(id, done);
        }
        const bool started = workers->start(name, [self, id, name, body = std::move(body)](const CancelToken&) {
            try {
                body();
            } catch (const std::exception& e) {
                self->log(LogLevel::Error, std::string(name) + " worker failed: " + e.what());
            } catch (...) {
                self->log(LogLevel::Error, std::string(name) + " worker failed");
            }
            self->finished(id);
        });
        if (!started) finished(id);
        return started;
    }
    void on_msg(const std::shared_ptr<Core>& self, const BusMessagePtr& msg) {
        if (logger && logger->offers(LogLevel::Debug)) log(LogLevel::Debug, msg->short_text(), " <-");
        const std::int64_t op = msg->opcode;
        if (op == ST_LOAD_BLOB) {
            const std::int64_t key = wire::LoadBlob::decode(msg->payload).key;
            const std::int64_t corr = msg->corr_id;
            if (!spawn(self, "StorageLoad", [self, key, corr] { self->load(key, corr); }))
                throw std::runtime_error("no worker could be started to load key=" + std::to_string(key));
            return;
        }
        if (op == ST_SET_ASIDE_BLOB) {
            // With what the owner left out when it read the rest; passed on to the announcement.
            wire::SetAsideBlob aside = wire::SetAsideBlob::decode(msg->payload);
            const std::int64_t key = aside.key;
            const QByteArray blob = std::move(aside.blob);
            const QVariantMap lost = aside.lost.value_or(QVariantMap());
            {
                std::lock_guard g(copies_lock);
                pending_copies[key].push_back(OwedCopy{blob, lost, aside.restored});
            }
            // Without a thread of its own the copy still comes first: the next save of the key
            // writes it before anything else.
            spawn(self, "StorageCopy", [self, key] { self->keep_copy(key); });
            return;
        }
        if (op == ST_REQUEST_SET_ASIDE) {
            wire::SetAsideList list;
            std::optional<wire::NotSaving> trouble;
            std::set<std::int64_t> unsaved;
            {
                std::lock_guard g(set_aside_lock);
                list.entries = set_aside;
                trouble = not_saving;
                unsaved = withheld;
            }
            const std::int64_t to = msg->reply_to != 0 ? msg->reply_to : T_UI;
            publish(to, STE_SET_ASIDE_LIST, list.encode(), msg->corr_id, 0);
            if (trouble) publish(to, STE_NOT_SAVING, trouble->encode(), msg->corr_id, 0);
            for (const std::int64_t key : unsaved) publish(to, STE_KEY_NOT_SAVED, wire::KeyNotSaved{key}.encode(), msg->corr_id, 0);
            return;
        }
        if (op == ST_KEY_WITHHELD) {
            note_withheld(wire::KeyWithheld::decode(msg->payload));
            return;
        }
        if (op == ST_SAVE_BLOBS) {
            // Every pair is read before anything is stamped: a malformed batch saves nothing.
            std::vector<std::pair<std::int64_t, QByteArray>> pairs = wire::SaveBlobs::decode(msg->payload).pairs;
            if (pairs.empty()) return;
            std::map<std::int64_t, BatchEntry> entries;
            // A key given twice keeps its last blob, as two saves in a row would.
            for (auto& [key, blob] : pairs) entries[key].blob = std::move(blob);
            for (auto& [key, e] : entries) e.stamp = ++save_stamps[key];
            const std::int64_t corr = msg->corr_id;
            if (!spawn(self, "StorageSave", [self, entries, corr] { self->save_batch(entries, corr); })) {
                for (const auto& [key, e] : entries) {
                    report_failure(key, "no worker could be started");
                    publish(T_STORAGE, STE_BLOB_SAVED, wire::BlobSaved{key, false}.encode(), corr, 0);
                }
            }
            return;
        }
        if (is_save_opcode(op)) {
            const auto [key, blob] = wire::SaveBlob::decode(msg->payload);
            const std::int64_t corr = msg->corr_id;
            const std::uint64_t stamp = ++save_stamps[key];
            const auto task = [self, key = key, blob = blob, corr, stamp] { self->save(key, blob, corr, stamp); };
            if (!spawn(self, "StorageSave", task)) {
                // Reported as failed, so the quit names what was not saved instead of waiting.
                report_failure(key, "no worker could be started");
                publish(T_STORAGE, STE_BLOB_SAVED, wire::BlobSaved{key, false}.encode(), corr, 0);
            }
        }
    }
};

StorageBusHandler::StorageBusHandler(std::shared_ptr<EventBus> bus, std::shared_ptr<StorageService> svc,
                                     LoggerPtr logger)
    : _core(std::make_shared<Core>()) {
    _core->bus = std::move(bus);
    _core->svc = std::move(svc);
    _core->logger = std::move(logger);
    _core->workers = std::make_unique<TaskGroup>(CancelToken(), _core->logger);
    // The bus holds the core only weakly: it owns the bus, and a cycle would keep both alive.
    std::weak_ptr<Core> weak = _core;
    _sub = _core->bus->subscribe(_core->sender_id, [weak](const BusMessagePtr& m) {
        if (auto core = weak.lock()) core->on_msg(core, m);
    });
    _core->log(LogLevel::Debug, "init sender_id '" + std::to_string(_core->sender_id) + "'");
}

StorageBusHandler::~StorageBusHandler() {
    // Workers keep running on the shared core.
    _core->bus->unsubscribe(_core->sender_id, _sub);
}

void StorageBusHandler::on_msg(const BusMessagePtr& msg) { _core->on_msg(_core, msg); }

void StorageBusHandler::publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                std::int64_t corr_id, std::int64_t reply_to) {
    _core->publish(target, opcode, payload, corr_id, reply_to);
}

void StorageBusHandler::shutdown(double drain_timeout_sec) {
    std::vector<std::shared_ptr<Event>> pending;
    {
        std::lock_guard g(_core->inflight_lock);
        for (const auto& [id, done] : _core->inflight) pending.push_back(done);
    }
    for (const auto& done : pending) done->wait_for(drain_timeout_sec);
}

std::size_t StorageBusHandler::inflight() const {
    std::lock_guard g(_core->inflight_lock);
    return _core->inflight.size();
}

}  // namespace vantoli
