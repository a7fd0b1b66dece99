/*
 * Gives tests a view into the audio engine's private parts and a way to run its decoding without a
 * sound device. The decode probe starts the engine's decode loop on a thread of its own and
 * empties the ring on the calling thread until the ring is drained, then copies what the run left
 * in the shared state.
 */
#include "support/engine_probe.h"

#include <thread>

#include "vantoli/backend/ffav/engine.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/backend/ffav/ringbuffer.h"
#include "vantoli/core/errors.h"

namespace vantoli {

std::int64_t engine_sample_pos(AudioEngine& engine) {
    try {
        // The call runs on the control thread with a limit of five seconds; a closed stream shows
        // as ClosedError and counts as position 0.
        return engine.pa_thread().call("read the output position", [](PaStreamOut& pa) { return pa.get_sample_pos(); },
                                       5.0);
    } catch (const ClosedError&) {
        return 0;
    }
}

const RingBuffer* AudioEngineProbe::ring(const AudioEngine& engine) { return engine._ringbuffer.get(); }

const RingBuffer* AudioEngineProbe::spare_ring(const AudioEngine& engine) { return engine._spare_ring.get(); }

AudioEngineProbe::Decoded AudioEngineProbe::decode(const std::string& source, double start_sec, LoggerPtr logger,
                                                   int rate, int channels) {
    auto shared = std::make_shared<AudioEngine::Shared>();
    shared->logger = std::move(logger);
    DecodeRunConfig run;
    run.output_sample_rate = rate;
    run.decode_channels = channels;
    run.start_pos_sec = start_sec;
    run.epoch = 1;
    // Ten seconds of room, all of it read ahead: the run never waits for a reader to play.
    constexpr std::int64_t kRoomSec = 10;
    // At 48000 Hz this is room for 480000 frames.
    auto ring = std::make_shared<RingBuffer>(kRoomSec * rate, channels);
    run.min_read_ahead_frames = ring->capacity_frames();
    auto token = std::make_shared<int>(0);
    // The run is handed the same token that is recorded here as the active one.
    shared->active_decode_token = token;
    std::thread worker([=] { AudioEngine::_decode_loop(shared, run, source, CancelToken(), ring, token); });
    Decoded out;
    out.channels = channels;
    out.rate = rate;
    std::vector<float> block(static_cast<std::size_t>(rate) * channels);
    // Read as an output would, woken by each write and by the end mark.
    while (!ring->drained()) {
        const std::int64_t n = ring->read(block.data(), rate);
        if (n > 0)
            out.samples.insert(out.samples.end(), block.begin(), block.begin() + n * channels);
        else
            ring->wait_for_fill(1, 1.0);
    }
    // The run must be over before its error, tail and jumps are read below.
    worker.join();
    out.error = shared->last_decode_error;
    out.undecodable_tail_sec = shared->undecodable_tail_sec;
    out.jumps = shared->jumps;
    return out;
}

double AudioEngineProbe::Decoded::source_time_at(std::int64_t frame, double start) const {
    double jumped = 0.0;
    // The totals are cumulative, so the last entry at or before the frame wins. With jumps (48000,
    // 0.5) and (96000, 1.25), rate 48000 and start 10, frame 96000 gives 10 + 2 + 1.25 = 13.25.
    for (const auto& [at, total] : jumps)
        if (at <= frame) jumped = total;
    return start + static_cast<double>(frame) / rate + jumped;
}

}  // namespace vantoli
