// The effects chain on the FFmpeg back end's real-time path, heard on the exact-sample sink: two
// gain plug-ins at one half bring a tone to a quarter after their one copied block, and removing
// one while it plays brings it to a half, the removed plug-in closed only after the engine left
// the old chain.
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/vst_fixtures.h"
#include "support/wait.h"
#include "vantoli/backend/ffav/ffav_playback_backend.h"
#include "vantoli/services/vst/vst_service.h"

#include <gtest/gtest.h>

namespace vantoli {
namespace {

double peak(const std::vector<float>& w, std::size_t from, std::size_t to) {
    double p = 0.0;
    for (std::size_t i = from; i < to && i * 2 + 1 < w.size(); ++i)
        p = std::max({p, std::fabs(static_cast<double>(w[i * 2])), std::fabs(static_cast<double>(w[i * 2 + 1]))});
    return p;
}

TEST(VstPlayback, GainPluginsOnThePlayingAudioAndOneRemovedMidPlay) {
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    QTemporaryDir dir;
    const std::string wav = dir.path().toStdString() + "/tone.wav";
    make_audio(wav, "aevalsrc=0.5*sin(2*PI*997*t):s=48000:d=4");
    const std::string gain = test::copy_vst_fixture("vst_gain", dir.path());

    FfavPlaybackBackend backend(std::make_shared<PlaybackBackendSettingsSlot>(), BackendDependencies{});
    VstService svc;
    svc.add_plugin(gain, std::nullopt, "first");
    svc.add_plugin(gain, std::nullopt, "second");
    for (int i = 0; i < 2; ++i) svc.slot_state(i)->plugin->set_params_bulk({0.5}, true);

    std::atomic<std::uintptr_t> last_reported{0};
    svc.connect_effects_bridge([&](std::uintptr_t a) { backend.set_effects_chain(a); },
                               [&] {
                                   const std::uintptr_t a = backend.effects_chain_in_use();
                                   last_reported = a;
                                   return a;
                               });
    const std::uintptr_t both = svc.chain_ptr();

    sink.remove_file();
    PlaybackRequest request;
    request.source = wav;
    backend.start(request);
    ASSERT_TRUE(wait_until([&] { return backend.snapshot().position_sec >= 1.0; }));
    ASSERT_EQ(backend.effects_chain_in_use(), both);
    for (int i = 0; i < 2; ++i) {
        auto* rt = reinterpret_cast<PluginRT*>(svc.slot_state(i)->plugin->rt_ptr());
        EXPECT_EQ(rt->skip_blocks, 0) << "each plug-in copied one block and then processed";
    }

    const auto removed = svc.slot_state(0)->plugin;
    svc.remove_plugin(0);
    ASSERT_TRUE(wait_until([&] { return svc.cleanup_queue_size() == 1; }));
    EXPECT_NE(last_reported.load(), both) << "queued for closing only once the engine left the old chain";
    EXPECT_EQ(svc.retired_chain_count(), 0u);
    EXPECT_TRUE(removed->is_loaded());
    svc.run_deferred_cleanup();
    EXPECT_FALSE(removed->is_loaded());

    ASSERT_TRUE(wait_until([&] { return backend.snapshot().position_sec >= 2.5; }));
    backend.stop();
    svc.disconnect_effects_bridge();

    // The sink runs faster than the decoder and plays silence while the ring is empty; the audio
    // is what is left without those frames.
    std::vector<float> w;
    {
        const std::vector<float> all = sink.read_samples();
        for (std::size_t i = 0; i + 1 < all.size(); i += 2)
            if (all[i] != 0.0f || all[i + 1] != 0.0f) w.insert(w.end(), {all[i], all[i + 1]});
    }
    const std::size_t tail = w.size() / 2;
    ASSERT_GT(tail, 48000u * 2);
    // The plug-ins' one copied block may have been silence, played before the audio arrived.
    const std::size_t f0 = 512;
    EXPECT_NEAR(peak(w, f0, f0 + 24000), 0.125, 0.005) << "two halves: a quarter";
    EXPECT_NEAR(peak(w, tail - 9600, tail - 480), 0.25, 0.005) << "one half left";
    // Every stretch in between is at one level or the other, the quarter first: no click, no gap.
    bool switched = false;
    for (std::size_t f = f0; f + 240 < tail - 480; f += 240) {
        const double p = peak(w, f, f + 240);
        const bool quarter = std::fabs(p - 0.125) < 0.005, half = std::fabs(p - 0.25) < 0.005;
        ASSERT_TRUE(quarter || half) << "frame " << f << " peak " << p;
        if (half) switched = true;
        ASSERT_FALSE(switched && quarter) << "frame " << f;
    }
}

}  // namespace
}  // namespace vantoli
