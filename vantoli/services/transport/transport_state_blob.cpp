// The transport state blob: "TRS3", a varint length and the settings JSON text, a varint length
// and the effects document. Earlier plain-JSON forms are still read.

#include <QStringList>
#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <tuple>
#include <nlohmann/json.hpp>

#include "vantoli/backend/playback_backend.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/json_variant.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_internal.h"
#include "vantoli/services/transport/transport_service.h"
#include "vantoli/services/vst/vst_service.h"

namespace vantoli {

using namespace transport_detail;

namespace transport_settings {
std::optional<double> to_double(const QVariant& v);
std::optional<std::int64_t> to_whole(const QVariant& v);
std::optional<int> to_int32(const QVariant& v);
bool truth(const QVariant& v);
void apply_meter_values(TransportService::MeterSettings& m, const QVariantMap& s);
}  // namespace transport_settings

using namespace transport_settings;

namespace {

using json = nlohmann::ordered_json;

const QByteArray MAGIC("TRS3");

// UTF-8 text with invalid sequences dropped.
std::string utf8_dropping_invalid(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes) text.remove(QChar::ReplacementCharacter);
    return text.toStdString();
}

// The bare words NaN, Infinity and -Infinity outside texts become null: such values never apply,
// and the rest of the text still parses.
std::string without_non_finite_words(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    bool in_text = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (in_text) {
            out += c;
            if (c == '\\' && i + 1 < in.size()) out += in[++i];
            else if (c == '"') in_text = false;
            continue;
        }
        if (c == '"') {
            in_text = true;
            out += c;
            continue;
        }
        bool replaced = false;
        for (const char* word : {"-Infinity", "Infinity", "NaN"}) {
            const std::size_t n = std::char_traits<char>::length(word);
            if (in.compare(i, n, word) == 0) {
                out += "null";
                i += n - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += c;
    }
    return out;
}

json parse_or_discarded(const std::string& text) {
    try {
        return parse_json_text(without_non_finite_words(text.empty() ? std::string("{}") : text), JsonSyntax::Standard);
    } catch (const ValueError&) {
        return json(json::value_t::discarded);
    }
}

// Whether a settings object of the container is one the writer writes: every key of it, each of
// the writer's kind (numbers finite, the back end and the meter's modes texts that are not empty),
// the volumes and output settings within what their setters keep, or the "{}" it writes when its
// own encoding fails. Keys it does not know are passed over.
// Anything else is no settings object of this program's: a damaged or foreign text whose values
// would be made up.
bool settings_as_written(const json& o, std::string& why) {
    if (o.empty()) return true;
    const auto kind = [&](const json& in, const char* key, auto is_kind) -> const json* {
        const auto it = in.find(key);
        if (it == in.end() || !is_kind(*it)) {
            why = std::string("\"") + key + "\" is missing or of another kind";
            return nullptr;
        }
        return &*it;
    };
    const auto number = [](const json& v) { return v.is_number() && std::isfinite(v.get<double>()); };
    const auto whole = [](const json& v) {
        return v.is_number_integer() && v.get<std::int64_t>() >= INT_MIN && v.get<std::int64_t>() <= INT_MAX;
    };
    const auto text = [](const json& v) { return v.is_string(); };
    const auto filled = [](const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); };
    const auto truth = [](const json& v) { return v.is_boolean(); };
    const auto map = [](const json& v) { return v.is_object(); };
    if (!kind(o, "version", number) || !kind(o, "backend_id", filled) || !kind(o, "mute_a", truth) ||
        !kind(o, "mute_b", truth))
        return false;
    const json* backends = kind(o, "backend_settings", map);
    if (!backends) return false;
    // A value the writer never writes, out of what the setters keep: a volume of 1e9 would play at
    // full scale, a rate, block size or device number out of range would fail every start.
    const auto within = [&](const json& in, const char* key, double least, double most) {
        const double v = in.at(key).get<double>();
        if (v >= least && v <= most) return true;
        why = std::string("\"") + key + "\" is out of its range";
        return false;
    };
    for (const auto& [id, b] : backends->items()) {
        if (!b.is_object() || !kind(b, "device_index", whole) || !kind(b, "device_name", text) ||
            !kind(b, "device_api_name", text) || !kind(b, "output_sample_rate", whole) ||
            !kind(b, "resample_enabled", truth) || !kind(b, "frames_per_buffer", whole) ||
            !kind(b, "buffer_capacity_seconds", whole) || !kind(b, "options", map) ||
            !within(b, "device_index", -1, INT_MAX) ||
            !within(b, "output_sample_rate", SAMPLE_RATE_MIN, SAMPLE_RATE_MAX) ||
            !within(b, "frames_per_buffer", BLOCK_SIZE_MIN, BLOCK_SIZE_MAX) ||
            !within(b, "buffer_capacity_seconds", CAPACITY_SEC_MIN, CAPACITY_SEC_MAX)) {
            why = "the output settings of \"" + id + "\" are not as written: " + why;
            return false;
        }
    }
    if (!kind(o, "gain_a", number) || !kind(o, "gain_b", number) || !within(o, "gain_a", 0.0, GAIN_A_MAX) ||
        !within(o, "gain_b", 0.0, GAIN_B_MAX))
        return false;
    const json* meter = kind(o, "meter", map);
    if (!meter) return false;
    for (const char* key : {"span_db", "bar_thickness", "peak_hold_s", "peak_fall_dbps", "rms_hold_s", "rms_fall_dbps"})
        if (!kind(*meter, key, number)) return false;
    for (const char* key : {"rms_window_mode", "rms_smoothing_mode", "peak_smoothing_mode"})
        if (!kind(*meter, key, filled)) return false;
    return kind(*meter, "enable", truth) && kind(*meter, "rms_window_n", whole);
}

bool json_truthy(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return j.get<bool>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return j.get<double>() != 0.0;
        case json::value_t::string:
        case json::value_t::array:
        case json::value_t::object: return !j.empty();
        default: return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- varints

QByteArray TransportService::_enc_uvarint(std::int64_t n) {
    std::uint64_t v = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    QByteArray out;
    while (true) {
        const auto low = static_cast<char>(v & 0x7f);
        v >>= 7;
        if (v) {
            out.append(static_cast<char>(low | 0x80));
        } else {
            out.append(low);
            return out;
        }
    }
}

std::pair<std::uint64_t, std::size_t> TransportService::_dec_uvarint(const QByteArray& buf, std::size_t pos,
                                                                     bool* overflow) {
    std::uint64_t value = 0;
    int shift = 0;
    if (overflow) *overflow = false;
    while (true) {
        if (pos >= static_cast<std::size_t>(buf.size())) throw ValueError("unexpected EOF");
        const auto b = static_cast<unsigned char>(buf[static_cast<qsizetype>(pos)]);
        ++pos;
        const std::uint64_t group = b & 0x7f;
        // The tenth byte holds the 64th bit only; anything above does not fit.
        if (shift == 63 && group > 1 && overflow) *overflow = true;
        value |= group << shift;
        if (!(b & 0x80)) return {value, pos};
        shift += 7;
        if (shift > 63) throw ValueError("varint too long");
    }
}

// ---------------------------------------------------------------- export

QByteArray TransportService::export_state_bytes() {
    Lock lock(_lock);
    // A stored blob whose settings could not be read is kept until the listener changes
    // something, so a damaged or newer blob is never replaced by defaults.
    if (!_kept_state_blob.isEmpty()) return _kept_state_blob;
    QByteArray settings_text;
    try {
        json o = json::object();
        o["version"] = 4;
        o["backend_id"] = _backend_manager->selected_backend_id();
        o["backend_settings"] = _backend_manager->export_settings();
        o["gain_a"] = _settings.gain_a;
        o["gain_b"] = _settings.gain_b;
        o["mute_a"] = _settings.mute_a;
        o["mute_b"] = _settings.mute_b;
        json m = json::object();
        m["enable"] = _meter.enable;
        m["span_db"] = _meter.span_db;
        m["bar_thickness"] = _meter.bar_thickness;
        m["rms_window_mode"] = to_std(_meter.rms_window_mode);
        m["rms_window_n"] = _meter.rms_window_n;
        m["rms_smoothing_mode"] = to_std(_meter.rms_smoothing_mode);
        m["peak_smoothing_mode"] = to_std(_meter.peak_smoothing_mode);
        m["peak_hold_s"] = _meter.peak_hold_s;
        m["peak_fall_dbps"] = _meter.peak_fall_dbps;
        m["rms_hold_s"] = _meter.rms_hold_s;
        m["rms_fall_dbps"] = _meter.rms_fall_dbps;
        o["meter"] = std::move(m);
        settings_text = QByteArray::fromStdString(dump_spaced(o));
    } catch (...) {
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "state export failed: " + current_error_text());
        settings_text = "{}";
    }
    // The effects document is read after the state lock is let go, not in one hold with the
    // settings. Kept so on purpose: the effects service may hold its own lock across a plug-in
    // load on the control thread, and this export runs on the bus thread at every periodic save
    // while a track plays. Under the state lock it would stall the progress tick and every
    // reader of the state for as long as that load; the lock order never takes the effects lock
    // under `_lock`. The settings and the document may be a moment apart, each of them whole;
    // the next save takes both again.
    QByteArray effects = _vst_pending_document;
    lock.unlock();
    if (effects.isEmpty()) {
        try {
            effects = _vst->export_state_bytes();
        } catch (...) {
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "effects export failed: " + current_error_text());
            effects.clear();
        }
    }
    return MAGIC + _enc_uvarint(settings_text.size()) + settings_text + _enc_uvarint(effects.size()) + effects;
}

