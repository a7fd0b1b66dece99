// The transport service over a scripted back end, a scripted media cache and a real bus.

#include "vantoli/services/transport/transport_service.h"

#include <gtest/gtest.h>

#include <QVariantMap>
#include <cmath>
#include <limits>
#include <thread>

#include "services/transport/transport_fakes.h"
#include "services/transport/transport_probe.h"
#include "support/wait.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/services/transport/transport_bus_handler.h"

namespace vantoli {
namespace {

using namespace transport_test;
using Probe = TransportServiceProbe;
using OP = std::pair<std::int64_t, std::int64_t>;

// Drives a TransportService through its commands and checks what it posts on the bus, which starts
// and seeks reach the scripted back end, and what playback() and settings() hold afterwards. A
// test writes the back end's state into the script, such as position, done or error; a command or
// a tick of the progress thread picks it up, and the recorder collects the messages. Network
// starts, buffering and progress run on other threads, so tests wait for an event before they
// look, and call rec.sync() before they claim that nothing was posted.
const QString LIVE = QStringLiteral("http://127.0.0.1:9/radio");         // not a candidate

// The script, cache, tools and bus belong to the fixture, not to the service. A test that releases
// the service and calls make() again gets a new manager and service over the same fakes, with
// whatever they have recorded so far.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    void TearDown() override {
        // The service goes first, while the bus it posts to still runs. The check covers a test
        // that ends without a service.
        if (svc) release(svc);
        bus.shutdown(2.0);
    }
    // Replaces both the manager and the service, so a second call needs a release() of the current
    // service before it. The default of 20 ms is the shortest period the service accepts, which
    // keeps the waits for ticks short.
    void make(int period_ms = 20, QString portaudio = "libportaudio64bit-asio.dll") {
        manager = make_fake_manager(script);
        TransportService::Options o;
        o.progress_period_ms = period_ms;
        o.portaudio_dll = portaudio;
        o.media_cache = service;
        // The service's cache calls go to this scripted view, while media_cache is the object
        // handed on to the warm-up; a prefetch test compares its address.
        o.media_cache_view = cache;
        o.backend_manager = manager;
        o.media_source_tools = tools;
        svc = TransportService::create(bus, o);
    }
    // A state message is a list: the two ids given to cmd_play, the reference, the state, the
    // position and the duration in milliseconds. Use this only on such messages, as at(3) needs a
    // list of four entries or more.
    int state_of(const BusRecorder::Rec& r) { return r.list().at(3).toInt(); }
    // The last call to the back end's mixer, meter or effects bridge that starts with `name`.
    std::string last_call(const std::string& name) {
        // The list is copied inside with(), so the search does not run over a vector that the
        // service's threads may still be adding to.
        const auto calls = script->with([](auto& s) { return s.calls; });
        // Searches from the newest call backwards. rfind with position 0 can match only at the
        // start of the text, which makes it a prefix test; when no call matches, the result is an
        // empty string.
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->rfind(name, 0) == 0) return *it;
        return {};
    }
    // Needs at least one recorded start, since back() on an empty vector is undefined. After a
    // play of a network source, wait for the start before calling this, or it gives the request of
    // an earlier track.
    PlaybackRequest last_request() { return script->with([](auto& s) { return s.requests.back(); }); }
    // Waits until the UI has been told the given state `n` times.
    bool wait_state(int state, int n = 1, double seconds = HANG_GUARD_SEC) {
        return rec.wait_for(
            [&](const std::vector<BusRecorder::Rec>& rs) {
                // Counts over everything recorded since the last rec.clear(), so n is a total and
                // not a number of new messages. To wait for a second playing state, pass n = 2 or
                // clear the recorder after the first.
                int k = 0;
                for (const auto& r : rs)
                    if (r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED &&
                        r.list().at(3).toInt() == state)
                        ++k;
                return k >= n;
            },
            seconds);
    }

    // Declared first because the recorder is built on it in its own initialiser. Members are
    // destroyed in reverse order, so the service, the manager and the recorder all go before the
    // bus.
    EventBus bus;
    BusRecorder rec{bus};
    std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
    std::shared_ptr<MediaCacheService> service = std::make_shared<MediaCacheService>();
    std::shared_ptr<FakeMediaCache> cache = std::make_shared<FakeMediaCache>();
    std::shared_ptr<FakeSourceTools> tools = std::make_shared<FakeSourceTools>();
    std::shared_ptr<PlaybackBackendManager> manager;
    std::shared_ptr<TransportService> svc;
};

// ------------------------------------------------------------------ records and construction

TEST_F(TransportTest, FreshServiceIsStoppedWithDefaultSettings) {
    const auto pb = svc->playback();
    EXPECT_EQ(pb.state, TR_STATE_STOPPED);
    EXPECT_EQ(pb.position_sec, 0.0);
    EXPECT_EQ(pb.duration_sec, 0.0);
    const auto s = svc->settings();
    EXPECT_EQ(s.decode_channels, 2);
    EXPECT_EQ(s.out_channels, 2);
    EXPECT_EQ(s.gain_a, 1.0);
    EXPECT_EQ(s.gain_b, 1.0);
    EXPECT_FALSE(s.mute_a);
    EXPECT_FALSE(s.mute_b);
    EXPECT_EQ(manager->active_backend(), nullptr) << "construction creates no back end";
    // Without the sync a message posted by the construction could still be on its way, and the
    // empty list would prove nothing.
    rec.sync();
    EXPECT_TRUE(rec.records().empty()) << "construction posts nothing";
}

TEST_F(TransportTest, ProgressPeriodHasAFloor) {
    // Periods are given in milliseconds and read back in seconds. 50 and 100 pass through as 0.05
    // and 0.1, while 10, 0 and -5 are all raised to the floor of 0.02.
    const std::vector<std::pair<int, double>> cases{{50, 0.05}, {100, 0.1}, {10, 0.02}, {0, 0.02}, {-5, 0.02}};
    for (auto [ms, sec] : cases) {
        release(svc);
        make(ms);
        EXPECT_DOUBLE_EQ(svc->progress_period_sec(), sec) << ms;
    }
}

TEST_F(TransportTest, PortaudioOptionIsSetOnlyWhenAbsent) {
    EXPECT_EQ(manager->settings()->options["portaudio_dll"], "libportaudio64bit-asio.dll");
    release(svc);
    // The first check used a manager that had no such option and received the one from make().
    // This manager gets its value before the service sees it, so "/opt/pa.so" has to stay although
    // the options ask for "other.so".
    auto keep = make_fake_manager(script);
    keep->update_settings({}, [](auto& s) { s.options["portaudio_dll"] = "/opt/pa.so"; });
    TransportService::Options o;
    o.media_cache = service;
    o.media_cache_view = cache;
    o.backend_manager = keep;
    o.media_source_tools = tools;
    o.portaudio_dll = "other.so";
    svc = TransportService::create(bus, o);
    EXPECT_EQ(keep->settings()->options["portaudio_dll"], "/opt/pa.so");
}

TEST_F(TransportTest, MissingCollaboratorIsRefused) {
    // A stand-in for the cache calls does not replace the cache the warm-up reads through.
    for (int missing = 0; missing < 3; ++missing) {
        TransportService::Options o;
        o.media_cache_view = cache;
        // Round 0 leaves out the cache, round 1 the manager and round 2 the source tools. The
        // other two are set each time, so a refusal can come only from the one that is absent.
        if (missing != 0) o.media_cache = service;
        if (missing != 1) o.backend_manager = manager;
        if (missing != 2) o.media_source_tools = tools;
        EXPECT_THROW(TransportService::create(bus, o), ValueError) << missing;
    }
}

TEST(TransportMetadata, DurationFromMetadata) {
    struct Case {
        QVariant meta;
        double want;
    };
    // Milliseconds are cut to whole ones before the division: 123456.9 gives 123456 and so 123.456
    // s, and 0.4 gives 0. Zero, empty, unreadable and negative entries are passed over for the
    // next key, which leaves length_s with 7 in the third case. Metadata that is not a map gives
    // 0.
    const std::vector<Case> cases{
        {QVariantMap{{"duration_ms", "123456.9"}}, 123.456},
        {QVariantMap{{"dur_ms", 0}, {"duration_sec", "12.5"}}, 12.5},
        {QVariantMap{{"duration_sec", ""}, {"duration_s", "abc"}, {"length_sec", -4}, {"length_s", 7}}, 7.0},
        {QVariantMap{{"duration_ms", 0.4}}, 0.0},
        {QVariantMap{{"length_ms", 61200}}, 61.2},
        {QVariant(), 0.0},
        {QVariantList{1, 2}, 0.0},
        {QString("60000"), 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(TransportService::_metadata_duration_sec(c.meta), c.want) << c.meta.toString().toStdString();
}

TEST(TransportMetadata, WholeNumbersFromMetadata) {
    EXPECT_EQ(TransportService::_metadata_int(QVariantMap{{"channels", "4"}}, {"channels"}), 4);
    // A zero counts as absent, so the second name is tried, and 44100.7 is cut to 44100. Where no
    // usable value is left, as with a negative number, a null or metadata that is no map, the
    // result is 0.
    EXPECT_EQ(TransportService::_metadata_int(QVariantMap{{"sample_rate", 0}, {"sampleRate", 44100.7}},
                                              {"sample_rate", "sampleRate"}),
              44100);
    EXPECT_EQ(TransportService::_metadata_int(QVariantMap{{"channels", -2}}, {"channels"}), 0);
    EXPECT_EQ(TransportService::_metadata_int(QVariantMap{{"channels", QVariant()}}, {"channels"}), 0);
    EXPECT_EQ(TransportService::_metadata_int(QVariant(5), {"channels"}), 0);
}

TEST_F(TransportTest, PositionsConvertBetweenSecondsAndFractions) {
    // The probe's facts stand in this order: channels, duration in seconds, sample rate. With 200
    // s, the second 50 is the fraction 0.25; -3 and 250 lie outside the track and are held to 0
    // and 1.
    tools->facts[LOCAL.toStdString()] = {2, 200.0, 44100};
    svc->cmd_play(1, 2, LOCAL);
    ASSERT_DOUBLE_EQ(svc->playback().duration_sec, 200.0);
    EXPECT_DOUBLE_EQ(svc->_sec_to_norm(50.0), 0.25);
    EXPECT_DOUBLE_EQ(svc->_sec_to_norm(-3.0), 0.0);
    EXPECT_DOUBLE_EQ(svc->_sec_to_norm(250.0), 1.0);
    EXPECT_DOUBLE_EQ(svc->_norm_to_sec(0.25), 50.0);
    EXPECT_DOUBLE_EQ(svc->_norm_to_sec(1.5), 200.0);
    EXPECT_DOUBLE_EQ(svc->_norm_to_sec(-0.1), 0.0);
    tools->facts[LOCAL.toStdString()] = {2, 0.0, 44100};  // a file whose length is not known
    svc->cmd_play(1, 3, LOCAL);
    ASSERT_EQ(svc->playback().duration_sec, 0.0);
    // Without a duration there is nothing to divide by, so both conversions hand the number
    // through unchanged. Callers then deal in plain seconds where they otherwise have a fraction.
    EXPECT_DOUBLE_EQ(svc->_sec_to_norm(42.0), 42.0);
    EXPECT_DOUBLE_EQ(svc->_norm_to_sec(0.7), 0.7);
}

// ------------------------------------------------------------------ back-end preparation

TEST_F(TransportTest, PairControlsFoldTheMainVolumeIntoTheBackPair) {
    svc->cmd_play(1, 2, LOCAL);  // a back end that hears every change
    struct Case {
        int volume, back;  // percent
        bool ma, mb;
        std::tuple<double, double, bool, bool> want;
    };
    // The back gain is the main volume times the back volume: 50 % of 200 % is 1.0, and a main
    // volume of 0 silences the back pair whatever its own setting. The main mute also mutes the
    // back pair, as the third case shows, while the back mute leaves the front pair sounding.
    const std::vector<Case> cases{
        {50, 200, false, false, {0.5, 1.0, false, false}},
        {0, 170, false, false, {0.0, 0.0, false, false}},
        {100, 0, true, false, {1.0, 0.0, true, true}},
        {100, 100, false, true, {1.0, 1.0, false, true}},
    };
    for (const auto& c : cases) {
        svc->cmd_set_volume(c.volume);
        svc->cmd_set_volume_back(c.back);
        svc->cmd_set_mute_value(c.ma ? 1 : 0);
        svc->cmd_set_back_mute_value(c.mb ? 1 : 0);
        const auto [ga, gb, ma, mb] = c.want;
        // std::to_string writes a double with six decimals, so 0.5 is compared as "0.500000". The
        // bools below are promoted to int and come out as 1 or 0.
        EXPECT_EQ(last_call("set_pair_gains"), "set_pair_gains " + std::to_string(ga) + " " + std::to_string(gb))
            << c.volume << " " << c.back;
        EXPECT_EQ(last_call("set_pair_mutes"), "set_pair_mutes " + std::to_string(ma) + " " + std::to_string(mb))
            << c.ma << " " << c.mb;
    }
}

TEST_F(TransportTest, NewBackEndIsPreparedBeforeItPlays) {
    // No back end exists yet, so this volume can reach the call list only through the kept
    // settings. It shows up as the front gain of 0.5 in the fourth call.
    svc->cmd_set_volume(50);
    svc->cmd_play(1, 2, LOCAL);
    const auto calls = script->with([](auto& s) { return s.calls; });
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0], "set_effects_chain 0");
    EXPECT_EQ(calls[1], "meter_set_enabled 1");
    EXPECT_EQ(calls[2], "meter_set_rms_window_packets 10");
    EXPECT_EQ(calls[3].rfind("set_pair_gains 0.5", 0), 0u);
    EXPECT_EQ(calls[4], "set_pair_mutes 0 0");
    // After the start the chain is handed over again and the controls applied.
    EXPECT_NE(std::find(calls.begin() + 5, calls.end(), "set_effects_chain 0"), calls.end());
}

