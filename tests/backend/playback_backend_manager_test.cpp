/*
 * Drives the playback backend manager with fake back ends and checks which of their calls it makes
 * and in what order. A shared FakeWorld holds a plan for each back end id, saying what should fail
 * or block, and a journal of calls such as "ffav#1.start@5", where the number after # counts the
 * objects created under that id. Tests set a plan, act through the manager, then compare the
 * journal, the selected id, the active object and the snapshot. Switches finish on their own
 * thread, so those tests wait on a Completion or an Event before they read results. A plan meant
 * for a back end that is already playing has to be set after play_ffav_to, or the first start
 * would meet it too.
 */
#include "support/wait.h"
#include "vantoli/backend/playback_backend_manager.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "backend/fake_playback_backend.h"
#include "support/recording_logger.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"

namespace vantoli {
namespace {

using Json = nlohmann::ordered_json;
using fakes::as_fake;
using fakes::FakePlan;
using fakes::FakeWorld;
using Journal = std::vector<std::string>;

// Records the switch threads it is asked to start, and can refuse to start one.
class RecordingManager : public PlaybackBackendManager {
public:
    using PlaybackBackendManager::PlaybackBackendManager;
    // Atomic because a test flips it on its own thread, while start_switch_thread may be called
    // from a switch callback on another.
    std::atomic<bool> fail_thread_start{false};
    std::vector<std::string> thread_names() {
        std::lock_guard g(_m);
        return _names;
    }

protected:
    // The name is noted before the refusal, so thread_names lists attempts and not only threads
    // that ran. An empty list therefore proves that the manager turned a request down before
    // asking for a thread. The lock is released before the base class starts the thread, so the
    // new thread can call back in here without blocking.
    void start_switch_thread(const std::string& name, std::function<void()> body) override {
        {
            std::lock_guard g(_m);
            _names.push_back(name);
        }
        // The same exception type and error code that std::thread throws when the system has no
        // thread to give, so the manager meets the failure in its real form.
        if (fail_thread_start) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        PlaybackBackendManager::start_switch_thread(name, std::move(body));
    }

private:
    std::mutex _m;
    std::vector<std::string> _names;
};

// Collects the outcome of one switch, with what the manager looked like from inside the callback.
// The flag is shared with the callback: a waiter may wake and go away while `set` still notifies.
struct Completion {
    std::shared_ptr<Event> done = std::make_shared<Event>();
    std::mutex m;
    std::optional<BackendSwitchResult> result;
    // Starts as true, so a check that the flag was clear inside the callback cannot pass when the
    // callback did not run.
    bool switching_inside = true;
    std::string selected_inside;
    int calls = 0;

    // The returned callback keeps plain references to this object and to the manager, so both must
    // outlive the switch. Only the event is shared. The manager is queried from inside the
    // callback on purpose: these calls would hang if it still held a lock they need while
    // reporting the result.
    SwitchCompleted callback(PlaybackBackendManager& manager) {
        return [this, done = done, &manager](const BackendSwitchResult& r) {
            {
                std::lock_guard g(m);
                result = r;
                switching_inside = manager.switching();
                selected_inside = manager.selected_backend_id();
                ++calls;
            }
            // Comes after the lock is released and uses the lambda's own copy of the pointer. From
            // here on nothing touches the Completion, so a waiter that wakes at once may destroy
            // it.
            done->set();
        };
    }
    // A timeout marks the test as failed but does not end it. The caller then gets a default
    // result, and its own comparison goes on from there.
    BackendSwitchResult wait() {
        EXPECT_TRUE(done->wait_for(HANG_GUARD_SEC)) << "switch did not complete";
        std::lock_guard g(m);
        return result.value_or(BackendSwitchResult{});
    }
};

class ManagerTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order of declaration, so the manager goes first, while the
    // logger, registry and world it was built with still exist.
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::shared_ptr<PlaybackBackendRegistry> registry = fakes::make_fake_registry(world, true, {"alt"});
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    std::unique_ptr<RecordingManager> manager =
        std::make_unique<RecordingManager>(registry, BackendDependencies{nullptr, logger});

