// The effects chain on the FFmpeg back end's real-time path, heard on the exact-sample sink: two
// gain plug-ins at one half bring a tone to a quarter after their one copied block, and removing
// one while it plays brings it to a half, the removed plug-in closed only after the engine left
// the old chain, also while the output's control thread is busy.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/chain_printers.h"
#include "support/pulse_sink.h"
#include "support/vst_fixtures.h"
#include "support/wait.h"
#include "vantoli/backend/ffav/ffav_playback_backend.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/core/event.h"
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

// Feeds a file to its reader through a named pipe in two parts: the first as soon as the reader
// opens the pipe, the rest once release() is called. The sink runs faster than real time, so
// without the gate the whole file could play before a change the test makes mid-play.
class GatedPipe {
public:
    GatedPipe(std::string path, QByteArray bytes, qsizetype first_part) : _path(std::move(path)) {
        if (::mkfifo(_path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        _writer = std::thread([this, bytes = std::move(bytes), first_part] { write_all(bytes, first_part); });
    }
    ~GatedPipe() {
        _abandon = true;
        release();
        _writer.join();
    }
    const std::string& path() const { return _path; }
    void release() { _go.set(); }
    // True once the reader has taken every byte of the first part.
    bool first_part_taken() const { return _first_done.is_set(); }

private:
    void write_all(const QByteArray& bytes, qsizetype first_part) {
        // A reader that goes away makes a write fail with EPIPE instead of ending the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        int fd = -1;
        // A write end opens only once there is a reader.
        while (fd < 0 && !_abandon) {
            fd = ::open(_path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const auto send = [&](qsizetype from, qsizetype to) {
            while (from < to) {
                const ssize_t n = ::write(fd, bytes.constData() + from, static_cast<std::size_t>(to - from));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                from += n;
            }
            return true;
        };
        if (send(0, first_part)) {
            _first_done.set();
            _go.wait();
            send(first_part, bytes.size());
        }
        ::close(fd);
    }

    std::string _path;
    std::atomic<bool> _abandon{false};
    Event _go, _first_done;
    std::thread _writer;
};

TEST(VstPlayback, GainPluginsOnThePlayingAudioAndOneRemovedMidPlay) {
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    QTemporaryDir dir;
    const std::string wav = dir.path().toStdString() + "/tone.wav";
    make_audio(wav, "aevalsrc=0.5*sin(2*PI*997*t):s=48000:d=4");
    const std::string gain = test::copy_vst_fixture("vst_gain", dir.path());
    QFile file(QString::fromStdString(wav));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The first part holds about one and a half seconds of the four; the plug-in is removed
    // while the decoder waits for the rest, so what plays after the gate is heard through one.
    GatedPipe pipe(dir.path().toStdString() + "/tone.pipe", bytes, bytes.size() * 3 / 8 / 2 * 2);

    FfavPlaybackBackend backend(std::make_shared<PlaybackBackendSettingsSlot>(), BackendDependencies{});
    VstService svc;
    svc.add_plugin(gain, std::nullopt, "first");
    svc.add_plugin(gain, std::nullopt, "second");
    for (int i = 0; i < 2; ++i) svc.slot_state(i)->plugin->set_params_bulk({0.5}, true);

    std::atomic<std::uintptr_t> last_reported{0};
    svc.connect_effects_bridge([&](std::uintptr_t a) { backend.set_effects_chain(a); },
                               [&] {
                                   const ChainInUse a = backend.effects_chain_in_use();
                                   last_reported = a.address();
                                   return a;
                               });
    const std::uintptr_t both = svc.chain_ptr();

    sink.remove_file();
    PlaybackRequest request;
    request.source = pipe.path();
    request.source_sample_rate = 48000;  // a probe would read from the pipe what the decoder needs
    backend.start(request);
    ASSERT_TRUE(wait_until([&] { return backend.snapshot().position_sec >= 1.0 && pipe.first_part_taken(); }));
    ASSERT_EQ(backend.effects_chain_in_use(), ChainInUse::of(both));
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

    pipe.release();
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
    // In between, the level is a quarter up to one frame and a half from it on: no click, no gap.
    // The stretches of 240 frames are measured from the switch both ways, as a stretch across it
    // could hold only a few frames of the half, too few to reach its peak.
    const auto loudest = [&](std::size_t f) { return std::max(std::fabs(w[f * 2]), std::fabs(w[f * 2 + 1])); };
    std::size_t switch_at = f0;
    while (switch_at < tail && loudest(switch_at) <= 0.1275f) ++switch_at;
    ASSERT_LT(switch_at, tail - 9600) << "the level never rose to a half";
    for (std::size_t f = switch_at; f >= f0 + 240; f -= 240)
        ASSERT_NEAR(peak(w, f - 240, f), 0.125, 0.005) << "frames " << f - 240 << " to " << f << ", a half from "
                                                       << switch_at;
    for (std::size_t f = switch_at; f + 240 <= tail - 480; f += 240)
        ASSERT_NEAR(peak(w, f, f + 240), 0.25, 0.005) << "frames " << f << " to " << f + 240 << ", a half from "
                                                      << switch_at;
}

// The output's control thread busy for seconds (a device slow to open or stop does that) while a
// plug-in is removed: the new chain still reaches the audio at once, and the old one is released,
// and its plug-in queued for closing, only once the audio no longer runs it.
TEST(VstPlayback, APluginRemovedWhileTheOutputControlThreadIsBusyIsReleasedOnlyOnceTheAudioLeftIt) {
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    QTemporaryDir dir;
    const std::string wav = dir.path().toStdString() + "/tone.wav";
    make_audio(wav, "aevalsrc=0.5*sin(2*PI*997*t):s=48000:d=2");
    const std::string gain = test::copy_vst_fixture("vst_gain", dir.path());

    FfavPlaybackBackend backend(std::make_shared<PlaybackBackendSettingsSlot>(), BackendDependencies{});
    // Lets the control thread go on however the test ends, before the back end closes.
    Event go;
    struct Unblock {
        Event& go;
        ~Unblock() { go.set(); }
    } unblock{go};
    VstService svc;
    svc.add_plugin(gain, std::nullopt, "removed");
    svc.add_plugin(gain, std::nullopt, "kept");
    svc.connect_effects_bridge([&](std::uintptr_t a) { backend.set_effects_chain(a); },
                               [&] { return backend.effects_chain_in_use(); });
    const std::uintptr_t both = svc.chain_ptr();
    FixtureInstance* removed = test::fixture_instance(svc.slot_state(0)->plugin->rt_ptr());
    FixtureInstance* kept = test::fixture_instance(svc.slot_state(1)->plugin->rt_ptr());

    sink.remove_file();
    PlaybackRequest request;
    request.source = wav;
    request.source_sample_rate = 48000;
    backend.start(request);
    ASSERT_TRUE(wait_until([&] { return backend.snapshot().running && removed->process_calls.load() > 0; }));
    ASSERT_EQ(backend.effects_chain_in_use(), ChainInUse::of(both));

    Event busy;
    auto blocked = backend.engine().pa_thread().submit([&](PaStreamOut&) {
        busy.set();
        go.wait();
    });
    ASSERT_TRUE(busy.wait_for(10.0));
    svc.remove_plugin(0);
    ASSERT_TRUE(wait_until([&] { return svc.cleanup_queue_size() == 1; }, 30.0));
    const int removed_calls = removed->process_calls.load();
    const int kept_calls = kept->process_calls.load();
    ASSERT_TRUE(wait_until([&] { return kept->process_calls.load() >= kept_calls + 20; })) << "the audio plays on";
    EXPECT_EQ(removed->process_calls.load(), removed_calls) << "released while the audio still ran it";
    EXPECT_EQ(backend.effects_chain_in_use(), ChainInUse::of(svc.chain_ptr())) << "the new chain reached the audio";

    go.set();
    blocked.get();
    // Closing a plug-in the audio may still run is the crash this guards against: only once the
    // checks above hold.
    if (!HasFailure()) {
        svc.run_deferred_cleanup();
        EXPECT_EQ(test::FixtureLib(gain).open_instances(), 1);
    }
    backend.stop();
    svc.disconnect_effects_bridge();
}

// The quit with an output whose control thread hangs: the back end's close gives up on the stream,
// which plays on, and the final clear, with no back end connected any more, must not free the
// chain under it. It stays, with its plug-ins loaded, until the stream is gone. The stream plays
// into a sound server of the test's own at a real device's pace: through the close's time-outs
// the exact-sample sink, which never holds a stream back, would spin the output thread.
TEST(VstPlayback, TheLastChainOutlivesAnOutputWhoseCloseHung) {
    test::PrivatePulseServer server;
    if (!server.running()) GTEST_SKIP() << "no PulseAudio server could be started";
    QTemporaryDir dir;
    const std::string wav = dir.path().toStdString() + "/tone.wav";
    make_audio(wav, "aevalsrc=0.5*sin(2*PI*997*t):s=48000:d=30");
    const std::string gain = test::copy_vst_fixture("vst_gain", dir.path());
    test::FixtureLib lib(gain);

    auto backend = std::make_shared<FfavPlaybackBackend>(std::make_shared<PlaybackBackendSettingsSlot>(),
                                                         BackendDependencies{});
    Event go;
    struct Unblock {
        Event& go;
        ~Unblock() { go.set(); }
    } unblock{go};
    VstService svc;
    svc.add_plugin(gain);
    svc.add_plugin(gain);
    svc.connect_effects_bridge([backend](std::uintptr_t a) { backend->set_effects_chain(a); },
                               [backend] { return backend->effects_chain_in_use(); }, backend.get());
    const std::uintptr_t chain = svc.chain_ptr();
    FixtureInstance* first = test::fixture_instance(svc.slot_state(0)->plugin->rt_ptr());

    PlaybackRequest request;
    request.source = wav;
    request.source_sample_rate = 48000;
    backend->start(request);
    ASSERT_TRUE(wait_until([&] { return backend->snapshot().running && first->process_calls.load() > 0; }));

    Event busy;
    auto blocked = backend->engine().pa_thread().submit([&](PaStreamOut&) {
        busy.set();
        go.wait();
    });
    ASSERT_TRUE(busy.wait_for(10.0));
    // As the quit does: the back end closed (its stop and close time out), the bridge
    // disconnected, then the chain cleared and the clean-ups run.
    backend->close();
    svc.disconnect_effects_bridge();
    svc.clear_chain();
    svc.run_deferred_cleanup(2048);
    EXPECT_EQ(svc.chain_ptr(), 0u);
    EXPECT_EQ(backend->effects_chain_in_use(), ChainInUse::of(chain)) << "the stream plays on";
    EXPECT_EQ(svc.retired_chain_count(), 1u);
    EXPECT_EQ(lib.open_instances(), 2) << "freed under the running stream";
    const int calls = first->process_calls.load();
    EXPECT_TRUE(wait_until([&] { return first->process_calls.load() >= calls + 20; })) << "the audio runs it";

    go.set();
    blocked.wait();
    // Freeing a chain the audio may still run is the crash this guards against: only once the
    // checks above hold.
    if (HasFailure()) return;
    ASSERT_TRUE(wait_until([&] { return svc.retired_chain_count() == 0; }, 30.0)) << "released once the stream is gone";
    EXPECT_EQ(backend->effects_chain_in_use(), ChainInUse::none());
    svc.run_deferred_cleanup(2048);
    EXPECT_EQ(lib.open_instances(), 0);
}

}  // namespace
}  // namespace vantoli
