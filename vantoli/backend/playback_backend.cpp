/*
 * Turns loosely typed stored settings into checked records, swaps those records between threads as
 * immutable snapshots, and keeps the table from which back ends are constructed. Loading passes
 * each JSON value through the small converters at the top, which decide between a default, a
 * converted value and an exception. A slot then holds the result behind a shared pointer, and a
 * factory receives that slot when the registry creates a back end. Identifiers are normalized on
 * registration and again on lookup, so both sides meet on the same key.
 */
#include "vantoli/backend/playback_backend.h"

#include <QString>
#include <charconv>
#include <cmath>
#include <limits>

#include "vantoli/backend/bass/bass_api.h"
#include "vantoli/core/errors.h"

namespace vantoli {

using Json = nlohmann::ordered_json;

namespace {

// Emptiness test by JSON type: null, false, zero, and empty text, array or object count as false.
// Text is judged by length alone, so "0" and "false" are not false-like.
bool is_false_like(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
        case Json::value_t::number_float: return v.get<double>() == 0.0;
        case Json::value_t::string: return v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return v.empty();
        default: return false;
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The bounds are tested before the cast because converting an out-of-range floating value to int
// is undefined behaviour.
int checked_int(long double value, const char* field) {
    if (value < static_cast<long double>(std::numeric_limits<int>::min()) ||
        value > static_cast<long double>(std::numeric_limits<int>::max()))
        throw ValueError(std::string(field) + " is out of range");
    return static_cast<int>(value);
}

// Whole numbers: numbers truncate toward zero, booleans give 1 or 0, texts must hold a whole
// decimal number (white space around it and a sign allowed). Everything else fails.
int to_int(const Json& v, const char* field) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return checked_int(static_cast<long double>(v.get<std::int64_t>()), field);
        case Json::value_t::number_unsigned:
            return checked_int(static_cast<long double>(v.get<std::uint64_t>()), field);
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            if (!std::isfinite(d)) throw ValueError(std::string(field) + " is not a finite number");
            // Truncation comes before the range check, so 2147483647.5 becomes 2147483647 and
            // passes; -3.9 gives -3.
            return checked_int(std::trunc(static_cast<long double>(d)), field);
        }
        case Json::value_t::string: {
            const std::string& s = v.get_ref<const std::string&>();
            std::size_t b = 0, e = s.size();
            while (b < e && is_space(s[b])) ++b;
            while (e > b && is_space(s[e - 1])) --e;
            std::string_view text(s.data() + b, e - b);
            // The sign is taken off by hand because from_chars into an unsigned type accepts none.
            // " -42 " is trimmed to "-42", parsed as 42 and negated to -42; "+-5" fails, since one
            // sign is removed and the rest must be digits.
            bool negative = false;
            if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
                negative = text[0] == '-';
                text.remove_prefix(1);
            }
            if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
                throw ValueError(std::string(field) + " is not a whole number: " + s);
            unsigned long long parsed = 0;
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
            // Digits alone reach this point, so a failure means the number does not fit 64 bits;
            // smaller values beyond int are caught by checked_int.
            if (ec != std::errc() || ptr != text.data() + text.size())
                throw ValueError(std::string(field) + " is out of range");
            // The magnitude is negated as a floating value, which lets "-2147483648" through
            // although 2147483648 itself does not fit an int.
            const long double magnitude = static_cast<long double>(parsed);
            return checked_int(negative ? -magnitude : magnitude, field);
        }
        case Json::value_t::null: throw TypeError(std::string(field) + " must be a number, not null");
        default: throw TypeError(std::string(field) + " must be a number, not " + v.type_name());
    }
}

// Non-text values become their JSON form, so 5 gives "5", while 0 and false give empty text.
std::string to_text(const Json& v) {
    if (is_false_like(v)) return {};
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// The fallback replaces false-like values only; what converts is then raised to at least 1. With a
// fallback of 48000, 0 gives 48000, -5 gives 1, and the text "0" also gives 1, because it is not
// false-like.
int positive_int(const Json& v, int fallback, const char* field) {
    const int n = is_false_like(v) ? fallback : to_int(v, field);
    return std::max(1, n);
}

Json to_options(const Json& v) {
    if (is_false_like(v)) return Json::object();
    if (v.is_object()) return v;
    if (v.is_array()) {
        Json out = Json::object();
        for (const Json& pair : v) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
                throw ValueError("options must be a mapping or a list of key and value pairs");
            // A repeated key overwrites the earlier value: [["a",1],["a",2]] yields {"a":2}.
            out[pair[0].get<std::string>()] = pair[1];
        }
        return out;
    }
    throw TypeError(std::string("options must be a mapping, not ") + v.type_name());
}

}  // namespace