    // A preparation step that journals which back end it prepared.
    PrepareBackend prepare_step() {
        // The step holds its own reference to the world, since it may run on a switch thread. The
        // cast is to a reference, so a back end that is not a fake throws std::bad_cast instead of
        // being skipped.
        return [w = world](const PlaybackBackendPtr& b) {
            w->log(dynamic_cast<fakes::FakeBackend&>(*b).name() + ".prepare");
        };
    }
    // Plays "ffav" and moves it on to `position`, as if audio had played that far.
    void play_ffav_to(double position) {
        // This first start also creates and prepares ffav#1. The journal is cleared last, so what
        // a test reads afterwards begins with the calls of its own switch, while the object keeps
        // its number.
        manager->start(PlaybackRequest{"/books/a.mp3"}, prepare_step());
        as_fake(manager->active_backend())->set_position(position);
        world->clear_journal();
    }
    // What the transport builds from the current state: a request at the position now playing.
    PlaybackRequest request_here(const std::string& backend_id) {
        // The position comes from whatever is active now, but the sample rate comes from the
        // settings of the back end that will get the request. For "bass" while ffav plays at 42.5,
        // that is ffav's position with bass's rate. It has to be built before the switch, which
        // stops the old back end.
        PlaybackRequest r{"/books/a.mp3", manager->snapshot().position_sec};
        r.output_sample_rate = manager->settings(backend_id)->output_sample_rate;
        return r;
    }
};

// ---- activation and playback calls

TEST(ManagerConstruction, SelectsAnAvailableBackEndAndCreatesNothing) {
    auto world = std::make_shared<FakeWorld>();
    auto registry = fakes::make_fake_registry(world, /*bass_available=*/false);
    struct Case {
        const char* initial;
        const char* selected;
    };
    // The first case shows that spaces and upper case in an id do not matter. The others ask for a
    // back end that is registered but unavailable, for an unknown one and for an empty id, and
    // each falls back to ffav instead of failing.
    for (const Case& c : {Case{" FFAV ", "ffav"}, Case{"bass", "ffav"}, Case{"xyz", "ffav"}, Case{"", "ffav"}}) {
        SCOPED_TRACE(c.initial);
        PlaybackBackendManager m(registry, {}, c.initial);
        EXPECT_EQ(m.selected_backend_id(), c.selected);
        EXPECT_EQ(m.active_backend(), nullptr);
        EXPECT_FALSE(m.switching());
        EXPECT_EQ(m.snapshot(), PlaybackSnapshot{});
        EXPECT_EQ(m.descriptors(), registry->descriptors());
        EXPECT_EQ(m.available_backend_ids(), std::vector<std::string>{"ffav"});
    }
    EXPECT_EQ(world->created("ffav"), 0);

    auto none = std::make_shared<PlaybackBackendRegistry>();
    // The registry is not empty here: it holds one back end marked unavailable. Construction must
    // fail on availability, not just on the number of entries.
    none->register_backend(fakes::fake_descriptor("bass", false), fakes::make_fake_factory(world, "bass"));
    try {
        PlaybackBackendManager m(none, {});
        ADD_FAILURE() << "constructed";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "no playback backend is available");
    }
}

// With activate set to false, a capability query only looks at what is already active. Stop, seek
// and close likewise find nothing to act on, and seek reports that by returning false.
TEST_F(ManagerTest, CallsBeforeAnyStartCreateNothing) {
    manager->stop();
    EXPECT_FALSE(manager->seek(12.0));
    EXPECT_EQ(manager->capability<MeterProvider>({.activate = false}), nullptr);
    manager->close();
    EXPECT_EQ(world->created("ffav"), 0);
    EXPECT_TRUE(world->journal().empty());
}

TEST_F(ManagerTest, ActivatesOnceAndPreparesOnce) {
    auto meter = manager->capability<MeterProvider>({.prepare = prepare_step()});
    ASSERT_NE(meter, nullptr);
    EXPECT_EQ(manager->capability<MeterProvider>({.activate = false}), meter);
    // Both starts pass a preparation step, yet the journal has a single prepare entry, from the
    // capability call that activated the back end. The step belongs to activation, so a later
    // start ignores it and goes straight to the active object, even with no stop in between.
    manager->start(PlaybackRequest{"/a.mp3"}, prepare_step());
    manager->start(PlaybackRequest{"/a.mp3", 5.0}, prepare_step());
    EXPECT_EQ(world->journal(),
              (Journal{"ffav#1.create", "ffav#1.prepare", "ffav#1.start@0", "ffav#1.start@5"}));
    EXPECT_EQ(as_fake(manager->active_backend())->settings(), manager->settings("ffav"));

    EXPECT_TRUE(manager->seek(7.5));
    // The plan is changed after ffav#1 was created and still takes effect, because the fake looks
    // it up when it is called. Other tests rely on this to make a playing back end fail later.
    world->set_plan("ffav", FakePlan{.seek_result = false});
    EXPECT_FALSE(manager->seek(9.0));
    manager->stop();
    EXPECT_EQ(world->journal().back(), "ffav#1.stop");
}

TEST_F(ManagerTest, CapabilityFollowsTheObjectNotTheDescriptor) {
    world->set_plan("ffav", FakePlan{.core_only = true});
    EXPECT_EQ(manager->capability<MeterProvider>(), nullptr);  // activates, but finds no meter
    EXPECT_NE(manager->active_backend(), nullptr);
    EXPECT_EQ(manager->capability<MixerProvider>({.activate = false}), nullptr);
    // The descriptor still promises a meter although the object has none, so callers have to check
    // the returned pointer and not the descriptor.
    EXPECT_TRUE(manager->descriptors()[0].capabilities.meter);
}

TEST_F(ManagerTest, FailingPreparationClosesTheCandidateAndLeavesNothingActive) {
    auto failing = [](const PlaybackBackendPtr&) { throw Error("prepare broke"); };
    try {
        manager->start(PlaybackRequest{"/a.mp3"}, failing);
        ADD_FAILURE() << "started";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "prepare broke");
    }
    // The candidate is closed before the error reaches the caller, and start is not reached. As
    // nothing stays active, the next start creates a fresh object, which is why it is called
    // ffav#2.
    EXPECT_EQ(world->journal(), (Journal{"ffav#1.create", "ffav#1.close"}));
    EXPECT_EQ(manager->active_backend(), nullptr);

    manager->start(PlaybackRequest{"/a.mp3"});
    EXPECT_EQ(as_fake(manager->active_backend())->name(), "ffav#2");

    // A failing creation also leaves the manager inactive; the next call tries again.
    manager->close();
    world->set_plan("ffav", FakePlan{.fail_create = "no device"});
    EXPECT_THROW(manager->ensure_active(), Error);
    EXPECT_EQ(manager->active_backend(), nullptr);
    world->set_plan("ffav", {});
    EXPECT_NE(manager->ensure_active(), nullptr);
}