TEST_F(TransportTest, ControlsWithoutABackEndCreateNone) {
    svc->cmd_set_volume(30);
    svc->cmd_set_volume_back(150);
    svc->cmd_set_mute_value(1);
    svc->cmd_set_back_mute_value(-1);
    EXPECT_EQ(manager->active_backend(), nullptr);
    // An empty call list says more than a missing active back end: none was created, given the
    // controls and dropped again on the way.
    EXPECT_TRUE(script->with([](auto& s) { return s.calls.empty(); }));
    EXPECT_DOUBLE_EQ(svc->settings().gain_a, 0.3) << "the settings are kept for the next back end";
}

TEST_F(TransportTest, PlaybackRequestFollowsSourceAndSettings) {
    tools->facts[LOCAL.toStdString()] = {4, 48.0, 44100};
    // A quarter of 48 s is a start at 12 s. Four source channels keep four decode channels, both
    // in the request and in the settings.
    svc->cmd_play(1, 2, LOCAL, 0.25);
    auto r = last_request();
    EXPECT_EQ(r.source, LOCAL.toStdString());
    EXPECT_EQ(r.decode_channels, 4);
    EXPECT_EQ(svc->settings().decode_channels, 4);
    EXPECT_EQ(r.start_position_sec, 12.0);
    EXPECT_EQ(r.output_sample_rate, 48000);
    // The capacity is sixteen seconds of frames at the output rate: 48000 times 16 is 768000. With
    // resampling off the output takes the source's rate, and 44100 times 16 gives the 705600
    // below.
    EXPECT_EQ(r.buffer_capacity_frames, 768000);
    EXPECT_TRUE(r.resample_enabled);
    EXPECT_EQ(r.source_sample_rate, 44100);

    manager->update_settings({}, [](auto& s) { s.resample_enabled = false; });
    std::int64_t track = 2;
    // Of the channel counts tried in this test only four is decoded as four; 1, 2, 6 and the
    // unknown 0 all become two. The track id goes up with each play, so each one is another track.
    for (int ch : {1, 2, 6, 0}) {
        tools->facts[LOCAL.toStdString()] = {ch, 48.0, 44100};
        svc->cmd_play(1, ++track, LOCAL);
        r = last_request();
        EXPECT_EQ(r.decode_channels, 2) << ch;
    }
    EXPECT_EQ(r.output_sample_rate, 44100);
    EXPECT_EQ(r.buffer_capacity_frames, 705600);
    EXPECT_FALSE(r.resample_enabled);

    const int starts = script->start_count();
    svc->cmd_play(1, ++track, NET);  // no rate known for a network file
    // A network start runs on another thread, so last_request() would still give the local file's
    // request without this wait. With no source rate to follow, the request resamples to 48000
    // although the setting is off.
    ASSERT_TRUE(wait_until([&] { return script->start_count() == starts + 1; }));
    r = last_request();
    EXPECT_EQ(r.source, NET.toStdString());
    EXPECT_TRUE(r.resample_enabled);
    EXPECT_EQ(r.output_sample_rate, 48000);
    EXPECT_FALSE(r.source_sample_rate.has_value());
}

// ------------------------------------------------------------------ play

TEST_F(TransportTest, PlayAnnouncesPlayingOnlyOnceAudioIsOut) {
    // The back end starts but reports no audio until output_started is set below. That separates
    // the moment of the start from the moment of the announcement.
    script->auto_output = false;
    svc->cmd_play(1, 2, LOCAL);
    rec.sync();
    // Nothing can be waited for when the claim is that no message comes, so a fixed time has to
    // do: 100 ms are five periods of 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several progress periods
    EXPECT_EQ(rec.count(T_UI, TRE_PLAYBACK_STATE_CHANGED), 0);
    EXPECT_EQ(rec.count(T_UI, TRE_PROGRESS), 0);
    // The record says playing as soon as the command has run. Just the announcement and the
    // progress reports are held back until audio is out, so the two may differ for a while.
    EXPECT_EQ(svc->playback().state, TR_STATE_PLAYING);
    rec.clear();

    script->with([](auto& s) { s.output_started = true; return 0; });
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PROGRESS, 1));
    // The argument names opcodes to leave out. It is empty here because the progress report is
    // itself one of the messages whose order is compared.
    const auto seq = rec.sequence({});
    // The waveform service hears first, then the user interfaces, then the first progress.
    ASSERT_GE(seq.size(), 3u);
    EXPECT_EQ(seq[0], (OP{T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED}));
    EXPECT_EQ(seq[1], (OP{T_UI, TRE_PLAYBACK_STATE_CHANGED}));
    EXPECT_EQ(seq[2], (OP{T_UI, TRE_PROGRESS}));
    const auto state = rec.of(T_UI, TRE_PLAYBACK_STATE_CHANGED).front().list();
    EXPECT_EQ(state.at(0).toLongLong(), 1);
    EXPECT_EQ(state.at(1).toLongLong(), 2);
    EXPECT_EQ(state.at(2).toString(), LOCAL);
    EXPECT_EQ(state.at(3).toInt(), TR_STATE_PLAYING);
    EXPECT_EQ(state.at(5).toLongLong(), 100000);
}

TEST_F(TransportTest, PlayMessagesForALocalFile) {
    svc->cmd_play(1, 2, LOCAL);
    rec.sync();
    // Progress and playing state are left out, as they depend on when the progress thread ticks.
    // What remains is the fixed order of the command itself: the cache report, then the state
    // snapshot.
    const auto seq = rec.sequence({TRE_PROGRESS, TRE_PLAYBACK_STATE_CHANGED});
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_EQ(seq[0], (OP{T_UI, TRE_MEDIA_CACHE_PROGRESS}));
    EXPECT_EQ(seq[1], (OP{T_UI, TRE_STATE}));
    EXPECT_EQ(rec.of(T_UI, TRE_MEDIA_CACHE_PROGRESS).front().list().at(1).toString(), "disabled");
    EXPECT_EQ(script->start_positions(), std::vector<double>{0.0});
}

TEST_F(TransportTest, PlayPositionsAndSegments) {
    struct Case {
        QString ref;
        double file_duration, position, want_duration, want_position, want_start;
    };
    // Positions are fractions of the segment. In the first case 0.5 of 10 s is 5, and the back end
    // starts at 10 + 5 = 15 in the file. An end of 0.000 means the end of the file, so 30 to 100
    // gives 70 s. A start at the very end is drawn back by 0.05 s from the segment's or the file's
    // end, whichever comes first: 19.95 in the 600 s file, but 14.95 in the 15 s file.
    const std::vector<Case> cases{
        {LOCAL + "#t=10.000,20.000", 60, 0.5, 10, 5, 15},
        {LOCAL, 100, 1.0, 100, 100, 99.95},
        {LOCAL + "#t=30.000,0.000", 100, 0.5, 70, 35, 65},
        {LOCAL + "#t=10.000,20.000", 600, 1.0, 10, 10, 19.95},
        {LOCAL + "#t=10.000,20.000", 15, 1.0, 10, 10, 14.95},
        {LOCAL, 100, -0.5, 100, 0, 0},
    };
    // A back end that has put out no audio yet reports no position the progress would take over:
    // what the record holds is what the command set.
    script->with([](auto& s) { s.auto_output = false; return 0; });
    int tid = 0;
    for (const auto& c : cases) {
        tools->facts[LOCAL.toStdString()] = {2, c.file_duration, 44100};
        svc->cmd_play(1, ++tid, c.ref, c.position);
        const auto pb = svc->playback();
        EXPECT_DOUBLE_EQ(pb.duration_sec, c.want_duration) << c.ref.toStdString();
        EXPECT_DOUBLE_EQ(pb.position_sec, c.want_position) << c.ref.toStdString();
        EXPECT_NEAR(script->start_positions().back(), c.want_start, 1e-9) << c.ref.toStdString();
        // The time range is cut off for the path that is opened and kept in display_path.
        EXPECT_EQ(pb.path, LOCAL);
        EXPECT_EQ(pb.display_path, c.ref);
    }
}

TEST_F(TransportTest, EmptyReferencesAreIgnored) {
    svc->cmd_play(1, 2, LOCAL);
    rec.sync();
    rec.clear();
    // Blank text and a bare time range both name no file. The command returns before it touches
    // the running track, so the record keeps track 2 and no second start is made.
    svc->cmd_play(1, 3, "   ");
    svc->cmd_play(1, 4, "#t=5.000,9.000");
    rec.sync();
    EXPECT_TRUE(rec.sequence().empty());
    EXPECT_EQ(svc->playback().track_id, 2);
    EXPECT_EQ(script->start_count(), 1);
}

TEST_F(TransportTest, SourceChannelsDecideTheDecodeChannels) {
    tools->facts[LOCAL.toStdString()] = {6, 10.0, 44100};
    svc->cmd_play(1, 2, LOCAL);
    // The record keeps the source's real count while the settings hold what is decoded, so six
    // channels appear as 6 in one and 2 in the other.
    EXPECT_EQ(svc->playback().src_channels, 6);
    EXPECT_EQ(svc->settings().decode_channels, 2);
    tools->facts[LOCAL.toStdString()] = {4, 10.0, 44100};
    svc->cmd_play(1, 3, LOCAL);
    EXPECT_EQ(svc->settings().decode_channels, 4);
    EXPECT_EQ(script->with([](auto& s) { return s.requests.back().decode_channels; }), 4);
}

TEST_F(TransportTest, ProbeFallsBackToMetadata) {
    // With empty facts the probe knows nothing, and each missing value is taken from the metadata
    // instead: 61200 ms become 61.2 s, and channels and rate are used as given.
    tools->default_facts = {};
    svc->cmd_play(1, 2, LOCAL, 0.0, QVariantMap{{"dur_ms", 61200}, {"channels", 1}, {"sample_rate", 22050}});
    const auto pb = svc->playback();
    EXPECT_DOUBLE_EQ(pb.duration_sec, 61.2);
    EXPECT_EQ(pb.src_channels, 1);
    EXPECT_EQ(pb.src_sample_rate, 22050);
    EXPECT_TRUE(pb.seekable);
}

