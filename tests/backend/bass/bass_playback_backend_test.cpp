// The BASS back end over the stand-in library: what it asks of BASS, and how it fails.
#include "vantoli/backend/bass/bass_playback_backend.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/chain_printers.h"
#include "support/fake_bass_control.h"
#include "support/wait.h"
#include "vantoli/backend/effects_chain_rt.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh fake library, whose log tells which BASS calls were made and whose script
// makes chosen calls fail. A log entry reads as the call with its arguments, then its result, then
// "e" and the error code, so "=1 e0" is a success.
class BassBackendTest : public ::testing::Test {
protected:
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    test::FakeBass fake;
    QTemporaryDir dir;
    // The back end shares this slot with the fixture, so a change made after make() reaches it
    // without building it again. The bass_dll option makes it load the fake library.
    PlaybackBackendSettingsSlotPtr settings = [] {
        PlaybackBackendSettings s;
        s.options["bass_dll"] = test::FakeBass::library_path();
        return std::make_shared<PlaybackBackendSettingsSlot>(std::move(s));
    }();
    // Changes the settings the back end reads, as the manager does.
    void change(const std::function<void(PlaybackBackendSettings&)>& f) { settings->update(f); }

    std::string path(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
    // The file is made once per name and test: a later call with the same name returns the first
    // file, whatever length it asks for.
    std::string tone(const std::string& name, double seconds = 0.3) const {
        const std::string p = path(name);
        if (!fs::exists(p))
            make_audio(p, "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=" + std::to_string(seconds));
        return p;
    }
    std::unique_ptr<BassPlaybackBackend> make() {
        return std::make_unique<BassPlaybackBackend>(settings, BackendDependencies{});
    }
    static PlaybackRequest request(const std::string& source, double start = 0.0) {
        PlaybackRequest r;
        r.source = source;
        r.start_position_sec = start;
        return r;
    }
    // The message of a start that must fail.
    static std::string start_error(BassPlaybackBackend& b, const PlaybackRequest& r) {
        // The text returned when nothing is thrown matches no expected message, so an unexpected
        // success shows up as a readable mismatch. The back end is then left playing.
        try {
            b.start(r);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(started)";
    }
    // The calls of one kind, in order.
    std::vector<std::string> calls(const std::string& prefix) const { return fake.calls(prefix); }
};

// Compared as a whole list, so a missing, extra or reordered configuration call fails the test.
// The first two entries are the playback buffer and the update period, which the tests below
// change through options.
const std::vector<std::string> kDefaultConfig = {
    "BASS_SetConfig(0,500)=1 e0",  "BASS_SetConfig(1,11)=1 e0",    "BASS_SetConfig(27,30)=1 e0",
    "BASS_SetConfig(9,1)=1 e0",    "BASS_SetConfig(80,0)=1 e0",    "BASS_SetConfig(47,0)=1 e0",
    "BASS_SetConfig(56,1)=1 e0",   "BASS_SetConfig(15,5)=1 e0",    "BASS_SetConfig(12,5000)=1 e0",
    "BASS_SetConfig(11,15000)=1 e0", "BASS_SetConfig(37,15000)=1 e0",
};

TEST_F(BassBackendTest, InitialisesOncePerDeviceAndRateWithEveryConfigurationValue) {
    fake.set_devices({{"One", 1}, {"Two", 1}, {"Three", 1}});
    auto b = make();
    EXPECT_EQ(fake.query("initialized"), 0) << "construction opens no device";
    b->start(request(tone("a.wav")));
    EXPECT_EQ(calls("BASS_SetConfig"), kDefaultConfig);
    EXPECT_EQ(calls("BASS_Init"), std::vector<std::string>{"BASS_Init(-1,48000,49152)=1 e0"});

    // Same device and rate: nothing is configured again, a changed option waits.
    change([&](PlaybackBackendSettings& s) { s.options["playback_buffer_ms"] = 800; });
    // Dropping the log here makes the next checks see only the calls of the second start.
    fake.clear_log();
    b->start(request(tone("a.wav")));
    EXPECT_EQ(calls("BASS_SetConfig"), std::vector<std::string>{});
    EXPECT_EQ(calls("BASS_Init"), std::vector<std::string>{});

    // Another rate: freed and initialised again, with the option now in force.
    fake.clear_log();
    auto r = request(tone("a.wav"));
    r.output_sample_rate = 44100;
    b->start(r);
    EXPECT_EQ(calls("BASS_Free"), std::vector<std::string>{"BASS_Free()=1 e0"});
    EXPECT_EQ(calls("BASS_SetDevice"), std::vector<std::string>{}) << "the default device needs no selecting";
    EXPECT_EQ(calls("BASS_SetConfig(0,"), std::vector<std::string>{"BASS_SetConfig(0,800)=1 e0"});
    EXPECT_EQ(calls("BASS_Init"), std::vector<std::string>{"BASS_Init(-1,44100,49152)=1 e0"});

    // Device 3, then any negative index is the default device; leaving 3 selects it first.
    const struct {
        // The rows build on each other, since each start is compared with the device the previous
        // one left open. Leaving the default device needs no BASS_SetDevice. Leaving device 3
        // does, because BASS_Free acts on the currently selected device. The last row expects no
        // calls: -5 already opened the default device, and -1 means the same one.
        int device_index;
        std::vector<std::string> expected;
    } moves[] = {
        {3, {"BASS_Free()=1 e0", "BASS_Init(3,48000,49152)=1 e0"}},
        {-5, {"BASS_SetDevice(3)=1 e0", "BASS_Free()=1 e0", "BASS_Init(-1,48000,49152)=1 e0"}},
        {-1, {}},
    };
    for (const auto& m : moves) {
        change([&](PlaybackBackendSettings& s) { s.device_index = m.device_index; });
        fake.clear_log();
        b->start(request(tone("a.wav")));
        std::vector<std::string> got;
        // The three kinds are filtered from the full log in one pass, which keeps their order
        // relative to each other; asking for each kind separately would lose it.
        for (const auto& c : fake.calls())
            if (c.rfind("BASS_Free", 0) == 0 || c.rfind("BASS_Init", 0) == 0 || c.rfind("BASS_SetDevice", 0) == 0)
                got.push_back(c);
        EXPECT_EQ(got, m.expected) << "device " << m.device_index;
    }
}

TEST_F(BassBackendTest, UpdatePeriodFollowsTheBlockSizeUnlessAnOptionSetsIt) {
    // Without an option the period is the block's length in milliseconds at 48000 Hz, rounded and
    // kept within 5 to 100. 512 frames are 10.67 ms and give 11, while the halves go to the even
    // number: 504 frames are 10.5 and give 10, 552 are 11.5 and give 12. 64 frames (1.33) are
    // raised to 5 and 8192 (170.67) cut to 100. A stored option may exceed 100, is cut to a whole
    // number, and is raised to 0 when negative.
    const struct {
        int frames_per_buffer;
        nlohmann::ordered_json stored;  // null: no option
        const char* expected;
    } cases[] = {
        {512, nullptr, "BASS_SetConfig(1,11)=1 e0"},  {504, nullptr, "BASS_SetConfig(1,10)=1 e0"},
        {552, nullptr, "BASS_SetConfig(1,12)=1 e0"},  {64, nullptr, "BASS_SetConfig(1,5)=1 e0"},
        {8192, nullptr, "BASS_SetConfig(1,100)=1 e0"}, {512, 200, "BASS_SetConfig(1,200)=1 e0"},
        {512, -3, "BASS_SetConfig(1,0)=1 e0"},        {512, 250.7, "BASS_SetConfig(1,250)=1 e0"},
        {512, "250", "BASS_SetConfig(1,250)=1 e0"},   {512, true, "BASS_SetConfig(1,1)=1 e0"},
    };
    auto b = make();
    for (const auto& c : cases) {
        // The configuration is sent only with a fresh initialisation, so without this close the
        // later cases would log no calls.
        b->close();
        fake.clear_log();
        // Removes the option of the previous case, which would otherwise outrank the block size.
        change([&](PlaybackBackendSettings& s) { s.options.erase("update_period_ms"); });
        if (!c.stored.is_null()) change([&](PlaybackBackendSettings& s) { s.options["update_period_ms"] = c.stored; });
        // The start's own block size counts, not one set in between.
        b->configure_buffers(8192, 1);
        auto r = request(tone("a.wav"));
        // Were the 8192 set just before still in force, each case without an option would give
        // 100.
        r.frames_per_buffer = c.frames_per_buffer;
        b->start(r);
        EXPECT_EQ(calls("BASS_SetConfig(1,"), std::vector<std::string>{c.expected})
            << c.frames_per_buffer << " " << c.stored.dump();
    }
}

TEST_F(BassBackendTest, OptionsThatAreNoNumbersFailTheStartBeforeAnyStream) {
    // Text has to be a whole number, so "2.5" is refused, although the number 250.7 is accepted
    // and cut in the test above. A stored null is refused as well; only an absent option gives the
    // default.
    const struct {
        nlohmann::ordered_json value;
        const char* error;
    } cases[] = {
        {"abc", "option network_timeout_ms is not a whole number: \"abc\""},
        {"2.5", "option network_timeout_ms is not a whole number: \"2.5\""},
        {nullptr, "option network_timeout_ms must be a number, not null"},
        {nlohmann::ordered_json::array(), "option network_timeout_ms must be a number, not array"},
    };
    auto b = make();
    for (const auto& c : cases) {
        change([&](PlaybackBackendSettings& s) { s.options["network_timeout_ms"] = c.value; });
        EXPECT_EQ(start_error(*b, request(tone("a.wav"))), c.error);
        EXPECT_EQ(b->snapshot().error, "") << "a failure before the source is no playback error";
        EXPECT_EQ(fake.query("streams"), 0);
    }
    // The channel buffer is read once the stream exists: its failure is the start's error.
    change([&](PlaybackBackendSettings& s) { s.options["network_timeout_ms"] = 100; });
    // The network option is valid again by now, so the start gets past it and fails at the channel
    // buffer.
    change([&](PlaybackBackendSettings& s) { s.options["channel_buffer_ms"] = "x"; });
    EXPECT_EQ(start_error(*b, request(tone("a.wav"))), "option channel_buffer_ms is not a whole number: \"x\"");
    EXPECT_EQ(b->snapshot().error, "option channel_buffer_ms is not a whole number: \"x\"");
    // The stream already existed when the option failed, so this shows that the failed start
    // released it.
    EXPECT_EQ(fake.query("streams"), 0);

    // The option is in milliseconds and the attribute in seconds, so 250 becomes 0.25. A negative
    // value counts as 0. Null in this table means that the option is erased, not stored as null.
    for (const auto& c : std::vector<std::pair<nlohmann::ordered_json, const char*>>{
             {250, "0.25"}, {-10, "0"}, {nullptr, "0"}}) {
        // Named, not bound: clang 14 cannot capture a structured binding in a lambda.
        const nlohmann::ordered_json& value = c.first;
        const char* seconds = c.second;
        if (value.is_null())
            change([&](PlaybackBackendSettings& s) { s.options.erase("channel_buffer_ms"); });
        else
            change([&](PlaybackBackendSettings& s) { s.options["channel_buffer_ms"] = value; });
        fake.clear_log();
        b->start(request(tone("a.wav")));
        const auto set = calls("BASS_ChannelSetAttribute");
        // An assertion that ends the test, as the next lines index both entries.
        ASSERT_EQ(set.size(), 2u);
        EXPECT_TRUE(set[0].ends_with(",21,0)=1 e0")) << set[0];  // the down-mix attribute, off
        EXPECT_TRUE(set[1].ends_with(std::string(",13,") + seconds + ")=1 e0")) << set[1] << " for " << value.dump();
        b->stop();
    }
}

TEST_F(BassBackendTest, AFailedStartLeavesNoStreamDspOrAdapterAndReportsItsText) {
    // The rows follow a start from initialisation to playing. For refuse_dsp the value picks which
    // of the two DSPs is refused; when the second one is, the first is already attached and has to
    // be removed again. The last two rows fail with the stream and both DSPs in place.
    const struct {
        const char* key;
        long long value;
        int code;
        const char* error;
        bool in_snapshot;  // failures after the source exists are playback errors
    } cases[] = {
        {"refuse_init", 0, 23, "BASS_Init failed: BASS_ERROR_DEVICE (23)", false},
        {"refuse_config", 27, 20, "BASS_SetConfig(27) failed: BASS_ERROR_ILLPARAM (20)", false},
        {"refuse_dsp", 100, 5, "BASS_ChannelSetDSPEx(source mixer) failed: BASS_ERROR_HANDLE (5)", true},
        {"refuse_dsp", 0, 37, "BASS_ChannelSetDSPEx(VST/output) failed: BASS_ERROR_NOTAVAIL (37)", true},
        {"refuse_start", 0, 9, "BASS_Start failed: BASS_ERROR_START (9)", true},
        {"refuse_play", 0, 24, "BASS_ChannelPlay failed: BASS_ERROR_NOPLAY (24)", true},
    };
    auto b = make();
    // A chain that leaves the sound unchanged. It has to be set, or the second DSP and the check
    // that no chain stays in use would have nothing to act on.
    EffectsChainRT pass_through{[](EffectsChainRT*, float* const*, std::uint32_t, std::uint32_t) noexcept {}};
    b->set_effects_chain(reinterpret_cast<std::uintptr_t>(&pass_through));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        b->close();  // initialisation failures need a fresh initialisation
        fake.script(c.key, c.value, c.code);
        EXPECT_EQ(start_error(*b, request(tone("a.wav"))), c.error);
        const PlaybackSnapshot s = b->snapshot();
        // A failure before the source exists reaches the caller only as the exception; a later one
        // is also kept in the snapshot.
        EXPECT_EQ(s.error, c.in_snapshot ? c.error : "");
        EXPECT_FALSE(s.running);
        EXPECT_FALSE(s.done);
        EXPECT_EQ(fake.query("streams"), 0);
        EXPECT_EQ(fake.query("dsps"), 0);
        EXPECT_EQ(b->effects_chain_in_use(), ChainInUse::none());
        // Lifts the scripted refusal, so that the start below can succeed.
        fake.script("clear");
        // The back end recovers: the next start plays, and clears the error.
        b->start(request(tone("a.wav")));
        EXPECT_EQ(b->snapshot().error, "");
        // One DSP is the source mixer and the other the output stage that runs the effects chain.
        EXPECT_EQ(fake.query("dsps"), 2);
        // Playback has to end before the test does: pass_through is declared after the back end
        // and is destroyed before it.
        b->stop();
    }
}

TEST_F(BassBackendTest, SourcesThatCannotOpenFailWithTheirOwnText) {
    // The folder cannot be opened as a file, while the empty and the garbage file open but hold no
    // audio, which is why their error codes differ.
    fs::create_directories(path("folder"));
    std::ofstream(path("empty.mp3")).close();
    std::ofstream(path("garbage.mp3")) << std::string(4096, 'x');
    // The path with the NUL is built with its length, 8 + 1 + 5 = 14 characters, because the
    // constructor without a length would stop at the NUL and test "/books/a" instead.
    const struct {
        std::string source;
        std::string error;
    } cases[] = {
        {path("missing.mp3"), "BASS_StreamCreateFile failed: BASS_ERROR_FILEOPEN (2)"},
        {path("folder"), "BASS_StreamCreateFile failed: BASS_ERROR_FILEOPEN (2)"},
        {"", "BASS_StreamCreateFile failed: BASS_ERROR_FILEOPEN (2)"},  // the working folder
        {path("empty.mp3"), "BASS_StreamCreateFile failed: BASS_ERROR_FILEFORM (41)"},
        {path("garbage.mp3"), "BASS_StreamCreateFile failed: BASS_ERROR_FILEFORM (41)"},
        {"file://elsewhere/books/a.mp3", "file URI names another host: elsewhere"},
        {std::string("/books/a\0b.mp3", 14), "the source path holds a NUL character"},
        {"file:///books/a%00.mp3", "the source path holds a NUL character"},
        {"rtsp://127.0.0.1:9/live", "BASS_StreamCreateURL failed: BASS_ERROR_PROTOCOL (48)"},
    };
    auto b = make();
    for (const auto& c : cases) {
        EXPECT_EQ(start_error(*b, request(c.source)), c.error) << c.source;
        const PlaybackSnapshot s = b->snapshot();
        // Unlike a bad network option, a bad source is a playback error, even when it is refused
        // before BASS is asked, as with the foreign host and the NUL.
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.media_cache_active, std::nullopt) << "no source was created";
        EXPECT_EQ(fake.query("streams"), 0);
    }
}