TEST_F(ManagerTest, FailingStartKeepsTheBackEndActive) {
    world->set_plan("ffav", FakePlan{.fail_start = "cannot open"});
    // Unlike a failed preparation, a failed start comes after activation. The object stays in
    // place, and the stop below still reaches it.
    EXPECT_THROW(manager->start(PlaybackRequest{"/a.mp3"}), Error);
    ASSERT_NE(manager->active_backend(), nullptr);
    manager->stop();
    EXPECT_EQ(world->journal().back(), "ffav#1.stop");
}

TEST_F(ManagerTest, FailingSnapshotBecomesAnErrorSnapshot) {
    manager->start(PlaybackRequest{"/a.mp3", 3.0});
    EXPECT_EQ(manager->snapshot().position_sec, 3.0);
    world->set_plan("ffav", FakePlan{.fail_snapshot = "boom"});
    // The whole snapshot is compared with a default one that carries only the error text. The
    // position 3.0 read a moment earlier must not linger in it, and the exception must not reach
    // the caller.
    PlaybackSnapshot expected;
    expected.error = "boom";
    EXPECT_EQ(manager->snapshot(), expected);
}

TEST_F(ManagerTest, CloseReleasesTheBackEndAndAllowsANewOneOnTheSameSettings) {
    manager->start(PlaybackRequest{"/a.mp3"});
    auto first = as_fake(manager->active_backend());
    manager->close();
    EXPECT_EQ(manager->active_backend(), nullptr);
    EXPECT_EQ(world->journal().back(), "ffav#1.close");
    manager->close();  // nothing active: nothing happens
    EXPECT_EQ(world->journal().back(), "ffav#1.close");

    manager->start(PlaybackRequest{"/a.mp3"});
    auto second = as_fake(manager->active_backend());
    EXPECT_EQ(second->name(), "ffav#2");
    // Settings belong to the manager and not to the back end object, so the second object gets the
    // very same record as the first. Pointers are compared here, not contents.
    EXPECT_EQ(second->settings(), first->settings());

    world->set_plan("ffav", FakePlan{.fail_close = "stuck"});
    EXPECT_THROW(manager->close(), Error);
    // The error from close is passed on, but the back end is dropped all the same, so a stuck one
    // does not block the next activation.
    EXPECT_EQ(manager->active_backend(), nullptr);
}

// ---- settings, export, import and the choice before activation

TEST_F(ManagerTest, SettingsAreSnapshotsThatAChangeReplaces) {
    // Comparing pointers shows that reads hand out one shared record until a change replaces it.
    // That is why the copy held in s still equals the defaults after the update below.
    auto s = manager->settings();
    EXPECT_EQ(s, manager->settings());
    EXPECT_EQ(s, manager->settings(" FFAV "));
    auto changed = manager->update_settings(" FFAV ", [](PlaybackBackendSettings& x) {
        x.device_index = 2;
        x.options["portaudio_dll"] = "libportaudio.so.2";
    });
    EXPECT_EQ(manager->settings(), changed);
    EXPECT_EQ(manager->settings()->device_index, 2);
    EXPECT_EQ(manager->export_settings()["ffav"]["options"]["portaudio_dll"], "libportaudio.so.2");
    EXPECT_EQ(*s, PlaybackBackendSettings{}) << "a snapshot changed under its reader";
    EXPECT_EQ(*manager->settings("bass"), PlaybackBackendSettings{}) << "another back end's settings changed";

    // A change that fails half-way leaves the settings as they were.
    EXPECT_THROW(manager->update_settings({}, [](PlaybackBackendSettings& x) {
        // The 9 is written before the throw, so an edit made directly on the live record would
        // show in the check that follows. The change has to be made on a copy that is put in place
        // only once the function has returned.
        x.device_index = 9;
        throw ValueError("refused");
    }),
                 ValueError);
    EXPECT_EQ(manager->settings(), changed);

    for (const char* bad : {"   ", "xyz"}) {
        // The first pass reads and the second updates. Both must refuse the id with the same
        // message, which quotes it in normalized form. A blank id is an error too, although
        // leaving the argument out is allowed.
        for (int update = 0; update < 2; ++update) {
            try {
                if (update)
                    manager->update_settings(bad, [](PlaybackBackendSettings&) {});
                else
                    manager->settings(bad);
                ADD_FAILURE() << "found " << bad;
            } catch (const ValueError& e) {
                EXPECT_EQ(std::string(e.what()), "unknown playback backend: " + normalize_backend_id(bad));
            }
        }
    }
}

TEST_F(ManagerTest, TheActiveBackEndReadsTheCurrentSettings) {
    manager->start(PlaybackRequest{"/a.mp3"});
    // The same object is asked again after each change. It sees 4 and then 5, so it must fetch the
    // record on every read and not keep the one it was created with.
    auto active = as_fake(manager->active_backend());
    EXPECT_EQ(active->settings(), manager->settings("ffav"));
    manager->update_settings("ffav", [](PlaybackBackendSettings& x) { x.device_index = 4; });
    EXPECT_EQ(active->settings()->device_index, 4) << "a change did not reach the back end built before it";
    manager->import_settings(Json::parse(R"({"ffav":{"device_index":5}})"));
    EXPECT_EQ(active->settings()->device_index, 5) << "an import did not reach the back end";
}

