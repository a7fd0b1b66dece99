#include "support/engine_probe.h"

#include <any>

#include "vantoli/backend/ffav/engine.h"
#include "vantoli/backend/ffav/pa_stream.h"

namespace vantoli {

std::int64_t engine_sample_pos(AudioEngine& engine) {
    try {
        return std::any_cast<std::int64_t>(engine.pa_thread().call_pa(
            "get_sample_pos", [](PaStreamOut& pa) { return std::any(pa.get_sample_pos()); }));
    } catch (...) {
        return 0;
    }
}

}  // namespace vantoli