// ---------------------------------------------------------------- import

// What a blob holds, read without applying any of it: of the stored blob and the save before's,
// only the one taken is applied and has its effects chain queued.
struct TransportService::DecodedState {
    BlobRead read;
    // The settings object to apply; none when the blob holds none that can be read.
    std::optional<json> settings;
    // The container's settings: an error while applying them costs that part. In the earlier
    // forms it reaches the caller.
    bool apply_errors_cost_settings = false;
    // Settings that could not be read: the blob is saved again as it came until a setting changes.
    bool keep_blob = false;
    // The effects document to hand to the control thread; empty for none.
    QByteArray effects;
    // Said when the blob is applied, not when it is only tried.
    std::vector<std::string> warnings;
};

bool TransportService::import_state_bytes(const QByteArray& blob) {
    BlobRead read;
    return _apply_decoded(_decode_state(blob, false), blob, false, read, {});
}

BlobRead TransportService::import_stored_state(const QByteArray& blob) {
    return import_stored_state(wire::StoredImport{blob, QByteArray()});
}

BlobRead TransportService::import_stored_state(const wire::StoredImport& stored) {
    // Each blob decoded once at most, and only the one taken applied.
    std::optional<DecodedState> mine, before;
    bool took_mine = true;
    StoredChoice choice;
    if (stored.previous.isEmpty()) {
        mine.emplace(_decode_state(stored.blob, true));
        choice.read = mine->read;
    } else {
        choice = read_stored(STORE_KEY_TRANSPORT, stored, [&](const QByteArray& b) {
            took_mine = &b == &stored.blob;
            std::optional<DecodedState>& slot = took_mine ? mine : before;
            if (!slot) slot.emplace(_decode_state(b, true));
            return slot->read;
        });
    }
    const DecodedState& taken = took_mine ? *mine : *before;
    const QByteArray& blob = took_mine ? stored.blob : stored.previous;
    if (taken.read.unavailable()) {
        _withhold_stored_state(taken.read.why);
        return taken.read;
    }
    // What goes back to storage beside the taken blob's own copy: the stored blob the save
    // before's took the place of, marked so.
    std::vector<wire::SetAsideBlob> others;
    for (const wire::SetAsideBlob& c : choice.hand_back)
        if (c.restored) others.push_back(c);
    BlobRead read;
    try {
        _apply_decoded(taken, blob, true, read, others);
    } catch (const std::exception& e) {
        if (!is_resource_failure(e)) {
            // Settings that failed to apply are lost at the next save as any unreadable part.
            for (const wire::SetAsideBlob& c : others) _keep_stored_copy(c.blob, QVariantMap(), true);
            _keep_stored_copy(blob, QVariantMap{{SET_ASIDE_LOST_SETTINGS, true}});
            throw;
        }
        _withhold_stored_state(e.what());
        return BlobRead::unavailable(e.what());
    }
    return read;
}

