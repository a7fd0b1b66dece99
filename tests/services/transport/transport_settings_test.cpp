// The transport's settings side over scripted back ends and a real bus: output settings, volumes
// and mutes, the meter, the back-end list and switch, and the state blob.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QVariantMap>
#include <climits>
#include <cmath>
#include <limits>

#include "services/transport/transport_fakes.h"
#include "support/control_thread.h"
#include "support/stored_blobs.h"
#include "support/vst_fixtures.h"
#include "support/wait.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_service.h"
#include "vantoli/services/vst/vst_service.h"

namespace vantoli {
namespace {

using namespace transport_test;

// What the device and tuning side of a back end was asked, shared with the test.
struct DeviceScript {
    // DeviceBackend's overrides hold this lock while they use the fields below, since back-end
    // calls can come from the command thread while a test prepares or reads the script.
    std::mutex m;
    std::vector<OutputDevice> devices;
    // Makes list_output_devices throw instead of returning `devices`, so a list that cannot be had
    // is told apart from a list that is empty.
    bool list_fails = false;
    // The device played on while none is chosen; unset: the back end cannot tell.
    std::optional<int> default_device = 0;
    // One (frames per buffer, capacity in frames) pair for each configure_buffers call, oldest
    // first, so back() is the tuning in force.
    std::vector<std::pair<int, int>> tunings;
    std::vector<MeterState> meter_states;
    int lists = 0;
};

// Both usable back ends of the fixture are of this class. Each has its own BackendScript, so a
// test can tell which one was started, but they share one DeviceScript, so the device list stays
// the same across a switch.
class DeviceBackend : public ScriptedBackend, public OutputDeviceProvider, public BufferTuningProvider {
public:
    // Both scripts are shared with the test, so what a back end recorded can still be read after a
    // switch or a new transport has dropped that back end.
    DeviceBackend(std::shared_ptr<BackendScript> s, std::shared_ptr<DeviceScript> d)
        : ScriptedBackend(std::move(s)), _d(std::move(d)) {}
    std::vector<OutputDevice> list_output_devices() override {
        std::lock_guard g(_d->m);
        ++_d->lists;
        if (_d->list_fails) throw Error("no host API");
        return _d->devices;
    }
    // An unset default is reported by throwing. The value -1 is a different answer: the back end
    // can tell, and there is no default device.
    int get_default_output_device() override {
        std::lock_guard g(_d->m);
        if (!_d->default_device) throw Error("no default device");
        return *_d->default_device;
    }
    // Accepts every combination, so when a test sees a device refused, the reason is the device
    // list and not this check.
    bool check_output_settings(int, int, double) override { return true; }
    void configure_buffers(int frames, int capacity) override {
        std::lock_guard g(_d->m);
        _d->tunings.emplace_back(frames, capacity);
    }
    // The base handles the state first and outside this lock; then the state is appended, so
    // meter_states.back() is what the meter was told last.
    void meter_apply_state(const MeterState& state) override {
        ScriptedBackend::meter_apply_state(state);
        std::lock_guard g(_d->m);
        _d->meter_states.push_back(state);
    }

private:
    std::shared_ptr<DeviceScript> _d;
};

// A gain plug-in in the transport's effects, on a stand-in GUI thread: the sample rate it was told
// last is the one the effects run at.
class SettingsEffectsWitness {
public:
    explicit SettingsEffectsWitness(TransportService& svc) {
        svc.set_gui_dispatcher(_gui.dispatcher());
        load_error = _gui.run([&] { svc.vst().add_plugin(_gain); });
    }
    // Replays the calls the plug-in library recorded and keeps the value of the last sample-rate
    // call. A plug-in that was told no rate gives 0.0.
    double told_rate() {
        // Format changes are queued to the GUI thread; one more task there runs after them.
        EXPECT_EQ(_gui.run([] {}), "");
        double rate = 0.0;
        for (const auto& c : test::FixtureLib(_gain).calls())
            if (c.opcode == vst2::effSetSampleRate) rate = c.opt;
        return rate;
    }
    std::string load_error;

private:
    // Declared before _gain, whose initializer copies the plug-in into this directory; members are
    // initialized in the order of declaration. _gui comes last, so it is destroyed before the
    // directory is removed.
    QTemporaryDir _dir;
    std::string _gain = test::copy_vst_fixture("vst_gain", _dir.path());
    test::ControlThread _gui;
};

const BackendDescriptor OTHER_DESCRIPTOR{
    "other", "Other", BackendCapabilities{true, true, true, true, true, false, false}, true, ""};
// Registered but not available: it shows up in the back-end list with this reason, and a switch to
// it is refused with the same text as an id nobody registered.
const BackendDescriptor MISSING_DESCRIPTOR{"missing", "Missing", BackendCapabilities{}, false, "library not found"};

// Each test starts with one transport over scripted parts. Tests that need a second session call
// release(svc) and then make(): the transport and its manager are new, while the bus, the recorder
// and the scripts stay, so event counts run on unless rec.clear() is called.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    // The service is released before the bus it posts to is shut down. The check covers a service
    // that was not made.
    void TearDown() override {
        if (svc) release(svc);
        bus.shutdown(2.0);
    }
    // Registers the back ends in the order fake, other, missing, which is the order the list test
    // finds them in, and starts with "fake" selected. The factories capture the script pointers by
    // value, so they do not depend on the fixture's members staying as they are.
    std::shared_ptr<PlaybackBackendManager> make_manager() {
        auto registry = std::make_shared<PlaybackBackendRegistry>();
        registry->register_backend(FAKE_DESCRIPTOR, [s = script, d = devices](PlaybackBackendSettingsSlotPtr,
                                                                               const BackendDependencies&) {
            return std::make_unique<DeviceBackend>(s, d);
        });
        registry->register_backend(OTHER_DESCRIPTOR, [s = other, d = devices](PlaybackBackendSettingsSlotPtr,
                                                                               const BackendDependencies&) {
            return std::make_unique<DeviceBackend>(s, d);
        });
        registry->register_backend(MISSING_DESCRIPTOR, [](PlaybackBackendSettingsSlotPtr, const BackendDependencies&) {
            return std::unique_ptr<PlaybackBackend>();
        });
        return std::make_shared<PlaybackBackendManager>(registry, BackendDependencies{}, "fake");
    }
    // Replaces the manager along with the service, so every stored setting is back at its default
    // and only an imported blob can bring values over. A service from before must be released
    // first, as the callers do.
    void make() {
        manager = make_manager();
        TransportService::Options o;
        // A short period, because tests set a position in the script and then wait until a
        // progress tick has carried it into svc->playback().
        o.progress_period_ms = 20;
        o.media_cache = service;
        o.media_cache_view = cache;
        o.backend_manager = manager;
        o.media_source_tools = tools;
        svc = TransportService::create(bus, o);
    }
    // Returns once the interfaces were told of the playing state, which is field 3 of the event.
    // The search covers everything recorded so far, so a second call in one test would be
    // satisfied by the first call's event unless rec.clear() came between them.
    void play(const QString& reference = LOCAL) {
        svc->cmd_play(1, 2, reference);
        ASSERT_TRUE(rec.wait_for([](const std::vector<BusRecorder::Rec>& rs) {
            for (const auto& r : rs)
                if (r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED && r.list().at(3).toInt() == TR_STATE_PLAYING)
                    return true;
            return false;
        }));
    }
    // Counts the state announcements since the last rec.clear(), after a sync so that those
    // already posted are included. Tests compare it with an earlier count rather than with a fixed
    // number.
    int states() {
        rec.sync();
        return rec.count(T_UI, TRE_STATE);
    }
    // The payload of the newest event with this opcode, or an empty list when there was none.
    // Callers index into it, so they must know that such an event was sent.
    QVariantList last(std::int64_t opcode) {
        rec.sync();
        const auto all = rec.of(T_UI, opcode);
        return all.empty() ? QVariantList() : all.back().list();
    }
    // The lambda returns by value, so this is a copy taken inside `with` and can be searched while
    // the back end goes on recording.
    std::vector<std::string> calls() { return script->with([](auto& s) { return s.calls; }); }
    // The blob as storage hands it over at a start, through the gateway, and what the import
    // published delivered.
    void import_from_storage(const QByteArray& blob) {
        bus.post(BusMessage(T_TRANSPORT, TR_IMPORT_STATE_BYTES, QVariantList{blob}, 0, 0, T_STORAGE));
        // The first sync lets the gateway put the import on the command queue. Only then is the
        // marker queued, so the marker runs after the import; without the sync it could run ahead
        // of it.
        rec.sync();
        Event imported;
        ASSERT_TRUE(svc->bus_handler().enqueue([&] { imported.set(); }));
        ASSERT_TRUE(imported.wait_for(HANG_GUARD_SEC));
        // The import posts its events from the command thread; this second sync waits until the
        // recorder has them.
        rec.sync();
    }
    // The settings text a fresh transport writes into its blob.
    QByteArray written_settings() {
        // The blob is four bytes of magic, a varint length, the settings text, then the effects
        // part. The decoder starts at 4 and returns the length and the position just past it: for
        // "TRS3", 02, "{}" that is length 2 at position 5.
        const QByteArray blob = svc->export_state_bytes();
        const auto [len, pos] = TransportService::_dec_uvarint(blob, 4);
        return blob.mid(static_cast<qsizetype>(pos), static_cast<qsizetype>(len));
    }

