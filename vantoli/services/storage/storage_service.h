#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <ctime>
#include <exception>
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
#include "vantoli/services/storage/binary_store.h"
#include "vantoli/services/storage/pending_notices.h"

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
// on when the state file is damaged, empty, missing or cannot be read, and a blob whose check
// fails falls back on alone. Every record is written with a check that any changed byte fails.
// One lock serialises all calls.
class StorageService {
public:
    explicit StorageService(const QString& path);

    const QString& path() const { return _path; }
    // "state-previous.bin" beside "state.bin": the file as the save before left it.
    std::filesystem::path previous_path() const;
    // "state-notices.bin" beside it: what a start had to tell of the state file itself (set aside,
    // the save before restored, or a new state begun), kept until a session has shown it, so a
    // start killed before then tells it again at the next (see pending_notices.h). Gone once a
    // save comes after the notes that told it were taken.
    std::filesystem::path notices_path() const;

    // The stored blob, or an empty one when the file or the key does not exist, or when the key's
    // blob fails its check and the save before holds no good one (see FileNote). A state file
    // that is damaged, empty, missing or cannot be read is taken from the previous generation
    // when that one decodes; a damaged one without it is set aside and a new start made. Throws
    // when the file cannot be read and there is no previous generation to take (IoError), or when
    // the machine could not decode it (ResourceError, std::bad_alloc): the key is then marked
    // unread, and the file stays as it is.
    QByteArray read_blob(std::int64_t key);

    // As read_blob, with the blob of the same key in the save before when that one passed its
    // check and differs: the owner falls back on it when it cannot read the stored one whole.
    // Each key's is handed out once.
    struct Stored {
        QByteArray blob;
        QByteArray previous;
        // Whether the file holds `blob` under the key: not while a blob from the save before
        // stands in for one that failed its check, nor while the state came from there and has
        // not been written yet.
        bool in_file = true;
    };
    Stored read_stored(std::int64_t key);

