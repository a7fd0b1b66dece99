// The all-playlists file a listener imports (or a bare stored blob in its place): unpacked,
// decoded, its covers written out, and swapped into a playlists service. Whatever imports must
// export and import again to the same playlists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "fuzz_support.h"
#include "vantoli/services/playlist/playlist_import.h"
#include "vantoli/services/playlist/playlists_persistence.h"
#include "vantoli/services/playlist/playlists_service.h"
#include "vantoli/services/playlist/playlists_state_codec.h"

namespace {

using namespace vantoli;

// No scanning: the import queues an early scan of the tracks it brought.
struct NoScanner : MetadataScanner {
    void start() override {}
    void stop() override {}
    void set_notify(std::function<void()>) override {}
    void ensure_versions_at_least(const std::vector<VersionFloor>&) override {}
    void enqueue_scan(const std::vector<ScanItem>&, int) override {}
    std::vector<std::int64_t> pop_changed_ids(int) override { return {}; }
    std::vector<SortKeysItem> get_sort_keys_items(const std::vector<std::int64_t>&) override { return {}; }
    std::vector<MetadataRow> get_batch(const std::vector<std::int64_t>&, int, const std::vector<VersionFloor>&) override {
        return {};
    }
    void forget_tracks(const std::vector<std::int64_t>&) override {}
    ScanStats stats() override { return {}; }
    MetadataEntry force_read_cover(std::int64_t track_id, const QString& path) override {
        MetadataEntry e;
        e.track_id = track_id;
        e.path = path;
        return e;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static PlaylistsService svc = [] {
        PlaylistsService::Options o;
        o.metadata = std::make_shared<NoScanner>();
        return PlaylistsService(nullptr, o);
    }();
    if (svc.import_state_bytes(vantoli::fuzz::bytes(data, size))) {
        if (!svc.import_state_bytes(svc.export_playlist_bytes(0, QStringLiteral("state")).bytes)) __builtin_trap();
        // Covers now point at this machine's copies, which export and import as themselves.
        const QByteArray again = svc.export_state_bytes();
        if (!svc.import_state_bytes(svc.export_playlist_bytes(0, QStringLiteral("state")).bytes)) __builtin_trap();
        if (svc.export_state_bytes() != again) __builtin_trap();
    }
    std::error_code ec;
    std::filesystem::remove_all(imported_covers_dir().toStdString(), ec);
    return 0;
}