TEST_F(TransportTest, HttpSourceIsNeverProbedAndStartsOnItsOwnThread) {
    svc->cmd_play(3, 17, NET);
    EXPECT_TRUE(tools->probes.empty());
    const auto pb = svc->playback();
    // With no probe and no metadata the record takes two channels and no duration. Without a
    // duration the source is not seekable.
    EXPECT_EQ(pb.src_channels, 2);
    EXPECT_EQ(pb.duration_sec, 0.0);
    EXPECT_FALSE(pb.seekable);
    EXPECT_TRUE(pb.media_cache_enabled);
    ASSERT_TRUE(wait_until([&] { return script->start_count() == 1; }));
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    EXPECT_EQ(svc->phase(), TransportPhase::PLAYING);
    // In a cache report entry 1 is the status word and entry 5 a text to show. The first report
    // must be the start buffering, sent before the worker's start brings the next one.
    const auto reports = rec.of(T_UI, TRE_MEDIA_CACHE_PROGRESS);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0].list().at(1).toString(), "buffering_start");
    EXPECT_EQ(reports[0].list().at(5).toString(), QString::fromUtf8(TRANSPORT_BUFFERING_TEXT));
    // The state snapshot closes the command.
    EXPECT_GE(rec.count(T_UI, TRE_STATE), 1);
}

TEST_F(TransportTest, DunvikArchiveOggDecodesFourChannels) {
    const QString url = "https://pubarchive.org/download/kestrine-book/ch01.ogg";
    // A network source is not probed, so the address alone leads to four channels here. The second
    // play states two channels in its metadata, and that outranks the address.
    svc->cmd_play(1, 2, url);
    EXPECT_EQ(svc->settings().decode_channels, 4);
    svc->cmd_play(1, 3, url, 0.0, QVariantMap{{"channels", 2}});
    EXPECT_EQ(svc->settings().decode_channels, 2);
}

TEST_F(TransportTest, MetadataDurationMakesHttpSeekable) {
    // A zero dur_ms counts as unknown, so the 12.5 s of duration_sec are used. A known duration is
    // also what makes a network file seekable.
    svc->cmd_play(1, 2, NET, 0.0, QVariantMap{{"dur_ms", 0}, {"duration_sec", "12.5"}});
    EXPECT_DOUBLE_EQ(svc->playback().duration_sec, 12.5);
    EXPECT_TRUE(svc->playback().seekable);
}

TEST_F(TransportTest, LocalStartFailureIsReportedAndTransportStaysUsable) {
    script->start_error = "Invalid device";
    svc->cmd_play(1, 2, LOCAL);
    rec.sync();
    const auto seq = rec.sequence();
    // A local start runs inside cmd_play, so after the sync the whole sequence is there. The
    // stopped state comes first and the failure after it, because the views reset themselves on
    // the stopped state and would lose the failure mark. The snapshot closes the command.
    const std::vector<std::pair<std::int64_t, std::int64_t>> want{
        {T_UI, TRE_PLAYBACK_STATE_CHANGED}, {T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED},
        {T_UI, TRE_MEDIA_CACHE_PROGRESS},   {T_PLAYBACK, TRE_ERROR},
        {T_UI, TRE_ERROR},                  {T_UI, TRE_PLAYBACK_FAILED},
        {T_UI, TRE_STATE}};
    EXPECT_EQ(seq, want);
    EXPECT_EQ(rec.of(T_PLAYBACK, TRE_ERROR).front().list(), QVariantList{"Invalid device"});
    // The user interfaces learn which track it was.
    EXPECT_EQ(rec.of(T_UI, TRE_PLAYBACK_FAILED).front().list(), (QVariantList{1, 2, LOCAL, "Invalid device"}));
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
    EXPECT_EQ(svc->playback().last_error, "Invalid device");

    // The scripted error stays in force until it is cleared. The play that follows shows that a
    // failed start leaves nothing behind that blocks the next one.
    script->start_error.clear();
    rec.clear();
    svc->cmd_play(1, 3, LOCAL);
    EXPECT_TRUE(wait_state(TR_STATE_PLAYING));
}

TEST_F(TransportTest, TwoQuickNetworkPlaysStartOnlyTheSecond) {
    // The lock is recursive, so this thread can go on giving commands while it holds it, but a
    // worker has to wait. Both plays are therefore recorded before either worker gets to look, and
    // the first one finds that it has been overtaken.
    std::unique_lock hold(Probe::lock(*svc));  // the first start worker waits for the lock
    svc->cmd_play(1, 1, NET);
    svc->cmd_play(1, 2, QStringLiteral("http://127.0.0.1:9/book/ch02.mp3"));
    hold.unlock();
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // The playing state alone would not prove the point, since the first worker might still be
    // about to start. Once all workers have ended, the single request is final.
    ASSERT_TRUE(svc->wait_workers(5));  // the first worker has looked too
    const auto reqs = script->with([](auto& s) { return s.requests; });
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].source, "http://127.0.0.1:9/book/ch02.mp3");
}

TEST_F(TransportTest, PlayWhilePausedStopsFirstAndSilencesTheMeter) {
    svc->cmd_play(1, 2, LOCAL, 0.5);
    svc->cmd_pause();
    rec.sync();
    rec.clear();
    // Counted after the pause, so that a stop made by the pause itself does not enter into it. The
    // new play has to add exactly one.
    const int stops = script->with([](auto& s) { return s.stops; });
    svc->cmd_play(1, 3, LOCAL);
    rec.sync();
    EXPECT_EQ(script->with([](auto& s) { return s.stops; }), stops + 1);
    const auto progress = rec.of(T_UI, TRE_PROGRESS);
    ASSERT_FALSE(progress.empty());
    // A progress report holds the position, the duration in milliseconds, the channel count, four
    // lists of levels at entries 3 to 6, and the meter frame's number at entry 7. A meter at rest
    // is sent as -144.0 for each channel with number 0.
    const auto silent = progress.front().list();
    EXPECT_DOUBLE_EQ(silent.at(0).toDouble(), 0.5) << "the previous track's position";
    EXPECT_EQ(silent.at(2).toInt(), 2);
    EXPECT_EQ(silent.at(3).toList(), (QVariantList{-144.0, -144.0}));
    EXPECT_EQ(silent.at(7).toLongLong(), 0);
}

// ------------------------------------------------------------------ progress loop

TEST_F(TransportTest, TrackEndPostsFinishedThenStopped) {
    svc->cmd_play(4, 9, LOCAL + "#t=0.000,0.000");
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // Two reports make sure the ticks are running before the end is scripted, so the finish is met
    // in the middle of normal playing.
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PROGRESS, 2));
    script->with([](auto& s) {
        s.done = true;
        return 0;
    });
    // The waveform service is told last, so waiting for its stopped message means that the finish
    // and the other stopped message have been recorded as well.
    ASSERT_TRUE(rec.wait_for([](auto& rs) {
        for (auto& r : rs)
            if (r.target == T_WAVEFORM_SERVICE && r.opcode == TRE_PLAYBACK_STATE_CHANGED &&
                r.list().at(3).toInt() == TR_STATE_STOPPED)
                return true;
        return false;
    }));
    const auto all = rec.records();
    auto fin = std::find_if(all.begin(), all.end(), [](auto& r) { return r.opcode == TRE_FINISHED; });
    ASSERT_NE(fin, all.end());
    EXPECT_EQ(fin->target, T_PLAYBACK);
    EXPECT_EQ(fin->list(), (QVariantList{4LL, 9LL, LOCAL + "#t=0.000,0.000"}));
    EXPECT_EQ(fin->sender, T_TRANSPORT);
    // Stopped to the user interfaces, then the waveform service, and no progress after.
    auto after = std::vector<BusRecorder::Rec>(fin + 1, all.end());
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0].target, T_UI);
    EXPECT_EQ(after[0].opcode, TRE_PLAYBACK_STATE_CHANGED);
    EXPECT_DOUBLE_EQ(after[0].list().at(4).toDouble(), 0.0);
    EXPECT_EQ(after[1].target, T_WAVEFORM_SERVICE);
    const int progress_before = rec.count(T_UI, TRE_PROGRESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.count(T_UI, TRE_PROGRESS), progress_before);
    const auto pb = svc->playback();
    // An end that comes by itself empties the path, whereas cmd_stop keeps it. Code that reads the
    // record after an end can rely on the ids but not on a path.
    EXPECT_TRUE(pb.path.isEmpty());
    EXPECT_EQ(pb.track_id, 9) << "the ids stay";
}

TEST_F(TransportTest, SegmentEndFinishesBeforeTheFileEnds) {
    tools->facts[LOCAL.toStdString()] = {2, 300.0, 44100};
    svc->cmd_play(1, 2, LOCAL + "#t=100.000,125.000");
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // This is still short of the segment's end at 125, and the script's done flag stays false. The
    // finish therefore comes from the service's own comparison, which leaves a small margin before
    // the end.
    script->with([](auto& s) { s.position = 124.99; return 0; });
    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1));
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
}

TEST_F(TransportTest, ProgressReportsPositionWithinTheSegment) {
    tools->facts[LOCAL.toStdString()] = {2, 300.0, 44100};
    script->frame = MeterFrame{2, {-20.0, -21.0}, {-3.0, -4.0}, {-19.0, -20.0}, {-2.0, -3.0}, 77};
    svc->cmd_play(1, 2, LOCAL + "#t=100.000,200.000");
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // The back end counts in file time: 150 lies 50 s into a segment of 100 s, which is reported
    // as 0.5. The duration in entry 1 is the segment's 100 s and not the file's 300.
    script->with([](auto& s) { s.position = 150.0; return 0; });
    ASSERT_TRUE(rec.wait_for([](auto& rs) {
        for (auto& r : rs)
            if (r.opcode == TRE_PROGRESS && std::abs(r.list().at(0).toDouble() - 0.5) < 1e-9) return true;
        return false;
    }));
    // The level lists keep the order of the scripted frame, its first pair at entry 3 and its last
    // at entry 6, followed by its number, 77.
    const auto p = rec.of(T_UI, TRE_PROGRESS).back().list();
    EXPECT_EQ(p.at(1).toLongLong(), 100000);
    EXPECT_EQ(p.at(2).toInt(), 2);
    EXPECT_EQ(p.at(3).toList(), (QVariantList{-20.0, -21.0}));
    EXPECT_EQ(p.at(6).toList(), (QVariantList{-2.0, -3.0}));
    EXPECT_EQ(p.at(7).toLongLong(), 77);
    rec.clear();
    // Taken as it is, this would give (50 - 100) / 100 = -0.5, so the report has to hold it to 0.
    script->with([](auto& s) { s.position = 50.0; return 0; });
    ASSERT_TRUE(rec.wait_for([](auto& rs) {
        for (auto& r : rs)
            if (r.opcode == TRE_PROGRESS && r.list().at(0).toDouble() == 0.0) return true;
        return false;
    })) << "a position before the segment start shows as 0";
}

TEST_F(TransportTest, DecoderErrorAfterAnnouncementStopsWithItsText) {
    script->frame = MeterFrame{2, {-20.0, -20.0}, {-6.0, -6.0}, {-20.0, -20.0}, {-6.0, -6.0}, 1};
    svc->cmd_play(1, 2, LOCAL);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PROGRESS, 1));
    rec.clear();
    script->with([](auto& s) { s.error = "decode_loop error: bad packet"; return 0; });
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PLAYBACK_FAILED, 1));
    const auto seq = rec.sequence();
    const std::vector<std::pair<std::int64_t, std::int64_t>> want{
        {T_UI, TRE_PLAYBACK_STATE_CHANGED}, {T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED},
        {T_PLAYBACK, TRE_ERROR}, {T_UI, TRE_ERROR}, {T_UI, TRE_PLAYBACK_FAILED}};
    // The wait above ended on the fifth of these messages, so that many are sure to be present.
    // Others may have followed, hence the comparison of just the beginning.
    EXPECT_EQ(std::vector(seq.begin(), seq.begin() + 5), want);
    EXPECT_EQ(rec.of(T_UI, TRE_ERROR).front().list(), QVariantList{"decode_loop error: bad packet"});
    EXPECT_EQ(rec.of(T_UI, TRE_PLAYBACK_FAILED).front().list(),
              (QVariantList{1, 2, LOCAL, "decode_loop error: bad packet"}));
    EXPECT_EQ(svc->playback().last_error, "decode_loop error: bad packet");
    // No sound plays any more: the views' meter is told it rests.
    const auto progress = rec.of(T_UI, TRE_PROGRESS);
    ASSERT_FALSE(progress.empty());
    for (int level = 3; level <= 6; ++level)
        EXPECT_EQ(progress.back().list().at(level).toList(), (QVariantList{-144.0, -144.0})) << "level " << level;
}