TEST(ManagerSettings, DefaultRegistryExportsEveryBackEndWithDefaults) {
    ::unsetenv("VANTOLI_BASS_DLL");
    PlaybackBackendManager m(create_default_playback_backend_registry(), {});
    EXPECT_EQ(m.selected_backend_id(), "ffav");
    const Json exported = m.export_settings();
    // Has to be a fatal check, because the lines below step to the second entry, which would run
    // past the end of a shorter object. The key order can be tested because ordered_json keeps the
    // order of insertion.
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(exported.begin().key(), "ffav");
    EXPECT_EQ(std::next(exported.begin()).key(), "bass");
    EXPECT_EQ(exported["ffav"], PlaybackBackendSettings{}.to_dict());
    EXPECT_EQ(exported["bass"], PlaybackBackendSettings{}.to_dict());

    // BASS without its library still has settings that can be read and edited, but cannot be chosen.
    m.update_settings("bass", [](PlaybackBackendSettings& x) { x.options["bass_dll"] = "/opt/bass/libbass.so"; });
    EXPECT_EQ(m.export_settings()["bass"]["options"]["bass_dll"], "/opt/bass/libbass.so");
    EXPECT_FALSE(m.select_before_activation("bass"));
    EXPECT_EQ(m.selected_backend_id(), "ffav");

    // The export shares nothing with the settings.
    Json copy = m.export_settings();
    m.update_settings("bass", [](PlaybackBackendSettings& x) { x.options["bass_dll"] = "changed"; });
    EXPECT_EQ(copy["bass"]["options"]["bass_dll"], "/opt/bass/libbass.so");
}

TEST_F(ManagerTest, ImportReplacesTheSettingsOfTheBackEndsItNames) {
    manager->update_settings("ffav", [](PlaybackBackendSettings& x) {
        // Both values differ from the defaults, so the import below, which names only
        // device_index, has to visibly reset the rate and drop the "keep" option. Merging the
        // import into the old record would leave them behind.
        x.output_sample_rate = 44100;
        x.options["keep"] = 1;
    });
    const auto before = manager->settings("ffav");

    // Neither null nor an empty object names a back end, so even the record's pointer stays the
    // same. An array, tried at the end, is a TypeError.
    manager->import_settings(Json());
    manager->import_settings(Json::object());
    EXPECT_EQ(manager->settings("ffav"), before);

    // Of the four entries only the first counts, once its key is normalized. The unknown id is
    // skipped, and so are the two known ids whose values are not objects, all without an error.
    manager->import_settings(Json::parse(R"({" FfAv ":{"device_index":3},"xyz":{"device_index":9},)"
                                         R"("bass":5,"alt":"text"})"));
    PlaybackBackendSettings expected;
    expected.device_index = 3;
    EXPECT_EQ(*manager->settings("ffav"), expected);  // missing fields take defaults, options replaced as a whole
    EXPECT_EQ(before->output_sample_rate, 44100) << "the import changed a snapshot in place";
    EXPECT_EQ(before->options["keep"], 1);
    EXPECT_EQ(*manager->settings("bass"), PlaybackBackendSettings{});
    EXPECT_EQ(*manager->settings("alt"), PlaybackBackendSettings{});

    // Two keys naming the same back end: the later one decides.
    manager->import_settings(Json::parse(R"({"FFAV":{"device_index":4},"ffav":{"frames_per_buffer":256}})"));
    // Back to the default of -1 and not 4: the second entry replaces the record the first one made
    // and does not build on it.
    EXPECT_EQ(manager->settings("ffav")->device_index, -1);
    EXPECT_EQ(manager->settings("ffav")->frames_per_buffer, 256);

    // A bad value stops the import: entries before it stay, it and the ones after are not applied.
    EXPECT_THROW(manager->import_settings(Json::parse(R"({"ffav":{"device_index":7},)"
                                                      R"("bass":{"device_index":8,"output_sample_rate":"fast"},)"
                                                      R"("alt":{"device_index":9}})")),
                 ValueError);
    EXPECT_EQ(manager->settings("ffav")->device_index, 7);
    // The bass entry has a valid device_index of 8 next to its bad sample rate, and neither is
    // kept. A record is applied whole or not at all, while the import across several back ends is
    // not undone.
    EXPECT_EQ(manager->settings("bass")->device_index, -1);
    EXPECT_EQ(manager->settings("alt")->device_index, -1);
    EXPECT_THROW(manager->import_settings(Json::array({1})), TypeError);
}