void TransportService::_keep_stored_copy(const QByteArray& stored, const QVariantMap& lost, bool restored) {
    {
        Lock lock(_lock);
        // One copy holds the whole blob: a second part found unreadable later needs none.
        if (_stored_copy_of.isSharedWith(stored) || _stored_copy_of == stored) return;
        _stored_copy_of = stored;
        // With its copy kept (storage writes it before it writes the key again), the blob is no
        // longer what to save: the session's settings are saved as they are, so the listener
        // hears of it once and not at every start.
        _kept_state_blob.clear();
    }
    log_line(_logger, LogLevel::Warning, "[TRANSPORT] ",
             restored         ? "the stored transport state could not be read whole; that of the save before was taken, "
                                "and storage keeps a copy of the stored one"
             : lost.isEmpty() ? "the stored transport state could not be read; storage keeps a copy of it"
                              : "part of the stored transport state could not be read; storage keeps a copy of it");
    _publish(T_STORAGE, ST_SET_ASIDE_BLOB,
             wire::SetAsideBlob{STORE_KEY_TRANSPORT, stored, lost.isEmpty() ? std::nullopt : std::optional(lost), restored}
                 .encode());
}

void TransportService::_withhold_stored_state(const std::string& why) {
    if (_stored_state_withheld.exchange(true)) return;
    log_line(_logger, LogLevel::Error, "[TRANSPORT] ",
             "the stored transport state could not be read (" + why + "); it is kept as stored and not saved this session");
    _publish(T_STORAGE, ST_KEY_WITHHELD, wire::KeyWithheld{STORE_KEY_TRANSPORT, QString::fromStdString(why)}.encode());
}