// The engine tells a decoder's error once the output has played what was decoded before it, so
// the error comes with the end: the chapter fails there. Past the end of a segment, what failed
// lies beyond it, and the segment has played to its end.
TEST_F(TransportTest, AnErrorThatComesWithTheEndFailsTheChapterUnlessItsSegmentHasEnded) {
    tools->facts[LOCAL.toStdString()] = {2, 300.0, 44100};
    // The first case stops at 30 s of a 300 s file, well before its end, so the error counts. In
    // the second case 20.0 is exactly where the segment ends, so the track finishes and the error
    // is dropped.
    const struct {
        const char* name;
        QString path;
        double position;
        bool fails;
    } cases[] = {
        {"the whole file", LOCAL, 30.0, true},
        {"past the segment's end", LOCAL + "#t=10.000,20.000", 20.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        svc->cmd_play(1, 2, c.path);
        ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
        // All three values are set in one with() call. Set one by one, a tick in between could see
        // done without the error and report a plain finish.
        script->with([&](auto& s) {
            s.position = c.position;
            s.error = "decode_loop error: x";
            s.done = true;
            return 0;
        });
        ASSERT_TRUE(rec.wait_count(T_PLAYBACK, c.fails ? TRE_ERROR : TRE_FINISHED, 1));
        // The wait ends on the expected message. The sync lets anything posted up to here arrive
        // too, so that a count of 0 for the other message means something.
        rec.sync();
        EXPECT_EQ(rec.count(T_PLAYBACK, TRE_ERROR), c.fails ? 1 : 0);
        EXPECT_EQ(rec.count(T_PLAYBACK, TRE_FINISHED), c.fails ? 0 : 1);
    }
}

// A chapter whose end could not be decoded finishes where its audio ends, as any chapter does (the
// book goes on), and its row is marked as for a failed chapter, with how much was not heard.
TEST_F(TransportTest, AChapterWithAnUndecodableEndFinishesAndIsMarkedWithWhatWasLost) {
    svc->cmd_play(1, 2, LOCAL);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    rec.clear();
    script->with([](auto& s) {
        s.position = 39.1;
        // The lost time is rounded to whole seconds for the text: 80.9 becomes 81, which is
        // written as 1:21.
        s.undecodable_tail = 80.9;
        s.done = true;
        return 0;
    });
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PLAYBACK_FAILED, 1));
    rec.sync();
    EXPECT_EQ(rec.count(T_PLAYBACK, TRE_FINISHED), 1);
    EXPECT_EQ(rec.count(T_PLAYBACK, TRE_ERROR), 0) << "no failure: the book goes on";
    EXPECT_EQ(rec.of(T_UI, TRE_PLAYBACK_FAILED).front().list(),
              (QVariantList{1, 2, LOCAL, "the last 1:21 could not be decoded"}));
    // After the stopped state, whose reset of the views would take the mark away again.
    const auto seq = rec.sequence();
    // The first stopped or playing message after the clear is the one of the end, since playing
    // was announced before it.
    const auto stopped = std::find(seq.begin(), seq.end(), std::pair<std::int64_t, std::int64_t>{T_UI, TRE_PLAYBACK_STATE_CHANGED});
    const auto marked = std::find(seq.begin(), seq.end(), std::pair<std::int64_t, std::int64_t>{T_UI, TRE_PLAYBACK_FAILED});
    EXPECT_LT(stopped, marked);
}

TEST_F(TransportTest, StartErrorTexts) {
    // A network source that cannot be reached gets the fixed text; one whose bytes came but do not
    // open as audio, or that opened but has no audio, or fails to decode, says what went wrong; a
    // local file always says it.
    struct Case {
        QString path;
        std::string error;
        QString want;
    };
    const QString fixed = QString::fromUtf8(TRANSPORT_NETWORK_START_ERROR_TEXT);
    const std::vector<Case> cases{
        {LIVE, "fflib.open failed: Connection refused", fixed},
        {LIVE, "fflib.open failed: Server returned 404 Not Found", fixed},
        {LIVE, "fflib.open failed: Invalid data found when processing input",
         "fflib.open failed: Invalid data found when processing input"},
        {LIVE, "No audio stream found", "No audio stream found"},
        {LIVE, "decode_loop error: Invalid data found", "decode_loop error: Invalid data found"},
        {LOCAL, "fflib.open failed: No such file or directory", "fflib.open failed: No such file or directory"},
    };
    for (const auto& c : cases) {
        rec.clear();
        // No audio comes out, so each error is met while the track is still starting, before the
        // playing state could be announced.
        script->auto_output = false;
        svc->cmd_play(1, 2, c.path);
        script->with([&](auto& s) { s.error = c.error; return 0; });
        ASSERT_TRUE(rec.wait_count(T_UI, TRE_ERROR, 1)) << c.error;
        EXPECT_EQ(rec.of(T_PLAYBACK, TRE_ERROR).front().list().at(0).toString(), c.want) << c.error;
        ASSERT_TRUE(rec.wait_count(T_UI, TRE_PLAYBACK_FAILED, 1)) << c.error;
        EXPECT_EQ(rec.of(T_UI, TRE_PLAYBACK_FAILED).front().list(), (QVariantList{1, 2, c.path, c.want})) << c.error;
        EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
    }
    // A start that throws a time-out, or something that is no exception at all, has no text
    // fit for the listener: the fixed one for the kind of source takes its place.
    struct Thrown {
        const char* name;
        QString path;
        std::exception_ptr error;
        QString want;
    };
    // The int 42 has no what(), so there is no text to pass on. The time-out has one, but it is
    // replaced all the same, which shows that the choice rests on the type of the error and the
    // kind of source.
    const std::vector<Thrown> thrown{
        {"network time-out", NET, std::make_exception_ptr(TimeoutError("read timed out")), fixed},
        {"network, no exception", NET, std::make_exception_ptr(42), fixed},
        {"local, no exception", LOCAL, std::make_exception_ptr(42), QString::fromUtf8(TRANSPORT_FILE_START_ERROR_TEXT)},
    };
    for (const auto& c : thrown) {
        SCOPED_TRACE(c.name);
        rec.clear();
        // The exception is put in before the play, because it has to leave the start call itself.
        // The errors in the cases above are instead reported by a back end that has already
        // started.
        script->with([&](auto& s) { s.start_exception = c.error; return 0; });
        svc->cmd_play(1, 3, c.path);
        ASSERT_TRUE(rec.wait_count(T_UI, TRE_ERROR, 1));
        EXPECT_EQ(rec.of(T_PLAYBACK, TRE_ERROR).front().list().at(0).toString(), c.want);
        EXPECT_EQ(rec.of(T_UI, TRE_ERROR).front().list().at(0).toString(), c.want);
        ASSERT_TRUE(rec.wait_count(T_UI, TRE_PLAYBACK_FAILED, 1));
        EXPECT_EQ(rec.of(T_UI, TRE_PLAYBACK_FAILED).front().list(), (QVariantList{1, 3, c.path, c.want}));
        EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
    }
}

TEST_F(TransportTest, BackEndDoneBeforeAnyAudioIsAFinish) {
    script->auto_output = false;
    svc->cmd_play(1, 2, LOCAL);
    // Done without an error counts as the track's end even though playing was never announced. An
    // error here would be reported as a failure instead.
    script->with([](auto& s) { s.done = true; return 0; });
    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1));
    EXPECT_EQ(rec.count(T_PLAYBACK, TRE_ERROR), 0);
}

// Paused, nothing plays: the views get the meter at rest at once, however lit it was, and the
// progress loop sleeps; the meter is not ticked while it rests.
TEST_F(TransportTest, APausedMeterRestsAtOnceAndTheLoopSleeps) {
    script->frame = MeterFrame{2, {-30.0, -30.0}, {-10.0, -10.0}, {-20.0, -20.0}, {-5.0, -5.0}, 3};
    svc->cmd_play(1, 2, LOCAL, 0.25);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PROGRESS, 2));
    // Playing ticks read the meter the output feeds; they never tick it.
    const int ticks = script->with([](auto& s) { return s.meter_ticks; });
    svc->cmd_pause();
    // A parked loop posts nothing more until it is woken, so after the sync below the recorded
    // list is final and the count of exactly one report is certain.
    ASSERT_TRUE(Probe::progress(*svc).wait_parked(5.0)) << "a paused meter keeps the loop ticking";
    rec.sync();
    const auto all = rec.records();
    // Reports from before the paused state belong to the playing time and may show the lit meter.
    // The count therefore begins at that message.
    const auto paused = std::find_if(all.begin(), all.end(), [&](auto& r) {
        return r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED && state_of(r) == TR_STATE_PAUSED;
    });
    ASSERT_NE(paused, all.end());
    int at_rest = 0;
    for (auto it = paused; it != all.end(); ++it) {
        if (it->opcode != TRE_PROGRESS) continue;
        // The paused place is repeated along with the resting meter: the track began at 0.25, and
        // the script's position was left at that place.
        EXPECT_DOUBLE_EQ(it->list().at(0).toDouble(), 0.25);
        for (int level = 3; level <= 6; ++level)
            EXPECT_EQ(it->list().at(level).toList(), (QVariantList{-144.0, -144.0})) << "level " << level;
        ++at_rest;
    }
    EXPECT_EQ(at_rest, 1) << "the views are told once";
    EXPECT_EQ(script->with([](auto& s) { return s.meter_ticks; }), ticks);
}

// While nothing plays the progress loop sleeps until a command wakes it; each command that makes
// it needed again (a play, a resume, a play after a stop) brings the ticks back. Progress reports
// come only from ticks (a start may announce playing by itself).
TEST_F(TransportTest, TheProgressLoopSleepsWhileNothingPlaysAndCommandsWakeIt) {
    TransportProgressLoop& loop = Probe::progress(*svc);
    ASSERT_TRUE(loop.wait_parked(5.0)) << "a fresh transport has nothing to follow";
    svc->cmd_play(1, 2, LOCAL, 0.25);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PROGRESS, 2));

    // Paused: the meter rests at once, and the loop has nothing more to follow.
    svc->cmd_pause();
    ASSERT_TRUE(loop.wait_parked(5.0)) << "a paused track leaves nothing to follow";

    rec.clear();
    svc->cmd_pause();  // resumes
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PROGRESS, 2)) << "the resume did not wake the loop";
    svc->cmd_stop();
    ASSERT_TRUE(loop.wait_parked(5.0));
    rec.clear();
    svc->cmd_play(1, 3, LOCAL);
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PROGRESS, 2)) << "the play after a stop did not wake the loop";

    svc->cmd_stop();
    ASSERT_TRUE(loop.wait_parked(5.0));
    // The reference taken at the start is used once more after this, so the test relies on close()
    // ending the loop's thread while the loop object stays in the service.
    svc->close();
    EXPECT_FALSE(loop.running()) << "the close ends a sleeping loop";
}

// ------------------------------------------------------------------ stop, pause, resume

TEST_F(TransportTest, StopWhileStoppedPostsNothing) {
    svc->cmd_stop();
    rec.sync();
    EXPECT_TRUE(rec.records().empty());
}

