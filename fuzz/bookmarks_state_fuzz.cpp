// The bookmarks' stored document. Whatever reads, whole or with records or its resume point left
// out, exports a document that reads back whole, to the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/services/bookmarks/bookmarks_service.h"

namespace {

struct Bookmarks {
    std::shared_ptr<vantoli::EventBus> bus = std::make_shared<vantoli::EventBus>();
    std::shared_ptr<vantoli::BookmarksService> service = vantoli::BookmarksService::create(bus);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Bookmarks b;
    if (b.service->import_stored_state(vantoli::fuzz::bytes(data, size)).read_at_all()) {
        const QByteArray again = b.service->export_state_bytes();
        if (!b.service->import_stored_state(again).read_whole() || b.service->export_state_bytes() != again)
            __builtin_trap();
    }
    return 0;
}