Json PlaybackBackendSettings::to_dict() const {
    Json out = Json::object();
    out["device_index"] = device_index;
    out["device_name"] = device_name;
    out["device_api_name"] = device_api_name;
    out["output_sample_rate"] = output_sample_rate;
    out["resample_enabled"] = resample_enabled;
    out["frames_per_buffer"] = frames_per_buffer;
    out["buffer_capacity_seconds"] = buffer_capacity_seconds;
    // Options that are not an object are written as an empty one, since to_options would throw on
    // a plain number or text when the settings are loaded again.
    out["options"] = options.is_object() ? options : Json::object();
    return out;
}

PlaybackBackendSettings PlaybackBackendSettings::from_dict(const Json& value) {
    // Tested ahead of the empty check, so an empty array is refused rather than read as defaults.
    if (!value.is_null() && !value.is_object())
        throw TypeError(std::string("backend settings must be a mapping, not ") + value.type_name());
    PlaybackBackendSettings s;
    if (value.is_null() || value.empty()) return s;

    // The fallback stands in for a missing key only. A key stored as null comes back as null:
    // resample_enabled is true when absent but false when null.
    const auto field = [&](const char* key, const Json& fallback) -> Json {
        auto it = value.find(key);
        return it == value.end() ? fallback : *it;
    };
    // Zero is a valid index, so positive_int would not do here. A value that cannot be converted
    // selects the default device instead of failing the whole load, unlike the numeric fields
    // below.
    try {
        s.device_index = to_int(field("device_index", -1), "device_index");
    } catch (const Error&) {
        s.device_index = -1;
    }
    s.device_name = to_text(field("device_name", ""));
    s.device_api_name = to_text(field("device_api_name", ""));
    s.output_sample_rate = positive_int(field("output_sample_rate", 48000), 48000, "output_sample_rate");
    s.resample_enabled = !is_false_like(field("resample_enabled", true));
    s.frames_per_buffer = positive_int(field("frames_per_buffer", 512), 512, "frames_per_buffer");
    s.buffer_capacity_seconds =
        positive_int(field("buffer_capacity_seconds", 16), 16, "buffer_capacity_seconds");
    s.options = to_options(field("options", Json::object()));
    return s;
}

bool PlaybackBackendSettings::operator==(const PlaybackBackendSettings& o) const {
    // The unordered form compares mappings by content, as the persisted form does not fix an order.
    return device_index == o.device_index && device_name == o.device_name &&
           device_api_name == o.device_api_name && output_sample_rate == o.output_sample_rate &&
           resample_enabled == o.resample_enabled && frames_per_buffer == o.frames_per_buffer &&
           buffer_capacity_seconds == o.buffer_capacity_seconds &&
           nlohmann::json(options) == nlohmann::json(o.options);
}

PlaybackBackendSettingsSlot::PlaybackBackendSettingsSlot(PlaybackBackendSettings initial)
    : _current(std::make_shared<const PlaybackBackendSettings>(std::move(initial))) {}

PlaybackBackendSettingsPtr PlaybackBackendSettingsSlot::get() const {
    std::lock_guard g(_lock);
    return _current;
}

// The record is built before either lock is taken. Both writers take the write lock first and the
// pointer lock second; keep that order, or two changes could deadlock.
void PlaybackBackendSettingsSlot::set(PlaybackBackendSettings value) {
    auto next = std::make_shared<const PlaybackBackendSettings>(std::move(value));
    std::lock_guard w(_write_lock);
    std::lock_guard g(_lock);
    _current = std::move(next);
}