TransportService::DecodedState TransportService::_decode_state(const QByteArray& blob, bool stored) {
    DecodedState d;
    d.read = BlobRead::read();
    if (blob.isEmpty()) return d;
    try {
        if (!(blob.size() >= 4 && blob.startsWith(MAGIC) && _decode_container(blob, stored, d)))
            _decode_earlier_form(blob, stored, d);
    } catch (const std::exception& e) {
        // Memory that could not be had says nothing of the blob: a stored one is kept as it is.
        if (!stored || !is_resource_failure(e)) throw;
        d = DecodedState{};
        d.read = BlobRead::unavailable(e.what());
    }
    return d;
}

bool TransportService::_decode_container(const QByteArray& blob, bool stored, DecodedState& d) {
    std::size_t p1 = 0, p2 = 0;
    std::uint64_t settings_len = 0, effects_len = 0;
    bool over = false;
    const std::size_t size = static_cast<std::size_t>(blob.size());
    try {
        std::tie(settings_len, p1) = _dec_uvarint(blob, 4, &over);
        if (over || settings_len > size - p1) return false;
        std::tie(effects_len, p2) = _dec_uvarint(blob, p1 + static_cast<std::size_t>(settings_len), &over);
    } catch (const ValueError&) {
        // Read the whole blob as an earlier form.
        return false;
    }
    const QByteArray settings_text = blob.mid(static_cast<qsizetype>(p1), static_cast<qsizetype>(settings_len));
    QVariantMap lost;
    // A length past the end cannot describe a whole document: no effects import rather than a
    // cut-off one. The writer ends the blob with the document: a length that leaves bytes after
    // it does not say where the document is either.
    if (!over && effects_len == size - p2) {
        d.effects = blob.mid(static_cast<qsizetype>(p2), static_cast<qsizetype>(effects_len));
    } else {
        d.warnings.push_back(!over && effects_len < size - p2 ? "bytes follow the effects state in the blob"
                                                              : "effects state runs past the end of the blob");
        lost.insert(SET_ASIDE_LOST_EFFECTS, true);
    }

    // The container is this program's own: its settings are UTF-8 text of the writer's making,
    // an object of the writer's keys and kinds, each value within what the writer writes.
    // Anything else is damage, never settings to apply.
    std::string why = "not JSON";
    json data(json::value_t::discarded);
    const std::string text = settings_text.toStdString();
    if (is_valid_utf8(text))
        data = parse_or_discarded(text);
    else
        why = "not UTF-8";
    if (!data.is_discarded() && !data.is_object()) why = "not a JSON object";
    if (!data.is_discarded() && data.is_object() && settings_as_written(data, why)) {
        d.settings = std::move(data);
        d.apply_errors_cost_settings = true;
    } else {
        // Kept as stored until a setting changes, unless storage keeps a copy of it.
        d.warnings.push_back(stored ? "stored transport settings are unreadable (" + why + ")"
                                    : "stored transport settings are unreadable (" + why + "); kept as stored");
        d.keep_blob = true;
        lost.insert(SET_ASIDE_LOST_SETTINGS, true);
    }
    d.read = BlobRead::read(lost);
    _decode_effects(stored, d);
    return true;
}