TEST(BassLocalPath, PlainPathsAndFileUrisBecomeAbsolutePaths) {
    // The results have symbolic links resolved, so the expected prefixes are made canonical too.
    // HOME must name an existing folder, or canonical() fails.
    const std::string home = fs::canonical(std::getenv("HOME")).string();
    const std::string cwd = fs::canonical(fs::current_path()).string();
    // The files under /books need not exist: a missing path is still made absolute and freed of
    // "..". In a URI the query and fragment are dropped, the scheme and "localhost" match in
    // either case, and a "~" is an ordinary name. %ff alone is not valid UTF-8 and becomes the
    // three bytes of the replacement character.
    const struct {
        std::string source;
        std::string path;
    } cases[] = {
        {"/books/a.mp3", "/books/a.mp3"},
        {"/books/../books/a.mp3", "/books/a.mp3"},
        {"rel/a.mp3", cwd + "/rel/a.mp3"},
        {"~/book.m4b", home + "/book.m4b"},
        {"file:///books/a%20b.mp3", "/books/a b.mp3"},
        {"FILE:///books/a.mp3", "/books/a.mp3"},
        {"file:/books/a.mp3", "/books/a.mp3"},
        {"file://localhost/books/a.mp3", "/books/a.mp3"},
        {"file://LocalHost/books/a.mp3", "/books/a.mp3"},
        {"file:///books/a.mp3?x=1#t=5", "/books/a.mp3"},
        {"file:///books/%zz%4.mp3", "/books/%zz%4.mp3"},            // not escapes: kept
        {"file:///books/%C3%A9.mp3", "/books/\xc3\xa9.mp3"},         // UTF-8
        {"file:///books/%ff.mp3", "/books/\xef\xbf\xbd.mp3"},        // invalid: replacement
        {"file:///~/a.mp3", "/~/a.mp3"},                             // no home inside a URI
        {"C:\\Books\\a.mp3", cwd + "/C:\\Books\\a.mp3"},             // no drive letters here
    };
    for (const auto& c : cases) EXPECT_EQ(BassPlaybackBackend::_local_path(c.source), c.path) << c.source;

    // Only an empty host or a bare "localhost" counts as this machine; a port after it is enough
    // for a refusal.
    for (const char* refused : {"file://server/share/a.mp3", "file://localhost:80/a.mp3", "file:///a%00b.mp3"})
        EXPECT_THROW(BassPlaybackBackend::_local_path(refused), ValueError) << refused;

    QTemporaryDir tmp;
    const fs::path real = fs::path(tmp.path().toStdString()) / "real.mp3";
    std::ofstream(real) << "x";
    fs::create_symlink(real, fs::path(tmp.path().toStdString()) / "link.mp3");
    // An existing link resolves to its target, so the path handed on is that of the real file.
    EXPECT_EQ(BassPlaybackBackend::_local_path(tmp.path().toStdString() + "/link.mp3"), fs::canonical(real).string());
}