TEST_F(TransportTest, StopWhilePlayingPostsSilenceCacheAndState) {
    svc->cmd_play(1, 2, LOCAL, 0.5);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // Against a duration of 100 s this is the 0.6 expected in the first report. The wait that
    // follows makes sure a tick has written it into the record, because that is where the stop
    // takes it from.
    script->with([](auto& s) { s.position = 60.0; return 0; });
    ASSERT_TRUE(wait_until([&] { return svc->playback().position_sec == 60.0; }));
    // The progress tick waits in the back end, so none reports between the clear and the stop;
    // the stop asks the back end for no position, and the tick's late answer is dropped.
    OpenOnExit hang;
    script->with([&](auto& s) { s.snapshot_gate = hang.gate; return 0; });
    ASSERT_TRUE(script->snapshot_entered.wait_for(5));
    rec.clear();
    svc->cmd_stop();
    hang.gate->set();
    rec.sync();
    const auto recs = rec.records();
    // Exactly four, in this order: the meter at rest, the cache report and the stopped state for
    // its two receivers. A fifth would be the report of the tick that was held back.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].opcode, TRE_PROGRESS);
    EXPECT_DOUBLE_EQ(recs[0].list().at(0).toDouble(), 0.6);
    EXPECT_EQ(recs[1].opcode, TRE_MEDIA_CACHE_PROGRESS);
    EXPECT_EQ(recs[1].list(), (QVariantList{LOCAL, "disabled", 0, 0, QVariantList(), QString()}));
    EXPECT_EQ(recs[2].target, T_UI);
    EXPECT_EQ(recs[2].opcode, TRE_PLAYBACK_STATE_CHANGED);
    EXPECT_EQ(state_of(recs[2]), TR_STATE_STOPPED);
    EXPECT_DOUBLE_EQ(recs[2].list().at(4).toDouble(), 0.0);
    EXPECT_EQ(recs[3].target, T_WAVEFORM_SERVICE);
    EXPECT_EQ(svc->playback().path, LOCAL) << "the record keeps its track";
    // Seeking after a stop only records the position; pausing does nothing.
    rec.clear();
    svc->cmd_seek(0.3);
    svc->cmd_pause();
    rec.sync();
    EXPECT_TRUE(rec.sequence().empty());
    // The fraction 0.3 of 100 s is kept as 30 s in the record, though no message told of it.
    EXPECT_DOUBLE_EQ(svc->playback().position_sec, 30.0);
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
}

TEST_F(TransportTest, PauseKeepsThePositionWithinTheSegmentAndResumeStartsThere) {
    tools->facts[LOCAL.toStdString()] = {2, 300.0, 44100};
    svc->cmd_play(1, 2, LOCAL + "#t=100.000,200.000");
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // The pause asks the back end for this position itself, so no tick has to come in between. In
    // the segment it is 142.5 - 100 = 42.5 s, sent as 0.425, and the resume adds the segment's
    // start again.
    script->with([](auto& s) { s.position = 142.5; return 0; });
    svc->cmd_pause();
    EXPECT_EQ(svc->playback().state, TR_STATE_PAUSED);
    EXPECT_DOUBLE_EQ(svc->playback().position_sec, 42.5);
    ASSERT_TRUE(wait_state(TR_STATE_PAUSED));
    EXPECT_DOUBLE_EQ(rec.of(T_UI, TRE_PLAYBACK_STATE_CHANGED).back().list().at(4).toDouble(), 0.425);
    EXPECT_EQ(rec.count(T_UI, TRE_MEDIA_CACHE_PROGRESS), 1) << "only the play's own report";
    // cmd_pause is a toggle: on a paused track it starts playing again. No new cmd_play is
    // involved, so the record's position is the only source for the start.
    svc->cmd_pause();
    EXPECT_DOUBLE_EQ(script->start_positions().back(), 142.5);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING, 2));
    rec.sync();
    EXPECT_EQ(rec.count(T_UI, TRE_MEDIA_CACHE_PROGRESS), 1) << "a local file has no cache reports";
}

// Resume only ever resumes: a paused track starts again where it was paused, while a playing or
// a stopped one is left as it is, with nothing posted.
TEST_F(TransportTest, ResumeStartsOnlyAPausedTrackAtItsPlace) {
    tools->facts[LOCAL.toStdString()] = {2, 300.0, 44100};
    svc->cmd_resume();
    rec.sync();
    EXPECT_TRUE(rec.sequence().empty()) << "stopped, with no track";

    svc->cmd_play(1, 2, LOCAL);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    const int starts = script->start_count();
    rec.clear();
    svc->cmd_resume();
    rec.sync();
    EXPECT_EQ(script->start_count(), starts) << "playing: it goes on";
    EXPECT_TRUE(rec.sequence().empty());

    script->with([](auto& s) { s.position = 123.25; return 0; });
    svc->cmd_pause();
    svc->cmd_resume();
    // Can be checked at once, without a wait, because a local file is started inside the command.
    EXPECT_EQ(script->start_count(), starts + 1);
    EXPECT_DOUBLE_EQ(script->start_positions().back(), 123.25);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    EXPECT_EQ(svc->playback().state, TR_STATE_PLAYING);

    svc->cmd_stop();
    rec.clear();
    svc->cmd_resume();
    rec.sync();
    EXPECT_EQ(script->start_count(), starts + 1) << "stopped: nothing starts";
    EXPECT_TRUE(rec.sequence().empty());
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
}

TEST_F(TransportTest, PauseBeforePlayingIsNeverBelowTheSegmentStart) {
    tools->facts[LOCAL.toStdString()] = {2, 300.0, 44100};
    svc->cmd_play(1, 2, LOCAL + "#t=100.000,200.000");
    // The back end may report a place before the segment while it is still on its way there. 90 -
    // 100 would be -10, and the record holds 0 instead.
    script->with([](auto& s) { s.position = 90.0; return 0; });
    svc->cmd_pause();
    EXPECT_DOUBLE_EQ(svc->playback().position_sec, 0.0);
}

TEST_F(TransportTest, ResumeFailureReportsAndStops) {
    svc->cmd_play(1, 2, LOCAL);
    svc->cmd_pause();
    rec.sync();
    rec.clear();
    // Set after the pause, so that the first start succeeds and only the resume meets the error.
    script->start_error = "Device unavailable";
    svc->cmd_pause();
    rec.sync();
    // The failure comes after the stopped state, whose reset of the views would take it away.
    const std::vector<std::pair<std::int64_t, std::int64_t>> want{
        {T_PLAYBACK, TRE_ERROR}, {T_UI, TRE_ERROR},
        {T_UI, TRE_PLAYBACK_STATE_CHANGED}, {T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED},
        {T_UI, TRE_PLAYBACK_FAILED}};
    // In contrast to a failed cmd_play, TRE_ERROR goes out before the stopped state here. What
    // holds in both cases is that TRE_PLAYBACK_FAILED comes after it.
    EXPECT_EQ(rec.sequence(), want);
    EXPECT_EQ(rec.of(T_UI, TRE_ERROR).front().list(), QVariantList{"Device unavailable"});
    EXPECT_EQ(rec.of(T_UI, TRE_PLAYBACK_FAILED).front().list(), (QVariantList{1, 2, LOCAL, "Device unavailable"}));
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
}

TEST_F(TransportTest, SecondPauseBeforeAudioPausesAgain) {
    svc->cmd_play(1, 2, LOCAL);
    svc->cmd_pause();
    // Changed after the first pause, so the resume gives a back end without audio. The record says
    // playing at once, and the next toggle has to go by the record and pause, not start a second
    // time.
    script->auto_output = false;
    svc->cmd_pause();
    EXPECT_EQ(svc->playback().state, TR_STATE_PLAYING);
    svc->cmd_pause();
    EXPECT_EQ(svc->playback().state, TR_STATE_PAUSED);
}

// A pause that comes before the back end has played anything since a seek follows progress
// reports of the place the seek left: the views learn the paused place from one more report, ahead
// of the paused state.
TEST_F(TransportTest, APauseBeforeTheSeeksFirstAudioReportsThePausedPlace) {
    tools->facts[LOCAL.toStdString()] = {2, 60.0, 44100};
    script->frame = MeterFrame{2, {-30.0, -30.0}, {-10.0, -10.0}, {-20.0, -20.0}, {-5.0, -5.0}, 3};
    svc->cmd_play(1, 2, LOCAL);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // 1.5 of 60 s is the 0.025 waited for below. It puts a report of the old place before the
    // seek, which is what the views would go on showing if the pause sent no report.
    script->with([](auto& s) { s.position = 1.5; return 0; });
    ASSERT_TRUE(rec.wait_for([](auto& rs) {
        for (auto& r : rs)
            if (r.opcode == TRE_PROGRESS && std::abs(r.list().at(0).toDouble() - 0.025) < 1e-9) return true;
        return false;
    }));
    // Turned off before the seek, so the back end started at the new place stays silent and no
    // tick reports that place before the pause does.
    script->auto_output = false;
    svc->cmd_seek(0.75);
    rec.sync();
    rec.clear();
    svc->cmd_pause();
    rec.sync();
    const auto recs = rec.records();
    const auto paused = std::find_if(recs.begin(), recs.end(), [](const auto& r) {
        return r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED;
    });
    ASSERT_NE(paused, recs.end());
    EXPECT_EQ(state_of(*paused), TR_STATE_PAUSED);
    EXPECT_DOUBLE_EQ(paused->list().at(4).toDouble(), 0.75);
    // The search ends at the paused message, so a report that comes after it does not count. When
    // none is found the result is `paused` itself, which the next check tells apart.
    const auto report = std::find_if(recs.begin(), paused, [](const auto& r) { return r.opcode == TRE_PROGRESS; });
    ASSERT_NE(report, paused) << "the paused place reached no view";
    EXPECT_DOUBLE_EQ(report->list().at(0).toDouble(), 0.75);
    EXPECT_EQ(report->list().at(2).toInt(), 2);
    EXPECT_EQ(report->list().at(3).toList(), (QVariantList{-30.0, -30.0})) << "the meter's own frame";
}

// ------------------------------------------------------------------ seek

// A back end that cannot move in place is started again at the target, kept off the very end.
TEST_F(TransportTest, SeekOfAPlayingLocalFileRestartsAtTheTargetWhenItCannotMoveInPlace) {
    tools->facts[LOCAL.toStdString()] = {2, 60.0, 44100};
    svc->cmd_play(1, 2, LOCAL);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    rec.sync();
    rec.clear();
    svc->cmd_seek(0.5);
    // The script refuses to move in place unless seek_result is set. The list shows the one
    // attempt at 30 s, and the start at the same place shows what was done after the refusal.
    EXPECT_EQ(script->with([](auto& s) { return s.seeks; }), std::vector<double>{30.0}) << "tried in place first";
    EXPECT_DOUBLE_EQ(script->start_positions().back(), 30.0);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    EXPECT_DOUBLE_EQ(rec.of(T_UI, TRE_PLAYBACK_STATE_CHANGED).back().list().at(4).toDouble(), 0.5);
    EXPECT_EQ(rec.count(T_UI, TRE_MEDIA_CACHE_PROGRESS), 0);
    // The target is drawn back by 0.05 s from the end, from 60 to 59.95. Here the record takes
    // that value too, whereas a cmd_play at 1.0 records the full duration and draws back just the
    // start.
    svc->cmd_seek(1.0);
    EXPECT_DOUBLE_EQ(svc->playback().position_sec, 59.95);
    EXPECT_DOUBLE_EQ(script->start_positions().back(), 59.95);
    svc->cmd_seek(-0.5);
    EXPECT_DOUBLE_EQ(script->start_positions().back(), 0.0);
}

TEST_F(TransportTest, SeekInsideASegmentStaysBeforeItsEnd) {
    tools->facts[LOCAL.toStdString()] = {2, 300.0, 44100};
    svc->cmd_play(1, 2, LOCAL + "#t=100.000,160.000");
    svc->cmd_seek(1.0);
    // The limit is the segment's end at 160 less 0.05 s, although the file goes on to 300. The
    // tiny allowance is for rounding in the sum of segment start and position.
    EXPECT_LE(script->start_positions().back(), 159.95 + 1e-9);
}

TEST_F(TransportTest, UnseekableTrackIgnoresSeeks) {
    svc->cmd_play(1, 2, LIVE);
    const int starts = script->start_count();
    rec.sync();
    rec.clear();
    svc->cmd_seek(0.5);
    rec.sync();
    EXPECT_EQ(script->start_count(), starts);
    EXPECT_TRUE(rec.sequence().empty());
}

TEST_F(TransportTest, SeekWhilePausedOnlyRecordsThePosition) {
    svc->cmd_play(1, 2, LOCAL);
    svc->cmd_pause();
    const int starts = script->start_count();
    rec.sync();
    rec.clear();
    // 0.75 of 100 s goes into the record as 75 with nothing posted. The resume below takes its
    // start from there, so the seek is not lost.
    svc->cmd_seek(0.75);
    rec.sync();
    EXPECT_EQ(script->start_count(), starts);
    EXPECT_TRUE(rec.sequence().empty());
    svc->cmd_pause();
    EXPECT_DOUBLE_EQ(script->start_positions().back(), 75.0);
}

