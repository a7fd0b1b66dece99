// The transport state blob as storage hands it over at start-up: "TRS3" with its varint lengths,
// or an earlier plain-JSON form. The import must never fail hard; what it exports afterwards
// must read back, whole when it is no longer the stored blob kept as it came.
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/services/transport/transport_service.h"

namespace {

struct World {
    vantoli::EventBus bus{0};
    std::shared_ptr<vantoli::MediaCacheService> cache = std::make_shared<vantoli::MediaCacheService>();
    std::shared_ptr<vantoli::TransportService> make() {
        auto manager = std::make_shared<vantoli::PlaybackBackendManager>(
            vantoli::create_default_playback_backend_registry(), vantoli::BackendDependencies{cache, nullptr});
        vantoli::TransportService::Options o;
        o.media_cache = cache;
        o.backend_manager = manager;
        o.media_source_tools = std::make_shared<vantoli::FfavSourceTools>();
        return vantoli::TransportService::create(bus, o);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    const QByteArray blob(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    auto svc = world.make();
    try {
        svc->import_stored_state(blob);
    } catch (const std::exception&) {
        // Earlier forms may refuse a value; the gateway then imports nothing.
    }
    const QByteArray out = svc->export_state_bytes();
    auto again = world.make();
    if (!out.startsWith("TRS3") && out != blob) __builtin_trap();
    if (out.startsWith("TRS3")) {
        // What we write reads back without an error, and with nothing left out.
        const vantoli::BlobRead read = again->import_stored_state(out);
        if (out != blob && !read.read_whole()) __builtin_trap();
    }
    svc->close();
    again->close();
    return 0;
}
