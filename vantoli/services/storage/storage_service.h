#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <mutex>
#include <set>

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

private:
    const QString _path;
    std::mutex _io_lock;
    std::set<std::int64_t> _unread_keys;
};

}  // namespace vantoli
