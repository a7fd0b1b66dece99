#include "vantoli/backend/ffav/pa_session.h"

#include <portaudio.h>

#include <QVariantMap>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "vantoli/backend/ffav/audio_library_quiet.h"
#include "vantoli/backend/ffav/jack_client_gate.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

// The process's one record of PortAudio's initialisation. Never destroyed: a thread that lets go
// of the last lease may run while the process ends.
struct Session {
    // Held across PortAudio's initialisation, termination and device reads, which PortAudio
    // allows on one thread at a time; nothing else is taken under it. Timed for the process's
    // end, which waits a while for an initialisation under way.
    std::timed_mutex m;
    // Set once at the process's end (`close_portaudio_for_exit`): PortAudio is neither
    // initialised nor terminated again. Read under m.
    std::atomic<bool> ended{false};
    // When the initialisation under way began (the steady clock's count), 0 when none is: read
    // without m, which the initialisation holds.
    std::atomic<std::int64_t> start_since{0};
    int leases = 0;
    PortAudioDevices devices;
    PortAudioCounts counts;
};

Session& session() {
    static auto* s = new Session;
    return *s;
}

// Reads the output devices of every host API; PortAudio must be initialised.
PortAudioDevices read_devices() {
    PortAudioDevices out;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) throw Error(std::string("Could not list output devices: ") + Pa_GetErrorText(count));
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info || info->maxOutputChannels <= 0) continue;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
        QVariantMap d;
        d.insert(QStringLiteral("device_index"), i);
        d.insert(QStringLiteral("name"), QString::fromUtf8(info->name ? info->name : ""));
        d.insert(QStringLiteral("api_name"), QString::fromUtf8(api && api->name ? api->name : ""));
        d.insert(QStringLiteral("max_output_channels"), info->maxOutputChannels);
        d.insert(QStringLiteral("default_sample_rate"), info->defaultSampleRate);
        out.outputs.append(d);
    }
    const PaDeviceIndex def = Pa_GetDefaultOutputDevice();
    out.default_output = def == paNoDevice ? -1 : def;
    return out;
}

double seconds_since(std::int64_t since) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::chrono::duration<double>(std::chrono::steady_clock::duration(now - since)).count();
}

// Marks PortAudio's initialisation as under way for as long as it lives, and with a logger
// watches it from a thread of its own ("PortAudioWatch"): one that has not ended after
// PORTAUDIO_START_REPORT_SEC says what it waits for, and its end is told too. The thread owns what
// it touches (its token, the logger, the mark of its report); what it asks about is the process's.
class StartUnderWay {
public:
    StartUnderWay(Session& s, const LoggerPtr& logger)
        : _s(s),
          _since(std::chrono::steady_clock::now().time_since_epoch().count()),
          _logger(logger) {
        _s.start_since.store(_since);
        if (!logger) return;
        _thread.start("PortAudioWatch", [token = _token, logger, reported = _reported] {
            if (token.wait_for(PORTAUDIO_START_REPORT_SEC)) return;
            const std::optional<std::string> what = portaudio_waits_for();
            log_line(logger, LogLevel::Warning, "[PORTAUDIO] ",
                     "PortAudio's start has not ended after " +
                         format_fixed(PORTAUDIO_START_REPORT_SEC, 0) + " s: it waits in " +
                         what.value_or("its device scan"));
            reported->store(true);
        });
    }
    ~StartUnderWay() {
        _token.cancel();
        _thread.join_for(1.0);
        _s.start_since.store(0);
        if (_reported->load())
            log_line(
                _logger, LogLevel::Warning, "[PORTAUDIO] ",
                "PortAudio's start ended after " + format_fixed(seconds_since(_since), 1) + " s");
    }
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;

private:
    Session& _s;
    const std::int64_t _since;
    LoggerPtr _logger;
    CancelToken _token;
    std::shared_ptr<std::atomic<bool>> _reported = std::make_shared<std::atomic<bool>>(false);
    WorkerThread _thread;
};

// Whichever way a process that used PortAudio exits (a test program's end, an exit() from
// anywhere), before the libraries' own clean-up.
void end_portaudio_at_exit(int status, void*) { end_portaudio_before_exit(status); }

}  // namespace

class PortAudioLease {
public:
    PortAudioLease() = default;
    ~PortAudioLease() {
        Session& s = session();
        std::lock_guard g(s.m);
        if (--s.leases > 0) return;
        // At the process's end the exit tears down what a termination would touch.
        if (s.ended.load()) return;
        s.counts.streams_open_at_termination = s.counts.open_streams;
        s.devices = {};
        Pa_Terminate();
        ++s.counts.terminations;
    }
    PortAudioLease(const PortAudioLease&) = delete;
    PortAudioLease& operator=(const PortAudioLease&) = delete;
};