// Imports while other threads read: every reader holds one whole record, never a mix of two;
// and changes made side by side are none of them lost. The records differ in every field, options included, so a
// record assigned under a reader shows as a mix (or, under the address sanitizer, as a read of
// freed memory).
TEST_F(ManagerTest, ReadersNeverSeeAnImportHalfDone) {
    std::vector<PlaybackBackendSettings> records(2);
    std::vector<Json> stored;
    for (int i = 0; i < 2; ++i) {
        auto& r = records[static_cast<std::size_t>(i)];
        r.device_index = i;
        r.device_name = std::string(64 + i * 100, char('a' + i));
        r.output_sample_rate = 44100 + i;
        r.resample_enabled = i == 0;
        r.frames_per_buffer = 256 + i;
        r.buffer_capacity_seconds = 8 + i;
        r.options = Json::parse(i ? R"({"b":[1,2,3],"portaudio_dll":"two.so"})" : R"({"a":{"x":"yyyy"}})");
        stored.push_back(Json{{"ffav", r.to_dict()}});
    }
    // Must come before the readers start. Until then the settings are the defaults, which match
    // neither record and would be counted as torn.
    manager->import_settings(stored[0]);
    manager->start(PlaybackRequest{"/a.mp3"});
    auto active = as_fake(manager->active_backend());

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    auto reader = [&](auto read) {
        while (!stop.load()) {
            // The pointer is fetched once and both comparisons use that record. Fetching it for
            // each comparison could fail without any tearing, if an import landed between the two.
            const PlaybackBackendSettingsPtr s = read();
            if (!(*s == records[0]) && !(*s == records[1])) torn.fetch_add(1);
            reads.fetch_add(1);
        }
    };
    std::thread r1(reader, [&] { return manager->settings(); });
    std::thread r2(reader, [&] { return active->settings(); });
    // Imports go on until the readers have read a good many times, however late they get going.
    for (int i = 0; i < 2000 || reads.load() < 4000; ++i)
        manager->import_settings(stored[static_cast<std::size_t>(i % 2)]);
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(torn.load(), 0) << "readers saw records that were neither import";

    // Changes that run side by side each land.
    manager->import_settings(stored[0]);
    std::vector<std::thread> changers;
    for (int t = 0; t < 4; ++t)
        changers.emplace_back([&] {
            // Four threads add 1 each 250 times to the 8 of record 0, so the total must be 1008.
            // If two updates copied the same record and both stored their result, one step would
            // vanish and the sum would fall short.
            for (int i = 0; i < 250; ++i)
                manager->update_settings("ffav", [](PlaybackBackendSettings& x) {
                    x.buffer_capacity_seconds += 1;
                });
        });
    for (auto& t : changers) t.join();
    EXPECT_EQ(manager->settings("ffav")->buffer_capacity_seconds, 8 + 1000) << "a change was lost";
}

TEST_F(ManagerTest, ChoiceBeforeActivation) {
    EXPECT_FALSE(manager->select_before_activation("xyz"));
    EXPECT_TRUE(manager->select_before_activation(" BASS "));
    EXPECT_EQ(manager->selected_backend_id(), "bass");
    manager->start(PlaybackRequest{"/a.mp3"});
    auto active = as_fake(manager->active_backend());
    EXPECT_EQ(active->id(), "bass");
    EXPECT_EQ(active->settings(), manager->settings("bass"));
    // Once a back end is active the choice is closed for every id here, even the one already
    // selected. Closing the manager opens it again, as the end of the test shows.
    for (const char* id : {"ffav", "bass", "alt"}) EXPECT_FALSE(manager->select_before_activation(id)) << id;

    manager->close();
    EXPECT_TRUE(manager->select_before_activation("ffav"));
}

TEST(ManagerSettings, UnavailableBackEndCannotBeChosen) {
    auto world = std::make_shared<FakeWorld>();
    PlaybackBackendManager m(fakes::make_fake_registry(world, false), {});
    EXPECT_FALSE(m.select_before_activation("bass"));
    EXPECT_EQ(m.selected_backend_id(), "ffav");
}

// ---- switching with resume and rollback

TEST_F(ManagerTest, SwitchRefusals) {
    auto bad_registry = fakes::make_fake_registry(world, false);
    RecordingManager no_bass(bad_registry, {});
    Completion never;
    EXPECT_FALSE(no_bass.switch_async("bass", {.completed = never.callback(no_bass)}));
    // Nothing is active yet, but ffav is already selected, and that alone is enough to refuse the
    // switch.
    EXPECT_FALSE(manager->switch_async(" FFAV ", {.completed = never.callback(*manager)}));
    EXPECT_FALSE(manager->switch_async("xyz", {.completed = never.callback(*manager)}));
    EXPECT_FALSE(manager->switch_async("", {.completed = never.callback(*manager)}));
    EXPECT_TRUE(manager->thread_names().empty());
    EXPECT_TRUE(no_bass.thread_names().empty());
    EXPECT_FALSE(manager->switching());
    // A refused request reports only through its return value. Callers that wait for the callback
    // must check for false first, or they would wait for good.
    EXPECT_EQ(never.calls, 0);
}

