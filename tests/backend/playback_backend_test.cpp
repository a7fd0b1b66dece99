/*
 * Checks the default values, the JSON conversion of the settings, the capability lookup and the
 * backend registry of the playback layer with GoogleTest. Settings tests feed JSON to from_dict
 * and read the result back through to_dict, so the two directions are checked against each other.
 * Registry tests register fake descriptors with fake factories, then look up or create by
 * identifier; a FakeWorld shared with those factories counts what was created and holds the plan
 * that makes a creation fail. The last test uses the default registry instead and steers it
 * through the process environment and a file on disk.
 */
#include "vantoli/backend/playback_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "backend/fake_playback_backend.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

using Json = nlohmann::ordered_json;
using fakes::FakeWorld;

// Sets (or clears) an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The name pointer is kept, not copied, so it must outlive the object; the string literals
    // passed in this document do.
    ScopedEnv(const char* name, std::optional<std::string> value) : _name(name) {
        // The old value is copied into a std::string before the variable changes, because the
        // pointer from getenv may no longer be valid after setenv or unsetenv. A variable that was
        // not set leaves _old empty, which is different from one set to an empty string.
        if (const char* old = std::getenv(name)) _old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Guards on the same variable must end in reverse order of construction, which scoping
    // ensures: the inner one restores what the outer one had set, then the outer one restores the
    // original state.
    ~ScopedEnv() {
        if (_old)
            ::setenv(_name, _old->c_str(), 1);
        else
            ::unsetenv(_name);
    }

private:
    const char* _name;
    std::optional<std::string> _old;
};

TEST(PlaybackRecords, DefaultsMatchTheContract) {
    const PlaybackRequest r{"/tmp/a.mp3"};
    EXPECT_EQ(r.start_position_sec, 0.0);
    // Comparing with a filled optional fails both for an empty value and for a different rate.
    EXPECT_EQ(r.output_sample_rate, std::optional<int>(48000));
    EXPECT_EQ(r.output_channels, 2);
    EXPECT_EQ(r.decode_channels, 2);
    EXPECT_EQ(r.frames_per_buffer, 512);
    // This matches the settings defaults checked below: 16 seconds at 48000 frames per second is
    // 768000 frames.
    EXPECT_EQ(r.buffer_capacity_frames, 768000);
    EXPECT_TRUE(r.resample_enabled);
    EXPECT_FALSE(r.source_sample_rate.has_value());
    EXPECT_EQ(r.source_duration_sec, 0.0);

    const PlaybackSnapshot s;
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.done);
    EXPECT_EQ(s.position_sec, 0.0);
    EXPECT_FALSE(s.output_started);
    EXPECT_EQ(s.source_duration_sec, 0.0);
    EXPECT_FALSE(s.live_stream);
    EXPECT_FALSE(s.media_cache_active.has_value());
    EXPECT_EQ(s.error, "");

    // Only the identifier and display name are given, so the checks that follow see the defaults
    // of the remaining fields.
    const BackendDescriptor d{"x", "X"};
    EXPECT_TRUE(d.available);
    EXPECT_EQ(d.unavailable_reason, "");
    EXPECT_EQ(d.capabilities, BackendCapabilities{});
    EXPECT_EQ(FFAV_BACKEND_DESCRIPTOR.backend_id, "ffav");
    EXPECT_EQ(FFAV_BACKEND_DESCRIPTOR.display_name, "FfAV / FFmpeg");
    // The extra parentheses around the braced value are needed because the preprocessor would
    // otherwise split the macro arguments at its commas.
    EXPECT_EQ(FFAV_BACKEND_DESCRIPTOR.capabilities,
              (BackendCapabilities{true, true, true, true, true, true, true}));
    EXPECT_TRUE(FFAV_BACKEND_DESCRIPTOR.available);

    EXPECT_EQ(MeterFrame{}.channels, 0);
    EXPECT_TRUE(MeterFrame{}.rms.empty());
}

