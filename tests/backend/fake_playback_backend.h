/*
 * Stands in for real playback by recording calls and keeping a little state, with no audio
 * involved. A factory reads the plan for its identifier and then throws or builds an instance,
 * which takes a serial number and logs its creation. Later calls fetch the plan again, so a test
 * can change the behaviour of a live instance through the shared world. The world and each
 * instance have their own mutex, and an instance does not hold its own while calling the world,
 * waiting at a gate or throwing.
 */
#pragma once

// A scriptable playback back end for the tests of the registry and the manager. Every fake of one
// test shares a FakeWorld: it records what each instance was asked to do, in order, and holds per
// back-end plans of failures and gates.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/wait.h"
#include "vantoli/backend/playback_backend.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"

namespace vantoli::fakes {

// Passed around by value, but copies share the same Event objects. A test can therefore keep its
// own copy and still signal an instance that reads the plan from the world.
struct FakePlan {
    // A non-empty text makes that step throw Error(text).
    std::string fail_create{}, fail_start{}, fail_stop{}, fail_close{}, fail_snapshot{};
    // When false, a seek is still logged but the position stays where it was.
    bool seek_result = true;
    // Read by the factory only, so changing it does not affect instances that already exist.
    bool core_only = false;  // offers none of the optional capabilities
    // When set, `start` signals `start_entered` and waits for `start_gate` (up to the hang guard).
    std::shared_ptr<Event> start_gate{};
    // Every separately built plan gets its own event, so wait on the one from the plan that was
    // handed to set_plan. It is signalled only when start_gate is set.
    std::shared_ptr<Event> start_entered = std::make_shared<Event>();
};

// One mutex guards the journal, the plans and the counters. Readers get copies, so results stay
// stable while other threads go on logging.
class FakeWorld {
public:
    void log(const std::string& entry) {
        std::lock_guard g(_m);
        _journal.push_back(entry);
    }
    std::vector<std::string> journal() const {
        std::lock_guard g(_m);
        return _journal;
    }
    void clear_journal() {
        std::lock_guard g(_m);
        _journal.clear();
    }
    // An identifier without a plan gets the defaults: nothing fails and nothing blocks. The copy
    // also keeps a call in progress unaffected by a later set_plan.
    FakePlan plan(const std::string& id) const {
        std::lock_guard g(_m);
        auto it = _plans.find(id);
        return it == _plans.end() ? FakePlan{} : it->second;
    }
    // Replaces the whole plan, for all instances with this identifier.
    void set_plan(const std::string& id, FakePlan plan) {
        std::lock_guard g(_m);
        _plans[id] = std::move(plan);
    }
    // A missing counter starts at zero and is incremented first, so the first "bass" becomes
    // "bass#1" and the next "bass#2".
    int next_serial(const std::string& id) {
        std::lock_guard g(_m);
        return ++_created[id];
    }
    // Counts constructed instances. A creation refused through fail_create throws before the
    // constructor runs and is not counted, and clear_journal does not reset the number.
    int created(const std::string& id) const {
        std::lock_guard g(_m);
        auto it = _created.find(id);
        return it == _created.end() ? 0 : it->second;
    }

private:
    mutable std::mutex _m;
    std::vector<std::string> _journal;
    std::map<std::string, FakePlan> _plans;
    std::map<std::string, int> _created;
};

// Keeps journal entries short and predictable. std::to_string writes six decimals, so 12.5 becomes
// "12.500000" and then "12.5", while 10 becomes "10.", and then "10" once the dot is dropped.
inline std::string position_text(double sec) {
    std::string s = std::to_string(sec);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// The core contract only; the journal names each instance "<id>#<serial>".
class FakeBackend : public PlaybackBackend {
public:
    FakeBackend(std::shared_ptr<FakeWorld> world, std::string id, PlaybackBackendSettingsSlotPtr settings)
        : _world(std::move(world)), _id(std::move(id)), _settings(std::move(settings)) {
        // The parameters have been moved from by now, so the body must use the members.
        _name = _id + "#" + std::to_string(_world->next_serial(_id));
        _world->log(_name + ".create");
    }

    // The call is logged before anything can block or fail, so the journal shows attempts and not
    // just successes. A failing start throws before the state changes and leaves the earlier
    // running flag, position and request in place.
    void start(const PlaybackRequest& request) override {
        const FakePlan plan = _world->plan(_id);
        _world->log(_name + ".start@" + position_text(request.start_position_sec));
        if (plan.start_gate) {
            // Signalled before waiting, so a test that sees this event knows the start is logged
            // and under way. No mutex is held here, so snapshot and stop can run meanwhile.
            plan.start_entered->set();
            // The result of the wait is not examined: if the guard runs out, start carries on as
            // if the gate had opened.
            plan.start_gate->wait_for(HANG_GUARD_SEC);
        }
        if (!plan.fail_start.empty()) throw Error(plan.fail_start);
        std::lock_guard g(_m);
        _running = true;
        _position = request.start_position_sec;
        _last_request = request;
    }
    void stop() override {
        _world->log(_name + ".stop");
        const FakePlan plan = _world->plan(_id);
        {
            std::lock_guard g(_m);
            _running = false;
        }
        // Thrown after the flag is cleared, so a failing stop still leaves the instance not
        // running.
        if (!plan.fail_stop.empty()) throw Error(plan.fail_stop);
    }
    bool seek(double position_sec) override {
        _world->log(_name + ".seek@" + position_text(position_sec));
        const bool moved = _world->plan(_id).seek_result;
        if (moved) {
            std::lock_guard g(_m);
            _position = position_sec;
        }
        return moved;
    }
    // Not journaled, so polling does not clutter the order of calls that a test compares. The
    // position moves only through start, seek and set_position, not with time.
    PlaybackSnapshot snapshot() override {
        const FakePlan plan = _world->plan(_id);
        if (!plan.fail_snapshot.empty()) throw Error(plan.fail_snapshot);
        std::lock_guard g(_m);
        PlaybackSnapshot s;
        s.running = _running;
        s.position_sec = _position;
        // Output counts as started as soon as start succeeds.
        s.output_started = _running;
        return s;
    }
    // Leaves the running flag alone, so only stop changes what snapshot reports about it.
    void close() override {
        _world->log(_name + ".close");
        const FakePlan plan = _world->plan(_id);
        if (!plan.fail_close.empty()) throw Error(plan.fail_close);
    }

    // Lets the test move playback on, as if audio had played.
    void set_position(double sec) {
        std::lock_guard g(_m);
        _position = sec;
    }
    // Returned by reference without a lock because the name and identifier do not change after
    // construction.
    const std::string& name() const { return _name; }
    const std::string& id() const { return _id; }
    // The settings as the back end reads them now.
    PlaybackBackendSettingsPtr settings() const { return _settings->get(); }
    // Holds a default request until a start has succeeded.
    PlaybackRequest last_request() const {
        std::lock_guard g(_m);
        return _last_request;
    }

protected:
    std::shared_ptr<FakeWorld> _world;
    std::string _id;
    std::string _name;
    PlaybackBackendSettingsSlotPtr _settings;
    // Guards the running flag, the position and the last request; mutable so that const readers
    // can lock it.
    mutable std::mutex _m;
    bool _running = false;
    double _position = 0.0;
    PlaybackRequest _last_request;
};

// The core contract plus all five optional capabilities.
class FakeFullBackend : public FakeBackend,
                        public OutputDeviceProvider,
                        public MeterProvider,
                        public EffectsBridge,
                        public MixerProvider,
                        public BufferTuningProvider {
public:
    using FakeBackend::FakeBackend;

    // The 0 and 2 here agree with the default device and the channel limit reported below.
    std::vector<OutputDevice> list_output_devices() override { return {OutputDevice{0, "Fake out", "Fake API", 2}}; }
    int get_default_output_device() override { return 0; }
    // Only the channel count matters: 2 passes and 3 is refused, whatever the device or rate.
    bool check_output_settings(int, int channels, double) override { return channels <= 2; }
    // The only optional capability call that is journaled, for example as
    // "bass#1.meter_enabled=1".
    void meter_set_enabled(bool enabled) override { _world->log(_name + ".meter_enabled=" + (enabled ? "1" : "0")); }
    void meter_set_rms_window_packets(int) override {}
    void meter_apply_state(const MeterState&) override {}
    void meter_tick(double) override {}
    MeterFrame meter_get_frame() override { return {}; }
    // The handle is kept as a number and reported back by effects_chain_in_use, so a test may pass
    // any value.
    void set_effects_chain(std::uintptr_t handle) override { _chain = handle; }
    ChainInUse effects_chain_in_use() override { return ChainInUse::of(_chain); }
    void set_pair_gains(double, double) override {}
    void set_pair_mutes(bool, bool) override {}
    void configure_buffers(int, int) override {}

private:
    std::uintptr_t _chain = 0;
};

// The captured world and identifier are copied into each instance, so one factory can build many,
// and it keeps the world alive.
inline BackendFactory make_fake_factory(std::shared_ptr<FakeWorld> world, std::string id) {
    return [world = std::move(world), id = std::move(id)](
               PlaybackBackendSettingsSlotPtr settings, const BackendDependencies&) -> std::unique_ptr<PlaybackBackend> {
        const FakePlan plan = world->plan(id);
        if (!plan.fail_create.empty()) {
            // Logged under the bare identifier, because no instance exists and no serial number
            // has been used.
            world->log(id + ".create-failed");
            throw Error(plan.fail_create);
        }
        // This type implements none of the capability interfaces, so a dynamic cast to one of them
        // yields null.
        if (plan.core_only) return std::make_unique<FakeBackend>(world, id, std::move(settings));
        return std::make_unique<FakeFullBackend>(world, id, std::move(settings));
    };
}

inline BackendDescriptor fake_descriptor(const std::string& id, bool available = true,
                                         const std::string& reason = {}) {
    // The flags are all true whatever the plan says, including for a core_only back end.
    return BackendDescriptor{id, "Fake " + id, BackendCapabilities{true, true, true, true, true, true, true},
                             available, reason};
}

// A registry of fakes named "ffav" and "bass" (both available unless told otherwise), plus any
// extra identifiers.
inline std::shared_ptr<PlaybackBackendRegistry> make_fake_registry(const std::shared_ptr<FakeWorld>& world,
                                                                   bool bass_available = true,
                                                                   const std::vector<std::string>& extra = {}) {
    auto registry = std::make_shared<PlaybackBackendRegistry>();
    registry->register_backend(fake_descriptor("ffav"), make_fake_factory(world, "ffav"));
    // An unavailable back end is still registered with a working factory; only its descriptor says
    // so and gives the reason.
    registry->register_backend(fake_descriptor("bass", bass_available, bass_available ? "" : "libbass.so was not found"),
                               make_fake_factory(world, "bass"));
    for (const auto& id : extra) registry->register_backend(fake_descriptor(id), make_fake_factory(world, id));
    return registry;
}

// Returns null for a null pointer or a back end that is not a fake. Otherwise the result shares
// ownership with the argument.
inline std::shared_ptr<FakeBackend> as_fake(const PlaybackBackendPtr& backend) {
    return std::dynamic_pointer_cast<FakeBackend>(backend);
}

}  // namespace vantoli::fakes