TEST_F(ManagerTest, PlayingSwitchResumesAtTheSamePositionOnTheNewBackEnd) {
    play_ffav_to(42.5);
    auto old = as_fake(manager->active_backend());
    // Written on the switch thread and checked after the wait. The name buffer beside it needs no
    // atomic, because the completion event and its mutex put the write before the read.
    std::atomic<bool> prepared_off_thread{false};
    char os_name[32] = {};
    const auto caller = std::this_thread::get_id();
    Completion c;
    ASSERT_TRUE(manager->switch_async(
        " BASS ", {.resume_request = request_here("bass"),
                   .rollback_request = request_here("ffav"),
                   .prepare =
                       [&](const PlaybackBackendPtr& b) {
                           prepared_off_thread = std::this_thread::get_id() != caller;
                           pthread_getname_np(pthread_self(), os_name, sizeof os_name);
                           world->log(dynamic_cast<fakes::FakeBackend&>(*b).name() + ".prepare");
                       },
                   .completed = c.callback(*manager)}));
    const BackendSwitchResult r = c.wait();
    EXPECT_EQ(r, (BackendSwitchResult{true, "ffav", "bass", ""}));
    // The new back end is created and prepared while the old one still plays, which keeps the gap
    // short and lets early failures pass without interrupting playback. The old one is closed only
    // after the new one has started, since until then it may be needed for a rollback.
    EXPECT_EQ(world->journal(),
              (Journal{"bass#1.create", "bass#1.prepare", "ffav#1.stop", "bass#1.start@42.5", "ffav#1.close"}));
    EXPECT_EQ(manager->thread_names(), Journal{"PlaybackBackendSwitch-ffav-to-bass"});
    EXPECT_TRUE(prepared_off_thread);
    // Linux keeps at most 15 characters of a thread name plus the terminator, so what the system
    // reports here is just "PlaybackBackend".
    EXPECT_STREQ(os_name, std::string("PlaybackBackendSwitch-ffav-to-bass").substr(0, 15).c_str());
    EXPECT_FALSE(c.switching_inside);
    EXPECT_EQ(c.selected_inside, "bass");

    auto now = as_fake(manager->active_backend());
    EXPECT_EQ(now->id(), "bass");
    EXPECT_EQ(now->settings(), manager->settings("bass"));
    const PlaybackSnapshot s = manager->snapshot();
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.position_sec, 42.5);
    EXPECT_NE(old, now);
}

TEST_F(ManagerTest, IdleSwitchAndSwitchBeforeActivation) {
    Completion first;
    // Without a resume request the target becomes active but is not started, so the journal has no
    // start entry in either half of this test.
    ASSERT_TRUE(manager->switch_async("bass", {.prepare = prepare_step(), .completed = first.callback(*manager)}));
    EXPECT_TRUE(first.wait().success);
    EXPECT_EQ(world->journal(), (Journal{"bass#1.create", "bass#1.prepare"}));  // nothing to stop or close
    EXPECT_EQ(as_fake(manager->active_backend())->name(), "bass#1");

    world->clear_journal();
    Completion second;
    ASSERT_TRUE(manager->switch_async("ffav", {.prepare = prepare_step(), .completed = second.callback(*manager)}));
    EXPECT_EQ(second.wait(), (BackendSwitchResult{true, "bass", "ffav", ""}));
    // The first switch left ffav without ever having created it, so the object made here is the
    // first of its id.
    EXPECT_EQ(world->journal(), (Journal{"ffav#1.create", "ffav#1.prepare", "bass#1.close"}));
    EXPECT_FALSE(manager->snapshot().running);
}

struct FailureCase {
    const char* name;
    FakePlan ffav_plan;  // applied to the old back end once it plays
    FakePlan bass_plan;
    bool with_rollback;
    bool throw_in_prepare;
    Journal journal;
    std::string error;
    bool old_running;
    double old_position;
    std::vector<std::string> warnings = {};  // the manager's own log lines
};

class SwitchFailure : public ManagerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SwitchFailure, RollsBackToTheOldBackEnd) {
    const FailureCase& fc = GetParam();
    play_ffav_to(42.5);
    auto old = manager->active_backend();
    world->set_plan("ffav", fc.ffav_plan);
    world->set_plan("bass", fc.bass_plan);

    SwitchOptions options{.resume_request = request_here("bass"), .completed = nullptr};
    if (fc.with_rollback) {
        options.rollback_request = request_here("ffav");
        // With 41.0 for the rollback and 42.5 for the resume, the position in the journal's last
        // start shows which request was used.
        options.rollback_request->start_position_sec = 41.0;  // tells the two requests apart
    }
    if (fc.throw_in_prepare) options.prepare = [](const PlaybackBackendPtr&) { throw Error("prepare broke"); };
    Completion c;
    options.completed = c.callback(*manager);
    ASSERT_TRUE(manager->switch_async("bass", std::move(options)));
    const BackendSwitchResult r = c.wait();

    // Both ids name the old back end: after a failure the second one says what is selected now,
    // not what was asked for.
    EXPECT_EQ(r, (BackendSwitchResult{false, "ffav", "ffav", fc.error}));
    EXPECT_EQ(world->journal(), fc.journal);
    EXPECT_EQ(manager->active_backend(), old);
    EXPECT_EQ(manager->selected_backend_id(), "ffav");
    EXPECT_FALSE(manager->switching());
    EXPECT_FALSE(c.switching_inside);
    world->set_plan("ffav", {});
    const PlaybackSnapshot s = manager->snapshot();
    EXPECT_EQ(s.running, fc.old_running);
    EXPECT_EQ(s.position_sec, fc.old_position);
    EXPECT_EQ(logger->matching(LogLevel::Warning, "[PLAYBACK-BACKEND] "), fc.warnings);
}

