#include "support/engine_probe.h"

#include "vantoli/backend/ffav/engine.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/core/errors.h"

namespace vantoli {

std::int64_t engine_sample_pos(AudioEngine& engine) {
    try {
        return engine.pa_thread().call("read the output position", [](PaStreamOut& pa) { return pa.get_sample_pos(); },
                                       5.0);
    } catch (const ClosedError&) {
        return 0;
    }
}

const RingBuffer* AudioEngineProbe::ring(const AudioEngine& engine) { return engine._ringbuffer.get(); }

const RingBuffer* AudioEngineProbe::spare_ring(const AudioEngine& engine) { return engine._spare_ring.get(); }

}  // namespace vantoli