void TransportService::_decode_earlier_form(const QByteArray& blob, bool stored, DecodedState& d) {
    json data = parse_or_discarded(utf8_dropping_invalid(blob));
    if (data.is_discarded()) {
        // Applied as an empty flat settings object, which changes nothing.
        d.keep_blob = true;
        d.read = BlobRead::damaged("the transport state is neither a container nor JSON");
        data = json::object();
    }
    if (!data.is_object()) {
        d.keep_blob = true;
        d.read = BlobRead::damaged("the transport state is not a JSON object");
        return;
    }
    if (data.contains("transport") || data.contains("vst")) {
        if (data.contains("transport") && data["transport"].is_object()) d.settings = data["transport"];
        if (data.contains("vst") && data["vst"].is_string()) {
            d.effects = QByteArray::fromStdString(data["vst"].get<std::string>());
            _decode_effects(stored, d);
        }
        return;
    }
    d.settings = std::move(data);
}

void TransportService::_decode_effects(bool stored, DecodedState& d) {
    // A stored chain that the effects service would refuse is a part left out, told before the
    // control thread could import it, and not queued at all: the chain in use is saved, not its
    // bytes, which would be copied again at every start.
    if (!stored || d.effects.isEmpty() || VstService::state_document_readable(d.effects)) return;
    d.read.lost.insert(SET_ASIDE_LOST_EFFECTS, true);
    d.effects.clear();
}

bool TransportService::_apply_decoded(const DecodedState& d, const QByteArray& blob, bool stored, BlobRead& read,
                                      const std::vector<wire::SetAsideBlob>& others) {
    read = d.read;
    for (const std::string& w : d.warnings) log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", w);
    if (d.keep_blob) _keep_state_blob(blob);
    bool applied = false;
    if (d.settings) {
        try {
            _import_settings(*d.settings, &read.lost);
            applied = true;
        } catch (...) {
            // Memory that could not be had is no fault of the settings.
            if (!d.apply_errors_cost_settings || current_is_resource_failure()) throw;
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "state import failed: " + current_error_text());
            read.lost.insert(SET_ASIDE_LOST_SETTINGS, true);
        }
    }
    if (stored) {
        // Told whole, before the control thread might find the chain unreadable on its own.
        for (const wire::SetAsideBlob& c : others)
            _keep_stored_copy(c.blob, c.lost.value_or(QVariantMap()), c.restored);
        if (read.owes_copy()) _keep_stored_copy(blob, read.lost);
    }
    const bool queued = _queue_vst_state_import(d.effects, stored ? blob : QByteArray());
    return applied || queued;
}

void TransportService::_keep_state_blob(const QByteArray& blob) {
    Lock lock(_lock);
    _kept_state_blob = blob;
}

void TransportService::_state_changed_locked() { _kept_state_blob.clear(); }

void TransportService::_import_settings(const nlohmann::ordered_json& data, QVariantMap* lost) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    _apply_settings_dict_locked(lock, data, lost);
    _update_vst_format_locked(lock);
}

namespace {

// An output settings record within the ranges the setters keep: the earlier forms' values, which
// were taken as stored, are brought within them. No device number is below -1, the default device.
bool keep_in_range(PlaybackBackendSettings& s) {
    const PlaybackBackendSettings before = s;
    s.device_index = std::max(s.device_index, -1);
    s.output_sample_rate = std::clamp(s.output_sample_rate, SAMPLE_RATE_MIN, SAMPLE_RATE_MAX);
    s.frames_per_buffer = std::clamp(s.frames_per_buffer, BLOCK_SIZE_MIN, BLOCK_SIZE_MAX);
    s.buffer_capacity_seconds = std::clamp(s.buffer_capacity_seconds, CAPACITY_SEC_MIN, CAPACITY_SEC_MAX);
    return !(s == before);
}

}  // namespace