    EventBus bus;
    BusRecorder rec{bus};
    std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
    std::shared_ptr<BackendScript> other = std::make_shared<BackendScript>();
    std::shared_ptr<DeviceScript> devices = std::make_shared<DeviceScript>();
    std::shared_ptr<MediaCacheService> service = std::make_shared<MediaCacheService>();
    std::shared_ptr<FakeMediaCache> cache = std::make_shared<FakeMediaCache>();
    std::shared_ptr<FakeSourceTools> tools = std::make_shared<FakeSourceTools>();
    std::shared_ptr<PlaybackBackendManager> manager;
    // Made by the tests that look at the effects format; it outlives the service, whose effects
    // work it runs.
    std::unique_ptr<SettingsEffectsWitness> effects;
    // Declared last and so destroyed first, while the bus, the scripts, the manager and the
    // effects thread it works with still exist.
    std::shared_ptr<TransportService> svc;
};

// ------------------------------------------------------------------ output settings

TEST_F(SettingsTest, OutputSettersClampAndIgnoreTheStoredValue) {
    using Set = void (TransportService::*)(std::int64_t);
    // The order of the rows matters, as the loop expects exactly one announcement for each. Every
    // row must therefore store something other than what the rows before it left: the rate goes
    // 48000, 8000, 384000, 44100 and, in the last row, 384000 again.
    const struct {
        const char* what;
        Set set;
        std::int64_t value;
        int PlaybackBackendSettings::*field;
        int stored;
    } cases[] = {
        {"low rate", &TransportService::cmd_set_output_sample_rate, 4000, &PlaybackBackendSettings::output_sample_rate, 8000},
        {"high rate", &TransportService::cmd_set_output_sample_rate, 500000, &PlaybackBackendSettings::output_sample_rate, 384000},
        {"rate", &TransportService::cmd_set_output_sample_rate, 44100, &PlaybackBackendSettings::output_sample_rate, 44100},
        {"small block", &TransportService::cmd_set_block_size, 32, &PlaybackBackendSettings::frames_per_buffer, 64},
        {"large block", &TransportService::cmd_set_block_size, 10000, &PlaybackBackendSettings::frames_per_buffer, 8192},
        {"no capacity", &TransportService::cmd_set_ring_capacity_frames, 0, &PlaybackBackendSettings::buffer_capacity_seconds, 1},
        {"huge capacity", &TransportService::cmd_set_ring_capacity_frames, 48000, &PlaybackBackendSettings::buffer_capacity_seconds, 256},
        {"far too large", &TransportService::cmd_set_output_sample_rate, std::numeric_limits<std::int64_t>::max(),
         &PlaybackBackendSettings::output_sample_rate, 384000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = states();
        (svc.get()->*c.set)(c.value);
        EXPECT_EQ((*manager->settings()).*c.field, c.stored);
        EXPECT_EQ(states(), before + 1);
        (svc.get()->*c.set)(c.value);  // the same value again: nothing
        // The value is clamped before it is compared with the stored one. A repeated 4000 becomes
        // 8000 again, equals what is stored and counts as no change, although 4000 itself was not
        // what was stored.
        EXPECT_EQ(states(), before + 1);
    }
    const QVariantList state = last(TRE_STATE);
    // Fields 0 to 2 are the device's number, name and API, 3 the output rate, 5 the block size, 6
    // the capacity, 7 and 8 the two volumes, and 9 the first mute.
    ASSERT_EQ(state.size(), 13);
    EXPECT_EQ(state.at(3).toInt(), 384000);
    EXPECT_EQ(state.at(5).toInt(), 8192);
    // The table's last row changes the rate to 384000 after the capacity was set, yet the last
    // tuning recorded is 256 * 44100 = 11289600 frames, from the time when the rate was still
    // 44100.
    EXPECT_EQ(state.at(6).toInt(), 256);
    // The capacity reached the back end's buffers as frames at the output rate.
    EXPECT_EQ(devices->tunings.back(), (std::pair<int, int>{8192, 256 * 44100}));
}

TEST_F(SettingsTest, ASettingChangeRestartsPlayingTrackAtItsPlaceAndPausedOnlyLater) {
    play();
    // The restart has to go on from the place playback has reached, so the test waits until the
    // service has seen 12.5 before it changes a setting.
    script->with([](auto& s) { return s.position = 12.5; });
    ASSERT_TRUE(wait_until([&] { return svc->playback().position_sec == 12.5; }));  // seen by a progress tick
    const int starts = script->start_count();
    svc->cmd_set_resample_enabled(true);  // already on: nothing
    svc->cmd_set_resample_enabled(false);
    svc->cmd_set_output_sample_rate(44100);
    // Three commands but two restarts: the first one asks for what is already stored. Each of the
    // other two starts the back end once.
    EXPECT_EQ(script->start_count(), starts + 2);
    const PlaybackRequest r = script->with([](auto& s) { return s.requests.back(); });
    EXPECT_DOUBLE_EQ(r.start_position_sec, 12.5);
    EXPECT_FALSE(r.resample_enabled);

    svc->cmd_pause();
    const int paused_starts = script->start_count();
    const int before = states();
    svc->cmd_set_resample_enabled(true);
    svc->cmd_set_output_sample_rate(22050);
    // While paused, both changes are stored and announced, but the back end is not started; the
    // new values wait for the next start.
    EXPECT_EQ(script->start_count(), paused_starts);
    EXPECT_EQ(states(), before + 2);
    EXPECT_EQ(manager->settings()->output_sample_rate, 22050);
}

TEST_F(SettingsTest, DeviceSelectionAndItsNames) {
    devices->devices = {{0, "Speakers", "ALSA", 2}, {3, "Headset", "ALSA", 2}};
    const int before = states();
    // No device is chosen at the start, which is stored as -1, so choosing -1 changes nothing and
    // announces nothing.
    svc->cmd_select_device_index(-1);
    EXPECT_EQ(states(), before);
    svc->cmd_select_device_index(3);
    EXPECT_EQ(manager->settings()->device_name, "Headset");
    svc->cmd_select_device_index(3);
    // One announcement for two commands: the first choice of 3 takes the name from the device
    // list, the second finds 3 already chosen.
    EXPECT_EQ(states(), before + 1);
    EXPECT_EQ(rec.count(T_UI, TRE_ERROR), 0);

    // A number the list lacks would fail every start until another is chosen: it is refused with
    // an error the interfaces show, and the state they get names the device that stays. So is a
    // number no device can have (below -1, past the largest int), which -1's "none" is not.
    for (std::int64_t missing : {std::int64_t{7}, std::int64_t{1}, std::int64_t{-2},
                                 std::int64_t{INT_MAX} + 1, std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(missing);
        const int states_before = states();
        const int errors = rec.count(T_UI, TRE_ERROR);
        svc->cmd_select_device_index(missing);
        EXPECT_EQ(manager->settings()->device_index, 3);
        EXPECT_EQ(manager->settings()->device_name, "Headset");
        // A refused choice is still followed by a state event, unlike the choice of the device
        // already in use. An interface that has moved its own selection to the refused number is
        // set back by it.
        EXPECT_EQ(states(), states_before + 1);
        EXPECT_EQ(last(TRE_STATE).at(0).toInt(), 3);
        ASSERT_EQ(rec.count(T_UI, TRE_ERROR), errors + 1);
        const QString text = last(TRE_ERROR).at(0).toString();
        EXPECT_TRUE(text.contains(QString::number(missing)) && text.contains("Headset")) << text.toStdString();
    }
    rec.sync();
    // T_PLAYBACK gets no error because one sent there would concern what is playing, and a refused
    // number leaves that as it was.
    EXPECT_EQ(rec.count(T_PLAYBACK, TRE_ERROR), 0) << "a refused choice stops no playback";

    // Once the list holds it, the same number is taken with its names.
    devices->devices.push_back({7, "USB DAC", "JACK", 8});
    svc->cmd_select_device_index(7);
    EXPECT_EQ(manager->settings()->device_index, 7);
    EXPECT_EQ(last(TRE_STATE).at(1).toString(), "USB DAC");
    EXPECT_EQ(last(TRE_STATE).at(2).toString(), "JACK");

    svc->cmd_request_devices();
    // An entry is the name, the API, the channels, the number and the default mark, so the number
    // moves from the front of OutputDevice to fourth place. The mark is 0 here because the
    // script's default is device 0, not 7.
    const QVariantList list = last(TRE_DEVICES_LIST).at(0).toList();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list.at(2).toList(), (QVariantList{"USB DAC", "JACK", 8, 7, 0}));
}

// Each listed device says whether it is the one played on while none is chosen, so the
// interfaces can mark the device in use before the listener picks one.
TEST_F(SettingsTest, TheDeviceListMarksTheDefaultDevice) {
    devices->devices = {{0, "pulse", "ALSA", 32}, {3, "default", "ALSA", 32}, {5, "HDMI", "ALSA", 8}};
    // The mark goes by device number and not by place in the list: a default of 3 marks the second
    // entry. A default that is -1, not listed or not known leaves all marks at 0.
    const struct {
        const char* what;
        std::optional<int> default_device;
        std::vector<int> marks;
    } cases[] = {
        {"the first", 0, {1, 0, 0}},
        {"another", 3, {0, 1, 0}},
        {"none", -1, {0, 0, 0}},
        {"one the list lacks", 9, {0, 0, 0}},
        {"untold: the list stands", std::nullopt, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        devices->default_device = c.default_device;
        svc->cmd_request_devices();
        const QVariantList list = last(TRE_DEVICES_LIST).at(0).toList();
        ASSERT_EQ(list.size(), 3);
        std::vector<int> marks;
        for (const QVariant& d : list) marks.push_back(d.toList().value(4).toInt());
        EXPECT_EQ(marks, c.marks);
        // The other four fields are checked in every case, so a default that cannot be told must
        // not cost the interfaces the list itself.
        EXPECT_EQ(list.at(1).toList().mid(0, 4), (QVariantList{"default", "ALSA", 32, 3}));
    }
}

// The audio library numbers devices anew at every start: a stored device found under another
// number is followed there instead of playing on whatever took its old number.
TEST_F(SettingsTest, ARenumberedDeviceIsFoundByItsNames) {
    // The empty id stands for the selected back end, whose settings() the test reads back below.
    manager->update_settings({}, [](PlaybackBackendSettings& s) {
        s.device_index = 1;
        s.device_name = "USB DAC";
        s.device_api_name = "ALSA";
    });
    // A device is followed only when both its name and its API match. In the second row "USB DAC"
    // exists under JACK alone, so number 1 stays and takes the name found there, "HDMI". With an
    // empty list there is nothing to compare with, and the stored number and name are kept.
    const struct {
        const char* what;
        std::vector<OutputDevice> list;
        int index;
        std::string name;
    } cases[] = {
        {"moved", {{0, "Speakers", "ALSA", 2}, {1, "HDMI", "ALSA", 2}, {2, "USB DAC", "ALSA", 2}}, 2, "USB DAC"},
        {"same api elsewhere only", {{1, "HDMI", "ALSA", 2}, {4, "USB DAC", "JACK", 2}}, 1, "HDMI"},
        {"in place", {{1, "USB DAC", "ALSA", 2}}, 1, "USB DAC"},
        {"list empty", {}, 1, "USB DAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second row leaves "HDMI" as the stored name, so number and name are set again before
        // each case. The API name is "ALSA" in every outcome and needs no reset.
        manager->update_settings({}, [](PlaybackBackendSettings& s) {
            s.device_index = 1;
            s.device_name = "USB DAC";
        });
        devices->devices = c.list;
        // Asking for the selected device is what runs the match, and its result is stored in the
        // settings, not merely reported.
        svc->cmd_request_device_selected();
        EXPECT_EQ(manager->settings()->device_index, c.index);
        EXPECT_EQ(manager->settings()->device_name, c.name);
    }
}

TEST_F(SettingsTest, DeviceListWithoutTheCapabilityOrFailingIsEmpty) {
    devices->list_fails = true;
    EXPECT_EQ(manager->active_backend(), nullptr);
    svc->cmd_request_devices();
    EXPECT_NE(manager->active_backend(), nullptr);  // asking for devices activates the back end
    // The failure is answered with a normal list event whose single field is an empty list. The
    // inner QVariant keeps that empty list as one element; without it the braces could be taken as
    // a copy of the list.
    EXPECT_EQ(last(TRE_DEVICES_LIST), QVariantList{QVariant(QVariantList{})});
}

// ------------------------------------------------------------------ volumes and mutes

TEST_F(SettingsTest, VolumesClampAndReachTheMixerAsEffectiveValues) {
    svc->cmd_request_devices();  // an active back end with a mixer
    // The back volume is stored as given but reaches the mixer multiplied by the main one: 50 and
    // 150 are stored as 0.5 and 1.5 and sent as 0.5 and 0.75. With the main volume at 0 both gains
    // are 0, while the stored back volume stays 1.0.
    const struct {
        std::int64_t main, back;
        double gain_a, gain_b;
        const char* gains;
    } cases[] = {
        {150, 250, 1.0, 2.0, "set_pair_gains 1.000000 2.000000"},
        {-5, 100, 0.0, 1.0, "set_pair_gains 0.000000 0.000000"},
        {50, 150, 0.5, 1.5, "set_pair_gains 0.500000 0.750000"},
        {37, 0, 0.37, 0.0, "set_pair_gains 0.370000 0.000000"},
    };
    // The first row adds only one to this: 150 is clamped to 1.0, which is already stored and is
    // not announced, while 250 is clamped to 2.0 and is.
    int expected = states();
    double main = 1.0, back = 1.0;  // the stored volumes before
    for (const auto& c : cases) {
        svc->cmd_set_volume(c.main);
        svc->cmd_set_volume_back(c.back);
        EXPECT_DOUBLE_EQ(svc->settings().gain_a, c.gain_a);
        EXPECT_DOUBLE_EQ(svc->settings().gain_b, c.gain_b);
        // One more recorded call follows the gains, so they are the last but one. After a mute
        // command the mutes are the last call, as the next test relies on.
        EXPECT_EQ(calls().at(calls().size() - 2), c.gains);
        // Each change is announced with the volumes now stored, so every interface shows them.
        expected += (c.gain_a != main ? 1 : 0) + (c.gain_b != back ? 1 : 0);
        main = c.gain_a;
        back = c.gain_b;
        EXPECT_EQ(states(), expected);
        EXPECT_DOUBLE_EQ(last(TRE_STATE).at(7).toDouble(), c.gain_a);
        EXPECT_DOUBLE_EQ(last(TRE_STATE).at(8).toDouble(), c.gain_b);
    }
    // A volume already stored announces nothing.
    svc->cmd_set_volume(37);
    svc->cmd_set_volume_back(0);
    EXPECT_EQ(states(), expected);
}

TEST_F(SettingsTest, MutesSetToggleAndAreAnnounced) {
    svc->cmd_request_devices();
    // A value of -1 toggles, other values above zero mute, and zero or another negative value such
    // as -7 unmutes. The steps build on each other: the first mute is set by 2, cleared and set
    // again by the two toggles, then cleared by 0.
    const struct {
        bool back;
        std::int64_t value;
        bool mute_a, mute_b;
        const char* mixer;
    } steps[] = {
        {true, 1, false, true, "set_pair_mutes 0 1"},
        {false, 2, true, true, "set_pair_mutes 1 1"},
        {false, -1, false, true, "set_pair_mutes 0 1"},
        {false, -1, true, true, "set_pair_mutes 1 1"},
        {false, 0, false, true, "set_pair_mutes 0 1"},
        {false, 0, false, true, "set_pair_mutes 0 1"},  // unchanged, still announced
        {true, -7, false, false, "set_pair_mutes 0 0"},
    };
    int expected = states();
    for (const auto& st : steps) {
        if (st.back)
            svc->cmd_set_back_mute_value(st.value);
        else
            svc->cmd_set_mute_value(st.value);
        EXPECT_EQ(svc->settings().mute_a, st.mute_a);
        EXPECT_EQ(svc->settings().mute_b, st.mute_b);
        EXPECT_EQ(calls().back(), st.mixer);
        // Every mute command is announced, even one that changes nothing. Volumes differ here: one
        // that is already stored is not announced.
        EXPECT_EQ(states(), ++expected);
        EXPECT_EQ(last(TRE_STATE).at(9).toInt(), st.mute_a ? 1 : 0);
    }
}

TEST_F(SettingsTest, VolumeWithoutABackEndWaitsForTheNextStart) {
    svc->cmd_set_volume(40);
    svc->cmd_set_back_mute(true);
    // Setting a volume or a mute only stores it; it does not bring a back end into being, as
    // asking for the devices does.
    EXPECT_EQ(manager->active_backend(), nullptr);
    play();
    const auto c = calls();
    // The start hands the stored values to the mixer. The back volume was left at 1.0, so its
    // effective gain is 1.0 * 0.4. The calls are searched rather than indexed because a start
    // records others as well.
    EXPECT_NE(std::find(c.begin(), c.end(), "set_pair_gains 0.400000 0.400000"), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "set_pair_mutes 0 1"), c.end());
}

// ------------------------------------------------------------------ meter

TEST_F(SettingsTest, MeterSettingsConvertKeyByKeyAndAlwaysAnswer) {
    // Each key is converted by itself, so a bad value costs only its own setting: "many" leaves
    // the window at 10 and "nan" the hold time at 0.6, while the text "60" is taken as 60.0. A
    // mode name is stored even if no preset has it.
    svc->cmd_set_meter_settings(QVariantMap{{"rms_smoothing_mode", "glacial"},
                                            {"peak_smoothing_mode", "slow"},
                                            {"rms_window_n", "many"},
                                            {"span_db", "60"},
                                            {"enable", "false"},
                                            {"peak_hold_s", "nan"},
                                            {"unknown", 1}});
    auto m = svc->meter_settings();
    EXPECT_EQ(m.rms_smoothing_mode, "glacial");
    EXPECT_EQ(m.rms_window_n, 10);
    EXPECT_DOUBLE_EQ(m.span_db, 60.0);
    EXPECT_TRUE(m.enable);  // a non-empty text is true
    EXPECT_DOUBLE_EQ(m.peak_hold_s, 0.6);
    // The meter needs numbers for any stored mode. The unknown "glacial" still gives RMS rates, 80
    // dB a second up and 10 down, the same as the peak meter gets from "slow".
    MeterState state = devices->meter_states.back();
    EXPECT_EQ(state["rms_attack_dbps"], 80.0);
    EXPECT_EQ(state["rms_release_dbps"], 10.0);
    EXPECT_EQ(state["peak_attack_dbps"], 80.0);
    EXPECT_EQ(state["peak_release_dbps"], 10.0);
    // The meter is handed a full state each time, not only what changed, and the order of its
    // entries is checked along with their number.
    EXPECT_EQ(state.size(), 10u);
    EXPECT_EQ(state.begin().key(), "enabled");

    // A fraction is cut, so 12.9 becomes 12, and an empty mode name is ignored, which keeps
    // "slow". The number 0 switches the meter off, where the text "false" above did not.
    svc->cmd_set_meter_settings(QVariantMap{{"rms_window_n", 12.9}, {"peak_smoothing_mode", ""}, {"enable", 0}});
    m = svc->meter_settings();
    EXPECT_EQ(m.rms_window_n, 12);
    EXPECT_EQ(m.peak_smoothing_mode, "slow");
    EXPECT_FALSE(m.enable);
    const QVariantMap echoed = last(TRE_METER_SETTINGS).at(0).toMap();
    // The answer carries all eleven settings as now stored, whatever the command named, and leaves
    // out keys that are not settings.
    EXPECT_EQ(echoed.size(), 11);
    EXPECT_EQ(echoed.value("rms_window_n").toInt(), 12);
    EXPECT_FALSE(echoed.contains("unknown"));
    EXPECT_EQ(devices->meter_states.back()["rms_window_packets"], 12);

    const int answers = rec.count(T_UI, TRE_METER_SETTINGS);
    svc->cmd_set_meter_settings(QVariantMap{});
    rec.sync();
    EXPECT_EQ(rec.count(T_UI, TRE_METER_SETTINGS), answers + 1);
}

// ------------------------------------------------------------------ back ends

TEST_F(SettingsTest, BackEndListAndRefusals) {
    svc->cmd_request_backends();
    QVariantList ev = last(TRE_BACKENDS_CHANGED);
    // The three fields are the descriptions of the back ends, the id of the selected one, and
    // whether a switch is running.
    ASSERT_EQ(ev.size(), 3);
    const QVariantList descs = ev.at(0).toList();
    ASSERT_EQ(descs.size(), 3);
    EXPECT_EQ(descs.at(2).toMap().value("available").toBool(), false);
    EXPECT_EQ(descs.at(2).toMap().value("unavailable_reason").toString(), "library not found");
    EXPECT_EQ(descs.at(1).toMap().value("capabilities").toMap().value("media_cache").toBool(), false);
    EXPECT_EQ(ev.at(1).toString(), "fake");
    EXPECT_FALSE(ev.at(2).toBool());

    // Ids are trimmed and compared without regard to case, so " FAKE " names the back end already
    // selected and is answered with the list alone. An empty id is refused like an unknown one,
    // and its error text simply ends after the colon.
    const struct {
        QString id;
        std::int64_t opcode;
        QString text;
    } cases[] = {
        {" FAKE ", TRE_BACKENDS_CHANGED, ""},
        {"", TRE_ERROR, "Unknown playback backend: "},
        {"missing", TRE_ERROR, "Unknown playback backend: missing"},
        {"nope", TRE_ERROR, "Unknown playback backend: nope"},
    };
    for (const auto& c : cases) {
        rec.clear();
        svc->cmd_set_backend(c.id);
        rec.sync();
        // Exactly one record of any kind: neither a refusal nor the choice of the current back end
        // starts a switch, which would announce itself twice.
        ASSERT_EQ(rec.records().size(), 1u);
        EXPECT_EQ(rec.records().at(0).opcode, c.opcode);
        if (c.opcode == TRE_ERROR) {
            EXPECT_EQ(rec.records().at(0).list().at(0).toString(), c.text);
        }
    }
}

TEST_F(SettingsTest, SwitchWhilePlayingGoesOnAtTheSamePlace) {
    // Each back end has settings of its own. These are stored before the switch, so the rate of
    // 96000 seen after it can only come from the new back end.
    manager->update_settings("other", [](PlaybackBackendSettings& s) { s.output_sample_rate = 96000; });
    effects = std::make_unique<SettingsEffectsWitness>(*svc);
    ASSERT_EQ(effects->load_error, "");
    tools->facts[LOCAL.toStdString()] = {2, 700.0, 44100};
    // The track is a stretch of the file that begins at 600 seconds. The back end counts in the
    // file and the service in the track, so 612.5 in the script is 12.5 in playback().
    play(LOCAL + "#t=600.000,0.000");
    script->with([](auto& s) { return s.position = 612.5; });
    ASSERT_TRUE(wait_until([&] { return svc->playback().position_sec == 12.5; }));
    rec.clear();
    svc->cmd_set_backend("Other");
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_BACKENDS_CHANGED, 2));
    rec.sync();
    // The first announces the switch (its flag says whether the switch was still running when it
    // was built); the last reports it over.
    const auto changed = rec.of(T_UI, TRE_BACKENDS_CHANGED);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_FALSE(changed.at(1).list().at(2).toBool());
    EXPECT_EQ(changed.at(1).list().at(1).toString(), "other");
    const PlaybackRequest resumed = other->with([](auto& s) { return s.requests.back(); });
    // The new back end must be given the place in the file, 612.5. The track's own 12.5 would
    // start it far ahead of the stretch being played.
    EXPECT_DOUBLE_EQ(resumed.start_position_sec, 612.5);
    EXPECT_EQ(resumed.output_sample_rate, 96000);
    EXPECT_EQ(last(TRE_STATE).at(3).toInt(), 96000);  // the new back end's own settings
    // The new back end may have other devices, so the switch sends the device list without being
    // asked, once.
    EXPECT_EQ(rec.count(T_UI, TRE_DEVICES_LIST), 1);
    EXPECT_EQ(effects->told_rate(), 96000);
}

TEST_F(SettingsTest, AFailedSwitchRollsBackAtTheSamePlace) {
    manager->update_settings("other", [](PlaybackBackendSettings& s) { s.output_sample_rate = 96000; });
    other->start_error = "device busy";
    effects = std::make_unique<SettingsEffectsWitness>(*svc);
    ASSERT_EQ(effects->load_error, "");
    play();
    // No progress tick is awaited here, unlike in the test above, so the switch cannot count on
    // the service having seen 33.0 already; it still has to go back to that place.
    script->with([](auto& s) { return s.position = 33.0; });
    const int starts = script->start_count();
    rec.clear();
    svc->cmd_set_backend("other");
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_BACKENDS_CHANGED, 2));
    rec.sync();
    const auto errors = rec.of(T_UI, TRE_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors.at(0).list().at(0).toString().startsWith("Playback backend switch failed: "));
    // The interfaces are told why the switch failed, but nothing is sent to T_PLAYBACK, because
    // playback goes on with the back end from before.
    EXPECT_EQ(rec.count(T_PLAYBACK, TRE_ERROR), 0);
    EXPECT_EQ(manager->selected_backend_id(), "fake");
    // The rollback starts the earlier back end exactly once more, and the next check holds that
    // start to the place where it was interrupted.
    EXPECT_EQ(script->start_count(), starts + 1);
    EXPECT_DOUBLE_EQ(script->start_positions().back(), 33.0);
    // The effects run at the format of the back end that plays again.
    EXPECT_EQ(effects->told_rate(), 48000);
}