// The journals fall into two groups. If creation or preparation fails, ffav has not been stopped
// yet, so it plays on at 42.5 with no stop or restart. From the stop onward, the target is closed
// first and then ffav is started again, at 41 or, without a rollback request, at 42.5. That
// restart happens even when ffav's own stop was what failed. If the restart fails as well, both
// messages are joined and ffav stays selected but not running.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchFailure,
    ::testing::Values(
        FailureCase{"target_start_fails", {}, {.fail_start = "no output"}, true, false,
                    {"bass#1.create", "ffav#1.stop", "bass#1.start@42.5", "bass#1.close", "ffav#1.start@41"},
                    "no output", true, 41.0},
        FailureCase{"rollback_falls_back_to_resume_request", {}, {.fail_start = "no output"}, false, false,
                    {"bass#1.create", "ffav#1.stop", "bass#1.start@42.5", "bass#1.close", "ffav#1.start@42.5"},
                    "no output", true, 42.5},
        FailureCase{"preparation_fails", {}, {}, true, true,
                    {"bass#1.create", "bass#1.close"}, "prepare broke", true, 42.5},
        FailureCase{"creation_fails", {}, {.fail_create = "BASS 2.4.18 or newer is required; found 0x02041100"},
                    true, false, {"bass.create-failed"}, "BASS 2.4.18 or newer is required; found 0x02041100", true,
                    42.5},
        FailureCase{"old_stop_fails", {.fail_stop = "stop stuck"}, {}, true, false,
                    {"bass#1.create", "ffav#1.stop", "bass#1.close", "ffav#1.start@41"}, "stop stuck", true, 41.0},
        FailureCase{"target_close_failure_is_only_logged", {}, {.fail_start = "no output", .fail_close = "close stuck"},
                    true, false,
                    {"bass#1.create", "ffav#1.stop", "bass#1.start@42.5", "bass#1.close", "ffav#1.start@41"},
                    "no output", true, 41.0,
                    {"[PLAYBACK-BACKEND] closing the refused back end failed: close stuck"}},
        FailureCase{"rollback_fails_too", {.fail_start = "device gone"}, {.fail_start = "no output"}, true, false,
                    {"bass#1.create", "ffav#1.stop", "bass#1.start@42.5", "bass#1.close", "ffav#1.start@41"},
                    "no output; rollback failed: device gone", false, 42.5}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, FailingCloseOfTheOldBackEndStillSucceeds) {
    play_ffav_to(10.0);
    world->set_plan("ffav", FakePlan{.fail_close = "close stuck"});
    Completion c;
    ASSERT_TRUE(manager->switch_async("bass", {.resume_request = request_here("bass"), .completed = c.callback(*manager)}));
    // The new back end already plays when the old one fails to close, so the result is a success
    // with an empty error, and the failure goes to the log alone.
    EXPECT_EQ(c.wait(), (BackendSwitchResult{true, "ffav", "bass", ""}));
    EXPECT_EQ(as_fake(manager->active_backend())->id(), "bass");
    EXPECT_EQ(logger->matching(LogLevel::Warning, "[PLAYBACK-BACKEND] "),
              std::vector<std::string>{"[PLAYBACK-BACKEND] closing the previous back end failed: close stuck"});
}

TEST_F(ManagerTest, OneSwitchAtATimeAndCallersWaitForIt) {
    play_ffav_to(20.0);
    auto gate = std::make_shared<Event>();
    FakePlan gated{.start_gate = gate};
    world->set_plan("bass", gated);
    Completion c;
    ASSERT_TRUE(manager->switch_async("bass", {.resume_request = request_here("bass"), .completed = c.callback(*manager)}));
    // Holds the test until bass is inside its start call. The checks below then meet a known
    // state: ffav is stopped but not closed, and it is still the selected and active back end.
    ASSERT_TRUE(gated.start_entered->wait_for(HANG_GUARD_SEC));

    // While the target starts: refused requests, and readers that do not wait.
    EXPECT_TRUE(manager->switching());
    EXPECT_FALSE(manager->switch_async("alt"));
    EXPECT_FALSE(manager->switch_async("ffav"));
    EXPECT_EQ(manager->selected_backend_id(), "ffav");
    EXPECT_EQ(as_fake(manager->active_backend())->id(), "ffav");
    EXPECT_FALSE(manager->select_before_activation("alt"));
    EXPECT_FALSE(manager->snapshot().running);  // the old back end, already stopped
    EXPECT_EQ(manager->capability<MeterProvider>({.activate = false}), as_capability<MeterProvider>(manager->active_backend()));

    // A stop from another thread waits for the transaction and then reaches the new back end.
    auto stopped = std::async(std::launch::async, [&] { manager->stop(); });
    // The wait has to run out, which shows that stop is blocked behind the switch. Without that
    // block it would reach ffav, already stopped, and bass would then start and play on.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gate->set();
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)), std::future_status::ready);
    EXPECT_TRUE(c.wait().success);
    const Journal j = world->journal();
    ASSERT_GE(j.size(), 2u);
    EXPECT_EQ(j[j.size() - 2], "ffav#1.close");
    EXPECT_EQ(j.back(), "bass#1.stop");
}

