#include "vantoli/services/storage/storage_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "vantoli/core/atomic_file.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/set_aside.h"
#include "vantoli/services/storage/binary_store.h"
#include "vantoli/services/storage/pending_notices.h"

namespace vantoli {

namespace fs = std::filesystem;

namespace {
fs::path fs_path(const QString& p) { return fs::path(p.toStdString()); }

fs::path folder_of(const fs::path& p) { return p.parent_path().empty() ? fs::path(".") : p.parent_path(); }

// The name a kept copy starts with: whose state it was.
std::string copy_stem(std::int64_t key) {
    switch (key) {
        case STORE_KEY_PLAYLISTS: return "playlists";
        case STORE_KEY_BOOKMARKS: return "bookmarks";
        case STORE_KEY_TRANSPORT: return "transport";
        case STORE_KEY_WAVEFORM: return "waveform";
        case STORE_KEY_BOOK_LIBRARY: return "book-library";
        default: return "state-key-" + std::to_string(key);
    }
}

std::string refusal(std::int64_t key) {
    return "the stored state of key " + std::to_string(key) + " could not be read at start; it is kept unchanged";
}

std::string os_text(const char* what, const fs::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

namespace {

// The clock the file system dates files by: a file written after this reads is never older.
struct timespec now_realtime() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
}

bool older_than(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

StorageService::StorageService(const QString& path) : _path(path), _made(now_realtime()) {}

fs::path StorageService::previous_path() const {
    const fs::path p = fs_path(_path);
    return p.parent_path() / (p.stem().string() + "-previous" + p.extension().string());
}

fs::path StorageService::notices_path() const {
    const fs::path p = fs_path(_path);
    return p.parent_path() / (p.stem().string() + "-notices" + p.extension().string());
}

StorageService::FileId StorageService::id_of(const struct stat& st) {
    return FileId{true, st.st_dev, st.st_ino, st.st_size,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The file as written, before it takes the state file's name: a change made to it after the
// rename, however soon, then differs from what the service knows.
StorageService::FileId StorageService::written_id(const AtomicFileWriter& out) const {
    struct stat st {};
    if (::fstat(out.fd(), &st) != 0) throw IoError(os_text("cannot look at what was written to", fs_path(_path), errno));
    return id_of(st);
}

StorageService::FileId StorageService::file_id() const {
    struct stat st {};
    if (::stat(fs_path(_path).c_str(), &st) != 0) return {};
    return id_of(st);
}

namespace {

// Reads a whole file and tells which file it was; sets *missing instead of throwing when there
// is none. Throws IoError.
QByteArray read_whole(const fs::path& path, bool* missing, struct stat* seen) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            *missing = true;
            return {};
        }
        throw IoError(os_text("cannot open", path, err));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, seen) != 0) throw IoError(os_text("cannot read", path, errno));
    QByteArray out;
    if (S_ISREG(seen->st_mode) && seen->st_size > 0) out.reserve(static_cast<qsizetype>(seen->st_size));
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(os_text("cannot read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<qsizetype>(n));
    }
    return out;
}

}  // namespace

// The writer's temporaries are unnamed until their commit; a run killed between the naming and
// the rename leaves one. Only the state file's own writes' are removed here, and only those that
// were last written before this service was made: the single-instance lock is held by then, so no
// other run of the program writes in this folder, and a write of this one starts later still.
void StorageService::remove_stale_temporaries_locked() {
    const fs::path p = fs_path(_path);
    const std::string stem = p.stem().string();
    std::vector<std::string> leads = {"." + stem + p.extension().string() + ".", "." + stem + "-previous" + p.extension().string() + ".",
                                      "." + stem + "-notices" + p.extension().string() + ".", "." + stem + "-unreadable-"};
    for (std::int64_t key = STORE_KEY_PLAYLISTS; key <= STORE_KEY_BOOK_LIBRARY; ++key)
        leads.push_back("." + copy_stem(key) + "-unreadable-");
    std::size_t removed = 0;
    std::set<std::string> suffixes = {p.extension().string(), ".bin"};
    for (const std::string& suffix : suffixes) {
        for (const fs::path& tmp : leftover_temporaries(folder_of(p), suffix)) {
            const std::string name = tmp.filename().string();
            if (std::none_of(leads.begin(), leads.end(), [&](const std::string& l) { return name.rfind(l, 0) == 0; }))
                continue;
            struct stat st {};
            if (::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !older_than(st.st_mtim, _made)) continue;
            if (::unlink(tmp.c_str()) == 0) ++removed;
        }
    }
    if (removed) _notes.push_back({.kind = FileNote::Kind::TemporariesRemoved, .where = folder_of(p), .count = removed});
}

std::optional<binary_store::CheckedStore> StorageService::read_previous() const {
    QByteArray bytes;
    try {
        bool missing = false;
        struct stat seen {};
        bytes = read_whole(previous_path(), &missing, &seen);
        if (missing || bytes.isEmpty()) return std::nullopt;
    } catch (const IoError&) {
        return std::nullopt;  // a previous file that cannot be read is no fall-back
    }
    try {
        return binary_store::loads_checked(bytes);
    } catch (const std::exception& e) {
        if (!binary_store::is_damage(e)) throw;  // memory or zlib's set-up: nothing known of it
        return std::nullopt;
    }
}

void StorageService::take_file_locked(bool writing) {
    const fs::path p = fs_path(_path);
    if (_state == FileState::Unread) {
        remove_stale_temporaries_locked();
        read_pending_notices_locked();
        bool missing = false;
        struct stat seen {};
        QByteArray bytes;
        std::exception_ptr unreadable;
        try {
            bytes = read_whole(p, &missing, &seen);
        } catch (const IoError&) {
            unreadable = std::current_exception();
        }
        first_take_locked(bytes, missing, seen, unreadable);
        return;
    }
    // A file that could not be read is looked at again by each write: it is written over only
    // once it is gone or read. Until then a read takes what is held.
    if (_state == FileState::Unreadable ? !writing : file_id() == _held_id) return;
    bool missing = false;
    struct stat seen {};
    const QByteArray bytes = read_whole(p, &missing, &seen);
    if (missing || bytes.isEmpty()) {
        // Nothing there: what is held is written at the next save.
        _state = FileState::Absent;
        _held_id = missing ? FileId{} : id_of(seen);
        return;
    }
    std::optional<binary_store::CheckedStore> found;
    std::string damage;
    try {
        found = binary_store::loads_checked(bytes);
    } catch (const std::exception& e) {
        // Memory or zlib's set-up failing says nothing of the file: it stays, unread.
        if (!binary_store::is_damage(e)) throw;
        damage = e.what();
    }
    if (_state == FileState::Unreadable) {
        // Readable again, and never read by this session, whose state came from the save before:
        // kept aside whatever it holds, and replaced by that state.
        replace_by_session_locked(seen, bytes, {.kind = FileNote::Kind::UnreadReplaced, .why = damage}, writing);
        return;
    }
    if (!found) {
        replace_by_session_locked(seen, bytes, {.kind = FileNote::Kind::ReplacedBySession, .why = damage}, writing);
        return;
    }
    // Replaced from outside with a file that decodes: taken as it is. A blob of it that fails its
    // check stays as found, damaged, and reads as nothing.
    hold_locked(std::move(*found));
    _held_id = id_of(seen);
    _state = FileState::Good;
    _notes.push_back({.kind = FileNote::Kind::TakenAsFound, .where = p});
}

void StorageService::first_take_locked(const QByteArray& bytes, bool missing, const struct stat& seen,
                                       const std::exception_ptr& unreadable) {
    const fs::path p = fs_path(_path);
    std::string damage;
    if (!unreadable && !missing && !bytes.isEmpty()) {
        try {
            hold_checked_locked(binary_store::loads_checked(bytes), seen);
            return;
        } catch (const std::exception& e) {
            if (!binary_store::is_damage(e)) throw;  // the file stays as it is, unread
            damage = e.what();
        }
    }
    using Found = FileNote::Found;
    const Found found = unreadable ? Found::Unreadable : missing ? Found::Missing : bytes.isEmpty() ? Found::Empty : Found::Damaged;
    const auto lift_io_refusals = [&] {
        std::erase_if(_unread_keys, [](const auto& entry) { return entry.second == Unread::Io; });
    };
    std::optional<binary_store::CheckedStore> prev = read_previous();
    if (!prev) {
        if (unreadable) std::rethrow_exception(unreadable);
        _held.clear();
        _held_checks.clear();
        if (found != Found::Damaged) {
            // No file, or an empty one, and no save before to take: a first start.
            _state = FileState::Absent;
            _held_id = missing ? FileId{} : id_of(seen);
            lift_io_refusals();
            return;
        }
        const fs::path moved = move_aside(p);
        _state = FileState::Absent;
        _held_id = {};
        // Every key starts again from nothing; the keys marked unread were so because of this file.
        _unread_keys.clear();
        // Kept until shown: a kill before the first save leaves no state file at all, and the
        // next start would take that for a first one.
        keep_pending_notice_locked({SET_ASIDE_STATE_FILE, moved});
        _notes.push_back({.kind = FileNote::Kind::StartedAfresh, .where = moved, .why = damage});
        return;
    }

    FileNote note{.kind = FileNote::Kind::RestoredPrevious, .where = {}, .from = previous_path(), .found = found};
    if (found == Found::Damaged)
        note.why = damage;
    else if (found == Found::Empty)
        note.why = "the file is empty";
    else if (found == Found::Missing)
        note.why = "there is no file";
    else
        try {
            std::rethrow_exception(unreadable);
        } catch (const std::exception& e) {
            note.why = e.what();
        }
    bool gone = missing;
    if (found == Found::Damaged || found == Found::Empty) {
        // Set aside by a new name alone, which needs no room on the disk.
        try {
            note.where = move_aside(p);
            gone = true;
        } catch (const IoError& e) {
            note.not_kept = e.what();
        }
    }
    if (gone) {
        // Kept until shown, before the state file takes its place: from then on it reads well, and
        // a start killed before it showed the notice would leave the next one nothing to say.
        keep_pending_notice_locked(found == Found::Missing ? PendingNotice{SET_ASIDE_STATE_FILE_MISSING_RESTORED, p}
                                                           : PendingNotice{SET_ASIDE_STATE_FILE_RESTORED, note.where});
        restore_previous_locked(std::move(*prev));
    } else {
        // The file stays where it is: one that cannot be read is looked at again at each save,
        // a damaged one that could not be set aside is replaced at the next.
        hold_locked(std::move(*prev));
        _state = unreadable ? FileState::Unreadable : FileState::Damaged;
        _held_id = unreadable ? FileId{} : id_of(seen);
    }
    // A key that could not be read before keeps its stored blob; the others start from it.
    lift_io_refusals();
    std::erase_if(_unread_keys, [&](const auto& entry) { return !_held.count(entry.first); });
    _notes.push_back(std::move(note));
    for (const std::int64_t key : _damaged_keys)
        _notes.push_back({.kind = FileNote::Kind::KeyDamaged, .why = "its bytes do not match their check", .key = key,
                          .blob = _held[key]});
}

void StorageService::hold_locked(binary_store::CheckedStore store) {
    _held = std::move(store.store);
    _held_checks = std::move(store.checks);
    _damaged_keys.clear();
    _not_in_file.clear();
    _offers.clear();
    for (const auto& [key, why] : store.damaged) _damaged_keys.insert(key);
}

bool StorageService::restore_previous_locked(binary_store::CheckedStore prev) {
    hold_locked(std::move(prev));
    // The state file in place again at once, so every reader of it finds the state it expects,
    // earlier versions too: a file of its own, since a write into one of two names of a single
    // file (a copy over it, a cut) would damage the save before with it.
    const fs::path p = fs_path(_path);
    std::string why;
    try {
        AtomicFileWriter out(p, MissingFolder::Fail);
        out.take_mode_of(previous_path());  // a private state stays private
        binary_store::Checks checks = binary_store::write_store(out, _held, _held_checks);
        const FileId written = written_id(out);
        try {
            out.commit_new();
        } catch (const IoError& e) {
            if (!out.replaced()) throw;
            // In place and whole; only the folder's sync failed, which the next save does again.
            _notes.push_back({.kind = FileNote::Kind::FolderNotSynced, .where = p, .why = e.what()});
        }
        note_mode_locked(out);
        _held_checks = std::move(checks);
        _held_id = written;
        _state = FileState::Good;
        return true;
    } catch (const IoError& e) {
        why = e.what();
    }
    // No room for a copy (or no copy for another reason): a second name for the previous file's
    // bytes, which needs none, until a save writes the state file anew; told, since the two are
    // one file until then. Where the file system has no second names either, the state is held
    // alone and written at the next save.
    if (::link(previous_path().c_str(), p.c_str()) == 0) {
        _held_id = file_id();
        _state = _held_id.exists ? FileState::Good : FileState::Absent;
        _notes.push_back({.kind = FileNote::Kind::RestoreShared, .where = p, .from = previous_path(), .why = why});
        return _state == FileState::Good;
    }
    const int err = errno;
    _notes.push_back({.kind = FileNote::Kind::RestoreShared, .where = p, .from = previous_path(), .why = why,
                      .not_kept = os_text("cannot link", p, err)});
    _state = FileState::Absent;
    _held_id = file_id();
    return false;
}

bool StorageService::whole_locked() const {
    return _state == FileState::Good && _damaged_keys.empty() && _not_in_file.empty();
}

bool StorageService::one_file_with_previous_locked() const {
    struct stat a {}, b {};
    return ::stat(fs_path(_path).c_str(), &a) == 0 && ::stat(previous_path().c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

void StorageService::note_mode_locked(const AtomicFileWriter& out) {
    if (!out.mode_failure().empty())
        _notes.push_back({.kind = FileNote::Kind::ModeNotKept, .where = out.target(), .why = out.mode_failure()});
}

void StorageService::read_pending_notices_locked() {
    bool missing = false;
    struct stat seen {};
    try {
        const QByteArray bytes = read_whole(notices_path(), &missing, &seen);
        if (missing) return;
        _notices_on_disk = true;
        _pending = decode_pending_notices(bytes);
    } catch (const std::exception& e) {
        // Notices only: nothing of the state is lost with them, and the file goes at the next save.
        _pending.clear();
        _notes.push_back({.kind = FileNote::Kind::NoticesTrouble, .where = notices_path(),
                          .why = std::string("cannot read the notices an earlier start kept: ") + e.what()});
        return;
    }
    for (const PendingNotice& n : _pending) _notes.push_back({.kind = FileNote::Kind::EarlierUntold, .where = n.where, .key = n.key});
}

void StorageService::keep_pending_notice_locked(PendingNotice notice) {
    _pending.push_back(std::move(notice));
    _pending_told = false;
    try {
        AtomicFileWriter out(notices_path(), MissingFolder::Fail);
        out.take_mode_of(previous_path());
        out.write(encode_pending_notices(_pending));
        out.commit();
        _notices_on_disk = true;
    } catch (const std::exception& e) {
        _notes.push_back({.kind = FileNote::Kind::NoticesTrouble, .where = notices_path(),
                          .why = std::string("cannot keep the notice until it is shown: ") + e.what()});
    }
}

void StorageService::forget_told_notices_locked() {
    if (!_notices_on_disk || (!_pending.empty() && !_pending_told)) return;
    const fs::path notices = notices_path();
    if (::unlink(notices.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        _notes.push_back({.kind = FileNote::Kind::NoticesTrouble, .where = notices,
                          .why = os_text("cannot remove the notices already shown,", notices, err)});
        return;
    }
    _notices_on_disk = false;
    _pending.clear();
    _pending_told = false;
}

void StorageService::hold_checked_locked(binary_store::CheckedStore file, const struct stat& seen) {
    const std::map<std::int64_t, std::string> damaged = std::move(file.damaged);
    hold_locked(std::move(file));
    _damaged_keys.clear();
    _held_id = id_of(seen);
    _state = FileState::Good;
    // The save before: what a blob that fails its check, or one its owner cannot read, falls back
    // on. Not being able to read it only leaves nothing to fall back on.
    std::optional<binary_store::CheckedStore> prev;
    try {
        prev = read_previous();
    } catch (const std::exception& e) {
        _notes.push_back({.kind = FileNote::Kind::PreviousUnread, .where = previous_path(), .why = e.what()});
    }
    const auto good_in_prev = [&](std::int64_t key) -> const QByteArray* {
        if (!prev || prev->damaged.count(key)) return nullptr;
        const auto it = prev->store.find(key);
        return it == prev->store.end() ? nullptr : &it->second;
    };
    for (const auto& [key, why] : damaged) {
        const QByteArray bytes = _held[key];
        if (const QByteArray* before = good_in_prev(key)) {
            _held[key] = *before;
            _held_checks[key] = binary_store::check_of(*before);
            _not_in_file.insert(key);
            _notes.push_back({.kind = FileNote::Kind::KeyRestored, .why = why, .key = key, .blob = bytes});
        } else {
            _damaged_keys.insert(key);
            _notes.push_back({.kind = FileNote::Kind::KeyDamaged, .why = why, .key = key, .blob = bytes});
        }
    }
    for (const auto& [key, blob] : _held) {
        if (damaged.count(key)) continue;
        if (const QByteArray* before = good_in_prev(key); before && *before != blob) _offers.emplace(key, *before);
    }
}

void StorageService::replace_by_session_locked(const struct stat& seen, const QByteArray& bytes, FileNote note,
                                               bool writing) {
    // A copy first, then the replacement (the caller's write, or one here), so that a kill
    // between them leaves the file where it was, to be met again, and never no file at all.
    note.where = copy_aside_once(seen, bytes);
    note.from = fs_path(_path);
    // Told once the session's state is in its place.
    _replaced_note = std::move(note);
    // Known from now on, not kept as the previous state, and replaced even by a save that
    // changes nothing: a replacement that fails is tried at the next save, not copied again.
    _held_id = id_of(seen);
    _state = FileState::Damaged;
    if (!writing) write_locked(_held, _held_checks);
}

fs::path StorageService::copy_aside_once(const struct stat& seen, const QByteArray& bytes) {
    const FileId id = id_of(seen);
    if (_copied && _copied->first == id) return _copied->second;
    const fs::path p = fs_path(_path);
    fs::path kept = write_aside(folder_of(p), p.stem().string(), p.extension().string(), bytes);
    _copied.emplace(id, kept);
    return kept;
}

void StorageService::write_locked(const binary_store::Store& store, const binary_store::Checks& known) {
    try {
        replace_locked(store, known);
        return;
    } catch (const NoRoomError&) {
        // Keeping the save before costs a second state's room. While the file in place is a good
        // one, whole, it is given up for the new state, once; not while the save before holds
        // what the file in place has lost, nor while the two are one file, which frees nothing.
        std::error_code ec;
        if (!whole_locked() || one_file_with_previous_locked() || !fs::remove(previous_path(), ec)) throw;
    }
    _notes.push_back({.kind = FileNote::Kind::PreviousGivenUp, .where = previous_path()});
    replace_locked(store, known);
}

void StorageService::replace_locked(const binary_store::Store& store, const binary_store::Checks& known) {
    AtomicFileWriter out(fs_path(_path));  // creates the folder when it is missing
    // Only a file that holds every blob whole becomes the save before: one whose blob failed its
    // check (restored from the save before, or found damaged) would take the good one's place.
    if (whole_locked()) out.keep_replaced_as(previous_path());
    binary_store::Checks checks = binary_store::write_store(out, store, known);
    const FileId written = written_id(out);
    // The file holds `store` from the rename on, even when the folder's sync after it fails.
    const auto in_place = [&] {
        _held = store;
        _held_checks = std::move(checks);
        // A blob written anew holds its check again; one carried over stays as it was.
        std::erase_if(_damaged_keys, [&](std::int64_t key) { return _held_checks[key] == binary_store::check_of(_held[key]); });
        _not_in_file.clear();
        _held_id = written;
        _state = FileState::Good;
        if (_replaced_note) {
            _notes.push_back(std::move(*_replaced_note));
            _replaced_note.reset();
        }
        if (!out.previous_failure().empty())
            _notes.push_back({.kind = FileNote::Kind::PreviousNotKept, .where = previous_path(), .why = out.previous_failure()});
        note_mode_locked(out);
        forget_told_notices_locked();
    };
    try {
        out.commit();
    } catch (...) {
        if (out.replaced()) in_place();
        throw;
    }
    in_place();
}

StorageService::Stored StorageService::read_stored(std::int64_t key) {
    std::lock_guard g(_io_lock);
    try {
        take_file_locked(false);
    } catch (const IoError&) {
        _unread_keys[key] = Unread::Io;
        throw;
    } catch (...) {
        _unread_keys[key] = Unread::Resource;
        throw;
    }
    _unread_keys.erase(key);
    Stored out;
    if (!_damaged_keys.count(key))
        if (auto it = _held.find(key); it != _held.end()) out.blob = it->second;
    out.in_file = _state == FileState::Good && !_damaged_keys.count(key) && !_not_in_file.count(key);
    if (auto it = _offers.find(key); it != _offers.end()) {
        out.previous = std::move(it->second);
        _offers.erase(it);
    }
    return out;
}

QByteArray StorageService::read_blob(std::int64_t key) { return read_stored(key).blob; }

std::map<std::int64_t, std::string> StorageService::write_locked_keys(const std::map<std::int64_t, QByteArray>& blobs) {
    std::map<std::int64_t, std::string> refused;
    // A key refused because the file could not be read is free again once the file is gone: a
    // look first, which lifts that refusal.
    if (std::any_of(blobs.begin(), blobs.end(), [&](const auto& b) {
            const auto it = _unread_keys.find(b.first);
            return it != _unread_keys.end() && it->second == Unread::Io;
        })) {
        try {
            take_file_locked(true);
        } catch (const IoError&) {
            // still unreadable: refused below
        }
    }
    std::map<std::int64_t, QByteArray> taken;
    for (const auto& [key, blob] : blobs) {
        if (_unread_keys.count(key))
            refused.emplace(key, refusal(key));
        else
            taken.emplace(key, blob.isNull() ? QByteArray("") : blob);
    }
    if (taken.empty()) return refused;
    take_file_locked(true);
    binary_store::Store next = _held;
    binary_store::Checks known = _held_checks;
    for (const auto& [key, blob] : taken) {
        next[key] = blob;
        known.erase(key);
    }
    write_locked(next, known);
    return refused;
}

bool StorageService::write_blob(std::int64_t key, const QByteArray& blob) {
    std::lock_guard g(_io_lock);
    const auto refused = write_locked_keys({{key, blob}});
    if (!refused.empty()) throw UnreadKeyError(refused.begin()->second);
    return true;
}

std::map<std::int64_t, std::string> StorageService::write_blobs(const std::map<std::int64_t, QByteArray>& blobs) {
    std::lock_guard g(_io_lock);
    return write_locked_keys(blobs);
}

void StorageService::keep_file_current() {
    std::lock_guard g(_io_lock);
    if (_state == FileState::Unread) return;  // nothing read or written yet: nothing to keep
    take_file_locked(true);
    if (_state == FileState::Damaged || (_state == FileState::Absent && !_held.empty())) {
        write_locked(_held, _held_checks);
    } else if (_state == FileState::Good && one_file_with_previous_locked()) {
        // A restore that found no room for a file of its own: tried again at each save. The state
        // is in the file either way, so a failure here fails no save.
        try {
            write_locked(_held, _held_checks);
        } catch (const IoError& e) {
            _notes.push_back({.kind = FileNote::Kind::RestoreShared, .where = fs_path(_path), .from = previous_path(), .why = e.what()});
        }
    }
    forget_told_notices_locked();
}

std::vector<StorageService::FileNote> StorageService::take_notes() {
    std::lock_guard g(_io_lock);
    std::vector<FileNote> out;
    out.swap(_notes);
    // Whoever takes the notes tells the listener of them: the notices kept beside the state file
    // have been shown once a save comes after this.
    if (!_pending.empty()) _pending_told = true;
    return out;
}

fs::path StorageService::keep_unreadable_copy(std::int64_t key, const QByteArray& blob) {
    // Not under the lock: the copy is a file of its own, and the state file is not touched.
    return write_aside(folder_of(fs_path(_path)), copy_stem(key), ".bin", blob);
}

StorageService::Trouble StorageService::diagnose_trouble() const {
    const fs::path p = fs_path(_path);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {NOT_SAVING_FOLDER_IN_PLACE, p};
    // The nearest folder of the path that is there: a file where a folder belongs stops it.
    fs::path dir = folder_of(p);
    while (true) {
        if (::stat(dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return {NOT_SAVING_NO_FOLDER, dir};
            break;
        }
        if (errno == ENOTDIR) {
            // A file further up: find it.
            const fs::path up = dir.parent_path();
            if (up.empty() || up == dir) return {NOT_SAVING_NO_FOLDER, dir};
            dir = up;
            continue;
        }
        if (errno != ENOENT) return {errno == EACCES ? NOT_SAVING_NO_PERMISSION : NOT_SAVING_OTHER, dir};
        const fs::path up = dir.parent_path();
        if (up.empty() || up == dir) return {NOT_SAVING_OTHER, p};
        dir = up;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        if (errno == EROFS) return {NOT_SAVING_READ_ONLY, dir};
        if (errno == EACCES || errno == EPERM) return {NOT_SAVING_NO_PERMISSION, dir};
    }
    if (::stat(p.c_str(), &st) == 0 && ::access(p.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM))
        return {NOT_SAVING_NO_PERMISSION, p};
    return {NOT_SAVING_OTHER, p};
}

}  // namespace vantoli
