// The waveform service's three settings and their state blob.

#include <QString>
#include <cmath>
#include <limits>

#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/waveform/waveform_service.h"

namespace vantoli {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::optional<std::int64_t> from_double(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    const double t = std::trunc(v);
    if (t >= 9.2233720368547758e18) return kMax;
    if (t <= -9.2233720368547758e18) return kMin;
    return static_cast<std::int64_t>(t);
}

// A decimal integer with an optional sign, single underscores between digits and blanks
// around it; more digits than 64 bits hold saturate.
std::optional<std::int64_t> from_text(const QString& text) {
    const QString s = strip_blanks(text);
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size()) return std::nullopt;
    std::int64_t v = 0;
    bool saturated = false;
    bool prev_digit = false;
    for (; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == '_') {
            if (!prev_digit || i + 1 >= s.size() || !s[i + 1].isDigit()) return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        prev_digit = true;
        const int d = c.unicode() - '0';
        if (!saturated && v > (kMax - d) / 10)
            saturated = true;
        else if (!saturated)
            v = v * 10 + d;
    }
    if (saturated) return negative ? kMin : kMax;
    return negative ? -v : v;
}

bool json_is_empty(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::null: return true;
        case nlohmann::ordered_json::value_t::boolean: return !v.get<bool>();
        case nlohmann::ordered_json::value_t::number_integer: return v.get<std::int64_t>() == 0;
        case nlohmann::ordered_json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
        case nlohmann::ordered_json::value_t::number_float: return v.get<double>() == 0.0;
        case nlohmann::ordered_json::value_t::string: return v.get_ref<const std::string&>().empty();
        case nlohmann::ordered_json::value_t::array:
        case nlohmann::ordered_json::value_t::object: return v.empty();
        default: return false;
    }
}

}  // namespace

std::optional<std::int64_t> waveform_setting_int(const QVariant& value) {
    switch (number_kind(value)) {
        case NumberKind::Boolean: return value.toBool() ? 1 : 0;
        case NumberKind::Signed: return value.toLongLong();
        case NumberKind::Unsigned: {
            const qulonglong u = value.toULongLong();
            return u > static_cast<qulonglong>(kMax) ? kMax : static_cast<std::int64_t>(u);
        }
        case NumberKind::Real: return from_double(value.toDouble());
        case NumberKind::None: break;
    }
    if (value.typeId() == QMetaType::QString) return from_text(value.toString());
    if (value.typeId() == QMetaType::QByteArray) return from_text(QString::fromUtf8(value.toByteArray()));
    return std::nullopt;
}

std::optional<std::int64_t> waveform_setting_int(const nlohmann::ordered_json& value) {
    using T = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case T::boolean: return value.get<bool>() ? 1 : 0;
        case T::number_integer: return value.get<std::int64_t>();
        case T::number_unsigned: {
            const std::uint64_t u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
        }
        case T::number_float: return from_double(value.get<double>());
        case T::string: return from_text(QString::fromStdString(value.get_ref<const std::string&>()));
        default: return std::nullopt;
    }
}

void WaveformService::_settings_changed() {
    std::lock_guard g(_kept_lock);
    _kept_blob.reset();
}

void WaveformService::set_wave_points(std::int64_t points) {
    if (points <= 0) return;
    _wave_points.store(std::min(points, MAX_WAVE_POINTS));
    _settings_changed();
}

void WaveformService::set_chunk_points(std::int64_t chunk_points) {
    if (chunk_points <= 0) return;
    _chunk_points.store(std::min(chunk_points, MAX_CHUNK_POINTS));
    _settings_changed();
}

void WaveformService::set_cache_max_mb(std::int64_t max_mb) {
    _settings_changed();
    if (max_mb <= 0) {
        _cache_max_mb.store(0);  // unlimited; nothing is deleted
        return;
    }
    _cache_max_mb.store(std::min(max_mb, MAX_CACHE_MB));
    _enforce_cache_limit();
}

QVariantMap WaveformService::export_state_dict() const {
    return QVariantMap{{"version", 1},
                       {"cache_max_mb", QVariant::fromValue<qlonglong>(_cache_max_mb.load())},
                       {"wave_points", QVariant::fromValue<qlonglong>(_wave_points.load())},
                       {"chunk_points", QVariant::fromValue<qlonglong>(_chunk_points.load())}};
}

