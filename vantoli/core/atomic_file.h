#pragma once

// The program's one way to write a file. The bytes go to a new temporary file in the target's
// folder (made with no more permissions than the file it replaces); once complete, the temporary is synced to the disk, given the mode of the file it
// replaces (a new file gets the mode any new file would; where the file system keeps no modes the
// write goes on without, see mode_failure), renamed over the target, and the folder
// is synced so the rename lasts too. The target holds its old or its new complete content at
// every moment: a failure at any step up to the rename removes the temporary, leaves the old file
// as it was and throws IoError. Only the folder's sync comes after the rename: when it fails, the
// new content is in place and complete (the rename itself may not survive a power cut) and
// IoError says so ("... was replaced, but ..."). The temporary has no name until the commit
// (where the file system allows it), so a process killed mid-write leaves nothing behind;
// elsewhere, and for the instant between naming and renaming, it is a hidden
// ".<target name>.<random>.tmp" beside the target. Never a torn target.
// The sync is the writer's default; see Durability for the files that do without it.

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantoli {

// What a writer does when the target's folder does not exist.
enum class MissingFolder {
    Create,  // makes it, with its parents: the program's own folders
    Fail,    // throws IoError: a place the listener chose, which is not made again behind them
};

// What a commit survives. `Synced`: a power cut too (the file and its folder reach the disk
// before the commit returns). `Unsynced`: a crash or kill of the program only (the rename still
// replaces the whole file at once, but the system writes both when it pleases, so after a power
// cut the target may be old, new or empty); for records of data that is itself never synced,
// such as the media cache's manifests, where a sync would promise nothing.
enum class Durability { Synced, Unsynced };

class AtomicFileWriter {
public:
    // Creates the temporary file, and the target's folder (with its parents) unless `missing`
    // says otherwise. Throws IoError.
    explicit AtomicFileWriter(std::filesystem::path target, MissingFolder missing = MissingFolder::Create,
                              Durability durability = Durability::Synced);
    AtomicFileWriter(std::filesystem::path target, Durability durability)
        : AtomicFileWriter(std::move(target), MissingFolder::Create, durability) {}
    // Removes the temporary unless `commit` succeeded; never throws.
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Appends to the temporary. Throws IoError; the writer can then only be dropped.
    void write(const char* data, std::size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    void write(const QByteArray& bytes) { write(bytes.constData(), static_cast<std::size_t>(bytes.size())); }

    // Syncs and closes the temporary, renames it over the target and syncs the folder. Throws
    // IoError; the temporary is gone either way. After a failure `replaced` tells whether the
    // target already holds the new content (only the folder's sync failed).
    void commit();
    // As `commit`, but the file only takes the target's name while no file has it: a file that
    // has it throws FileExistsError and stays as it was (the temporary is gone). For files that
    // must never take an earlier one's place, such as the copies the program puts aside.
    void commit_new();
    bool replaced() const { return _replaced; }

    // Asks `commit` to keep the file it replaces under `previous` (beside the target: the same
    // file system), one generation of it: the name given to it in one step as well, replacing
    // the file there, so `previous` too holds an older or a newer complete content at every
    // moment. The file keeps its bytes as they lie on the disk (a second name for them where the
    // file system allows it, else a copy through this writer). Where the target is no regular
    // file, or none is there, `previous` stays as it was. Not keeping it fails no commit: the
    // target is replaced all the same and `previous_failure` says why it was not kept.
    void keep_replaced_as(std::filesystem::path previous) { _previous = std::move(previous); }
    // Empty unless the last commit could not keep the file it replaced.
    const std::string& previous_failure() const { return _previous_failure; }

    // Gives the file the mode of `source` (a regular file) at the commit instead of that of the
    // file it replaces: for a file that takes the place of another one, which is no longer there.
    void take_mode_of(std::filesystem::path source) { _mode_from = std::move(source); }
    // Empty unless the last commit could not give the file the mode it was to keep (the file
    // system refused it); the file was written all the same.
    const std::string& mode_failure() const { return _mode_failure; }

    // The temporary's descriptor, for callers that fill it by other means (a copy between
    // descriptors); -1 once committed or failed.
    int fd() const { return _fd; }

    // Asks the system to start writing bytes [offset, offset + size) of the temporary to the disk
    // now, without waiting for it, so that the commit's sync waits only for what is left. For
    // callers that fill the descriptor themselves; `write` does it on its own as a large file
    // grows. Safe from another thread while the writer lives; never fails (the sync at the
    // commit covers every byte whatever happens here).
    void start_writeback(std::int64_t offset, std::int64_t size) const noexcept;
    const std::filesystem::path& target() const { return _target; }

private:
    void commit_as(bool replace);
    void link_temporary();
    void keep_previous() noexcept;
    void abandon() noexcept;

    std::filesystem::path _target;
    std::filesystem::path _temp;
    int _fd = -1;
    std::int64_t _written = 0;   // bytes appended by `write`
    std::int64_t _kicked_to = 0;  // their disk write was started up to here
    bool _replaced = false;
    Durability _durability = Durability::Synced;
    std::filesystem::path _previous;
    std::string _previous_failure;
    std::filesystem::path _mode_from;
    std::string _mode_failure;
};

// The whole content in one go, through AtomicFileWriter. Throws IoError.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       MissingFolder missing = MissingFolder::Create, Durability durability = Durability::Synced);
inline void write_file_atomic(const std::filesystem::path& target, std::string_view bytes, Durability durability) {
    write_file_atomic(target, bytes, MissingFolder::Create, durability);
}
inline void write_file_atomic(const std::filesystem::path& target, const QByteArray& bytes,
                              MissingFolder missing = MissingFolder::Create) {
    write_file_atomic(target, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), missing);
}

// Gives the file at `from` the name `to`, in one step, only while no file has that name:
// FileExistsError when one has, IoError for any other failure; the file then keeps its name.
// Both names must be on one file system.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The named temporaries the writer left in `dir` for targets whose names end in `suffix`: those
// of writes cut off between naming and renaming, or on a file system where every temporary is
// named. Empty when the folder cannot be listed.
std::vector<std::filesystem::path> leftover_temporaries(const std::filesystem::path& dir, std::string_view suffix);

}  // namespace vantoli