TEST_F(BassBackendTest, DevicesAreTheEnabledOutputsInBassOrder) {
    // In the flags, 1 marks an enabled device, 2 the default one and 8 a loopback. The last name
    // is in Latin-1, where the single byte f6 is the letter that UTF-8 writes as c3 b6 in the
    // expected list.
    fake.set_devices({{"Speakers", 1}, {"Off", 0}, {"Loopback", 1 | 8}, {"Kopfh\xf6rer", 1 | 2}});
    auto b = make();
    // Devices keep their BASS numbers, which start at 1, even when others are left out: the list
    // holds 1 and 4, not 1 and 2.
    EXPECT_EQ(b->list_output_devices(), (std::vector<OutputDevice>{{1, "Speakers", "ALSA (BASS)", 2},
                                                                   {4, "Kopfh\xc3\xb6rer", "ALSA (BASS)", 2}}));
    EXPECT_EQ(b->get_default_output_device(), 4);
    const struct {
        // A negative index stands for the default device. The check passes for one or two channels
        // at a rate above zero, even 1 Hz, and fails for the disabled device 2, the loopback 3 and
        // the number 5, which does not exist.
        int device, channels;
        double rate;
        bool ok;
    } checks[] = {{-1, 2, 48000, true}, {-7, 1, 1, true},  {1, 2, 44100, true}, {4, 1, 96000, true},
                  {2, 2, 48000, false}, {3, 2, 48000, false}, {5, 2, 48000, false}, {1, 3, 48000, false},
                  {1, 0, 48000, false}, {1, 2, 0.0, false},  {-1, 2, -1.0, false}};
    for (const auto& c : checks)
        EXPECT_EQ(b->check_output_settings(c.device, c.channels, c.rate), c.ok)
            << c.device << " " << c.channels << " " << c.rate;
    EXPECT_EQ(calls("BASS_Init"), std::vector<std::string>{}) << "listing opens no device";

    fake.set_devices({{"Off", 0}});
    EXPECT_EQ(b->list_output_devices(), std::vector<OutputDevice>{});
    // With no usable output the default is -1, the same number that asks BASS for its own default.
    EXPECT_EQ(b->get_default_output_device(), -1);
}