// ------------------------------------------------------------------ state blob

TEST_F(SettingsTest, VarintsFollowTheUnsignedRule) {
    // Seven bits go into each byte, the lowest first, and the top bit says that more follow. 300
    // is 2 * 128 + 44: 44 with the top bit set is ac, then 02. A negative number is written as 0.
    const struct {
        std::int64_t n;
        QByteArray bytes;
    } cases[] = {{0, "00"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {16384, "808001"}, {-5, "00"}};
    for (const auto& c : cases) {
        EXPECT_EQ(TransportService::_enc_uvarint(c.n).toHex(), c.bytes);
        EXPECT_EQ(TransportService::_dec_uvarint(QByteArray::fromHex(c.bytes), 0).first,
                  static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.n)));
    }
    // A last byte that announces another one which is not there is an error, and so is a run of
    // continuation bytes longer than any 64-bit number needs.
    EXPECT_THROW(TransportService::_dec_uvarint(QByteArray::fromHex("80"), 0), ValueError);
    EXPECT_THROW(TransportService::_dec_uvarint(QByteArray(11, '\x80') + '\x01', 0), ValueError);
    bool overflow = false;
    // Nine bytes of ff fill 63 bits, so the tenth may add only one more: 01 gives the largest
    // 64-bit number, while 02 would be bit 64. That is reported through the flag and not by
    // throwing.
    TransportService::_dec_uvarint(QByteArray(9, '\xff') + '\x02', 0, &overflow);
    EXPECT_TRUE(overflow);
    // The flag is still true from the call before, so this also shows that the decoder clears it
    // when the number fits.
    TransportService::_dec_uvarint(QByteArray(9, '\xff') + '\x01', 0, &overflow);
    EXPECT_FALSE(overflow);
}