    // Stores the blob under the key and keeps every other key as it is; returns true or throws.
    // A key whose last read failed is not written (UnreadKeyError): the listener's stored blob is
    // worth more than a state that was built without it. A state file found damaged, or gone, is
    // set aside and replaced by what the service holds. A replacement that fails for want of room
    // gives up the previous generation (while the state file in place is a good one) and is tried
    // once more; only that failure is thrown.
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
            // Damaged, empty, missing or unreadable when first read (`found`): the previous
            // generation (`from`) taken instead; a damaged or empty file set aside (`where`), or
            // left in place when it could not be (`not_kept` says why).
            RestoredPrevious,
            // Found damaged at a save: set aside, and replaced by what the service holds.
            ReplacedBySession,
            // Could not be read at the start, and readable since: set aside, and replaced by what
            // the service holds, which came from the previous generation.
            UnreadReplaced,
            // Replaced by someone else with a file that decodes, which was taken as it is.
            TakenAsFound,
            // Replaced, but the file it replaced could not be kept as the previous generation.
            PreviousNotKept,
            // A replacement found no room, so the previous generation was given up for it.
            PreviousGivenUp,
            // The blob of `key` failed its check (`why`); `blob` is its bytes, which nothing took.
            // Restored: the save before's blob of the key, which passed its check, is held instead.
            KeyRestored,
            KeyDamaged,
            // The previous generation could not be decoded for want of memory (`why`): nothing to
            // fall back on this time.
            PreviousUnread,
            // Temporaries of the state file's writes that an earlier run left (`count`), removed.
            TemporariesRemoved,
            // A start before this one set the state file aside (`key`: the SET_ASIDE_STATE_FILE
            // key it was told with, `where`) and was stopped before a save came after its notice:
            // told again.
            EarlierUntold,
            // The restored state could not be written as a file of its own (`why`): the state
            // file is a second name for the previous one (`from`) until a save writes it anew;
            // or not even that (`not_kept`), the state then held alone.
            RestoreShared,
            // Written, but its folder could not be synced (`why`): the next write syncs it again.
            FolderNotSynced,
            // Written, but the file system kept no mode of the file (`why`).
            ModeNotKept,
            // The notices kept until shown could not be read, kept or removed (`why`).
            NoticesTrouble,
        };
        enum class Found { Damaged, Empty, Missing, Unreadable };
        Kind kind = Kind::TakenAsFound;
        std::filesystem::path where{};  // where the damaged file now lies
        std::filesystem::path from{};   // the previous generation taken
        std::string why{};              // the decode error, or why the previous was not kept
        Found found = Found::Damaged;
        std::string not_kept{};         // why a damaged file could not be set aside
        std::int64_t key = 0;
        QByteArray blob{};
        std::size_t count = 0;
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
    // What this service knows of the file at its path.
    enum class FileState {
        Unread,      // not looked at yet
        Good,        // decodes to what is held: kept as the previous generation when replaced,
                     // while none of its blobs fails its check (whole_locked)
        Absent,      // nothing worth keeping there (no file, or an empty one): written at the next save
        Damaged,     // a damaged file, set aside or known lost: replaced at the next save, never kept
        Unreadable,  // a file that cannot be read: never written over while it stays so
    };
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
    // Why a key was not read: the file could not be read, or the machine could not decode it.
    enum class Unread { Io, Resource };

    FileId file_id() const;
    FileId written_id(const AtomicFileWriter& out) const;
    static FileId id_of(const struct stat& st);

    // Makes `_held` what the file holds, reading it when it is new to this service or has
    // changed, and moves `_state` on (see FileState and FileNote). `writing`: the caller writes
    // the file next, so a damaged one found needs no replacement here.
    void take_file_locked(bool writing);
    // The first look: the file, or the previous generation in its place.
    void first_take_locked(const QByteArray& bytes, bool missing, const struct stat& seen,
                           const std::exception_ptr& unreadable);
    // The previous generation when it decodes (its blobs whose checks fail left out), else none.
    std::optional<binary_store::CheckedStore> read_previous() const;
    // Holds `prev` as the state, and writes it as the state file (none is in place by now), a
    // file of its own, so the state file is whole again for any reader; where there is no room
    // for it, a second name for the previous file; false when neither could be made, the state
    // then held alone.
    bool restore_previous_locked(binary_store::CheckedStore prev);
    // The file in place is good and every blob in it passes its check: the only kind that
    // becomes the save before, or gives it up for room.
    bool whole_locked() const;
    // The state file and the previous one are two names of one file (a restore without room).
    bool one_file_with_previous_locked() const;
    void note_mode_locked(const AtomicFileWriter& out);
    // The notices a start kept until shown (notices_path): read at the first look, added to as
    // the state file is set aside, and removed once a save comes after they were taken.
    void read_pending_notices_locked();
    void keep_pending_notice_locked(PendingNotice notice);
    void forget_told_notices_locked();
    // Holds a decoded store, its blobs that fail their checks as found (damaged, read as empty).
    void hold_locked(binary_store::CheckedStore store);
    // A file this service did not write in place of what it holds: copied aside once, then
    // replaced by the state held.
    void replace_by_session_locked(const struct stat& seen, const QByteArray& bytes, FileNote note, bool writing);
    // Takes a decoded file as the state; blobs that fail their checks come from the previous
    // generation when it holds good ones.
    void hold_checked_locked(binary_store::CheckedStore file, const struct stat& seen);
    void remove_stale_temporaries_locked();
    // Writes `store` as the whole state file, keeping the file it replaces as the previous one
    // when that one is good, and holds it once written; once more after a failure for room.
    void write_locked(const binary_store::Store& store, const binary_store::Checks& known);
    void replace_locked(const binary_store::Store& store, const binary_store::Checks& known);
    std::filesystem::path copy_aside_once(const struct stat& seen, const QByteArray& bytes);
    std::map<std::int64_t, std::string> write_locked_keys(const std::map<std::int64_t, QByteArray>& blobs);

    const QString _path;
    const struct timespec _made;  // temporaries older than this are no live write's
    std::mutex _io_lock;
    FileState _state = FileState::Unread;
    std::map<std::int64_t, Unread> _unread_keys;
    binary_store::Store _held;
    binary_store::Checks _held_checks;       // the check each held blob is written with
    std::set<std::int64_t> _damaged_keys;    // held as found, failing their checks: read as empty
    std::set<std::int64_t> _not_in_file;     // held from the save before in place of damaged ones
    std::map<std::int64_t, QByteArray> _offers;  // the save before's blobs, until handed out
    FileId _held_id;
    std::vector<FileNote> _notes;
    std::optional<FileNote> _replaced_note;  // a file set aside, told once its replacement is written
    std::vector<PendingNotice> _pending;     // kept in notices_path until shown
    bool _pending_told = false;              // taken by take_notes since the last was added
    bool _notices_on_disk = false;           // notices_path exists, to be removed once shown
    // The file last copied aside, and where the copy lies: one copy of each.
    std::optional<std::pair<FileId, std::filesystem::path>> _copied;
};

}  // namespace vantoli