TEST_F(BassBackendTest, CloseFreesTheDeviceAndTheBackEndStaysUsable) {
    fake.set_devices({{"One", 1}, {"Two", 1}, {"Three", 1}});
    // A numbered device makes close() select it before freeing it; with the default device that
    // step would not show.
    change([&](PlaybackBackendSettings& s) { s.device_index = 3; });
    auto b = make();
    b->start(request(tone("a.wav")));
    fake.clear_log();
    b->close();
    EXPECT_EQ(fake.query("initialized"), 0);
    EXPECT_EQ(fake.query("streams"), 0);
    std::vector<std::string> device_calls;
    for (const auto& c : fake.calls())
        if (c.rfind("BASS_SetDevice", 0) == 0 || c.rfind("BASS_Free", 0) == 0) device_calls.push_back(c);
    // The order matters: BASS_Free releases the selected device, so selecting must come first.
    EXPECT_EQ(device_calls, (std::vector<std::string>{"BASS_SetDevice(3)=1 e0", "BASS_Free()=1 e0"}));

    fake.clear_log();
    b->close();
    EXPECT_EQ(fake.calls(), std::vector<std::string>{}) << "a second close has nothing to do";

    b->start(request(tone("a.wav")));
    // The settings outlive the close, so the same device is opened again, from a fresh
    // initialisation.
    EXPECT_EQ(calls("BASS_Init"), std::vector<std::string>{"BASS_Init(3,48000,49152)=1 e0"});
    EXPECT_EQ(b->snapshot().error, "");
}