TEST_F(SettingsTest, BlobRoundTripRestoresEverySetting) {
    // A device can be chosen only if the list holds it. The script also outlives the release
    // below, so the second transport finds the device under the same number.
    devices->devices = {{2, "USB DAC", "ALSA", 2}};
    svc->cmd_select_device_index(2);
    svc->cmd_set_output_sample_rate(44100);
    svc->cmd_set_resample_enabled(false);
    svc->cmd_set_block_size(1024);
    svc->cmd_set_ring_capacity_frames(30);
    svc->cmd_set_volume(35);
    svc->cmd_set_volume_back(180);
    svc->cmd_set_mute_value(1);
    svc->cmd_set_meter_settings(QVariantMap{{"rms_smoothing_mode", "slow"}, {"span_db", 48.5}, {"rms_window_n", 7}});
    manager->update_settings("other", [](PlaybackBackendSettings& s) { s.frames_per_buffer = 256; });
    // Settings of "{}" change nothing that was set above, so this import only adds the effects
    // document. No chain takes it up here, and it waits to be exported again.
    ASSERT_TRUE(svc->import_state_bytes(QByteArray("TRS3") + TransportService::_enc_uvarint(2) + "{}" +
                                        TransportService::_enc_uvarint(9) + "{\"vst\":1}"));
    const QByteArray blob = svc->export_state_bytes();
    ASSERT_TRUE(blob.startsWith("TRS3"));
    const auto [len, pos] = TransportService::_dec_uvarint(blob, 4);
    const QByteArray text = blob.mid(static_cast<qsizetype>(pos), static_cast<qsizetype>(len));
    // The text is compared as bytes, so the order of the keys and the spaces between them belong
    // to the format being checked.
    EXPECT_TRUE(text.startsWith(R"({"version": 4, "backend_id": "fake", "backend_settings": {"fake": {"device_index": 2)"))
        << text.constData();
    EXPECT_TRUE(text.contains(R"("gain_a": 0.35, "gain_b": 1.8, "mute_a": true, "mute_b": false, "meter": {"enable": true, "span_db": 48.5)"))
        << text.constData();
    EXPECT_TRUE(blob.endsWith(TransportService::_enc_uvarint(9) + "{\"vst\":1}"));

    release(svc);
    // The new manager starts from the defaults, so whatever is read below can have come only from
    // the blob.
    make();
    EXPECT_TRUE(svc->import_state_bytes(blob));
    const auto s = manager->settings();
    EXPECT_EQ(s->device_index, 2);
    EXPECT_EQ(s->output_sample_rate, 44100);
    EXPECT_FALSE(s->resample_enabled);
    EXPECT_EQ(s->frames_per_buffer, 1024);
    EXPECT_EQ(s->buffer_capacity_seconds, 30);
    // This back end was not the selected one when the blob was written: the settings of every back
    // end travel with it.
    EXPECT_EQ(manager->settings("other")->frames_per_buffer, 256);
    EXPECT_DOUBLE_EQ(svc->settings().gain_a, 0.35);
    EXPECT_DOUBLE_EQ(svc->settings().gain_b, 1.8);
    EXPECT_TRUE(svc->settings().mute_a);
    EXPECT_EQ(svc->meter_settings().rms_smoothing_mode, "slow");
    EXPECT_DOUBLE_EQ(svc->meter_settings().span_db, 48.5);
    EXPECT_EQ(svc->meter_settings().rms_window_n, 7);
    // The effects document waiting for its chain goes out again as it came.
    EXPECT_EQ(svc->export_state_bytes(), blob);
}

