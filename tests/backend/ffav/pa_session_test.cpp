#include "vantoli/backend/ffav/pa_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "support/silent_pulse_server.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

// Runs in a process of its own, since the process's end of PortAudio is for good: a start held in
// the PulseAudio device's connect by a server that answers nothing is waited for, and after the
// end nothing initialises or terminates PortAudio again. Ends the process with 0 when all holds,
// else says what did not and ends with 1.
[[noreturn]] void check_the_exit_waits_for_a_start_under_way() {
    std::string failed;
    const auto expect = [&](bool ok, const char* what) {
        if (!ok) failed += std::string(what) + "; ";
    };
    test::SilentPulseServer pulse;
    expect(pulse.ok(), "the silent server listens");
    // Before any thread of the check reads the environment.
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    const PortAudioCounts before = portaudio_counts();
    expect(before.leases == 0, "nothing holds PortAudio at first");

    PortAudioLeasePtr held;
    std::thread start([&] {
        try {
            held = acquire_portaudio();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the start failed: %s\n", e.what());
        }
    });
    pulse.connected().wait();  // the start is now inside PortAudio's device scan
    expect(!close_portaudio_for_exit(0.2), "the end gives up on a start that does not end in time");

    bool ended_in_time = false;
    std::thread end([&] { ended_in_time = close_portaudio_for_exit(120.0); });
    pulse.stop();  // the connect under way fails, and the scan goes on to its end
    end.join();
    start.join();
    expect(ended_in_time, "the end waits for the start under way");
    expect(held != nullptr, "the start under way gets its lease");
    const PortAudioCounts after_start = portaudio_counts();
    expect(after_start.initialisations == before.initialisations + 1, "PortAudio was initialised once");

    held.reset();
    bool refused = false;
    try {
        auto late = acquire_portaudio();
    } catch (const ClosedError&) {
        refused = true;
    }
    expect(refused, "a lease asked for after the end is refused");
    const PortAudioCounts after = portaudio_counts();
    expect(after.leases == 0, "no lease is left");
    expect(after.terminations == before.terminations, "the last lease let go does not terminate PortAudio");
    expect(after.initialisations == after_start.initialisations, "nothing initialises PortAudio after the end");

    if (!failed.empty()) std::fprintf(stderr, "failed: %s\n", failed.c_str());
    std::fflush(stderr);
    pulse.remove_folder();
    std::_Exit(failed.empty() ? 0 : 1);
}

// A process that exits by any way other than the program's main (a test program's end, an exit()
// from anywhere) while a start hangs in the sound libraries: its exit hook gives the start its
// time, then ends the process with the status asked for, before the exit's clean-up.
[[noreturn]] void exit_while_a_start_hangs() {
    test::SilentPulseServer pulse;
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    std::thread([] {
        try {
            auto lease = acquire_portaudio();
        } catch (const std::exception&) {
            // the start this test holds back may fail once the process ends under it
        }
    }).detach();
    pulse.connected().wait();
    std::exit(3);
}

TEST(PortAudioSessionDeathTest, TheProcessEndWaitsForAStartUnderWayAndThenLeavesPortAudioAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_the_exit_waits_for_a_start_under_way(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit_while_a_start_hangs(), ::testing::ExitedWithCode(3),
                "the PortAudio start did not end in time; the program ends without its exit's clean-up");
}

}  // namespace
}  // namespace vantoli