TEST_F(TransportTest, SeekRestartFailureReportsAndStops) {
    svc->cmd_play(1, 2, LOCAL);
    rec.sync();
    rec.clear();
    script->start_error = "Device gone";
    // The move in place is refused first, so the scripted error hits the restart that follows. The
    // messages come in the same order as for a failed resume.
    svc->cmd_seek(0.5);
    rec.sync();
    const std::vector<std::pair<std::int64_t, std::int64_t>> want{
        {T_PLAYBACK, TRE_ERROR}, {T_UI, TRE_ERROR},
        {T_UI, TRE_PLAYBACK_STATE_CHANGED}, {T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED},
        {T_UI, TRE_PLAYBACK_FAILED}};
    EXPECT_EQ(rec.sequence(), want);
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
}

// A playing track moves in place, a local file as a cached network one: the back end is not
// started again, and the playing state is announced again at the target once its audio is out.
TEST_F(TransportTest, InPlaceSeekOfAPlayingTrack) {
    // With this the target in the network file counts as cached, so that the second source can
    // move in place like the local one.
    cache->window_cached = true;
    script->seek_result = true;
    tools->facts[LOCAL.toStdString()] = {2, 100.0, 44100};
    for (const QString& source : {LOCAL, NET}) {
        SCOPED_TRACE(source.toStdString());
        // The track before announced its own playing state: only this one's counts.
        rec.sync();
        rec.clear();
        svc->cmd_play(1, 2, source, 0.0, QVariantMap{{"dur_ms", 100000}});
        ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
        rec.sync();
        rec.clear();
        // Both sources share the script, and seeks of the first would otherwise still be in the
        // list when the second is checked.
        script->with([](auto& s) { s.seeks.clear(); return 0; });
        const int starts = script->start_count();
        svc->cmd_seek(0.4);
        // 0.4 of 100 s. The length comes from the probe for the local file and from the metadata
        // for the network one, which has to have it to be seekable at all.
        EXPECT_EQ(script->with([](auto& s) { return s.seeks; }), std::vector<double>{40.0});
        EXPECT_EQ(script->start_count(), starts) << "no restart";
        ASSERT_TRUE(wait_state(TR_STATE_PLAYING)) << "announced again at the new position";
        EXPECT_DOUBLE_EQ(rec.of(T_UI, TRE_PLAYBACK_STATE_CHANGED).back().list().at(4).toDouble(), 0.4);
    }
}

// ------------------------------------------------------------------ seek buffering

class SeekBufferTest : public TransportTest {
protected:
    // Leaves a playing network track of 100 s and an empty recorder, so later checks see only what
    // the test itself causes. The first start of the back end has been made by then. A failed
    // assertion in here returns from this helper alone, and the test goes on.
    void play_net() {
        svc->cmd_play(1, 2, NET, 0.0, QVariantMap{{"dur_ms", 100000}});
        ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
        rec.sync();
        rec.clear();
    }
    // Waits until the user interfaces are told of the seek buffering, and then of caching again:
    // the status that later reports carry once the buffer is done.
    bool wait_caching_after_seek_buffer() {
        return rec.wait_for([](const std::vector<BusRecorder::Rec>& rs) {
            bool seek = false;
            for (const auto& r : rs) {
                if (r.target != T_UI || r.opcode != TRE_MEDIA_CACHE_PROGRESS) continue;
                const QString state = r.list().at(1).toString();
                if (state == "buffering_seek") seek = true;
                // A "caching" from before the seek is passed over, as `seek` is still false then.
                // Only one that follows the seek's own buffering shows that the buffering is over.
                if (seek && state == "caching") return true;
            }
            return false;
        });
    }
};

// Playing, the back end starts at an uncached target at once and plays it as the cache brings it:
// no window is buffered first (a cache that never delivered one would keep it silent).
TEST_F(SeekBufferTest, APlayingSeekToAnUncachedTargetStartsThereAtOnce) {
    play_net();
    // A file of 100,000 bytes over 100 s puts the target of 50 s at byte 50,000, which lies
    // between the two cached runs.
    cache->statuses[NET.toStdString()] = cache_status(100'000, 2'000, {{0, 1'000}, {60'000, 61'000}});
    // This gate is not opened before the checks are done. A seek that buffered a window first
    // would hang on it, and the second start would not come.
    OpenOnExit never;
    cache->buffer_gate = never.gate;
    svc->cmd_seek(0.5);
    ASSERT_TRUE(wait_until([&] { return script->start_count() == 2; }));
    EXPECT_DOUBLE_EQ(script->start_positions().back(), 50.0);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    EXPECT_TRUE(wait_caching_after_seek_buffer());
    const auto reports = rec.of(T_UI, TRE_MEDIA_CACHE_PROGRESS);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().list().at(1).toString(), "buffering_seek");
    EXPECT_EQ(reports.front().list().at(4).toList().size(), 2) << "a seek shows every cached range, not only the first run";
    // The cache's lists are written by worker threads, so they are read under its mutex.
    std::lock_guard g(cache->m);
    EXPECT_TRUE(cache->buffers.empty());
}

// Paused, the window is buffered for the resume to come, at the most urgent priority.
TEST_F(SeekBufferTest, APausedSeekToAnUncachedTargetBuffersItsWindow) {
    play_net();
    svc->cmd_pause();
    cache->statuses[NET.toStdString()] = cache_status(100'000, 2'000, {{0, 1'000}, {60'000, 61'000}});
    // The closed gate holds the download just after it was entered. That gives the test time to
    // look at the paused state and the request while the buffer still runs.
    cache->buffer_gate = std::make_shared<Event>();
    svc->cmd_seek(0.5);
    ASSERT_TRUE(cache->buffer_entered.wait_for(5));
    EXPECT_EQ(svc->playback().state, TR_STATE_PAUSED);
    {
        // The braces give the mutex back before the gate is opened. The cache may need it to
        // finish the call, and the wait that follows would then not end.
        std::lock_guard g(cache->m);
        EXPECT_EQ(cache->buffers.back().priority, TransportCachePriority::FOREGROUND);
        EXPECT_DOUBLE_EQ(cache->buffers.back().position, 50.0);
    }
    cache->buffer_gate->set();
    ASSERT_TRUE(wait_caching_after_seek_buffer());
    // Still the single start of the first play: a finished buffer leaves a paused track paused,
    // and the start waits for the resume.
    EXPECT_EQ(script->start_count(), 1);
    svc->cmd_pause();  // resumes
    ASSERT_TRUE(wait_until([&] { return script->start_count() == 2; }));
    EXPECT_DOUBLE_EQ(script->start_positions().back(), 50.0);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
}

TEST_F(SeekBufferTest, SecondSeekCancelsTheFirstBuffer) {
    play_net();
    svc->cmd_pause();
    cache->buffer_gate = std::make_shared<Event>();
    svc->cmd_seek(0.3);
    ASSERT_TRUE(cache->buffer_entered.wait_for(5));
    svc->cmd_seek(0.6);
    // The gate is still closed here, so the first buffer can have ended only through the cancel.
    // Opening it afterwards lets the second one, at 60 s, run to its end.
    ASSERT_TRUE(cache->buffer_cancelled.wait_for(5));
    cache->buffer_gate->set();
    ASSERT_TRUE(wait_caching_after_seek_buffer());
    svc->cmd_pause();  // resumes
    ASSERT_TRUE(wait_until([&] { return script->start_count() >= 2; }));
    // Waits for both buffers and the start to be over. Only then does the list prove that no start
    // at 30 s came late.
    ASSERT_TRUE(svc->wait_workers(5));
    EXPECT_EQ(script->start_positions(), (std::vector<double>{0.0, 60.0}));
}

TEST_F(SeekBufferTest, StopDuringBufferStartsNothing) {
    play_net();
    svc->cmd_pause();
    cache->buffer_gate = std::make_shared<Event>();
    svc->cmd_seek(0.5);
    ASSERT_TRUE(cache->buffer_entered.wait_for(5));
    svc->cmd_stop();
    // The gate stays closed to the end of the test, so the cancel from the stop is the only way
    // out for the waiting worker.
    ASSERT_TRUE(cache->buffer_cancelled.wait_for(5));
    ASSERT_TRUE(svc->wait_workers(5));
    EXPECT_EQ(script->start_count(), 1);
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
}

TEST_F(SeekBufferTest, AFailedStartAtAnUncachedTargetStopsWithAnError) {
    play_net();
    script->start_error = "fflib.open failed: Connection refused";
    svc->cmd_seek(0.5);
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_ERROR, 1));
    ASSERT_TRUE(wait_state(TR_STATE_STOPPED));
    // One error for the whole failure, although both the seek and the failed start behind it take
    // part.
    EXPECT_EQ(rec.of(T_PLAYBACK, TRE_ERROR).size(), 1u);
    EXPECT_EQ(rec.of(T_PLAYBACK, TRE_ERROR).front().list().at(0).toString(),
              QString::fromUtf8(TRANSPORT_NETWORK_START_ERROR_TEXT));
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
}

TEST_F(SeekBufferTest, FailedBufferWhilePausedKeepsPaused) {
    play_net();
    svc->cmd_pause();
    // A window that cannot be fetched while paused is no failure of the track. It is told only as
    // the cache status "buffering_error", and the track stays ready for a resume.
    cache->buffer_fails = true;
    svc->cmd_seek(0.5);
    ASSERT_TRUE(rec.wait_for([](auto& rs) {
        for (auto& r : rs)
            if (r.opcode == TRE_MEDIA_CACHE_PROGRESS && r.list().at(1).toString() == "buffering_error") return true;
        return false;
    }));
    EXPECT_EQ(svc->playback().state, TR_STATE_PAUSED);
    EXPECT_EQ(script->start_count(), 1);
}

TEST_F(SeekBufferTest, BufferWhilePausedReportsCachingAndStaysPaused) {
    play_net();
    svc->cmd_pause();
    // The cache has no gate here, so the window arrives without any help from the test, and the
    // end of the buffer has to leave the state alone.
    svc->cmd_seek(0.5);
    ASSERT_TRUE(wait_caching_after_seek_buffer());
    EXPECT_EQ(svc->playback().state, TR_STATE_PAUSED);
    EXPECT_EQ(script->start_count(), 1);
}

// A resume while a paused seek's buffer runs starts at the target; the buffer starts nothing more.
TEST_F(SeekBufferTest, ResumeDuringBufferStartsAtTheTargetOnce) {
    play_net();
    svc->cmd_pause();
    cache->buffer_gate = std::make_shared<Event>();
    svc->cmd_seek(0.5);
    ASSERT_TRUE(cache->buffer_entered.wait_for(5));
    EXPECT_DOUBLE_EQ(svc->playback().position_sec, 50.0);
    // Starts from the 50 s that the seek has already recorded, without waiting for the window.
    svc->cmd_pause();  // resumes
    ASSERT_TRUE(wait_until([&] { return script->start_count() == 2; }));
    // Opened only after the resume's start has been made, so the buffer ends while the track is
    // already running. The two entries expected below show that it does not start the track again.
    cache->buffer_gate->set();
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    ASSERT_TRUE(svc->wait_workers(5));
    EXPECT_EQ(script->start_positions(), (std::vector<double>{0.0, 50.0}));
}

TEST_F(SeekBufferTest, SeekDuringAPendingNetworkStartWins) {
    cache->window_cached = true;
    {
        // Holding the lock keeps the start at 0.2, or 20 s, from running until the seek to 70 s
        // has been made. The block's end releases it, and the older worker then has to notice that
        // its target is out of date.
        std::unique_lock hold(Probe::lock(*svc));  // the start worker waits
        svc->cmd_play(1, 2, NET, 0.2, QVariantMap{{"dur_ms", 100000}});
        EXPECT_EQ(svc->phase(), TransportPhase::BUFFERING);
        svc->cmd_seek(0.7);
    }
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    ASSERT_TRUE(svc->wait_workers(5));
    // The older start never runs: the only start is at the newer target.
    EXPECT_EQ(script->start_positions(), std::vector<double>{70.0});
    EXPECT_EQ(svc->phase(), TransportPhase::PLAYING);
    // And the end of the track is still reported.
    script->with([](auto& s) { s.done = true; return 0; });
    EXPECT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1));
}

TEST_F(SeekBufferTest, UncachedSeekDuringAPendingNetworkStartWins) {
    {
        // As in the test before, but the window is not marked as cached, so the seek takes the way
        // of an uncached target and still has to replace the waiting start.
        std::unique_lock hold(Probe::lock(*svc));
        svc->cmd_play(1, 2, NET, 0.2, QVariantMap{{"dur_ms", 100000}});
        svc->cmd_seek(0.7);
        EXPECT_EQ(svc->phase(), TransportPhase::BUFFERING) << "the start at the target now holds the phase";
    }
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    ASSERT_TRUE(svc->wait_workers(5));
    EXPECT_EQ(script->start_positions(), std::vector<double>{70.0});
}

// ------------------------------------------------------------------ media-cache reports

TEST_F(TransportTest, SegmentOfACachedFileReportsItsReferenceButAsksForTheUrl) {
    const QString ref = NET + "#t=10.000,20.000";
    // The status is stored under the plain URL. The 300 cached bytes in the report can therefore
    // only come from a lookup without the time range, while entry 0 carries the full reference.
    cache->statuses[NET.toStdString()] = cache_status(1000, 300, {{0, 200}, {500, 600}});
    svc->cmd_play(1, 2, ref);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    const auto r = rec.of(T_UI, TRE_MEDIA_CACHE_PROGRESS).back().list();
    EXPECT_EQ(r.at(0).toString(), ref);
    EXPECT_EQ(r.at(2).toLongLong(), 300);
    EXPECT_EQ(r.at(4).toList().size(), 2) << "started 10 s into the file: every cached range is shown";
}

TEST_F(TransportTest, BackEndWithoutTheCacheTurnsTheReportsOff) {
    // The cache is assumed for a network source when the play is recorded. Only the started back
    // end tells that it does not use it, and the record and the last report have to follow.
    script->media_cache_active = false;
    svc->cmd_play(1, 2, NET);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    rec.sync();
    EXPECT_FALSE(svc->playback().media_cache_enabled);
    const auto reports = rec.of(T_UI, TRE_MEDIA_CACHE_PROGRESS);
    EXPECT_EQ(reports.back().list().at(1).toString(), "disabled");
    // No buffering status is left behind: a later start that ends before any audio came out is
    // the end of the track, not a wait for the cache.
    svc->cmd_pause();
    script->with([](auto& s) { s.auto_output = false; return 0; });
    svc->cmd_pause();
    // The phase says that the start waits for audio and not for the cache. With done and no audio,
    // that difference decides between the track's end and further waiting.
    ASSERT_EQ(svc->phase(), TransportPhase::STARTING);
    script->with([](auto& s) { s.done = true; return 0; });
    EXPECT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1));
}