PlaybackBackendSettingsPtr PlaybackBackendSettingsSlot::update(
    const std::function<void(PlaybackBackendSettings&)>& change) {
    std::lock_guard w(_write_lock);
    // get() releases the pointer lock on return, so readers carry on while the change runs. The
    // write lock stays held, so the callback must not call set or update on this slot.
    PlaybackBackendSettings copy = *get();
    change(copy);
    auto next = std::make_shared<const PlaybackBackendSettings>(std::move(copy));
    std::lock_guard g(_lock);
    _current = next;
    return next;
}

const BackendDescriptor FFAV_BACKEND_DESCRIPTOR{
    "ffav", "FfAV / FFmpeg", BackendCapabilities{true, true, true, true, true, true, true}, true, ""};

std::string normalize_backend_id(std::string_view backend_id) {
    return QString::fromUtf8(backend_id.data(), static_cast<qsizetype>(backend_id.size()))
        .trimmed()
        .toLower()
        .toStdString();
}

// Expects a key that is already normalized. The pointer refers into the vector, so a later
// registration may invalidate it.
const BackendRegistration* PlaybackBackendRegistry::find(const std::string& key) const {
    for (const auto& r : _registrations)
        if (r.descriptor.backend_id == key) return &r;
    return nullptr;
}

void PlaybackBackendRegistry::register_backend(const BackendDescriptor& descriptor, BackendFactory factory) {
    const std::string key = normalize_backend_id(descriptor.backend_id);
    if (key.empty()) throw ValueError("backend_id is required");
    if (find(key)) throw ValueError("playback backend already registered: " + key);
    BackendDescriptor stored = descriptor;
    // The normalized key replaces the given spelling because find compares exactly; " BASS " and
    // "bass" therefore collide as duplicates.
    stored.backend_id = key;
    _registrations.push_back(BackendRegistration{std::move(stored), std::move(factory)});
}

std::vector<BackendDescriptor> PlaybackBackendRegistry::descriptors() const {
    std::vector<BackendDescriptor> out;
    out.reserve(_registrations.size());
    for (const auto& r : _registrations) out.push_back(r.descriptor);
    return out;
}

std::vector<std::string> PlaybackBackendRegistry::available_backend_ids() const {
    std::vector<std::string> out;
    for (const auto& r : _registrations)
        if (r.descriptor.available) out.push_back(r.descriptor.backend_id);
    return out;
}

// Returns a copy, so the result does not depend on the table's storage.
BackendRegistration PlaybackBackendRegistry::registration(std::string_view backend_id) const {
    const std::string key = normalize_backend_id(backend_id);
    const BackendRegistration* r = find(key);
    if (!r) throw ValueError("unknown playback backend: " + key);
    if (!r->descriptor.available) {
        const std::string& reason = r->descriptor.unavailable_reason;
        throw Error(r->descriptor.display_name + ": " + (reason.empty() ? "backend is unavailable" : reason));
    }
    return *r;
}

std::unique_ptr<PlaybackBackend> PlaybackBackendRegistry::create(std::string_view backend_id,
                                                                 PlaybackBackendSettingsSlotPtr settings,
                                                                 const BackendDependencies& dependencies) const {
    // Throws for an unknown or unavailable back end before any factory runs.
    const BackendRegistration r = registration(backend_id);
    if (!r.factory) throw TypeError("playback backend has no factory: " + std::string(backend_id));
    std::unique_ptr<PlaybackBackend> backend = r.factory(std::move(settings), dependencies);
    if (!backend)
        throw TypeError("playback backend does not implement the contract: " + std::string(backend_id));
    return backend;
}

std::shared_ptr<PlaybackBackendRegistry> create_default_playback_backend_registry() {
    auto registry = std::make_shared<PlaybackBackendRegistry>();
    registry->register_backend(FFAV_BACKEND_DESCRIPTOR, create_ffav_backend);
    // The reason is read once and serves as both flag and text: empty means available. An
    // unavailable back end is registered too, so that descriptors can list it and registration can
    // report why it is refused.
    const std::string reason = bass_unavailable_reason();
    registry->register_backend(
        BackendDescriptor{"bass", "BASS", BackendCapabilities{true, true, true, true, true, true, true},
                          reason.empty(), reason},
        create_bass_backend);
    return registry;
}

}  // namespace vantoli