void TransportService::_apply_settings_dict_locked(Lock& lock, const nlohmann::ordered_json& data, QVariantMap* lost) {
    auto value = [&](const char* key) -> QVariant {
        auto it = data.find(key);
        return it == data.end() ? QVariant() : variant_from_json(*it);
    };
    auto has = [&](const char* key) { return data.contains(key); };

    // 1. The back end.
    const std::string selected = _backend_manager->selected_backend_id();
    std::string id = selected;
    if (has("backend_id") && json_truthy(data["backend_id"]))
        id = to_std(transport_payload::to_text(value("backend_id")).trimmed().toLower());
    const auto available = _backend_manager->available_backend_ids();
    const bool id_available = std::find(available.begin(), available.end(), id) != available.end();
    if (!id_available) id = selected;

    // 2. Output settings of every back end, within the setters' ranges.
    const bool nested = has("backend_settings") && data["backend_settings"].is_object();
    if (nested) {
        _backend_manager->import_settings(data["backend_settings"]);
        for (const BackendDescriptor& b : _backend_manager->descriptors())
            if (PlaybackBackendSettings s = *_backend_manager->settings(b.backend_id); keep_in_range(s))
                _backend_manager->update_settings(b.backend_id, [&s](PlaybackBackendSettings& x) { x = s; });
    }

    // 3. The choice of back end.
    if (id_available && !_backend_manager->select_before_activation(id) && id != _backend_manager->selected_backend_id())
        _set_backend_locked(lock, to_q(id));

    // 4. The flat form of one back end's output settings.
    if (!nested) {
        _backend_manager->update_settings(id, [&](PlaybackBackendSettings& s) {
            if (has("device_index"))
                if (auto v = to_int32(value("device_index"))) s.device_index = *v;
            if (has("device_name"))
                s.device_name = counts_as_empty(value("device_name"))
                                    ? std::string()
                                    : to_std(transport_payload::to_text(value("device_name")));
            if (has("device_api_name"))
                s.device_api_name = counts_as_empty(value("device_api_name"))
                                        ? std::string()
                                        : to_std(transport_payload::to_text(value("device_api_name")));
            if (has("output_sample_rate"))
                if (auto v = to_int32(value("output_sample_rate"))) s.output_sample_rate = *v;
            if (has("resample_enabled")) s.resample_enabled = truth(value("resample_enabled"));
            if (has("block_size"))
                if (auto v = to_int32(value("block_size"))) s.frames_per_buffer = *v;
            if (has("ring_capacity_frames"))
                if (auto v = to_int32(value("ring_capacity_frames"))) s.buffer_capacity_seconds = *v;
            keep_in_range(s);
        });
    }

    // 5. Volumes, within the volume commands' range. The first that does not convert ends this
    // step.
    const auto gain = [](double g, double most) { return std::clamp(g, 0.0, most); };
    if (has("gain_a")) {
        if (auto a = to_double(value("gain_a"))) {
            _settings.gain_a = gain(*a, GAIN_A_MAX);
            if (has("gain_b"))
                if (auto b = to_double(value("gain_b"))) _settings.gain_b = gain(*b, GAIN_B_MAX);
        }
    } else if (has("gain_b")) {
        if (auto b = to_double(value("gain_b"))) _settings.gain_b = gain(*b, GAIN_B_MAX);
    }

    // 6. Mutes.
    if (has("mute_a")) _settings.mute_a = truth(value("mute_a"));
    if (has("mute_b")) _settings.mute_b = truth(value("mute_b"));

    // The device the chosen back end is to play on, where it can be told now.
    if (id == _backend_manager->selected_backend_id() && !_backend_manager->switching())
        _settle_stored_device_locked(lock, id, lost);

    // 7. Meter.
    if (has("meter") && data["meter"].is_object()) {
        apply_meter_values(_meter, value("meter").toMap());
        const bool enabled = _meter.enable;
        const int window = _meter.rms_window_n;
        Unlocked unlocked(lock);
        try {
            if (auto meter = _backend_manager->capability<MeterProvider>({.activate = false, .prepare = {}})) {
                meter->meter_set_enabled(enabled);
                meter->meter_set_rms_window_packets(window);
            }
        } catch (...) {
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "meter refused stored settings: " + current_error_text());
        }
    }

    // 8. Buffer tuning of an active back end.
    {
        const auto s = _backend_manager->settings(id);
        const int frames = s->frames_per_buffer;
        const auto capacity = static_cast<std::int64_t>(s->buffer_capacity_seconds) * s->output_sample_rate;
        Unlocked unlocked(lock);
        try {
            if (auto tuning = _backend_manager->capability<BufferTuningProvider>({.activate = false, .prepare = {}}))
                tuning->configure_buffers(frames, static_cast<int>(std::clamp<std::int64_t>(capacity, INT_MIN, INT_MAX)));
        } catch (...) {
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "buffer tuning refused: " + current_error_text());
        }
    }

    // 9 to 11.
    _restart_if_playing_locked(lock);
    _emit_state_snapshot();
    _emit_meter_settings();
}

