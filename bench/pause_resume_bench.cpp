// From the resume of a paused track to its sound at the speaker, beside mpv doing the same with
// the same file on the same sink. Both play into a null sink of this process's own on the
// PulseAudio server that scripts/start-test-audio.sh starts (the transport through ALSA's
// PulseAudio plugin, mpv through its own PulseAudio output), and `parec` listens to the sink's
// monitor: the time is taken from the resume command (TR_CMD_PAUSE on the bus; mpv's "pause" off
// on its IPC socket) to the arrival of the first block of sound parec hands over. A silent low-latency stream keeps the sink rendering in short
// blocks, as a real device does; the monitor's own delay is in both figures alike. The two take
// turns, which one goes first alternating, so both meet the same load.
//
// mpv is needed for the comparison only (scripts/install-deps.sh --bench installs it).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_support.h"
#include "services/transport/transport_fakes.h"
#include "support/audio_gen.h"
#include "support/pulse_sink.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

using namespace transport_test;
using bench::Clock;
using bench::ms_between;

constexpr int kRate = 48000;
constexpr float kSoundLevel = 1e-3f;  // the test tone peaks at 0.5; the sink's silence is 0

// Starts `argv` with its standard output into a pipe (when `out` is given) and its input from
// /dev/null; the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, int* out = nullptr) {
    int fds[2] = {-1, -1};
    if (out && ::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        if (out) ::dup2(fds[1], 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (out) {
        ::close(fds[1]);
        *out = pid > 0 ? fds[0] : -1;
        if (pid <= 0) ::close(fds[0]);
    }
    return pid;
}

void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Listens to the sink's monitor through parec and tells when sound began.
class MonitorEar {
public:
    MonitorEar() {
        _pid = spawn({"parec", "-d", test::PulseSink::sink_name().toStdString() + ".monitor", "--format=float32le",
                      "--rate=48000", "--channels=2", "--raw", "--latency-msec=2"},
                     &_fd);
        if (_pid > 0) _reader = std::thread([this] { read_loop(); });
    }
    ~MonitorEar() {
        end_child(_pid);  // the reader then meets the end of its input
        if (_reader.joinable()) _reader.join();
        if (_fd >= 0) ::close(_fd);
    }
    bool ok() const { return _pid > 0; }

    // Waits until `quiet_sec` of silence have come since `after` (or since the last sound).
    bool wait_quiet(Clock::time_point after, double quiet_sec, double timeout_sec = 10.0) {
        std::unique_lock g(_m);
        return _cv.wait_for(g, std::chrono::duration<double>(timeout_sec), [&] {
            const auto from = std::max(after, _last_sound);
            return _last_arrival > from && std::chrono::duration<double>(_last_arrival - from).count() >= quiet_sec;
        });
    }
    // The moment the first sound after `after` was played, or none within the time-out.
    std::optional<Clock::time_point> sound_after(Clock::time_point after, double timeout_sec = 10.0) {
        std::unique_lock g(_m);
        std::optional<Clock::time_point> found;
        _cv.wait_for(g, std::chrono::duration<double>(timeout_sec), [&] {
            for (const auto& t : _sound_starts)
                if (t > after) {
                    found = t;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    void read_loop() {
        std::vector<float> buf(2 * 256);
        std::size_t quiet_run = kRate;  // frames of silence in a row
        for (;;) {
            const ssize_t n = ::read(_fd, buf.data(), buf.size() * sizeof(float));
            if (n <= 0) break;
            const auto arrived = Clock::now();
            const std::size_t frames = static_cast<std::size_t>(n) / (2 * sizeof(float));
            std::lock_guard g(_m);
            for (std::size_t i = 0; i < frames; ++i) {
                const bool loud = std::fabs(buf[2 * i]) > kSoundLevel || std::fabs(buf[2 * i + 1]) > kSoundLevel;
                if (!loud) {
                    ++quiet_run;
                    continue;
                }
                // Sound after 10 ms of silence starts anew; a tone's zero crossings never last that long.
                if (quiet_run >= kRate / 100) _sound_starts.push_back(arrived);
                quiet_run = 0;
                _last_sound = arrived;
            }
            _last_arrival = arrived;
            _cv.notify_all();
        }
    }

    pid_t _pid = -1;
    int _fd = -1;
    std::thread _reader;
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<Clock::time_point> _sound_starts;
    Clock::time_point _last_sound{};
    Clock::time_point _last_arrival{};
};

// mpv, started paused, driven over its IPC socket.
class Mpv {
public:
    Mpv(const QString& file, const QString& socket_path) : _socket(socket_path.toStdString()) {
        _pid = spawn({"mpv", "--no-config", "--really-quiet", "--no-video", "--ao=pulse", "--pause", "--keep-open=yes",
                      "--input-ipc-server=" + _socket, file.toStdString()});
        for (int i = 0; i < 200 && _fd < 0 && _pid > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", _socket.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
                _fd = fd;
            else
                ::close(fd);
        }
    }
    ~Mpv() {
        if (_fd >= 0) ::close(_fd);
        end_child(_pid);
    }
    bool ok() const { return _fd >= 0; }
    pid_t pid() const { return _pid; }
    void set_pause(bool paused) {
        const std::string line =
            std::string(R"({"command":["set_property","pause",)") + (paused ? "true" : "false") + "]}\n";
        [[maybe_unused]] const ssize_t n = ::write(_fd, line.data(), line.size());
    }

private:
    std::string _socket;
    pid_t _pid = -1;
    int _fd = -1;
};

struct Player {
    QTemporaryDir home;
    EventBus bus;
    std::unique_ptr<BusRecorder> rec;
    std::shared_ptr<MediaCacheService> media_cache;
    std::shared_ptr<TransportService> svc;

    Player() {
        ::setenv("HOME", home.path().toUtf8().constData(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() + "/.cache").toUtf8().constData(), 1);
        rec = std::make_unique<BusRecorder>(bus);
        media_cache = std::make_shared<MediaCacheService>();
        auto manager = std::make_shared<PlaybackBackendManager>(create_default_playback_backend_registry(),
                                                                BackendDependencies{media_cache, nullptr});
        TransportService::Options o;
        o.progress_period_ms = 50;
        o.media_cache = media_cache;
        o.backend_manager = manager;
        o.media_source_tools = std::make_shared<FfavSourceTools>();
        svc = TransportService::create(bus, o);
    }
    void post(std::int64_t op, const QVariantList& payload) {
        bus.post(BusMessage(T_TRANSPORT, op, payload, 0, 0, T_PLAYBACK));
    }
    bool wait_state(int state, std::size_t after) {
        return rec->wait_for([&](const std::vector<BusRecorder::Rec>& rs) {
            std::size_t seen = 0;
            for (const auto& r : rs)
                if (r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED && seen++ >= after &&
                    r.list().at(3).toInt() == state)
                    return true;
            return false;
        }, 20.0);
    }
    std::size_t states() { return rec->of(T_UI, TRE_PLAYBACK_STATE_CHANGED).size(); }
};

void BM_ResumeToSound_TransportVersusMpv(benchmark::State& state) {
    bench::ensure_core_app("pause_resume_bench");
    if (!test::PulseSink::use_in_this_process())
        return state.SkipWithError("no PulseAudio test sink: run scripts/start-test-audio.sh first");
    const bool with_mpv = std::system("command -v mpv >/dev/null 2>&1") == 0;
    QTemporaryDir media;
    AudioParams wanted;
    wanted.codec = AudioCodec::MP3;
    wanted.seconds = 600.0;
    wanted.sample_rate = 44100;
    const QString file = generate_audio(media.path(), wanted);
    test::PulseSink::KeepAwake awake;
    MonitorEar ear;
    if (!ear.ok()) return state.SkipWithError("parec could not be started");

    for (auto _ : state) {
        Player player;
        player.post(TR_CMD_PLAY, {1, 1, file});
        if (!player.wait_state(TR_STATE_PLAYING, 0)) return state.SkipWithError("playback did not start");
        std::unique_ptr<Mpv> mpv;
        if (with_mpv) {
            mpv = std::make_unique<Mpv>(file, media.path() + "/mpv.sock");
            if (!mpv->ok()) return state.SkipWithError("mpv did not open its IPC socket");
        }
        // Plays a while, pauses, and waits until the sink has fallen silent.
        auto pause_vantoli = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            const std::size_t n = player.states();
            player.post(TR_CMD_PAUSE, {});
            return player.wait_state(TR_STATE_PAUSED, n) && ear.wait_quiet(Clock::now(), 0.3);
        };
        auto pause_mpv = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            mpv->set_pause(true);
            return ear.wait_quiet(Clock::now(), 0.3);
        };
        if (!pause_vantoli()) return state.SkipWithError("the transport did not pause");
        if (!ear.wait_quiet(Clock::now(), 0.3)) return state.SkipWithError("the sink does not fall silent");

        std::vector<double> vantoli_ms, mpv_ms;
        constexpr int kRounds = 20;
        for (int i = 0; i < kRounds; ++i) {
            for (int k = 0; k < (mpv ? 2 : 1); ++k) {
                const bool ours = mpv ? (i + k) % 2 == 0 : true;
                const auto t0 = Clock::now();
                if (ours)
                    player.post(TR_CMD_PAUSE, {});
                else
                    mpv->set_pause(false);
                const auto heard = ear.sound_after(t0);
                if (!heard) return state.SkipWithError(ours ? "no sound after a resume of the transport" : "no sound after a resume of mpv");
                (ours ? vantoli_ms : mpv_ms).push_back(ms_between(t0, *heard));
                if (!(ours ? pause_vantoli() : pause_mpv())) return state.SkipWithError("a pause did not silence the sink");
            }
        }
        state.counters["vantoli_median_ms"] = bench::median_of(vantoli_ms);
        state.counters["vantoli_p90_ms"] = bench::quantile_of(vantoli_ms, 0.9);
        if (!mpv_ms.empty()) {
            state.counters["mpv_median_ms"] = bench::median_of(mpv_ms);
            state.counters["mpv_p90_ms"] = bench::quantile_of(mpv_ms, 0.9);
        }
        player.svc->close();
        player.media_cache->close();
        player.bus.shutdown(2.0);
    }
}
BENCHMARK(BM_ResumeToSound_TransportVersusMpv)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantoli
