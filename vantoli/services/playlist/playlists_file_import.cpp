#include "vantoli/services/playlist/playlists_file_import.h"

#include <QStringList>
#include <exception>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/file_checks.h"

namespace vantoli {

using namespace payload;

PlaylistsFileImport::PlaylistsFileImport(PlaylistsGatewayContext& ctx)
    : _ctx(ctx), _shared(std::make_shared<Shared>(ctx.workers)) {}

std::int64_t PlaylistsFileImport::start_read(const QString& path, bool for_add, std::int64_t pid, std::int64_t corr,
                                             const QString& last_dir) {
    if (_ctx.shut_down) return 0;
    const std::int64_t seq = ++_import_seq;
    auto shared = _shared;
    const PlaylistFileReader reader = _ctx.svc.playlist_file_reader();
    _pending_imports[seq] = PendingImport{pid, corr, path, last_dir, for_add};
    ++shared->imports_started;
    ++shared->imports_pending;
    if (shared->import_readers.start("pl-import", [shared, seq, path, reader](const CancelToken& cancel) {
            Shared::read_import(shared, seq, path, reader, cancel);
        }))
        return seq;
    _pending_imports.erase(seq);
    --shared->imports_pending;
    return 0;
}

void PlaylistsFileImport::Shared::read_import(const std::shared_ptr<Shared>& p, std::int64_t seq, const QString& path,
                                              const PlaylistFileReader& reader, const CancelToken& cancel) {
    ImportRead r;
    r.is_file = path_is_file(path);
    if (r.is_file) {
        try {
            r.items = reader(path);
        } catch (const std::exception& e) {
            r.error = e.what();
        } catch (...) {
            r.error = "cannot read the playlist file";
        }
        if (r.error.empty() && r.items.empty()) r.error = "Empty/unsupported playlist";
    }
    if (!cancel.cancelled()) {
        {
            std::lock_guard g(p->import_m);
            p->imports_read[seq] = std::move(r);
        }
        p->post->post(
            BusMessage(T_PLAYLISTS_SERVICE, PL_INTERNAL_IMPORT_READ, wire::ImportRead{seq}.encode(), 0, 0, T_PLAYLISTS_SERVICE));
    }
}

void PlaylistsFileImport::on_read(const BusMessage& msg) {
    const std::int64_t seq = wire::ImportRead::decode(msg.payload).serial;
    const auto pending = _pending_imports.find(seq);
    if (pending == _pending_imports.end()) return;
    const PendingImport imp = pending->second;
    _pending_imports.erase(pending);
    // Counted finished only after what it posts, so whoever sees the count drop and then waits for
    // the bus finds those messages delivered.
    struct Finished {
        Shared& p;
        ~Finished() { --p.imports_pending; }
    } finished{*_shared};
    Shared::ImportRead read;
    {
        std::lock_guard g(_shared->import_m);
        const auto it = _shared->imports_read.find(seq);
        if (it == _shared->imports_read.end()) return;
        read = std::move(it->second);
        _shared->imports_read.erase(it);
    }
    if (imp.for_add) {
        // The add may be gone with its playlist; what was read then goes nowhere.
        if (!_ctx.runtime.awaits_file_read(seq)) return;
        // A file gone since is read again by the add, which then adds it as it is.
        if (read.is_file) _ctx.svc.put_read_playlist_file(imp.path, std::move(read.items), std::move(read.error));
        _ctx.continue_add(_ctx.runtime.file_read_back(seq));
        return;
    }
    // A path that names no file goes in as it is, as in any add.
    if (read.is_file) _ctx.svc.put_read_playlist_file(imp.path, std::move(read.items), std::move(read.error));
    _ctx.continue_add(
        _ctx.runtime.on_add_tracks(imp.pid, QStringList{imp.path}, imp.corr, _ctx.publisher, imp.last_dir));
}

}  // namespace vantoli
