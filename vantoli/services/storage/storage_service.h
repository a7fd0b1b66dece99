#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "vantoli/core/errors.h"

namespace vantoli {

class AtomicFileWriter;

// A save of a key whose stored blob could not be read: refused, the stored blob kept as it is.
class UnreadKeyError : public Error {
public:
    using Error::Error;
};

// Keeps each bus service's state blob, one per store key, in one state file. The file is read
// once and then held: a save writes what the service holds with the new blobs in place, and the
// file is read again only when it is no longer the one this service last read or wrote (someone
// else replaced or changed it). Each replacement keeps the file it replaces beside it as the
// previous generation (`previous_path`), the state of the save before, which a start falls back
// on when the state file is damaged. One lock serialises all calls.
class StorageService {
public:
    explicit StorageService(const QString& path);

    const QString& path() const { return _path; }
    // "state-previous.bin" beside "state.bin": the file as the save before left it.
    std::filesystem::path previous_path() const;

    // The stored blob, or an empty one when the file or the key does not exist. A state file
    // that is damaged (it does not decode) is set aside and the previous generation taken in
    // its place, or, without a good one, a new start made (see FileNote); the blob comes from
    // what was taken. Throws when the file cannot be read (IoError), or when the machine could
    // not decode it (ResourceError, std::bad_alloc): the key is then marked unread, and the file
    // stays as it is.
    QByteArray read_blob(std::int64_t key);

    // Stores the blob under the key and keeps every other key as it is; returns true or throws.
    // A key whose last read failed is not written (UnreadKeyError): the listener's stored blob is
    // worth more than a state that was built without it. A state file found damaged, or gone, is
    // set aside and replaced by what the service holds.
    bool write_blob(std::int64_t key, const QByteArray& blob);

    // Stores every blob under its key in one replacement of the file, every other key kept as
    // it is, so a process killed at any moment leaves either all of them or none in the file.
    // Keys whose last read failed are left out (as write_blob refuses them) and come back with
    // the reason; the others are written together, or not at all when the file cannot be read
    // or replaced (throws).
    std::map<std::int64_t, std::string> write_blobs(const std::map<std::int64_t, QByteArray>& blobs);

    // For a save that changes nothing: when the state file is no longer what this service last
    // wrote and it is damaged or gone, it is set aside and written again from what the service
    // holds; a file someone else wrote that decodes is taken as it is. Throws as write_blobs.
    void keep_file_current();

    // Writes a copy of `blob`, which the key's owner could not read, to a new dated file beside
    // the state file; returns the copy's path. Throws IoError.
    std::filesystem::path keep_unreadable_copy(std::int64_t key, const QByteArray& blob);

    // What happened to the state file on its own during the calls since the last take, oldest
    // first; the caller tells the listener.
    struct FileNote {
        enum class Kind {
            // Damaged when read, and no good previous generation: set aside, a new state begun.
            StartedAfresh,
            // Damaged when read: set aside, and the previous generation (`from`) taken instead.
            RestoredPrevious,
            // Found damaged at a save: set aside, and replaced by what the service holds.
            ReplacedBySession,
            // Replaced by someone else with a file that decodes, which was taken as it is.
            TakenAsFound,
            // Replaced, but the file it replaced could not be kept as the previous generation.
            PreviousNotKept,
        };
        Kind kind;
        std::filesystem::path where;  // where the damaged file now lies
        std::filesystem::path from;   // the previous generation taken
        std::string why;              // the decode error, or why the previous was not kept
    };
    std::vector<FileNote> take_notes();

    // What keeps the state file from being read or replaced, as the file system shows it now:
    // one of the NOT_SAVING_ reasons, and the path it is about.
    struct Trouble {
        int reason = 0;
        std::filesystem::path where;
    };
    Trouble diagnose_trouble() const;

private:
    // The file as a read or a write of this service left it; a file that differs in any of
    // these was changed by someone else.
    struct FileId {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const FileId&) const = default;
    };
    FileId file_id() const;
    FileId written_id(const AtomicFileWriter& out) const;
    // A copy of the damaged file `bytes` (as `seen`) beside the state file, made once.
    std::filesystem::path copy_aside_once(const struct stat& seen, const QByteArray& bytes);
    static FileId id_of(const struct stat& st);

    // Makes `_held` what the file holds, reading it when it is new to this service or has
    // changed. A damaged file is set aside: replaced by what is held, when the service holds
    // the state already (by the caller's own write when `writing`); else by the previous
    // generation when that is good, or by nothing (a new start). True when the file now on the
    // disk is a good one, which a replacement keeps as the previous generation.
    bool take_file_locked(bool writing);
    // Writes `store` as the whole state file, keeping the file it replaces as the previous one
    // when `keep_previous`, and holds it once written.
    void write_locked(std::map<std::int64_t, QByteArray> store, bool keep_previous);

    const QString _path;
    std::mutex _io_lock;
    std::set<std::int64_t> _unread_keys;
    std::optional<std::map<std::int64_t, QByteArray>> _held;
    FileId _held_id;
    bool _held_good = false;  // the file at _held_id decodes to _held
    std::vector<FileNote> _notes;
    std::optional<FileNote> _replaced_note;  // a damaged file set aside, until its replacement is written
    bool _must_rewrite = false;               // the file at _held_id is a damaged one, copied aside
    // The damaged file last copied aside, and where the copy lies: one copy of each.
    std::optional<std::pair<FileId, std::filesystem::path>> _copied;
};

}  // namespace vantoli