TEST(PlaybackBackendSettings, DefaultsAndMappingFormShareNothing) {
    PlaybackBackendSettings a, b;
    a.options["portaudio_dll"] = "x";
    EXPECT_TRUE(b.options.empty());

    const Json d = PlaybackBackendSettings{}.to_dict();
    const Json expected = Json::parse(
        R"({"device_index":-1,"device_name":"","device_api_name":"","output_sample_rate":48000,)"
        R"("resample_enabled":true,"frames_per_buffer":512,"buffer_capacity_seconds":16,"options":{}})");
    EXPECT_EQ(d.dump(), expected.dump());  // dump keeps the key order

    PlaybackBackendSettings s;
    s.options["list"] = Json::array({1, 2});
    // The copy must be deep in both directions. Appending 3 to out leaves the list in s at two
    // elements, and appending 9 to s afterwards leaves out at [1,2,3].
    Json out = s.to_dict();
    out["options"]["list"].push_back(3);
    EXPECT_EQ(s.options["list"].size(), 2u);
    s.options["list"].push_back(9);
    EXPECT_EQ(out["options"]["list"].size(), 3u);
}

// An unusable device_index falls back to -1 without an error, and fractions are cut towards zero,
// so -2.7 gives -2. For the sample rate, an empty-like value (0, null or a missing key) gives the
// default 48000, and what remains is raised to at least 1. The string "0" is not empty-like, so it
// is parsed to 0 and becomes 1, while the number 0 becomes 48000. Flags go by truthiness: the
// non-empty string "false" counts as true, and an explicit null gives false rather than the
// default true. Keys are case-sensitive.
TEST(PlaybackBackendSettings, FromDictNormalisesEachField) {
    struct Case {
        const char* input;
        const char* field;
        // Holds the JSON text of the field, so expected strings carry their own quotes.
        const char* expected;
    };
    const Case cases[] = {
        {R"({"device_index":" 3 "})", "device_index", "3"},
        {R"({"device_index":"+4"})", "device_index", "4"},
        {R"({"device_index":"abc"})", "device_index", "-1"},
        {R"({"device_index":null})", "device_index", "-1"},
        {R"({"device_index":[1]})", "device_index", "-1"},
        {R"({"device_index":2.7})", "device_index", "2"},
        {R"({"device_index":-2.7})", "device_index", "-2"},
        {R"({"device_index":true})", "device_index", "1"},
        {R"({"device_index":1e300})", "device_index", "-1"},
        {R"({"output_sample_rate":0})", "output_sample_rate", "48000"},
        {R"({"output_sample_rate":null})", "output_sample_rate", "48000"},
        {R"({})", "output_sample_rate", "48000"},
        {R"({"output_sample_rate":-5})", "output_sample_rate", "1"},
        {R"({"output_sample_rate":44100.9})", "output_sample_rate", "44100"},
        {R"({"output_sample_rate":"0"})", "output_sample_rate", "1"},
        {R"({"output_sample_rate":" -96000 "})", "output_sample_rate", "1"},
        {R"({"output_sample_rate":"44100"})", "output_sample_rate", "44100"},
        {R"({"resample_enabled":null})", "resample_enabled", "false"},
        {R"({"resample_enabled":"false"})", "resample_enabled", "true"},
        {R"({"resample_enabled":0})", "resample_enabled", "false"},
        {R"({"device_name":null})", "device_name", "\"\""},
        {R"({"device_name":"Speakers"})", "device_name", "\"Speakers\""},
        {R"({"device_name":7})", "device_name", "\"7\""},
        {R"({"device_api_name":false})", "device_api_name", "\"\""},
        {R"({"buffer_capacity_seconds":[]})", "buffer_capacity_seconds", "16"},
        {R"({"frames_per_buffer":"256"})", "frames_per_buffer", "256"},
        {R"({"options":null})", "options", "{}"},
        {R"({"options":[["a",1],["b",{"c":2}]]})", "options", R"({"a":1,"b":{"c":2}})"},
        {R"({"Options":{"a":1},"DEVICE_INDEX":5})", "device_index", "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Json out = PlaybackBackendSettings::from_dict(Json::parse(c.input)).to_dict();
        // The field must be a key that to_dict writes, since operator[] on a const JSON object has
        // no defined result for a missing key.
        EXPECT_EQ(out[c.field].dump(), c.expected);
    }
}

// Separates content that cannot be converted, which raises ValueError, from a value of the wrong
// kind, which raises TypeError. The sample rate 1e300 is an error here although device_index
// accepts the same number and falls back to -1. Likewise "12.5" fails as text while the number
// 44100.9 is cut to 44100, and [1] fails where an empty array gives the default.
TEST(PlaybackBackendSettings, FromDictFailsWithoutBuildingAnything) {
    const char* value_errors[] = {
        R"({"output_sample_rate":"fast"})",
        R"({"frames_per_buffer":"12.5"})",
        R"({"buffer_capacity_seconds":"+-3"})",
        R"({"output_sample_rate":1e300})",
        R"({"options":[["a",1,2]]})",
        R"({"options":[[1,2]]})",
    };
    for (const char* input : value_errors) {
        SCOPED_TRACE(input);
        EXPECT_THROW(PlaybackBackendSettings::from_dict(Json::parse(input)), ValueError);
    }
    const char* type_errors[] = {
        R"({"frames_per_buffer":[1]})",
        R"({"output_sample_rate":{"a":1}})",
        R"({"options":5})",
        R"({"options":"text"})",
        R"([1,2])",
    };
    for (const char* input : type_errors) {
        SCOPED_TRACE(input);
        EXPECT_THROW(PlaybackBackendSettings::from_dict(Json::parse(input)), TypeError);
    }
}

TEST(PlaybackBackendSettings, FromDictOfNothingOrUnknownKeysGivesDefaultsAndRoundTrips) {
    // A default-constructed Json is null, so from_dict has to accept null at the top level as well
    // as an empty object.
    EXPECT_EQ(PlaybackBackendSettings::from_dict(Json()), PlaybackBackendSettings{});
    EXPECT_EQ(PlaybackBackendSettings::from_dict(Json::object()), PlaybackBackendSettings{});
    EXPECT_EQ(PlaybackBackendSettings::from_dict(Json::parse(R"({"volume":3})")), PlaybackBackendSettings{});

    // Each field gets a value other than its default, so a field dropped by either conversion
    // would make the round trip fail.
    PlaybackBackendSettings s;
    s.device_index = 4;
    s.device_name = "USB DAC";
    s.device_api_name = "ALSA";
    s.output_sample_rate = 96000;
    s.resample_enabled = false;
    s.frames_per_buffer = 1024;
    s.buffer_capacity_seconds = 30;
    s.options = Json::parse(R"({"bass_dll":"/opt/libbass.so","nested":{"k":[1,2]}})");
    EXPECT_EQ(PlaybackBackendSettings::from_dict(s.to_dict()), s);

    // Options compare as mappings.
    PlaybackBackendSettings t = s;
    // Same content as in s with the two top-level keys swapped. The objects of ordered_json are
    // stored as a sequence whose own comparison depends on order, so equality of settings has to
    // disregard key order itself.
    t.options = Json::parse(R"({"nested":{"k":[1,2]},"bass_dll":"/opt/libbass.so"})");
    EXPECT_EQ(t, s);
    // Equality must still reach into nested values: one more element two levels down makes the
    // settings differ.
    t.options["nested"]["k"].push_back(3);
    EXPECT_NE(t, s);
}

// Both fakes are built with the same identifier, world and settings, so only the interfaces the
// object implements can explain the different answers. A null backend gives a null capability
// instead of a crash.
TEST(BackendCapabilityQuery, IsDecidedByTheObjectNotTheDescriptor) {
    auto world = std::make_shared<FakeWorld>();
    auto settings = std::make_shared<PlaybackBackendSettingsSlot>();
    PlaybackBackendPtr core = std::make_shared<fakes::FakeBackend>(world, "ffav", settings);
    PlaybackBackendPtr full = std::make_shared<fakes::FakeFullBackend>(world, "ffav", settings);
    EXPECT_EQ(as_capability<OutputDeviceProvider>(core), nullptr);
    EXPECT_EQ(as_capability<MeterProvider>(core), nullptr);
    EXPECT_EQ(as_capability<EffectsBridge>(core), nullptr);
    EXPECT_EQ(as_capability<MixerProvider>(core), nullptr);
    EXPECT_EQ(as_capability<BufferTuningProvider>(core), nullptr);
    EXPECT_NE(as_capability<OutputDeviceProvider>(full), nullptr);
    EXPECT_NE(as_capability<MeterProvider>(full), nullptr);
    EXPECT_NE(as_capability<EffectsBridge>(full), nullptr);
    EXPECT_NE(as_capability<MixerProvider>(full), nullptr);
    EXPECT_NE(as_capability<BufferTuningProvider>(full), nullptr);
    EXPECT_EQ(as_capability<MeterProvider>(nullptr), nullptr);
}

TEST(PlaybackBackendRegistry, RegistersUnderTheNormalisedIdentifier) {
    auto world = std::make_shared<FakeWorld>();
    PlaybackBackendRegistry r;
    EXPECT_TRUE(r.descriptors().empty());
    EXPECT_TRUE(r.available_backend_ids().empty());

    BackendDescriptor d = fakes::fake_descriptor(" FFAV ");
    r.register_backend(d, fakes::make_fake_factory(world, "first"));
    ASSERT_EQ(r.descriptors().size(), 1u);
    BackendDescriptor stored = r.descriptors()[0];
    EXPECT_EQ(stored.backend_id, "ffav");
    // After only the identifier is replaced by its trimmed, lower-case form, the whole descriptor
    // must match, which shows that registration leaves the other fields as they were.
    d.backend_id = "ffav";
    EXPECT_EQ(stored, d);

    // Identifiers made of spaces, tabs or newlines count as empty once trimmed. The factory passed
    // here is empty too, yet the error is expected to be about the identifier.
    for (const char* bad : {"", "   ", "\t\n"}) {
        try {
            r.register_backend(fakes::fake_descriptor(bad), {});
            ADD_FAILURE() << "registered '" << bad << "'";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "backend_id is required");
        }
    }
    try {
        // The duplicate is found after normalising, so "FFAV" collides with the entry registered
        // as " FFAV ", and the message shows the normalised form.
        r.register_backend(fakes::fake_descriptor("FFAV"), fakes::make_fake_factory(world, "second"));
        ADD_FAILURE() << "duplicate accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "playback backend already registered: ffav");
    }
    EXPECT_EQ(r.descriptors().size(), 1u);
    // Creating once and reading the counters shows that the refused registration did not replace
    // the first factory.
    r.create("ffav", std::make_shared<PlaybackBackendSettingsSlot>(), {});
    EXPECT_EQ(world->created("first"), 1);
    EXPECT_EQ(world->created("second"), 0);
}

