#include "vantoli/services/storage/storage_service.h"

#include <filesystem>
#include <string>

#include "vantoli/core/errors.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {

namespace {
std::filesystem::path fs_path(const QString& p) { return std::filesystem::path(p.toStdString()); }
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
