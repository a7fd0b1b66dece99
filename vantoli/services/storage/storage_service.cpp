#include "vantoli/services/storage/storage_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "vantoli/core/atomic_file.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/set_aside.h"
#include "vantoli/services/storage/binary_store.h"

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

StorageService::StorageService(const QString& path) : _path(path) {}

fs::path StorageService::previous_path() const {
    const fs::path p = fs_path(_path);
    return p.parent_path() / (p.stem().string() + "-previous" + p.extension().string());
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

bool StorageService::take_file_locked(bool writing) {
    const FileId now = file_id();
    if (_held && now == _held_id) return now.exists && _held_good;
    const fs::path p = fs_path(_path);
    bool missing = false;
    struct stat seen {};
    const QByteArray bytes = read_whole(p, &missing, &seen);
    if (missing || bytes.isEmpty()) {
        // Nothing there: what is held, if anything, is written at the next save.
        if (!_held) _held.emplace();
        _held_id = missing ? FileId{} : id_of(seen);
        _held_good = false;
        return false;
    }
    std::string damage;
    try {
        binary_store::Store store = binary_store::loads(bytes);
        const bool replaced_behind = _held.has_value();
        _held = std::move(store);
        _held_id = id_of(seen);
        _held_good = true;
        _must_rewrite = false;
        if (replaced_behind) _notes.push_back({FileNote::Kind::TakenAsFound, p, {}, {}});
        return true;
    } catch (const std::exception& e) {
        // Memory or zlib's set-up failing says nothing of the file: it stays, unread.
        if (!binary_store::is_damage(e)) throw;
        damage = e.what();
    }

    if (_held) {
        // Damaged while this service held the state: the session's state takes its place. A copy
        // first, then the replacement (the caller's write, or one here), so that a kill between
        // them leaves the damaged file where it was, to be met again, and never no file at all.
        const fs::path kept = copy_aside_once(seen, bytes);
        // Told once the session's state is in its place.
        _replaced_note = FileNote{FileNote::Kind::ReplacedBySession, kept, {}, damage};
        // Known from now on, no previous state to keep, and to be replaced even by a save that
        // changes nothing: a replacement that fails is tried at the next save, not copied again.
        _held_id = id_of(seen);
        _held_good = false;
        _must_rewrite = true;
        if (!writing) write_locked(*_held, false);
        return _held_good;
    }

    // Met damaged first: the save before, when it left a good file.
    const fs::path prev = previous_path();
    QByteArray prev_bytes;
    std::optional<binary_store::Store> prev_store;
    try {
        bool prev_missing = false;
        struct stat prev_seen {};
        prev_bytes = read_whole(prev, &prev_missing, &prev_seen);
        if (!prev_missing && !prev_bytes.isEmpty()) prev_store = binary_store::loads(prev_bytes);
    } catch (const IoError&) {
        // A previous file that cannot be read is no fall-back.
    } catch (const std::exception& e) {
        if (!binary_store::is_damage(e)) throw;  // no fall-back yet: the state file stays as it is
    }
    if (prev_store) {
        const fs::path kept = copy_aside_once(seen, bytes);
        AtomicFileWriter out(p);
        out.write(prev_bytes);
        const FileId written = written_id(out);
        out.commit();
        _held = std::move(*prev_store);
        _held_id = written;
        _held_good = true;
        // A key that could not be read before keeps its stored blob; the others start from it.
        for (auto it = _unread_keys.begin(); it != _unread_keys.end();)
            it = _held->count(*it) ? std::next(it) : _unread_keys.erase(it);
        _notes.push_back({FileNote::Kind::RestoredPrevious, kept, prev, damage});
        return true;
    }
    const fs::path moved = move_aside(p);
    _held.emplace();
    _held_id = {};
    _held_good = false;
    // Every key starts again from nothing; the keys marked unread were so because of this file.
    _unread_keys.clear();
    _notes.push_back({FileNote::Kind::StartedAfresh, moved, {}, damage});
    return false;
}

fs::path StorageService::copy_aside_once(const struct stat& seen, const QByteArray& bytes) {
    const FileId id = id_of(seen);
    if (_copied && _copied->first == id) return _copied->second;
    const fs::path p = fs_path(_path);
    fs::path kept = write_aside(folder_of(p), p.stem().string(), p.extension().string(), bytes);
    _copied.emplace(id, kept);
    return kept;
}

void StorageService::write_locked(binary_store::Store store, bool keep_previous) {
    AtomicFileWriter out(fs_path(_path));  // creates the folder when it is missing
    if (keep_previous) out.keep_replaced_as(previous_path());
    binary_store::write_store(out, store);
    const FileId written = written_id(out);
    // The file holds `store` from the rename on, even when the folder's sync after it fails.
    const auto in_place = [&] {
        _held = std::move(store);
        _held_id = written;
        _held_good = true;
        _must_rewrite = false;
        if (_replaced_note) {
            _notes.push_back(std::move(*_replaced_note));
            _replaced_note.reset();
        }
        if (!out.previous_failure().empty())
            _notes.push_back({FileNote::Kind::PreviousNotKept, previous_path(), {}, out.previous_failure()});
    };
    try {
        out.commit();
    } catch (...) {
        if (out.replaced()) in_place();
        throw;
    }
    in_place();
}

QByteArray StorageService::read_blob(std::int64_t key) {
    std::lock_guard g(_io_lock);
    try {
        take_file_locked(false);
    } catch (...) {
        _unread_keys.insert(key);
        throw;
    }
    _unread_keys.erase(key);
    auto it = _held->find(key);
    return it == _held->end() ? QByteArray() : it->second;
}

bool StorageService::write_blob(std::int64_t key, const QByteArray& blob) {
    const QByteArray value = blob.isNull() ? QByteArray("") : blob;
    std::lock_guard g(_io_lock);
    if (_unread_keys.count(key)) throw UnreadKeyError(refusal(key));
    const bool keep_previous = take_file_locked(true);
    binary_store::Store next = *_held;
    next[key] = value;
    write_locked(std::move(next), keep_previous);
    return true;
}

std::map<std::int64_t, std::string> StorageService::write_blobs(const std::map<std::int64_t, QByteArray>& blobs) {
    std::map<std::int64_t, std::string> refused;
    std::lock_guard g(_io_lock);
    std::map<std::int64_t, QByteArray> taken;
    for (const auto& [key, blob] : blobs) {
        if (_unread_keys.count(key))
            refused.emplace(key, refusal(key));
        else
            taken.emplace(key, blob.isNull() ? QByteArray("") : blob);
    }
    if (taken.empty()) return refused;
    const bool keep_previous = take_file_locked(true);
    binary_store::Store next = *_held;
    for (const auto& [key, blob] : taken) next[key] = blob;
    write_locked(std::move(next), keep_previous);
    return refused;
}

void StorageService::keep_file_current() {
    std::lock_guard g(_io_lock);
    if (!_held) return;  // nothing read or written yet: nothing to keep
    take_file_locked(false);
    if ((_must_rewrite || !file_id().exists) && !_held->empty()) write_locked(*_held, false);
}

std::vector<StorageService::FileNote> StorageService::take_notes() {
    std::lock_guard g(_io_lock);
    std::vector<FileNote> out;
    out.swap(_notes);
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