TEST_F(BassBackendTest, SnapshotOfABackEndNeverStartedAsksBassNothing) {
    auto b = make();
    EXPECT_EQ(b->snapshot(), PlaybackSnapshot{});
    EXPECT_FALSE(b->seek(1.0));
    b->stop();
    EXPECT_EQ(b->snapshot(), PlaybackSnapshot{});
    // Checked before the meter and chain queries below, so it covers the snapshots, the refused
    // seek and the stop.
    EXPECT_EQ(fake.calls(), std::vector<std::string>{});
    const MeterFrame frame = b->meter_get_frame();
    ASSERT_EQ(frame.channels, 2);
    EXPECT_EQ(frame.peak, (std::vector<double>{METER_SILENCE_DB, METER_SILENCE_DB}));
    EXPECT_EQ(b->effects_chain_in_use(), ChainInUse::none());
}

TEST_F(BassBackendTest, SeekTriesItsModesInOrderAndARefusalChangesNothing) {
    // 4800 frames at 48000 Hz are 0.1 s. With the device held, the position moves only through
    // seeks and can be compared exactly.
    fake.script("hold_after_frames", 4800);  // the device stops taking sound at 0.1 s
    auto b = make();
    b->start(request(tone("long.wav", 5.0)));
    // Seeks made before the device reaches its hold would let the rest of the 0.1 s through
    // after them, and the position checked below would run on by that much.
    ASSERT_TRUE(wait_until([&] { return b->snapshot().position_sec == 0.1; }));
    // The first attempt uses flush alone and each fallback adds to it. The combined values are
    // 0x1000000, 0x9000000 and 0x49000000, the three that the next test refuses.
    const std::uint32_t flush = 0x1000000, inexact = 0x8000000, scan = 0x40000000;
    // Each row refuses one mode more than the row before. The attempts stop at the first mode
    // accepted, and the seek returns false only when all three are refused.
    const struct {
        std::vector<std::uint32_t> refused;
        std::vector<std::uint32_t> tried;
        bool moved;
    } cases[] = {
        {{}, {flush}, true},
        {{flush}, {flush, flush | inexact}, true},
        {{flush, flush | inexact}, {flush, flush | inexact, flush | scan | inexact}, true},
        {{flush, flush | inexact, flush | scan | inexact}, {flush, flush | inexact, flush | scan | inexact}, false},
    };
    // Raised by 0.5 in each round, so the seeks go to 1.0, 1.5, 2.0 and 2.5, and the last is the
    // refused one.
    double position = 0.5;
    for (const auto& c : cases) {
        fake.script("clear");
        for (const auto mode : c.refused) fake.script("refuse_seek_mode", mode, 7);
        fake.clear_log();
        position += 0.5;
        EXPECT_EQ(b->seek(position), c.moved);
        std::vector<std::uint32_t> tried;
        for (const auto& call : calls("BASS_ChannelSetPosition")) {
            const auto last_comma = call.rfind(',');
            // The mode is the call's last argument. The text after the last comma looks like
            // "16777216)=1 e0", and stoul stops at the bracket.
            tried.push_back(static_cast<std::uint32_t>(std::stoul(call.substr(last_comma + 1))));
        }
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(calls("BASS_StreamCreate"), std::vector<std::string>{}) << "a seek keeps the stream";
    }
    // The refused seek left the position where the last one put it.
    EXPECT_NEAR(b->snapshot().position_sec, 2.0, 1e-9);

    fake.script("clear");
    fake.clear_log();
    EXPECT_TRUE(b->seek(-5.0));
    // The logged 0 shows that the negative target was raised to zero before BASS converted it to
    // bytes.
    EXPECT_EQ(calls("BASS_ChannelSeconds2Bytes"), std::vector<std::string>{"BASS_ChannelSeconds2Bytes(65537,0)=0 e0"});
    EXPECT_NEAR(b->snapshot().position_sec, 0.0, 1e-9);

    b->stop();
    fake.clear_log();
    EXPECT_FALSE(b->seek(1.0));
    EXPECT_EQ(fake.calls(), std::vector<std::string>{}) << "no stream, no question";
}