TEST(PlaybackBackendRegistry, LookupNormalisesAndRefusesUnknownOrUnavailable) {
    auto world = std::make_shared<FakeWorld>();
    PlaybackBackendRegistry r;
    r.register_backend(fakes::fake_descriptor("ffav"), fakes::make_fake_factory(world, "ffav"));
    r.register_backend(fakes::fake_descriptor("bass", false, "libbass.so was not found"),
                       fakes::make_fake_factory(world, "bass"));
    // An unavailable backend with no reason, which makes the lookup use its general text, "backend
    // is unavailable".
    r.register_backend(BackendDescriptor{"off", "Off", {}, false, ""}, fakes::make_fake_factory(world, "off"));

    EXPECT_EQ(r.registration(" FfAv ").descriptor.backend_id, "ffav");
    // Unavailable backends remain in descriptors(), in registration order, but are left out here.
    EXPECT_EQ(r.available_backend_ids(), std::vector<std::string>{"ffav"});
    ASSERT_EQ(r.descriptors().size(), 3u);
    EXPECT_EQ(r.descriptors()[1].backend_id, "bass");

    struct Case {
        const char* id;
        const char* text;
        // True when the lookup must raise ValueError (unknown identifier), false when it must
        // raise another Error (known but unavailable).
        bool value_error;
    };
    const Case cases[] = {
        {" XyZ ", "unknown playback backend: xyz", true},
        {"", "unknown playback backend: ", true},
        {" BASS ", "Fake bass: libbass.so was not found", false},
        {"off", "Off: backend is unavailable", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        try {
            r.registration(c.id);
            ADD_FAILURE() << "found";
        } catch (const ValueError& e) {
            EXPECT_TRUE(c.value_error);
            EXPECT_STREQ(e.what(), c.text);
        } catch (const Error& e) {
            EXPECT_FALSE(c.value_error);
            EXPECT_STREQ(e.what(), c.text);
        }
        // create must refuse the same identifiers as registration, and the counters after the loop
        // confirm that it does so before running a factory.
        EXPECT_THROW(r.create(c.id, std::make_shared<PlaybackBackendSettingsSlot>(), {}), Error);
    }
    EXPECT_EQ(world->created("bass"), 0);
    EXPECT_EQ(world->created("off"), 0);
}

TEST(PlaybackBackendRegistry, CreateHandsOverTheSettingsObjectAndChecksTheResult) {
    auto world = std::make_shared<FakeWorld>();
    PlaybackBackendRegistry r;
    r.register_backend(fakes::fake_descriptor("ffav"), fakes::make_fake_factory(world, "ffav"));
    // This factory succeeds but returns a null pointer, which create has to turn into a TypeError.
    r.register_backend(fakes::fake_descriptor("null"),
                       [](PlaybackBackendSettingsSlotPtr, const BackendDependencies&) { return nullptr; });

    auto settings = std::make_shared<PlaybackBackendSettingsSlot>();
    auto made = r.create("ffav", settings, {});
    auto* fake = dynamic_cast<fakes::FakeBackend*>(made.get());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->settings(), settings->get());

    try {
        r.create(" NULL ", settings, {});
        ADD_FAILURE() << "no type error";
    } catch (const TypeError& e) {
        // The message quotes the identifier as the caller wrote it, unlike the unknown-backend
        // message. The two spaces before NULL are the separator and the leading space of " NULL ".
        EXPECT_STREQ(e.what(), "playback backend does not implement the contract:  NULL ");
    }

    // A factory's own failure passes unchanged, and nothing is remembered of it.
    world->set_plan("ffav", fakes::FakePlan{.fail_create = "device busy"});
    try {
        r.create("ffav", settings, {});
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "device busy");
    }
    // An empty plan removes the failure, so the same registry and settings must now produce a
    // backend.
    world->set_plan("ffav", {});
    EXPECT_NE(r.create("ffav", settings, {}), nullptr);
}