TEST_F(ManagerTest, StopDuringAFailingSwitchReachesTheRestartedOldBackEnd) {
    play_ffav_to(20.0);
    auto gate = std::make_shared<Event>();
    FakePlan gated{.fail_start = "no output", .start_gate = gate};
    world->set_plan("bass", gated);
    Completion c;
    ASSERT_TRUE(manager->switch_async("bass", {.resume_request = request_here("bass"), .completed = c.callback(*manager)}));
    ASSERT_TRUE(gated.start_entered->wait_for(HANG_GUARD_SEC));
    auto stopped = std::async(std::launch::async, [&] { manager->stop(); });
    gate->set();
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)), std::future_status::ready);
    EXPECT_FALSE(c.wait().success);
    EXPECT_EQ(world->journal().back(), "ffav#1.stop");
    // No rollback request was given, so ffav restarts from the resume request at 20. The stop must
    // come after that restart, or playback would carry on although the caller had stopped it.
    EXPECT_EQ(world->journal()[world->journal().size() - 2], "ffav#1.start@20");
}

TEST_F(ManagerTest, CompletionMayStartTheNextSwitch) {
    Completion second;
    std::atomic<bool> accepted{false};
    auto first_done = std::make_shared<Event>();
    ASSERT_TRUE(manager->switch_async("bass", {.completed = [&, first_done](const BackendSwitchResult&) {
                                                   // Accepted only if the manager has cleared its
                                                   // switching flag and let go of its locks before it
                                                   // calls back. The first result is already in force
                                                   // by then, which is why the second switch reports
                                                   // bass as the old id.
                                                   accepted = manager->switch_async(
                                                       "alt", {.completed = second.callback(*manager)});
                                                   first_done->set();
                                               }}));
    ASSERT_TRUE(first_done->wait_for(HANG_GUARD_SEC));
    EXPECT_TRUE(accepted);
    EXPECT_EQ(second.wait(), (BackendSwitchResult{true, "bass", "alt", ""}));
    EXPECT_EQ(manager->thread_names(),
              (Journal{"PlaybackBackendSwitch-ffav-to-bass", "PlaybackBackendSwitch-bass-to-alt"}));
}

TEST_F(ManagerTest, SwitchThreadThatCannotStartLeavesTheManagerUsable) {
    Completion never;
    manager->fail_thread_start = true;
    // The thread error is turned into a plain false. The switching flag must be cleared on this
    // path too, or the second request below would be refused.
    EXPECT_FALSE(manager->switch_async("bass", {.completed = never.callback(*manager)}));
    EXPECT_FALSE(manager->switching());
    EXPECT_EQ(manager->selected_backend_id(), "ffav");
    EXPECT_EQ(never.calls, 0);

    manager->fail_thread_start = false;
    Completion c;
    ASSERT_TRUE(manager->switch_async("bass", {.completed = c.callback(*manager)}));
    EXPECT_TRUE(c.wait().success);
}

TEST_F(ManagerTest, EverySwitchEndsWithItsCallbackWhateverIsThrown) {
    play_ffav_to(5.0);
    // Something that is not a standard exception, thrown by the preparation step.
    world->set_plan("bass", FakePlan{.fail_start = "no output"});
    Completion c;
    ASSERT_TRUE(manager->switch_async(
        "bass", {.resume_request = request_here("bass"), .prepare = [](const PlaybackBackendPtr&) { throw 42; },
                 .completed = c.callback(*manager)}));
    // The thrown int carries no message, so a fixed text stands in for it. The planned "no output"
    // does not appear, because preparation fails before bass is started.
    EXPECT_EQ(c.wait(), (BackendSwitchResult{false, "ffav", "ffav", "unknown error"}));
    EXPECT_FALSE(manager->switching());

    // A callback that throws does not disturb the manager: the next switch is accepted and runs.
    auto thrown = std::make_shared<Event>();
    ASSERT_TRUE(manager->switch_async("alt", {.completed = [thrown](const BackendSwitchResult&) {
                                                  thrown->set();
                                                  // An exception that left the thread's function would
                                                  // end the whole process through std::terminate, so
                                                  // reaching the lines below already shows that the
                                                  // manager caught it. The event is set first, because
                                                  // nothing after the throw would run.
                                                  throw std::runtime_error("listener broke");
                                              }}));
    ASSERT_TRUE(thrown->wait_for(HANG_GUARD_SEC));
    Completion after;
    // The throwing callback ran after the switch ended, so the flag is already clear.
    ASSERT_TRUE(manager->switch_async("ffav", {.completed = after.callback(*manager)}));
    EXPECT_TRUE(after.wait().success);
    EXPECT_EQ(manager->selected_backend_id(), "ffav");
}

TEST_F(ManagerTest, ManagerMayGoAwayWhileASwitchRuns) {
    auto gate = std::make_shared<Event>();
    FakePlan gated{.start_gate = gate};
    world->set_plan("bass", gated);
    play_ffav_to(1.0);
    Completion c;
    // Written out by hand because the usual completion callback queries the manager, which is gone
    // by the time this one runs.
    ASSERT_TRUE(manager->switch_async("bass", {.resume_request = PlaybackRequest{"/a.mp3", 1.0},
                                               .completed = [&c, done = c.done](const BackendSwitchResult& r) {
                                                   {
                                                       std::lock_guard g(c.m);
                                                       c.result = r;
                                                   }
                                                   done->set();
                                               }}));
    ASSERT_TRUE(gated.start_entered->wait_for(HANG_GUARD_SEC));
    // The switch is still held at the gate, which opens only on the next line. A destructor that
    // waited for the switch would therefore hang here. The running switch has to keep alive by
    // itself whatever it needs to finish and report success.
    manager.reset();
    gate->set();
    EXPECT_TRUE(c.wait().success);
}

}  // namespace
}  // namespace vantoli