PortAudioLeasePtr acquire_portaudio(const LoggerPtr& logger) {
    Session& s = session();
    std::lock_guard g(s.m);
    if (s.ended.load()) throw ClosedError("PortAudio is closed: the program is ending");
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] { ::on_exit(&end_portaudio_at_exit, nullptr); });
    if (s.leases == 0) {
        quiet_audio_libraries();
        PaError err = paNoError;
        {
            const StartUnderWay under_way(s, logger);
            err = Pa_Initialize();
        }
        if (err != paNoError) throw Error(std::string("PortAudio initialisation failed: ") + Pa_GetErrorText(err));
        ++s.counts.initialisations;
        try {
            s.devices = read_devices();
            ++s.counts.device_reads;
        } catch (...) {
            // The list is read again on the next refresh; an empty one until then.
            s.devices = {};
        }
    }
    ++s.leases;
    return std::make_shared<const PortAudioLease>();
}

PortAudioDevices portaudio_devices(const PortAudioLease&, bool refresh) {
    Session& s = session();
    std::lock_guard g(s.m);
    // After the process's end a refresh keeps the list: PortAudio is not touched again.
    if (refresh && !s.ended.load()) {
        s.devices = read_devices();
        ++s.counts.device_reads;
    }
    return s.devices;
}

PortAudioCounts portaudio_counts() {
    Session& s = session();
    std::lock_guard g(s.m);
    PortAudioCounts out = s.counts;
    out.leases = s.leases;
    return out;
}

void portaudio_stream_opened() {
    Session& s = session();
    std::lock_guard g(s.m);
    ++s.counts.open_streams;
}

void portaudio_stream_closed() {
    Session& s = session();
    std::lock_guard g(s.m);
    --s.counts.open_streams;
}

bool close_portaudio_for_exit(double timeout_sec) {
    Session& s = session();
    // First the mark, then the wait: whoever takes the lock after the wait sees the mark.
    s.ended.store(true);
    std::unique_lock g(s.m, std::defer_lock);
    return g.try_lock_for(std::chrono::duration<double>(std::max(0.0, timeout_sec)));
}

std::optional<std::string> portaudio_waits_for(bool detail) {
    if (const std::optional<JackOpenUnderWay> jack = jack_open_under_way()) {
        if (!detail) return "JACK's client open";
        if (jack->server_socket.empty())
            return "JACK's client open, which may start a JACK server (JACK_START_SERVER)";
        return "JACK's client open: a JACK server listens at " + jack->server_socket +
               ", and JACK's library waits for that server to answer or for its database in " +
               jack_database_folder() +
               ", which a JACK program that ended while it held its lock leaves locked";
    }
    if (session().start_since.load() != 0)
        return "its device scan (a sound server or a device does not answer)";
    return std::nullopt;
}

void end_portaudio_before_exit(int status) {
    if (close_portaudio_for_exit(PORTAUDIO_EXIT_WAIT_SEC)) return;
    std::string line =
        "[PORTAUDIO] the PortAudio start did not end in time; the program ends without its exit's "
        "clean-up";
    if (const std::optional<std::string> what = portaudio_waits_for())
        line += " (it waits in " + *what + ")";
    line += "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(nullptr);
    std::_Exit(status);
}

// ---------------------------------------------------------------------------------------------

struct PortAudioKeeper::Core {
    LoggerPtr logger;
    std::mutex m;
    PortAudioLeasePtr lease;  // under m
    bool released = false;    // under m
};

PortAudioKeeper::PortAudioKeeper(LoggerPtr logger) : _core(std::make_shared<Core>()) {
    _core->logger = std::move(logger);
    auto core = _core;
    // The thread owns the core: a start that outlives the keeper lets go of its lease itself.
    _thread.start("PortAudioOpen", [core] {
        const auto t0 = std::chrono::steady_clock::now();
        PortAudioLeasePtr lease;
        try {
            lease = acquire_portaudio(core->logger);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            log_line(core->logger, LogLevel::Debug, "[PORTAUDIO] ",
                     "initialised in " + std::to_string(static_cast<long>(ms)) + " ms, " +
                         std::to_string(portaudio_devices(*lease).outputs.size()) + " output devices");
        } catch (const std::exception& e) {
            log_line(core->logger, LogLevel::Warning, "[PORTAUDIO] ",
                     std::string(e.what()) + "; it is tried again when sound is needed");
        }
        {
            std::lock_guard g(core->m);
            // A release that came first: the lease goes at once, below, outside the lock.
            if (!core->released) core->lease = std::move(lease);
        }
        lease.reset();
    });
}

PortAudioKeeper::~PortAudioKeeper() {
    release();
    // A start still in the sound libraries as the process ends could meet them half torn down: it
    // is waited for a while; one that hangs owns what it touches and lets go of its lease itself.
    if (!_thread.join_for(2.0))
        log_line(_core->logger, LogLevel::Warning, "[PORTAUDIO] ", "the PortAudio start did not end in time");
}

void PortAudioKeeper::release() {
    PortAudioLeasePtr lease;
    {
        std::lock_guard g(_core->m);
        _core->released = true;
        lease = std::move(_core->lease);
    }
    // The termination, when this was the last lease, runs here, outside the keeper's lock.
    lease.reset();
}

}  // namespace vantoli
