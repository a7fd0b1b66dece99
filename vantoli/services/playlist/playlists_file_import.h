#pragma once

// The reads of playlist files: an import's file (PL_IMPORT_PLAYLIST_FILE), and each playlist
// file an add names among its entries, read on a "pl-import" worker of its own and handed back
// to the bus thread (PL_INTERNAL_IMPORT_READ), where its items go in a chunk at a time. A reader
// never touches the playlists.

#include <QString>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/task_group.h"
#include "vantoli/services/playlist/playlists_gateway_context.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

class PlaylistsFileImport {
public:
    explicit PlaylistsFileImport(PlaylistsGatewayContext& ctx);
    PlaylistsFileImport(const PlaylistsFileImport&) = delete;
    PlaylistsFileImport& operator=(const PlaylistsFileImport&) = delete;

    // Hands the read of a playlist file to a reader; its number, 0 when none could start (the
    // gateway is shutting down, or no thread could be made). `for_add`: a playlist file among an
    // add's entries, for which the add under way waits; else the file of an import into playlist
    // `pid`, added under `corr` once it is back.
    std::int64_t start_read(const QString& path, bool for_add, std::int64_t pid = 0, std::int64_t corr = 0,
                            const QString& last_dir = QString());
    // A reader's answer, on the bus thread.
    void on_read(const BusMessage& msg);

    // Imports whose playlist file is being read or waits to be taken back on the bus thread; one
    // counts until the bus thread has posted what follows from its items.
    int pending() const { return _shared->imports_pending.load(); }
    // Every import handed to a reader so far.
    std::int64_t started() const { return _shared->imports_started.load(); }
    // Waits for the readers up to `seconds`; one inside a slow file is left to end alone.
    bool join_for(double seconds) { return _shared->import_readers.join_for(seconds); }

private:
    // What the readers share with the gateway; the threads own it.
    struct Shared {
        explicit Shared(std::shared_ptr<PlaylistsWorkerPost> p) : post(std::move(p)), import_readers(post->stop) {}
        struct ImportRead {
            bool is_file = false;
            std::vector<ImportItem> items;
            std::string error;
        };
        std::shared_ptr<PlaylistsWorkerPost> post;
        TaskGroup import_readers;
        // Playlist files read, by read id, until the bus thread takes them.
        std::mutex import_m;
        std::map<std::int64_t, ImportRead> imports_read;
        // Imports started, and those not yet finished: an import finishes once the bus thread has
        // taken its items back and posted what follows from them.
        std::atomic<std::int64_t> imports_started{0};
        std::atomic<int> imports_pending{0};

        static void read_import(const std::shared_ptr<Shared>& p, std::int64_t seq, const QString& path,
                                const PlaylistFileReader& reader, const CancelToken& cancel);
    };
    // An import whose file is being read. Bus thread only.
    struct PendingImport {
        std::int64_t pid = 0;
        std::int64_t corr = 0;
        QString path;
        QString last_dir;
        // A playlist file among an add's entries: the add under way waits for it.
        bool for_add = false;
    };

    PlaylistsGatewayContext& _ctx;
    std::shared_ptr<Shared> _shared;
    std::map<std::int64_t, PendingImport> _pending_imports;
    std::int64_t _import_seq = 0;
};

}  // namespace vantoli