TEST_F(SettingsTest, StoredFormsAndDamagedBlobs) {
    auto container = [](const QByteArray& settings, const QByteArray& tail) {
        return QByteArray("TRS3") + TransportService::_enc_uvarint(settings.size()) + settings + tail;
    };
    // The settings as a fresh transport writes them, with one value changed.
    const QByteArray written = written_settings();
    // The first place that holds `from` (the first back end's, where each has one) changed.
    const auto with = [&written](const QByteArray& from, const QByteArray& to) { return test::changed(written, from, to); };
    // A true result means that the blob was taken up, not that all of it could be read. A length
    // of 50 in front of two bytes still gives true, with the settings at their defaults. In every
    // row the state and the meter settings are announced exactly when the result is true.
    const struct {
        const char* what;
        QByteArray blob;
        bool result;
        double gain_a;
        int frames;
        bool events;
    } cases[] = {
        {"empty", QByteArray(), false, 1.0, 512, false},
        {"magic alone", "TRS3", true, 1.0, 512, true},
        {"earlier empty object", "{}", true, 1.0, 512, true},
        {"earlier list", "[1, 2]", false, 1.0, 512, false},
        // An earlier form's volume is brought within the volume command's range.
        {"earlier flat", R"({"gain_a": 5.0, "block_size": 1024, "backend_id": "FAKE "})", true, 1.0, 1024, true},
        {"earlier flat with nested", R"({"block_size": 1024, "backend_settings": {}})", true, 1.0, 512, true},
        {"wrapper", R"({"transport": {"gain_a": 0.25}, "vst": ""})", true, 0.25, 512, true},
        {"wrapper without settings", R"({"vst": ""})", false, 1.0, 512, false},
        {"written", container(with("\"gain_a\": 1.0", "\"gain_a\": 0.5"), QByteArray(1, '\0')), true, 0.5, 512, true},
        {"the export's failure form", container("{}", QByteArray(1, '\0')), true, 1.0, 512, true},
        // The container is this program's own: what its writer never writes is applied nowhere.
        {"non-finite words", container(with("\"gain_a\": 1.0", "\"gain_a\": NaN"), QByteArray(1, '\0')), false, 1.0,
         512, false},
        {"settings in part", container(R"({"gain_a": 0.5})", QByteArray(1, '\0')), false, 1.0, 512, false},
        {"trailing bytes", container(with("\"gain_a\": 1.0", "\"gain_a\": 0.5"), QByteArray(1, '\0') + "junk"), true, 0.5,
         512, true},
        {"settings past the end", QByteArray("TRS3") + TransportService::_enc_uvarint(50) + "{}", true, 1.0, 512, true},
        {"varint too long", QByteArray("TRS3") + QByteArray(11, '\x80'), true, 1.0, 512, true},
        {"effects past the end",
         container(with("\"gain_a\": 1.0", "\"gain_a\": 0.75"), TransportService::_enc_uvarint(99) + "{}"), true, 0.75, 512,
         true},
        {"invalid utf-8", container(with("\"device_name\": \"\"", "\"device_name\": \"a\xff\""), QByteArray(1, '\0')), false,
         1.0, 512, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        release(svc);
        make();
        rec.clear();
        EXPECT_EQ(svc->import_state_bytes(c.blob), c.result);
        EXPECT_DOUBLE_EQ(svc->settings().gain_a, c.gain_a);
        EXPECT_EQ(manager->settings()->frames_per_buffer, c.frames);
        rec.sync();
        EXPECT_EQ(rec.count(T_UI, TRE_STATE) > 0, c.events);
        EXPECT_EQ(rec.count(T_UI, TRE_METER_SETTINGS) > 0, c.events);
        // What is saved after it reads back whole.
        const QByteArray saved = svc->export_state_bytes();
        // A blob that comes out just as it went in may be one whose unreadable settings are being
        // kept, as the next test shows. It would not read back whole, so the check below is left
        // out for it.
        if (saved == c.blob) continue;
        release(svc);
        make();
        EXPECT_TRUE(svc->import_stored_state(saved).read_whole());
        EXPECT_DOUBLE_EQ(svc->settings().gain_a, c.gain_a);
    }
}

TEST_F(SettingsTest, UnreadableSettingsAreKeptUntilTheListenerChangesOne) {
    // The settings are seven bytes that are not JSON, and the effects part is four bytes that are
    // not JSON either. The lengths are right, so the two parts can still be told apart.
    const QByteArray blob = QByteArray("TRS3") + TransportService::_enc_uvarint(7) + "{broken" +
                            TransportService::_enc_uvarint(4) + "FX!!";
    EXPECT_TRUE(svc->import_state_bytes(blob));  // the effects document is still queued
    // Until a setting is changed, the export returns the unreadable bytes exactly, so a save does
    // not replace them with defaults.
    EXPECT_EQ(svc->export_state_bytes(), blob);
    svc->cmd_set_volume(20);
    const QByteArray fresh = svc->export_state_bytes();
    EXPECT_NE(fresh, blob);
    EXPECT_TRUE(fresh.contains("\"gain_a\": 0.2"));
    // Changing the volume gives up the unreadable settings only; the effects part still goes out
    // byte for byte.
    EXPECT_TRUE(fresh.endsWith(TransportService::_enc_uvarint(4) + "FX!!"));
}

// The state file's blob is read as far as it can be: settings or an effects chain that cannot be
// read cost that part, a blob that cannot be read at all is damaged, and either way storage is
// handed the blob once to keep a copy of, with what was left out, before it is written over.
TEST_F(SettingsTest, AStoredBlobThatCannotBeReadWholeIsHandedToStorageOnceWithWhatWasLeftOut) {
    const auto container = [](const QByteArray& settings, const QByteArray& tail) {
        return QByteArray("TRS3") + TransportService::_enc_uvarint(settings.size()) + settings + tail;
    };
    const QByteArray written = written_settings();
    // The first place that holds `from` (the first back end's, where each has one) changed.
    const auto with = [&written](const QByteArray& from, const QByteArray& to) { return test::changed(written, from, to); };
    // An effects document of "{}" counts as read, so in a row that uses it a loss can only be in
    // the settings. The other tail claims 99 bytes and has two, which costs the effects.
    const QByteArray no_effects = TransportService::_enc_uvarint(2) + "{}";
    const QByteArray effects_past_the_end = TransportService::_enc_uvarint(99) + "{}";
    const QVariantMap settings_lost{{"settings", true}};
    const struct {
        const char* what;
        QByteArray blob;
        bool copied;
        QVariantMap lost;  // with a copy: empty for all of it
    } cases[] = {
        {"whole", container(with("\"gain_a\": 1.0", "\"gain_a\": 0.5"), no_effects), false, {}},
        {"earlier flat", R"({"gain_a": 0.25})", false, {}},
        {"settings that are no JSON", container("{broken", no_effects), true, settings_lost},
        {"effects past the end", container(written, effects_past_the_end), true, {{"effects", true}}},
        {"bytes after the effects", container(written, no_effects + "x"), true, {{"effects", true}}},
        {"both", container("[1", effects_past_the_end), true, {{"settings", true}, {"effects", true}}},
        {"magic alone", "TRS3", true, {}},
        {"no container and no JSON", "garbage", true, {}},
        {"earlier list", "[1, 2]", true, {}},
        // A value the writer never writes costs the settings: none of them is applied.
        {"a volume as text", container(with("\"gain_a\": 1.0", "\"gain_a\": \"0.5\""), no_effects), true, settings_lost},
        {"a volume past the double range", container(with("\"gain_a\": 1.0", "\"gain_a\": 1e400"), no_effects), true,
         settings_lost},
        {"a mute as a number", container(with("\"mute_a\": false", "\"mute_a\": 0"), no_effects), true, settings_lost},
        {"a mute missing", container(with("\"mute_b\": false, ", ""), no_effects), true, settings_lost},
        {"no back end", container(with("\"backend_id\": \"fake\"", "\"backend_id\": \"\""), no_effects), true,
         settings_lost},
        {"a device index as text", container(with("\"device_index\": -1", "\"device_index\": \"-1\""), no_effects), true,
         settings_lost},
        {"a sample rate with a fraction",
         container(with("\"output_sample_rate\": 48000", "\"output_sample_rate\": 48000.5"), no_effects), true,
         settings_lost},
        {"back-end options as a list", container(with("\"options\": {}", "\"options\": []"), no_effects), true,
         settings_lost},
        {"a meter span of NaN", container(with("\"span_db\": 72.0", "\"span_db\": NaN"), no_effects), true,
         settings_lost},
        {"a meter window with a fraction", container(with("\"rms_window_n\": 10", "\"rms_window_n\": 10.5"), no_effects),
         true, settings_lost},
        {"a meter mode that is empty",
         container(with("\"peak_smoothing_mode\": \"fast\"", "\"peak_smoothing_mode\": \"\""), no_effects), true,
         settings_lost},
        {"a text that is not UTF-8", container(with("\"device_name\": \"\"", "\"device_name\": \"\xc3\""), no_effects), true,
         settings_lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        release(svc);
        make();
        rec.clear();
        // An ASSERT inside the helper leaves only the helper. This wrapper ends the test as well,
        // so the checks below do not run on an import that did not finish.
        ASSERT_NO_FATAL_FAILURE(import_from_storage(c.blob));
        const auto copies = rec.of(T_STORAGE, ST_SET_ASIDE_BLOB);
        ASSERT_EQ(copies.size(), c.copied ? 1u : 0u);
        if (c.lost.contains("settings")) {
            // Both volumes are at their defaults whichever value was damaged, so the readable
            // values next to it were not applied either.
            EXPECT_DOUBLE_EQ(svc->settings().gain_a, 1.0);
            EXPECT_DOUBLE_EQ(svc->settings().gain_b, 1.0);
        }
        if (!c.copied) continue;
        // The message holds the store key and the blob exactly as it came, then a map of the lost
        // parts. When nothing could be read there is no map at all, rather than an empty one.
        QVariantList want{qlonglong(STORE_KEY_TRANSPORT), c.blob};
        if (!c.lost.isEmpty()) want.append(QVariant(c.lost));
        EXPECT_EQ(copies[0].list(), want);
        EXPECT_EQ(copies[0].sender, T_TRANSPORT);
        // With its copy kept, the session's state is what is saved: the listener hears of the
        // blob once, not again at every start.
        const QByteArray saved = svc->export_state_bytes();
        EXPECT_NE(saved, c.blob);
        EXPECT_TRUE(saved.startsWith("TRS3"));
    }
}

// Settings no writer of ours writes are never played. Inside a container whose check holds (an
// outside edit, a file of another version), a volume, rate, block size, buffer or device number
// out of what the setters keep is damage of the settings, as a value of the wrong kind is: none
// of them is applied, the save before's are taken where they read, and storage keeps a copy. The
// earlier forms' values, taken as stored before, are brought within the same ranges. Values
// within them are kept exactly as they are.
TEST_F(SettingsTest, StoredValuesOutOfTheSettersRangesAreNeverApplied) {
    // The effects part is always a readable "{}", so the settings are all that can be lost in
    // these cases.
    const auto container = [](const QByteArray& settings) {
        return QByteArray("TRS3") + TransportService::_enc_uvarint(settings.size()) + settings +
               TransportService::_enc_uvarint(2) + "{}";
    };
    const QByteArray written = written_settings();
    const auto with = [&written](const char* from, const char* to) { return test::changed(written, from, to); };
    // Several values lie just outside their limit: 2.01 for a back volume of at most 2.0, 384001
    // for the rate, 63 and 257 for the block and the buffer, and -2 for the device number, where
    // -1 still stands for none.
    const struct {
        const char* what;
        QByteArray settings;
    } damaged[] = {
        {"a volume of 1e9", with("\"gain_a\": 1.0", "\"gain_a\": 1000000000.0")},
        {"a volume below 0", with("\"gain_a\": 1.0", "\"gain_a\": -0.01")},
        {"a back volume past 200 %", with("\"gain_b\": 1.0", "\"gain_b\": 2.01")},
        {"a negative sample rate", with("\"output_sample_rate\": 48000", "\"output_sample_rate\": -48000")},
        {"a sample rate past the most", with("\"output_sample_rate\": 48000", "\"output_sample_rate\": 384001")},
        {"a block of 1e9 frames", with("\"frames_per_buffer\": 512", "\"frames_per_buffer\": 1000000000")},
        {"a block below the least", with("\"frames_per_buffer\": 512", "\"frames_per_buffer\": 63")},
        {"no buffer", with("\"buffer_capacity_seconds\": 16", "\"buffer_capacity_seconds\": 0")},
        {"a buffer past the most", with("\"buffer_capacity_seconds\": 16", "\"buffer_capacity_seconds\": 257")},
        {"a device number below the default's", with("\"device_index\": -1", "\"device_index\": -2")},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.what);
        release(svc);
        make();
        rec.clear();
        const QByteArray blob = container(c.settings);
        const BlobRead read = svc->import_stored_state(blob);
        // The container itself could be read, which is what keeps these cases apart from a blob
        // that is damaged altogether; only the settings are named as lost.
        EXPECT_TRUE(read.read_at_all());
        EXPECT_EQ(read.lost, (QVariantMap{{"settings", true}}));
        // Each row damages a single value, yet all of them must be at their defaults: the settings
        // are taken together or not at all.
        EXPECT_DOUBLE_EQ(svc->settings().gain_a, 1.0);
        EXPECT_DOUBLE_EQ(svc->settings().gain_b, 1.0);
        EXPECT_EQ(manager->settings()->output_sample_rate, 48000);
        EXPECT_EQ(manager->settings()->frames_per_buffer, 512);
        EXPECT_EQ(manager->settings()->buffer_capacity_seconds, 16);
        EXPECT_EQ(manager->settings()->device_index, -1);
        rec.sync();
        ASSERT_EQ(rec.count(T_STORAGE, ST_SET_ASIDE_BLOB), 1);
        EXPECT_EQ(rec.of(T_STORAGE, ST_SET_ASIDE_BLOB)[0].list().at(1).toByteArray(), blob);

        // With the save before's readable, its settings are taken.
        release(svc);
        make();
        const QByteArray before = container(with("\"gain_a\": 1.0", "\"gain_a\": 0.4"));
        // The damaged blob is passed with the save before it. Since that one reads, the import
        // counts as whole, and the volume is its 0.4 and not the default of 1.0.
        EXPECT_TRUE(svc->import_stored_state(wire::StoredImport{blob, before}).read_whole());
        EXPECT_DOUBLE_EQ(svc->settings().gain_a, 0.4);
    }

    // At the ends of the ranges: kept as they are, and saved so.
    release(svc);
    make();
    // Each call changes the first place that holds the text and hands the result on, so one blob
    // tests the edges of several ranges at once.
    QByteArray edges = test::changed(with("\"gain_a\": 1.0", "\"gain_a\": 0.37"), "\"gain_b\": 1.0", "\"gain_b\": 2.0");
    edges = test::changed(edges, "\"output_sample_rate\": 48000", "\"output_sample_rate\": 8000");
    edges = test::changed(edges, "\"frames_per_buffer\": 512", "\"frames_per_buffer\": 8192");
    edges = test::changed(edges, "\"buffer_capacity_seconds\": 16", "\"buffer_capacity_seconds\": 256");
    ASSERT_TRUE(svc->import_stored_state(container(edges)).read_whole());
    // Compared exactly and not within a tolerance, as a value inside its range must not be altered
    // by the range check.
    EXPECT_EQ(svc->settings().gain_a, 0.37);
    EXPECT_EQ(svc->settings().gain_b, 2.0);
    EXPECT_EQ(manager->settings()->output_sample_rate, 8000);
    EXPECT_EQ(manager->settings()->frames_per_buffer, 8192);
    EXPECT_EQ(manager->settings()->buffer_capacity_seconds, 256);
    // Writing the settings again gives the same bytes, so neither reading nor saving moved a value
    // at the edge of its range.
    EXPECT_EQ(written_settings(), edges);

    // The earlier forms, flat and nested, brought within the ranges.
    const struct {
        const char* what;
        QByteArray blob;
        double gain_a, gain_b;
        // What an earlier form does not name keeps its default, such as 16 seconds in the last
        // row. "ring_capacity_frames" is read as the buffer's seconds and limited like them:
        // 100000 becomes 256 and 0 becomes 1.
        int device, rate, frames, seconds;
    } earlier[] = {
        {"flat, past the ranges",
         R"({"gain_a": 1e9, "gain_b": 7, "device_index": -7, "output_sample_rate": -48000, "block_size": 1000000000,)"
         R"( "ring_capacity_frames": 100000})",
         1.0, 2.0, -1, 8000, 8192, 256},
        {"flat, below them",
         R"({"gain_a": -1, "gain_b": -1, "output_sample_rate": 1, "block_size": 1, "ring_capacity_frames": 0})", 0.0,
         0.0, -1, 8000, 64, 1},
        {"nested in a wrapper",
         R"({"transport": {"gain_b": 0.25, "backend_settings": {"fake": {"device_index": -3,)"
         R"( "output_sample_rate": 900000, "frames_per_buffer": 2, "buffer_capacity_seconds": 999}}}})",
         1.0, 0.25, -1, 384000, 64, 256},
        {"within them", R"({"gain_a": 0.5, "gain_b": 1.5, "output_sample_rate": 44100, "block_size": 1024})", 0.5, 1.5,
         -1, 44100, 1024, 16},
    };
    for (const auto& c : earlier) {
        SCOPED_TRACE(c.what);
        release(svc);
        make();
        // Out-of-range values in an earlier form do not count as damage: they are brought within
        // the limits and the blob is still reported as read whole.
        EXPECT_TRUE(svc->import_stored_state(c.blob).read_whole());
        EXPECT_EQ(svc->settings().gain_a, c.gain_a);
        EXPECT_EQ(svc->settings().gain_b, c.gain_b);
        const auto s = manager->settings();
        EXPECT_EQ(s->device_index, c.device);
        EXPECT_EQ(s->output_sample_rate, c.rate);
        EXPECT_EQ(s->frames_per_buffer, c.frames);
        EXPECT_EQ(s->buffer_capacity_seconds, c.seconds);
    }
}

// A stored output device the chosen back end's list does not hold would fail every start with no
// device to fall back on: the default device plays instead, the other settings are applied, and
// storage keeps a copy of the blob with the device named as the part left out. A device found by
// its names at another number stays the listener's; with no list to tell by, nothing changes.
TEST_F(SettingsTest, AStoredDeviceTheListDoesNotHoldGivesWayToTheDefaultDevice) {
    const QByteArray written = written_settings();
    // Builds a blob that names a chosen device. The API has to be set as well, since a device is
    // matched by name and API together, and the volume of 0.5 shows whether the other settings
    // were applied.
    const auto stored = [&written](const char* index, const char* name) {
        QByteArray text = test::changed(written, "\"device_index\": -1", QByteArray("\"device_index\": ") + index);
        text = test::changed(text, "\"device_name\": \"\"", QByteArray("\"device_name\": \"") + name + "\"");
        text = test::changed(text, "\"device_api_name\": \"\"", "\"device_api_name\": \"ALSA\"");
        text = test::changed(text, "\"gain_a\": 1.0", "\"gain_a\": 0.5");
        return QByteArray("TRS3") + TransportService::_enc_uvarint(text.size()) + text +
               TransportService::_enc_uvarint(2) + "{}";
    };
    // The third row follows "USB DAC" from 7 to 3, and nothing is lost. The last row has the same
    // blob as the first, but no list to judge it by, so number 1000000 stays and no copy is made.
    const struct {
        const char* what;
        QByteArray blob;
        bool list_fails;
        int device;
        const char* name;
        bool copied;
    } cases[] = {
        {"a number no device has", stored("1000000", "Gone"), false, -1, "", true},
        {"a device that is there", stored("3", "USB DAC"), false, 3, "USB DAC", false},
        {"a device at another number now", stored("7", "USB DAC"), false, 3, "USB DAC", false},
        {"no list to tell by", stored("1000000", "Gone"), true, 1000000, "Gone", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        release(svc);
        make();
        rec.clear();
        {
            // The list is put in place before the import, which looks at it from the command
            // thread. The block ends before the import begins: with this lock still held, the back
            // end could not answer and the import would not finish.
            std::lock_guard g(devices->m);
            devices->devices = {{0, "Speakers", "ALSA", 2}, {3, "USB DAC", "ALSA", 2}};
            devices->list_fails = c.list_fails;
        }
        ASSERT_NO_FATAL_FAILURE(import_from_storage(c.blob));
        const auto s = manager->settings();
        EXPECT_EQ(s->device_index, c.device);
        EXPECT_EQ(s->device_name, c.name);
        EXPECT_DOUBLE_EQ(svc->settings().gain_a, 0.5) << "the other settings are applied";
        EXPECT_EQ(last(TRE_STATE).at(0).toInt(), c.device) << "the interfaces are shown the device that plays";
        const auto copies = rec.of(T_STORAGE, ST_SET_ASIDE_BLOB);
        ASSERT_EQ(copies.size(), c.copied ? 1u : 0u);
        if (c.copied) {
            // Only the device is named as left out. The settings are not listed as lost, in
            // keeping with the volume of 0.5 that was applied.
            EXPECT_EQ(copies[0].list(), (QVariantList{qlonglong(STORE_KEY_TRANSPORT), c.blob, QVariantMap{{"device", true}}}));
        }
    }
}

// ------------------------------------------------------------------ the gateway's rows

TEST_F(SettingsTest, GatewayRowsCheckTheirPayloads) {
    auto send = [&](std::int64_t op, const QVariant& payload, std::int64_t corr = 0, std::int64_t reply_to = 0) {
        bus.post(BusMessage(T_TRANSPORT, op, payload, corr, reply_to));
    };
    auto drain = [&] {
        // Without this sync the marker could be queued before the commands that are still on the
        // bus, and the checks would run too early.
        rec.sync();  // every command is queued on the command thread by now
        Event done;
        ASSERT_TRUE(svc->bus_handler().enqueue([&] { done.set(); }));
        ASSERT_TRUE(done.wait_for(HANG_GUARD_SEC));
        rec.sync();
    };
    rec.sync();
    // The row takes a list with exactly one number. These have nothing, no entry, two entries, a
    // word, NaN, a list inside the list, and a bare number without a list around it.
    const QVariant bad[] = {QVariant(), QVariantList{}, QVariantList{44100, 0}, QVariantList{"fast"},
                            QVariantList{std::nan("")}, QVariantList{QVariant(QVariantList{1})}, QVariant(44100)};
    for (const QVariant& p : bad) send(TR_CMD_SET_OUTPUT_SAMPLE_RATE, p);
    for (const QVariant& p : bad) send(TR_CMD_SET_VOLUME, p);
    send(TR_CMD_SET_METER_SETTINGS, QVariantList{QVariant(QVariantList{1, 2})});  // not a mapping: answered unchanged
    send(TR_CMD_SET_METER_SETTINGS, QVariantList{});                    // wrong shape: dropped
    send(TR_CMD_SET_MUTE, QVariantList{-0.5});                          // cut toward zero: unmute
    // A text that reads as a number is accepted, unlike "fast" above, and gives the volume of 0.7
    // checked below.
    send(TR_CMD_SET_VOLUME, QVariantList{"70"});
    send(TR_CMD_SET_RESAMPLE_ENABLED, QVariantList{2});
    drain();
    // The payloads with two entries and with no list around the number both hold 44100, so a rate
    // still at 48000 shows that they were dropped and not read in part.
    EXPECT_EQ(manager->settings()->output_sample_rate, 48000);
    EXPECT_DOUBLE_EQ(svc->settings().gain_a, 0.7);
    EXPECT_FALSE(svc->settings().mute_a);
    // Two meter commands were sent but only one was answered: the one with a single entry of the
    // wrong kind. The empty payload was dropped before it reached the command.
    EXPECT_EQ(rec.count(T_UI, TRE_METER_SETTINGS), 1);

    send(TR_EXPORT_STATE_BYTES, QVariantList{}, 3, 0);
    send(TR_IMPORT_STATE_BYTES, QVariantList{QByteArray("{\"gain_a\": 0.125}")});
    send(TR_IMPORT_STATE_BYTES, QVariantList{1, 2});  // unusable: an empty import, then the refresh
    drain();
    const auto saved = rec.of(T_STORAGE, TR_STATE_BYTES);
    ASSERT_EQ(saved.size(), 1u);
    // The reply goes to storage and carries the request's correlation number, 3, by which it can
    // be matched with the export that asked for it. Its fields are the store key and the blob.
    EXPECT_EQ(saved.at(0).corr_id, 3);
    EXPECT_EQ(saved.at(0).sender, T_TRANSPORT);
    EXPECT_EQ(saved.at(0).list().at(0).toInt(), STORE_KEY_TRANSPORT);
    EXPECT_TRUE(saved.at(0).list().at(1).toByteArray().startsWith("TRS3"));
    // The unusable import came after the good one, yet the volume is still 0.125: an empty import
    // leaves the settings as they are.
    EXPECT_DOUBLE_EQ(svc->settings().gain_a, 0.125);
}

}  // namespace
}  // namespace vantoli