void TransportService::_settle_stored_device_locked(Lock& lock, const std::string& id, QVariantMap* lost) {
    const auto s = _backend_manager->settings(id);
    if (s->device_index < 0) return;
    // The list the back end plays from: a number it does not hold fails every start, with no
    // device to fall back on. A device found by its names at another number is the listener's
    // still (the names are resolved after the import); with no list at all nothing can be told.
    const std::vector<OutputDevice> devs = _device_list_locked(lock);
    if (devs.empty()) return;
    for (const OutputDevice& d : devs)
        if (d.device_index == s->device_index ||
            (!s->device_name.empty() && d.name == s->device_name && d.api_name == s->device_api_name))
            return;
    log_line(_logger, LogLevel::Warning, "[TRANSPORT] ",
             "the stored output device number " + std::to_string(s->device_index) +
                 " is not among the output devices; the default device plays");
    _backend_manager->update_settings(id, [](PlaybackBackendSettings& x) {
        x.device_index = -1;
        x.device_name.clear();
        x.device_api_name.clear();
    });
    if (lost) lost->insert(SET_ASIDE_LOST_DEVICE, true);
}

// ---------------------------------------------------------------- effects document

bool TransportService::_queue_vst_state_import(const QByteArray& document, const QByteArray& stored) {
    if (document.isEmpty()) return false;
    std::uint64_t ticket = 0;
    {
        Lock lock(_lock);
        // Until the control thread has imported it, the document is what the chain will be: a
        // quit before that (no desktop window ever bound) saves it as it came.
        _vst_pending_document = document;
        ticket = ++_vst_import_ticket;
    }
    std::weak_ptr<TransportService> weak = weak_from_this();
    _run_on_gui([weak, vst = std::weak_ptr<VstService>(_vst), document, ticket, stored] {
        auto v = vst.lock();
        if (!v) return;
        std::optional<std::string> error;
        bool refused = false;
        bool resource = false;
        try {
            // A document the effects service refuses it keeps and exports unchanged itself.
            refused = !v->import_state_bytes(document);
        } catch (const std::exception& e) {
            error = e.what();
            resource = is_resource_failure(e);
        }
        auto self = weak.lock();
        if (!self) return;
        {
            Lock lock(self->_lock);
            if (self->_vst_import_ticket == ticket) self->_vst_pending_document.clear();
        }
        // The state file's effects chain: one that cannot be read has a copy kept (the export
        // gives it unchanged only until the listener changes the effects); one that could not
        // be read for want of memory keeps the whole transport state as stored.
        if (!stored.isEmpty()) {
            if (resource)
                self->_withhold_stored_state(*error);
            else if (refused) {
                self->_keep_stored_copy(stored, QVariantMap{{SET_ASIDE_LOST_EFFECTS, true}});
                v->forget_refused_import();
            }
        }
        if (error) {
            self->_publish(T_UI, VST_EV_ERROR, QVariantList{QString::fromStdString(*error)});
            return;
        }
        self->_vst_publish_state();
    });
    return true;
}

}  // namespace vantoli