bool WaveformService::import_state_dict(const nlohmann::ordered_json& data) {
    static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::object();
    const nlohmann::ordered_json& d = json_is_empty(data) ? kEmpty : data;
    if (!d.is_object()) return false;
    // Each setting in turn; a value that does not convert stops the import, the earlier ones
    // staying applied. A missing key resets its setting to the default.
    const auto value_of = [&](const char* key, std::int64_t fallback, std::int64_t when_empty)
        -> std::optional<std::int64_t> {
        const auto it = d.find(key);
        if (it == d.end()) return fallback;
        if (json_is_empty(*it)) return when_empty;
        return waveform_setting_int(*it);
    };
    const auto cache = value_of("cache_max_mb", CACHE_SIZE_MB, 0);
    if (!cache) return false;
    set_cache_max_mb(*cache);
    const auto wave = value_of("wave_points", WAVE_POINTS, WAVE_POINTS);
    if (!wave) return false;
    set_wave_points(*wave);
    const auto chunk = value_of("chunk_points", CHUNK_POINTS, CHUNK_POINTS);
    if (!chunk) return false;
    set_chunk_points(*chunk);
    return true;
}

QByteArray WaveformService::export_state_bytes() const {
    {
        std::lock_guard g(_kept_lock);
        if (_kept_blob) return *_kept_blob;
    }
    nlohmann::ordered_json j;
    j["version"] = 1;
    j["cache_max_mb"] = _cache_max_mb.load();
    j["wave_points"] = _wave_points.load();
    j["chunk_points"] = _chunk_points.load();
    return QByteArray::fromStdString(j.dump());
}

bool WaveformService::import_state_bytes(const QByteArray& blob) {
    bool ok = false;
    if (blob.isEmpty()) {
        ok = import_state_dict(nlohmann::ordered_json::object());
    } else if (!blob.startsWith("\xEF\xBB\xBF")) {
        // Invalid UTF-8 becomes U+FFFD first; the parser itself refuses it.
        const std::string text = QString::fromUtf8(blob).toStdString();
        nlohmann::ordered_json parsed;
        bool parsed_ok = true;
        try {
            parsed = parse_json_text(text, JsonSyntax::Standard);
        } catch (const ValueError&) {
            parsed_ok = false;
        }
        if (parsed_ok) ok = import_state_dict(parsed.is_object() ? parsed : nlohmann::ordered_json::object());
    }
    if (!ok) {
        std::lock_guard g(_kept_lock);
        _kept_blob = blob;
    }
    return ok;
}

namespace {

// Whether a stored blob is the writer's: a JSON object whose three settings are whole numbers in
// the ranges the setters keep them in (its "version" and keys it does not know are passed over, as
// the import passes over them). A value the writer never writes is damage: none of the settings is
// taken from such a blob.
bool stored_settings_as_written(const QByteArray& blob, std::string& why) {
    nlohmann::ordered_json doc;
    try {
        doc = parse_json_text(std::string_view(blob.constData(), static_cast<std::size_t>(blob.size())),
                              JsonSyntax::Standard);
    } catch (const ValueError& e) {
        why = e.what();
        return false;
    }
    if (!doc.is_object()) {
        why = "not a JSON object";
        return false;
    }
    const struct {
        const char* key;
        std::int64_t low, high;
    } settings[] = {{"cache_max_mb", 0, WaveformService::MAX_CACHE_MB},
                    {"wave_points", 1, WaveformService::MAX_WAVE_POINTS},
                    {"chunk_points", 1, WaveformService::MAX_CHUNK_POINTS}};
    for (const auto& s : settings) {
        const auto it = doc.find(s.key);
        if (it == doc.end() || !it->is_number_integer() || it->get<std::int64_t>() < s.low ||
            it->get<std::int64_t>() > s.high) {
            why = std::string("\"") + s.key + "\" is missing, of another kind or out of range";
            return false;
        }
    }
    return true;
}

}  // namespace

BlobRead WaveformService::import_stored_state(const QByteArray& blob) {
    try {
        std::string why;
        if (!blob.isEmpty() && !stored_settings_as_written(blob, why)) {
            // Storage keeps a copy of it (the gateway hands it over): the settings as they now
            // are are what to save.
            _settings_changed();
            return BlobRead::damaged("the waveform settings cannot be read: " + why);
        }
        if (import_state_bytes(blob)) return BlobRead::read();
        // Storage keeps a copy of it (the gateway hands it over): the settings as they now are
        // are what to save, so the listener hears of it once and not at every start.
        _settings_changed();
        return BlobRead::damaged("the waveform settings cannot be read");
    } catch (const std::exception& e) {
        if (!is_resource_failure(e)) throw;
        _stored_state_withheld = true;
        return BlobRead::unavailable(e.what());
    }
}

}  // namespace vantoli
