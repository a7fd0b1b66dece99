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

namespace vantoli {

// Keeps each bus service's state blob, one per store key, in one state file. Every call
// re-reads the file, so the file is the only copy of the state; one lock serialises all calls.
class StorageService {
public:
    explicit StorageService(const QString& path);

    const QString& path() const { return _path; }

    // The stored blob, or an empty one when the file or the key does not exist. Throws when
    // the file cannot be read or decoded.
    QByteArray read_blob(std::int64_t key);

    // Stores the blob under the key and keeps every other key as it is; returns true or throws.
    // A key whose last read failed is not written: the listener's stored blob is worth more
    // than a state that was built without it.
    bool write_blob(std::int64_t key, const QByteArray& blob);

    // ---- What cannot be read is put aside beside the state file, never deleted.

    // Moves the state file, when it does not decode, to a new dated name beside it, so a new one
    // can start; returns that name. None when the file decodes or is gone by now (another caller
    // may have moved it). Throws IoError when it cannot be read or moved: it then stays.
    std::optional<std::filesystem::path> set_aside_undecodable_file();
    // Writes a copy of `blob`, which the key's owner could not read, to a new dated file beside
    // the state file; returns the copy's path. Throws IoError.
    std::filesystem::path keep_unreadable_copy(std::int64_t key, const QByteArray& blob);

    // Stores every blob under its key in one replacement of the file, every other key kept as
    // it is, so a process killed at any moment leaves either all of them or none in the file.
    // Keys whose last read failed are left out (as write_blob refuses them) and come back with
    // the reason; the others are written together, or not at all when the file cannot be read
    // or replaced (throws).
    std::map<std::int64_t, std::string> write_blobs(const std::map<std::int64_t, QByteArray>& blobs);

private:
    const QString _path;
    std::mutex _io_lock;
    std::set<std::int64_t> _unread_keys;
};

}  // namespace vantoli
