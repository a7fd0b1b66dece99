#include "vantoli/services/storage/storage_service.h"

#include <filesystem>
#include <string>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/set_aside.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {

namespace {
std::filesystem::path fs_path(const QString& p) { return std::filesystem::path(p.toStdString()); }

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
}  // namespace

StorageService::StorageService(const QString& path) : _path(path) {}

QByteArray StorageService::read_blob(std::int64_t key) {
    std::lock_guard g(_io_lock);
    binary_store::Store store;
    try {
        store = binary_store::load_store(fs_path(_path));
    } catch (...) {
        _unread_keys.insert(key);
        throw;
    }
    _unread_keys.erase(key);
    auto it = store.find(key);
    return it == store.end() ? QByteArray() : it->second;
}

bool StorageService::write_blob(std::int64_t key, const QByteArray& blob) {
    const QByteArray value = blob.isNull() ? QByteArray("") : blob;
    std::lock_guard g(_io_lock);
    if (_unread_keys.count(key))
        throw IoError("the stored state of key " + std::to_string(key) +
                      " could not be read at start; it is kept unchanged");
    const std::filesystem::path p = fs_path(_path);
    binary_store::Store store = binary_store::load_store(p);
    store[key] = value;
    binary_store::save_store(p, store);  // creates the folder when it is missing
    return true;
}

std::optional<std::filesystem::path> StorageService::set_aside_undecodable_file() {
    std::lock_guard g(_io_lock);
    const std::filesystem::path p = fs_path(_path);
    try {
        binary_store::load_store(p);
        return std::nullopt;  // it decodes (or is gone): nothing to put aside
    } catch (const binary_store::DecodeError&) {
        // does not decode: moved aside below
    } catch (const binary_store::DecompressError&) {
        // does not inflate: moved aside below
    }
    // Every key starts again from nothing; the keys marked unread were so because of this file.
    std::filesystem::path moved = move_aside(p);
    _unread_keys.clear();
    return moved;
}

std::filesystem::path StorageService::keep_unreadable_copy(std::int64_t key, const QByteArray& blob) {
    const std::filesystem::path p = fs_path(_path);
    const std::filesystem::path folder = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
    // Not under the lock: the copy is a file of its own, and the state file is not touched.
    return write_aside(folder, copy_stem(key), ".bin", blob);
}

std::map<std::int64_t, std::string> StorageService::write_blobs(const std::map<std::int64_t, QByteArray>& blobs) {
    std::map<std::int64_t, std::string> refused;
    std::lock_guard g(_io_lock);
    std::map<std::int64_t, QByteArray> taken;
    for (const auto& [key, blob] : blobs) {
        if (_unread_keys.count(key))
            refused.emplace(key, "the stored state of key " + std::to_string(key) +
                                     " could not be read at start; it is kept unchanged");
        else
            taken.emplace(key, blob.isNull() ? QByteArray("") : blob);
    }
    if (taken.empty()) return refused;
    const std::filesystem::path p = fs_path(_path);
    binary_store::Store store = binary_store::load_store(p);
    for (const auto& [key, blob] : taken) store[key] = blob;
    binary_store::save_store(p, store);
    return refused;
}

}  // namespace vantoli