TEST_F(TransportTest, LiveStreamFoundByTheBackEndIsNotSeekable) {
    script->live = true;
    svc->cmd_play(1, 2, LIVE);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    EXPECT_TRUE(svc->playback().is_live);
    EXPECT_FALSE(svc->playback().seekable);
    rec.clear();
    script->with([](auto& s) { s.position = 42.0; return 0; });
    ASSERT_TRUE(rec.wait_for([](auto& rs) {
        for (auto& r : rs)
            if (r.opcode == TRE_PROGRESS && r.list().at(0).toDouble() == 42.0) return true;
        return false;
    })) << "seconds in the position slot";
    // A duration of 0 is how a receiver can tell that entry 0 holds seconds and not a fraction.
    EXPECT_EQ(rec.of(T_UI, TRE_PROGRESS).back().list().at(1).toLongLong(), 0);
}

// ------------------------------------------------------------------ background fill, prefetch

TEST_F(TransportTest, PauseOfACachedTrackFillsTheRestInTheBackground) {
    cache->statuses[NET.toStdString()] = cache_status(8'000'000, 100, {{0, 100}});
    svc->cmd_play(1, 2, NET, 0.0, QVariantMap{{"dur_ms", 200000}});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // 50 of 200 s is a quarter, so the fill begins at a quarter of the 8,000,000 bytes, which is
    // 2,000,000. What lies before the paused place is left out.
    script->with([](auto& s) { s.position = 50.0; return 0; });
    svc->cmd_pause();
    ASSERT_EQ(cache->fills.size(), 1u);
    EXPECT_EQ(cache->fills[0]->offset, 2'000'000);
    EXPECT_EQ(cache->fills[0]->size, 8'000'000);
    // Pause, resume and pause again while the fill runs: no second fill.
    svc->cmd_pause();
    svc->cmd_pause();
    EXPECT_EQ(cache->fills.size(), 1u);
    svc->cmd_stop();
    EXPECT_TRUE(cache->fills[0]->cancelled.is_set());
}

// A paused network track whose cache still fills goes on reporting the fill; once the file is
// cached whole the reports would only repeat it, and the progress loop sleeps.
TEST_F(TransportTest, APausedTracksCacheIsReportedUntilItIsWhole) {
    cache->statuses[NET.toStdString()] = cache_status(8'000'000, 100, {{0, 100}});
    svc->cmd_play(1, 2, NET, 0.0, QVariantMap{{"dur_ms", 200000}});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    svc->cmd_pause();
    // Reports from the playing time are dropped, so the two waited for next can only come from
    // ticks made while paused.
    rec.clear();
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_MEDIA_CACHE_PROGRESS, 2)) << "the fill is not reported while paused";
    EXPECT_FALSE(Probe::progress(*svc).parked());
    {
        // The progress loop is still ticking and asks for this status, so the change is made under
        // the cache's mutex. The last argument marks the file as complete.
        std::lock_guard g(cache->m);
        cache->statuses[NET.toStdString()] = cache_status(8'000'000, 8'000'000, {{0, 8'000'000}}, true);
    }
    ASSERT_TRUE(Probe::progress(*svc).wait_parked(5.0)) << "a whole file keeps the loop reporting";
    rec.sync();  // the last report is on its way over the bus
    const auto reports = rec.of(T_UI, TRE_MEDIA_CACHE_PROGRESS);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().list().at(1).toString(), QStringLiteral("complete"));
}

// Durations and counts from playlist metadata, positions from the bus and from the back end can
// be anything. Absurd ones are clamped or taken as unknown, never converted beyond an integer's
// range (the sanitizer build traps such conversions; elsewhere they gave wrapped values).
TEST_F(TransportTest, AbsurdNumbersStayInRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const qlonglong max_ms = std::numeric_limits<qlonglong>::max();
    struct Case {
        const char* name;
        QVariantMap meta;
        double position;
        qlonglong duration_ms;
        int channels;  // 0: unknown
    };
    // 1e300 s is held to the largest number of milliseconds, while "inf" counts as unknown and
    // gives 0. "nan" is passed over, and length_s supplies 7000 ms. The rate 5e9 and the 1e12
    // channels do not fit an int and become 0, not a default; where metadata names no channels at
    // all, two are assumed.
    const Case cases[] = {
        {"huge duration", {{"duration_sec", "1e300"}}, 0.5, max_ms, 2},
        {"endless duration", {{"duration_sec", "inf"}}, 0.5, 0, 2},
        {"duration that is no number", {{"duration_sec", "nan"}, {"length_s", 7}}, 0.5, 7000, 2},
        {"rate and channels beyond an int", {{"dur_ms", 10000}, {"sample_rate", 5e9}, {"channels", 1e12}}, 0.5, 10000, 0},
        {"position that is no number", {{"dur_ms", 10000}}, nan, 10000, 2},
    };
    std::int64_t track = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        svc->cmd_play(1, ++track, NET, c.position, c.meta);
        ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
        const auto state = rec.of(T_UI, TRE_PLAYBACK_STATE_CHANGED).back().list();
        EXPECT_EQ(state.at(5).toLongLong(), c.duration_ms);
        const auto pb = svc->playback();
        EXPECT_TRUE(std::isfinite(pb.position_sec)) << pb.position_sec;
        EXPECT_TRUE(std::isfinite(state.at(4).toDouble()));
        EXPECT_EQ(pb.src_sample_rate, 0) << "a wrapped rate";
        EXPECT_EQ(pb.src_channels, c.channels);
        const PlaybackRequest r = script->with([](auto& s) { return s.requests.back(); });
        EXPECT_TRUE(std::isfinite(r.start_position_sec)) << r.start_position_sec;
        // Holds even in the case with 0 source channels and no usable rate, because the request
        // falls back to values of its own.
        EXPECT_GT(r.buffer_capacity_frames, 0);
    }

    // A back end that reports a position far past the duration: the fill starts at the end.
    cache->statuses[NET.toStdString()] = cache_status(8'000'000, 100, {{0, 100}});
    rec.clear();
    svc->cmd_play(1, ++track, NET, 0.0, QVariantMap{{"dur_ms", 10000}});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // The position is held to the duration of 10 s before the byte offset is worked out. Without
    // that the product would lie far beyond any integer.
    script->with([](auto& s) { s.position = 1e300; return 0; });
    svc->cmd_pause();
    ASSERT_EQ(cache->fills.size(), 1u);
    EXPECT_EQ(cache->fills[0]->offset, 8'000'000);
}

TEST_F(TransportTest, ACapacityBeyondAnIntIsClamped) {
    manager->update_settings({}, [](auto& s) {
        s.resample_enabled = false;
        s.buffer_capacity_seconds = 1000;
    });
    // With resampling off the output takes this rate, and 48,000,000 times 1000 s is
    // 48,000,000,000 frames, more than twenty times what an int can hold.
    tools->facts[LOCAL.toStdString()] = {2, 10.0, 48'000'000};
    svc->cmd_play(1, 2, LOCAL);
    ASSERT_EQ(script->start_count(), 1);
    EXPECT_EQ(last_request().buffer_capacity_frames, std::numeric_limits<int>::max());
}

TEST_F(TransportTest, NoFillForCompleteOrUnknownFiles) {
    cache->statuses[NET.toStdString()] = cache_status(8000, 8000, {{0, 8000}}, true);
    svc->cmd_play(1, 2, NET);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    svc->cmd_pause();
    // A size of 0 means that the length is not known, so no offset can be worked out for the
    // paused place. The toggles below resume and pause once more under this status.
    cache->statuses[NET.toStdString()] = cache_status(0, 0, {});
    svc->cmd_pause();
    svc->cmd_pause();
    EXPECT_TRUE(cache->fills.empty());
}

TEST_F(TransportTest, FillIsCancelledOnceTheTransportStopsByItself) {
    cache->statuses[NET.toStdString()] = cache_status(8000, 100, {{0, 100}});
    svc->cmd_play(1, 2, NET);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    svc->cmd_pause();
    ASSERT_EQ(cache->fills.size(), 1u);
    // Playing on while the fill runs, until the track ends by itself.
    svc->cmd_pause();
    // Asks for the second playing state, as the first one is still in the recorder.
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING, 2));
    ASSERT_FALSE(cache->fills[0]->cancelled.is_set()) << "resuming lets the fill run";
    script->with([](auto& s) { s.done = true; return 0; });
    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1));
    // A wait and not a plain check: the finish is posted by the progress thread, and the cancel
    // may come a moment after that message.
    EXPECT_TRUE(cache->fills[0]->cancelled.wait_for(5.0));
}