TEST(DefaultPlaybackBackendRegistry, OffersBassOnlyWhenItsLibraryIsFound) {
    // The variable has to be cleared before the registry is created; otherwise a value from the
    // surrounding environment could make BASS available and fail the checks below.
    ScopedEnv no_env("VANTOLI_BASS_DLL", std::nullopt);
    auto registry = create_default_playback_backend_registry();
    const auto d = registry->descriptors();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0], FFAV_BACKEND_DESCRIPTOR);
    EXPECT_EQ(d[1].backend_id, "bass");
    EXPECT_EQ(d[1].display_name, "BASS");
    EXPECT_EQ(d[1].capabilities, FFAV_BACKEND_DESCRIPTOR.capabilities);
    EXPECT_FALSE(d[1].available);
    EXPECT_EQ(d[1].unavailable_reason, "libbass.so was not found");
    EXPECT_EQ(registry->available_backend_ids(), std::vector<std::string>{"ffav"});
    try {
        registry->create("bass", std::make_shared<PlaybackBackendSettingsSlot>(), {});
        ADD_FAILURE() << "created";
    } catch (const Error& e) {
        // The text is the display name followed by the descriptor's unavailable_reason, the same
        // form the fake backends gave above.
        EXPECT_STREQ(e.what(), "BASS: libbass.so was not found");
    }

    // A file where the environment points is enough; it is neither loaded nor checked.
    const auto dir = std::filesystem::path(std::getenv("HOME")) / "bass-registry";
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the second registry looks for it.
    std::ofstream(dir / "libbass.so") << "not a library";
    // Being declared later, this guard is destroyed first and returns the variable to unset;
    // no_env then restores the original value.
    ScopedEnv env("VANTOLI_BASS_DLL", (dir / "libbass.so").string());
    auto found = create_default_playback_backend_registry();
    EXPECT_EQ(found->available_backend_ids(), (std::vector<std::string>{"ffav", "bass"}));
    // The reason must be empty once the library is found, not just ignored.
    EXPECT_EQ(found->descriptors()[1].unavailable_reason, "");
}

}  // namespace
}  // namespace vantoli