TEST_F(BassBackendTest, APositionBassCannotReachFailsTheStart) {
    auto b = make();
    // These are the three modes a seek tries, so no fallback is left. Where seek() would return
    // false, a start throws, because playing from the wrong place would not be what was asked.
    for (const std::uint32_t mode : {0x1000000u, 0x9000000u, 0x49000000u}) fake.script("refuse_seek_mode", mode, 7);
    EXPECT_EQ(start_error(*b, request(tone("long.wav", 5.0), 2.0)), "BASS_ChannelSetPosition failed: BASS_ERROR_POSITION (7)");
    EXPECT_EQ(b->snapshot().error, "BASS_ChannelSetPosition failed: BASS_ERROR_POSITION (7)");
    EXPECT_EQ(fake.query("streams"), 0);
    // Zero and negative start positions make no seek.
    for (const double start : {0.0, -3.0}) {
        fake.clear_log();
        // The three refusals are still in force, so a start that did try to seek would fail here.
        b->start(request(tone("long.wav", 5.0), start));
        EXPECT_EQ(calls("BASS_ChannelSetPosition"), std::vector<std::string>{});
        EXPECT_GE(b->snapshot().position_sec, 0.0);
    }
}

TEST_F(BassBackendTest, DeviceRateReportedByBassDrivesTheRampButNotTheInitialisation) {
    // The device claims 44100 Hz although 48000 is requested, so the two rates can be told apart.
    fake.script("info_freq", 44100);
    auto b = make();
    auto r = request(tone("a.wav"));
    r.output_sample_rate = std::nullopt;  // absent: 48000 is asked for
    b->start(r);
    // The second start is the real check: if the reported 44100 were compared with the requested
    // 48000, the device would be freed and initialised again.
    b->start(r);
    EXPECT_EQ(calls("BASS_Init"), std::vector<std::string>{"BASS_Init(-1,48000,49152)=1 e0"})
        << "the requested rate stays the initialised one";
    // Zero is treated like an absent rate and asks for 48000 again, so the number of
    // initialisations stays at one.
    r.output_sample_rate = 0;
    b->start(r);
    EXPECT_EQ(calls("BASS_Init").size(), 1u);
}

}  // namespace
}  // namespace vantoli