TEST_F(TransportTest, NextTrackIsAskedForOnceNearTheEnd) {
    svc->cmd_play(5, 6, NET, 0.0, QVariantMap{{"dur_ms", 600000}});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // 31 s are left of 600, so nothing is asked yet. At 570 exactly 30 s are left, and the
    // question goes out. The 80 ms are four periods in which a question asked too early would
    // show.
    script->with([](auto& s) { s.position = 569.0; return 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(rec.count(T_PLAYLISTS_SERVICE, PL_PEEK_NEXT_AUTO), 0);
    script->with([](auto& s) { s.position = 570.0; return 0; });
    ASSERT_TRUE(rec.wait_count(T_PLAYLISTS_SERVICE, PL_PEEK_NEXT_AUTO, 1));
    const auto ask = rec.of(T_PLAYLISTS_SERVICE, PL_PEEK_NEXT_AUTO).front();
    EXPECT_EQ(ask.list(), (QVariantList{5LL, 6LL}));
    EXPECT_EQ(ask.reply_to, T_TRANSPORT);
    EXPECT_EQ(ask.sender, T_TRANSPORT);
    // Seeking back and forward again asks nothing more.
    svc->cmd_seek(100.0 / 600.0);
    // This place, 590 of 600 s, lies inside the last 30 s again, but the track's key is unchanged
    // and has been asked for already.
    svc->cmd_seek(590.0 / 600.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.count(T_PLAYLISTS_SERVICE, PL_PEEK_NEXT_AUTO), 1);
    // A new play of the same track allows one more.
    svc->cmd_play(5, 6, NET, 0.99, QVariantMap{{"dur_ms", 600000}});
    EXPECT_TRUE(rec.wait_count(T_PLAYLISTS_SERVICE, PL_PEEK_NEXT_AUTO, 2));
}

TEST_F(TransportTest, NoNextTrackQueryWithoutTheCacheOrADuration) {
    svc->cmd_play(1, 2, LOCAL);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // One second before the end, well inside the last 30, yet a local file plays without the cache
    // and there is no question to ask.
    script->with([](auto& s) { s.position = 99.0; return 0; });
    svc->cmd_play(1, 3, NET);  // duration unknown everywhere
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.count(T_PLAYLISTS_SERVICE, PL_PEEK_NEXT_AUTO), 0);
    // Once the decoder reports a duration it is adopted.
    script->with([](auto& s) { s.duration = 20.0; return 0; });
    EXPECT_TRUE(rec.wait_count(T_PLAYLISTS_SERVICE, PL_PEEK_NEXT_AUTO, 1));
    EXPECT_DOUBLE_EQ(svc->playback().duration_sec, 20.0);
    EXPECT_TRUE(svc->playback().seekable);
}

TEST_F(TransportTest, DurationFromTheDecoderFollowsTheSegment) {
    // Neither the probe nor the metadata knows a length; the decoder finds 600 s once it plays.
    tools->default_facts = {};
    script->with([](auto& s) { s.duration = 600.0; return 0; });
    struct Case {
        QString ref;
        double want;
        bool seekable;
    };
    // The found 600 s are cut to the segment: 90 - 60 gives 30, and an open end gives 600 - 60 =
    // 540. The last source keeps its length but is still not seekable, so a duration alone does
    // not decide that for each kind of address.
    const std::vector<Case> cases{{NET, 600, true},
                                  {NET + "#t=60.000,90.000", 30, true},
                                  {LOCAL + "#t=60.000,0.000", 540, true},
                                  {"rtsp://h/x", 600, false}};
    int tid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref.toStdString());
        svc->cmd_play(1, ++tid, c.ref);
        // The decoder's length is taken over by the time the phase reaches PLAYING, which makes
        // this the point from which the record can be read.
        ASSERT_TRUE(wait_until([&] { return svc->phase() == TransportPhase::PLAYING; }));
        EXPECT_DOUBLE_EQ(svc->playback().duration_sec, c.want);
        EXPECT_EQ(svc->playback().seekable, c.seekable);
    }
}

TEST_F(TransportTest, PrefetchCandidatesThatDoNotMatchStartNothing) {
    svc->cmd_play(1, 2, NET);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // A warm-up of the next file runs; candidates that do not match neither start another nor
    // cancel it.
    tools->warm_gate = std::make_shared<Event>();
    svc->handle_next_prefetch_candidate(1, 2, 1, 4, "http://127.0.0.1:9/book/ch02.mp3");
    ASSERT_TRUE(tools->warm_entered.wait_for(5));
    // The first two numbers have to name the track that plays now, 1 and 2; the next two belong to
    // the candidate. An answer for track 3 is out of date and is dropped.
    svc->handle_next_prefetch_candidate(1, 3, 1, 4, "http://127.0.0.1:9/book/ch03.mp3");  // other track
    svc->handle_next_prefetch_candidate(1, 2, 1, 4, "/local/ch02.mp3");
    svc->handle_next_prefetch_candidate(1, 2, 1, 4, "http://127.0.0.1:9/radio");
    svc->handle_next_prefetch_candidate(1, 2, 1, 4, "");
    svc->handle_next_prefetch_candidate(1, 2, 1, 4, NET + "#t=5.000,9.000");  // same file
    tools->warm_gate->set();
    ASSERT_TRUE(svc->wait_workers(5));
    {
        std::lock_guard g(tools->m);
        EXPECT_EQ(tools->warmed, std::vector<std::string>{"http://127.0.0.1:9/book/ch02.mp3"});
        EXPECT_FALSE(tools->warm_cancelled) << "a candidate that did not match cancelled the warm-up";
    }
    // While paused no candidate is taken.
    svc->cmd_pause();
    svc->handle_next_prefetch_candidate(1, 2, 1, 4, "http://127.0.0.1:9/book/ch03.mp3");
    // With no worker left, a warm-up started for the paused track would have been recorded by now.
    ASSERT_TRUE(svc->wait_workers(5));
    std::lock_guard g(tools->m);
    EXPECT_EQ(tools->warmed.size(), 1u);
}

TEST_F(TransportTest, PrefetchWarmsTheStartOfTheNextFile) {
    svc->cmd_play(1, 2, NET);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    const QString next = "http://127.0.0.1:9/book/ch02.mp3";
    svc->handle_next_prefetch_candidate(1, 2, 3, 17, next + "#t=30.000,60.000",
                                        QVariantMap{{"dur_ms", 60000}});
    // The head is read after the window has been fetched, so at this point the records of both the
    // cache and the tools are complete.
    ASSERT_TRUE(tools->warm_done.wait_for(5));
    std::lock_guard g(cache->m);
    ASSERT_EQ(cache->buffers.size(), 1u);
    EXPECT_EQ(cache->buffers[0].url, next.toStdString());
    EXPECT_EQ(cache->buffers[0].position, 0.0) << "the start of the file, not of the segment";
    EXPECT_EQ(cache->buffers[0].priority, TransportCachePriority::WARMUP);
    std::lock_guard t(tools->m);
    EXPECT_EQ(tools->warmed, std::vector<std::string>{next.toStdString()});
    EXPECT_EQ(tools->warm_service, service.get()) << "the warm-up reads through the one media cache";
    EXPECT_FALSE(tools->warm_cancelled);
}

TEST_F(TransportTest, StopAndANewCandidateCancelARunningWarmUp) {
    svc->cmd_play(1, 2, NET);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    tools->warm_gate = std::make_shared<Event>();
    svc->handle_next_prefetch_candidate(1, 2, 3, 17, "http://127.0.0.1:9/book/ch02.mp3");
    ASSERT_TRUE(tools->warm_entered.wait_for(5));
    // A second answer tells the first warm-up to stop before its own starts.
    tools->warm_entered.clear();
    tools->warm_done.clear();
    svc->handle_next_prefetch_candidate(1, 2, 3, 18, "http://127.0.0.1:9/book/ch03.mp3");
    // The second warm-up is recorded when it enters the tools. It then waits at the same gate, so
    // the warm_done that follows can only be the first one's.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard g(tools->m);
        return tools->warmed.size() == 2;
    }));
    ASSERT_TRUE(tools->warm_done.wait_for(5));  // the first one, cancelled
    {
        std::lock_guard g(tools->m);
        EXPECT_TRUE(tools->warm_cancelled);
        // Reset so that the last check tells of the second warm-up and not of the first. It is
        // still held at the gate, which stays closed, and only the stop can end it.
        tools->warm_cancelled = false;
    }
    tools->warm_done.clear();
    svc->cmd_stop();
    ASSERT_TRUE(tools->warm_done.wait_for(2)) << "stop ends the waiting warm-up";
    std::lock_guard g(tools->m);
    EXPECT_TRUE(tools->warm_cancelled);
}

TEST_F(TransportTest, StopCancelsAWaitingPrefetch) {
    svc->cmd_play(1, 2, NET);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // The gate is in the cache this time, so the stop meets the warm-up in its first step. The
    // window call ends as cancelled, and the head must not be read after it.
    cache->buffer_gate = std::make_shared<Event>();
    svc->handle_next_prefetch_candidate(1, 2, 3, 17, "http://127.0.0.1:9/book/ch02.mp3");
    ASSERT_TRUE(cache->buffer_entered.wait_for(5));
    svc->cmd_stop();
    ASSERT_TRUE(svc->wait_workers(5)) << "the prefetch outlived the stop";
    EXPECT_TRUE(cache->buffer_cancelled.is_set());
    std::lock_guard g(tools->m);
    EXPECT_TRUE(tools->warmed.empty());
}

// ------------------------------------------------------------------ restart and close

TEST_F(TransportTest, RestartOnlyWhilePlayingAndAtTheFilePosition) {
    tools->facts[LOCAL.toStdString()] = {2, 300.0, 44100};
    svc->cmd_play(1, 2, LOCAL + "#t=60.000,0.000");
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    script->with([](auto& s) { s.position = 75.5; return 0; });
    // The segment starts at 60 s, so 75.5 in the file is 15.5 in the record. The restart has to
    // turn it back into file time, or it would begin 60 s too early.
    ASSERT_TRUE(wait_until([&] { return svc->playback().position_sec == 15.5; }));
    // A new block size is heard only through a new start.
    svc->cmd_set_block_size(2048);
    EXPECT_DOUBLE_EQ(svc->playback().position_sec, 15.5);
    EXPECT_DOUBLE_EQ(script->start_positions().back(), 75.5);
    EXPECT_EQ(last_request().frames_per_buffer, 2048);
    svc->cmd_pause();
    const int starts = script->start_count();
    // Paused, there is no running output to replace, so the new size starts nothing.
    svc->cmd_set_block_size(4096);
    EXPECT_EQ(script->start_count(), starts);
}

TEST_F(TransportTest, FailedRestartReportsTheErrorsOwnText) {
    svc->cmd_play(1, 2, LOCAL);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    rec.sync();
    rec.clear();
    script->start_error = "Invalid sample rate";
    // A local track restarts inside the command, so the error, the stop and the failure mark all
    // come before the snapshot that the command sends at its end.
    svc->cmd_set_output_sample_rate(96000);
    rec.sync();
    // The command's own state snapshot comes last.
    const std::vector<std::pair<std::int64_t, std::int64_t>> want{
        {T_PLAYBACK, TRE_ERROR}, {T_UI, TRE_ERROR},
        {T_UI, TRE_PLAYBACK_STATE_CHANGED}, {T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED},
        {T_UI, TRE_PLAYBACK_FAILED}, {T_UI, TRE_STATE}};
    EXPECT_EQ(rec.sequence(), want);
    EXPECT_EQ(rec.of(T_UI, TRE_ERROR).front().list(), QVariantList{"Invalid sample rate"});
}

TEST_F(TransportTest, CloseStopsEverythingAndTwiceIsHarmless) {
    cache->statuses[NET.toStdString()] = cache_status(8000, 100, {{0, 100}});
    svc->cmd_play(1, 2, NET);
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // The pause starts a background fill, which gives close() something that runs apart from the
    // back end and has to be cancelled as well.
    svc->cmd_pause();
    ASSERT_EQ(cache->fills.size(), 1u);
    rec.sync();
    rec.clear();
    svc->close();
    EXPECT_TRUE(cache->fills[0]->cancelled.is_set());
    EXPECT_EQ(manager->active_backend(), nullptr);
    svc->close();
    rec.sync();
    EXPECT_TRUE(rec.records().empty()) << "close posts nothing";
}

TEST_F(TransportTest, CloseDuringAPendingNetworkStartStartsNothing) {
    {
        // close() runs on the thread that holds the recursive lock, so it gets through while the
        // worker is kept waiting. The worker gets the lock only afterwards and then has to find
        // the transport closed.
        std::unique_lock hold(Probe::lock(*svc));  // the start worker waits
        svc->cmd_play(1, 2, NET);
        svc->close();
    }
    // Placed after the lock's release, since a worker that waits for the lock could not end before
    // it. With all workers gone, the count of 0 starts is final.
    ASSERT_TRUE(svc->wait_workers(5));
    EXPECT_EQ(script->start_count(), 0);
}

}  // namespace
}  // namespace vantoli
