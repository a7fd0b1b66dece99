#pragma once

// The listener's bookmarks and the one resume point, with their stored form: one compact UTF-8
// JSON document ("version" 2) that storage keeps under the bookmarks key.
//
// Every operation runs on the gateway's one worker thread; nothing here locks.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vantoli/core/blob_read.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/logger.h"
#include "vantoli/domain/bookmark_models.h"

namespace vantoli {

class BookmarksBusHandler;

struct BookmarksServiceOptions {
    LoggerPtr logger;
    // How the state document is written to bytes; the compact writer when empty. A writer may
    // throw or answer empty bytes to report a failure.
    std::function<QByteArray(const BookmarksState&)> blob_writer;
    // Storage hands over the stored bookmarks after the service is built (the application's
    // start): requests that come first wait for them.
    bool stored_state_follows = false;
};

class BookmarksService : public std::enable_shared_from_this<BookmarksService> {
    struct PrivateTag {};

public:
    static constexpr std::int64_t SPECIAL_LAST_PLAYING_ID = LAST_PLAYING_BOOKMARK_ID;
    // Deeper JSON is refused on import (the program's one limit): it cannot come from this
    // program, and walking it would exhaust the stack.
    static constexpr int MAX_JSON_DEPTH = BOOKMARK_MAX_JSON_DEPTH;

    // Makes the service with an empty state and its gateway, which subscribes to the bookmarks
    // target at once.
    static std::shared_ptr<BookmarksService> create(std::shared_ptr<EventBus> event_bus,
                                                    BookmarksServiceOptions options = {});
    BookmarksService(PrivateTag, BookmarksServiceOptions options);
    ~BookmarksService();
    BookmarksService(const BookmarksService&) = delete;
    BookmarksService& operator=(const BookmarksService&) = delete;

    BookmarksBusHandler& bus_handler() { return *_bus_handler; }

    // A snapshot is a map (null and an empty map count as empty); anything else throws
    // TypeError, and so does metadata that cannot be read.
    Bookmark create(const QVariant& snapshot);
    // Replaces the first list entry with the identifier; none when there is none.
    std::optional<Bookmark> update(const QVariant& bookmark_id, const QVariant& snapshot);
    // Removes every list entry with the identifier; whether any was removed.
    bool delete_bookmark(const QVariant& bookmark_id);
    void clear();
    // Stores the resume point, or removes it for an empty snapshot (then none).
    std::optional<Bookmark> update_last_playing(const QVariant& snapshot);
    // The stored bookmark itself (the resume point for SPECIAL_LAST_PLAYING_ID), or null.
    Bookmark* resolve(const QVariant& bookmark_id);
    // The bookmark when its state or reason changed, else null.
    Bookmark* invalidate(const QVariant& bookmark_id, const QString& reason = QString());
    Bookmark* restore(const QVariant& bookmark_id);

    QVariantMap export_state_dict() const;
    // True when read, records or a resume point that cannot be read left out alone (`loss`, when
    // given, says which); an unreadable state leaves an empty one and answers false. A failure of
    // memory is passed on, the state left as it was.
    bool import_state_dict(const BookmarkJson& data, BookmarksReadLoss* loss = nullptr);
    // The stored document; empty bytes when writing failed.
    QByteArray export_state_bytes();
    // Empty bytes reset the state. The document is read as the blob writer writes it
    // (read_stored_bookmarks). A blob that is not JSON leaves the state as it was; one that is not
    // the writer's document leaves an empty state; both are damaged. One read with records or its
    // resume point left out (a value the writer never writes) is read, with what was left out.
    // One that could not be read for want of memory leaves the state as it was and is
    // unavailable. The gateway hands a blob from
    // the state file that is damaged or read in part back to storage, which keeps a copy of it
    // beside the state file before the bookmarks are saved again.
    BlobRead import_stored_state(const QByteArray& blob);
    // The same, true when the blob was read (in part, perhaps).
    bool import_state_bytes(const QByteArray& blob);
    // The last blob imported or written; the fallback when writing fails.
    const QByteArray& last_blob() const { return _last_blob; }

    void _log(LogLevel level, const std::string& msg) const;
    Bookmark _bookmark_from_snapshot(const QVariant& snapshot, std::int64_t bookmark_id) const;

    BookmarksState state;

private:
    // Each record's bus form as last built, with the record it was built from: a state event
    // of ten thousand bookmarks rebuilds only the records that changed, and the maps it sends
    // are shared, not copied.
    struct DictCacheEntry {
        Bookmark record;
        QVariantMap dict;
    };
    QVariantMap _cached_dict(const Bookmark& b, std::unordered_map<std::int64_t, DictCacheEntry>& next) const;
    mutable std::mutex _dict_mutex;
    mutable std::unordered_map<std::int64_t, DictCacheEntry> _dict_cache;

    LoggerPtr _logger;
    std::function<QByteArray(const BookmarksState&)> _blob_writer;
    QByteArray _last_blob;
    std::unique_ptr<BookmarksBusHandler> _bus_handler;
};

// The compact stored document of a state: keys in their fixed order, no white space at all,
// non-ASCII written as UTF-8.
QByteArray write_bookmarks_blob(const BookmarksState& state);

}  // namespace vantoli
