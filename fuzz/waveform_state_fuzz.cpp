// The waveform service's stored settings.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/services/waveform/waveform_service.h"

namespace {

struct Waveform {
    vantoli::fuzz::ScratchDir dir{"waveform"};
    std::shared_ptr<vantoli::EventBus> bus = std::make_shared<vantoli::EventBus>();
    std::shared_ptr<vantoli::WaveformService> service =
        vantoli::WaveformService::create(bus, {}, QString::fromStdString(dir.path.string()));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Waveform w;
    if (w.service->import_stored_state(vantoli::fuzz::bytes(data, size)).read_at_all()) {
        const QByteArray again = w.service->export_state_bytes();
        // What is written reads back as the state file's blob, whole, to the same bytes.
        if (!w.service->import_stored_state(again).read_whole() || w.service->export_state_bytes() != again)
            __builtin_trap();
    }
    return 0;
}
