/*
 * Turns the playlists model into stored bytes and back. A save settles the active and default
 * playlists, copies the state and encodes it, either at once or as a job that encodes later from
 * the copy alone. The portable export wraps the same kind of blob, as base64, with inlined cover
 * images in a compressed JSON document. An import unpacks whichever form it gets, decodes it into
 * a staged state, writes the covers out and then replaces the live model. The last job's copy is
 * kept so that the next one can share its tracks.
 */
#include "vantoli/services/playlist/playlists_persistence.h"

#include <limits>
#include <utility>

#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/zlib_inflate.h"
#include "vantoli/services/playlist/playlist_export.h"
#include "vantoli/services/playlist/playlists_state_codec.h"

namespace vantoli {

namespace {

using Json = nlohmann::ordered_json;
// Counts the four characters without the terminating zero of the array, which is never written to
// the blob. It must match the length of `PORTABLE_STATE_MAGIC`.
constexpr std::size_t MAGIC_SIZE = 4;

bool is_data_image(const QString& s) { return s.startsWith(QLatin1String("data:image/"), Qt::CaseInsensitive); }

QByteArray compress_level3(const std::string& raw) {
    // `compressBound` gives the worst-case size, so the buffer cannot be too small for the stream.
    // `compress2` then overwrites `cap` with the length really used, and the second resize trims
    // to it: a stream of 60 bytes leaves 64 with the magic in front.
    uLongf cap = compressBound(static_cast<uLong>(raw.size()));
    QByteArray out;
    out.resize(static_cast<qsizetype>(cap + MAGIC_SIZE));
    std::memcpy(out.data(), PORTABLE_STATE_MAGIC, MAGIC_SIZE);
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data() + MAGIC_SIZE), &cap,
                             reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                             PLAYLISTS_ZLIB_LEVEL);
    if (rc != Z_OK) throw Error("zlib: compression failed");
    out.resize(static_cast<qsizetype>(cap + MAGIC_SIZE));
    return out;
}

// Whether the version member reads as the whole number 1 (missing and empty values count as 0).
bool is_version_one(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<std::int64_t>() == 1;
        case Json::value_t::number_unsigned:
            return v.get<std::uint64_t>() == 1;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // The fraction is cut off, so 1.9 passes as version 1 while 0.9 and 2.0 do not.
            // Infinities and NaN are refused first.
            return std::isfinite(d) && std::trunc(d) == 1.0;
        }
        case Json::value_t::string:
            return parse_whole_number(QString::fromStdString(v.get_ref<const std::string&>())) == std::int64_t{1};
        default:
            return false;
    }
}

}  // namespace

QByteArray StateExport::run() const { return encode_playlists_state(*_state); }

namespace {

// In the order a save always took: an active playlist chosen before the Default is made sure of
// stays the active one.
void normalise_for_save(PlaylistsCore& core) {
    core.ensure_active();
    core.ensure_default();
    core.ensure_active();
}

}  // namespace

StateExport PlaylistsPersistence::prepare_state_export(bool same_tracks) {
    // A copy in steps taken in a single step: the largest possible limit lets it cover the whole
    // state before the job is made.
    const auto copy = begin_state_export(same_tracks);
    copy->step(_core.state(), std::numeric_limits<std::size_t>::max());
    return finish_state_export(*copy);
}

std::unique_ptr<StoredCopyInSteps> PlaylistsPersistence::begin_state_export(bool same_tracks) {
    normalise_for_save(_core);
    // Without `same_tracks`, or before the first job, the pointer is null and there are no earlier
    // tracks to share. Otherwise it points at the copy held in `_last_copy`.
    return std::make_unique<StoredCopyInSteps>(_core.state(), same_tracks ? _last_copy.get() : nullptr);
}

StateExport PlaylistsPersistence::finish_state_export(StoredCopyInSteps& copy) {
    StateExport job;
    job._state = std::make_shared<const StoredPlaylistsState>(copy.take());
    // The new copy gets two owners, the job and `_last_copy`, and the one before moves into the
    // job. Simply assigning `_last_copy` could free the old copy here, on the calling thread.
    job._replaced = std::exchange(_last_copy, job._state);
    return job;
}

QByteArray PlaylistsPersistence::export_state_bytes() {
    normalise_for_save(_core);
    // Encodes a temporary copy and leaves `_last_copy` alone, so this call does not change what
    // the next job can share.
    return encode_playlists_state(stored_copy(_core.state()));
}

QByteArray PlaylistsPersistence::export_portable_state_bytes() {
    _core.ensure_active();
    // Encoded outside the try block: a failure here reaches the caller, since there would be no
    // blob to fall back on.
    const QByteArray blob = encode_playlists_state(_core);
    try {
        CoverCache cache;
        Json covers = Json::object();
        for (const auto& p : _core.state()._playlists) {
            for (const auto& t : p->tracks) {
                const QString ref = strip_blanks(t->cover_ref);
                if (ref.isEmpty()) continue;
                const std::string key = ref.toStdString();
                // Tracks of an album often share one cover, so a reference already inlined is
                // skipped. The key is the trimmed text, which lets " a.png" and "a.png" share one
                // entry.
                if (covers.contains(key)) continue;
                const QString portable = _portable_cover_ref(ref, cache);
                // References that did not become an inline image are left out. Their tracks still
                // carry the reference inside the state blob.
                if (is_data_image(portable)) covers[key] = portable.toStdString();
            }
        }
        Json doc = Json::object();
        doc["version"] = 1;
        // The blob is binary and a JSON string must be text, hence base64.
        doc["state"] = blob.toBase64().toStdString();
        doc["covers"] = std::move(covers);
        // With the `replace` handler, text that is not valid UTF-8 gets substitute characters. The
        // default handler would throw and cost the export all its covers.
        return compress_level3(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const std::exception&) {
        return blob;  // the bare blob imports as well
    }
}

PortableState PlaylistsPersistence::_unpack_portable_state(const QByteArray& data) {
    // Without the magic the input is taken for a bare state blob and returned unchanged; whether
    // it really is one shows when it is decoded.
    if (!data.startsWith(PORTABLE_STATE_MAGIC)) return PortableState{data, {}};
    QByteArray text;
    try {
        text = zlib_inflate(data.constData() + MAGIC_SIZE, static_cast<std::size_t>(data.size()) - MAGIC_SIZE,
                            MAX_PLAYLISTS_BODY_BYTES);
    } catch (const InflateError& e) {
        // Inflate errors become the module's `Error` with their text kept. Other exceptions pass
        // through as they are.
        throw Error(e.what());
    }
    Json doc;
    try {
        doc = parse_json_text(std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
                              JsonSyntax::Standard);
    } catch (const ValueError&) {
        throw Error("the portable playlists state is not a JSON object");
    }
    if (!doc.is_object()) throw Error("the portable playlists state is not a JSON object");
    // A missing member reads as null, so absent and explicit null take the same path below. The
    // null is static because a reference to it is returned.
    const auto member = [&doc](const char* key) -> const Json& {
        static const Json null_value;
        const auto it = doc.find(key);
        return it == doc.end() ? null_value : *it;
    };
    if (!is_version_one(member("version"))) throw Error("unsupported portable playlists state");

    PortableState out;
    const Json& state = member("state");
    if (!state.is_null() && !(state.is_string())) {
        // Empty values count as the empty text; anything else is no base64 text.
        const bool empty = (state.is_boolean() && !state.get<bool>()) || (state.is_number() && state == 0) ||
                           ((state.is_array() || state.is_object()) && state.empty());
        // For example 0, false, [] and {} leave the state empty, while 5, true or [1] are refused.
        if (!empty) throw Error("the portable state is not base64 text");
    }
    if (state.is_string()) {
        const std::string& s = state.get_ref<const std::string&>();
        // Standard alphabet with correct padding, nothing else.
        bool ok = s.size() % 4 == 0;
        std::size_t pad = 0;
        for (char c : s) {
            if (!ok) break;
            if (c == '=') {
                ++pad;
                continue;
            }
            ok = pad == 0 && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/');
        }
        if (!ok || pad > 2) throw Error("the portable state is not base64 text");
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(s),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) throw Error("the portable state is not base64 text");
        out.state = *decoded;
    }
    const Json& covers = member("covers");
    if (covers.is_object()) {
        for (auto it = covers.begin(); it != covers.end(); ++it) {
            // An unusable cover entry is skipped instead of failing the import, so the playlists
            // come in even if some images do not.
            if (it.key().empty() || !it.value().is_string()) continue;
            const QString value = QString::fromStdString(it.value().get_ref<const std::string&>());
            if (is_data_image(value)) out.covers.emplace_back(QString::fromStdString(it.key()), value);
        }
    }
    return out;
}

bool PlaylistsPersistence::import_state_bytes(const QByteArray& data) { return import_stored_state(data).read_at_all(); }

BlobRead PlaylistsPersistence::import_stored_state(const QByteArray& data) {
    return apply_decoded_state(decode_stored_state(data, _logger));
}

namespace {

BlobRead failed_import(const LoggerPtr& logger, const std::exception& e) {
    // Memory or zlib that could not be had says nothing of the blob, which stays as it is.
    const bool resource = is_resource_failure(e);
    log_line(logger, LogLevel::Warning, "[PLAYLISTS] ",
             std::string(resource ? "state import could not run: " : "state import failed: ") + e.what());
    return resource ? BlobRead::unavailable(e.what()) : BlobRead::damaged(e.what());
}

}  // namespace

// Reports failure in `failed` instead of throwing, so the result can be handed to another thread
// and judged there. Being static, it has no access to the live playlists.
DecodedStoredState PlaylistsPersistence::decode_stored_state(const QByteArray& data, const LoggerPtr& logger) {
    DecodedStoredState out;
    if (data.isEmpty()) {
        out.failed = BlobRead::damaged("empty");
        return out;
    }
    try {
        PortableState parts = _unpack_portable_state(data);
        out.state = decode_playlists_state(parts.state, &out.unreadable_tracks);
        // Reached only after the state has decoded, so a failed result carries no covers.
        out.covers = std::move(parts.covers);
    } catch (const std::exception& e) {
        out.state = PlaylistsState();
        out.failed = failed_import(logger, e);
    }
    return out;
}

BlobRead PlaylistsPersistence::apply_decoded_state(DecodedStoredState decoded) {
    // This failure was already logged while decoding and is passed on without a second log line.
    if (decoded.failed) return *decoded.failed;
    try {
        PlaylistsState& staged = decoded.state;
        if (!decoded.covers.empty()) {
            std::unordered_map<QString, const QString*> by_ref;
            // The map points into `decoded.covers`, which must not change while it is in use.
            // `emplace` keeps the first image when a reference occurs twice.
            for (const auto& [ref, uri] : decoded.covers) by_ref.emplace(ref, &uri);
            // Each image is written once, however many tracks share it.
            std::unordered_map<QString, QString> written;
            for (const auto& p : staged._playlists) {
                for (const auto& t : p->tracks) {
                    // The export keys covers by the trimmed reference.
                    const auto hit = by_ref.find(strip_blanks(t->cover_ref));
                    if (hit == by_ref.end()) continue;
                    // Keyed by the image itself, not by the reference: if "a.png" and "b.png"
                    // carry the same data URI, one write serves both. An empty result is
                    // remembered too, so an image that could not be written is not tried again,
                    // and its tracks keep their old reference.
                    auto w = written.find(*hit->second);
                    if (w == written.end()) w = written.emplace(*hit->second, _materialize_cover_ref(QString(), *hit->second)).first;
                    if (!w->second.isEmpty()) t->cover_ref = w->second;
                }
            }
        }
        // Everything before this works on the staged state, so an exception up to here leaves the
        // live playlists as they were. The scan is queued afterwards because it works on the model
        // now in place.
        _core.replace_state(std::move(staged));
        queue_early_scan(_svc, _core);
        QVariantMap lost;
        // The entry is present only when tracks were lost, so a full read returns an empty map.
        if (decoded.unreadable_tracks > 0)
            lost.insert(SET_ASIDE_LOST_RECORDS, QVariant::fromValue<qulonglong>(decoded.unreadable_tracks));
        return BlobRead::read(lost);
    } catch (const std::exception& e) {
        return failed_import(_logger, e);
    }
}

QString PlaylistsPersistence::export_m3u(std::int64_t pid) const {
    const Playlist* p = _core.find_playlist(pid);
    if (!p) return QString();
    QString out = QStringLiteral("#EXTM3U");
    // Each path brings its newline in front and the last one is added at the end: paths "a", ""
    // and "b" give "#EXTM3U\na\nb\n". A playlist without tracks gives just the header line, unlike
    // an unknown one.
    for (const auto& t : p->tracks)
        if (!t->path.isEmpty()) out += u'\n' + t->path;
    return out + u'\n';
}

std::vector<TrackPathPair> PlaylistsPersistence::import_paths(std::int64_t pid, const QStringList& paths) {
    QStringList kept;
    for (const QString& p : paths)
        if (!p.isEmpty()) kept << p;
    // Order and duplicates are passed on as given; what becomes of them, or of an unknown playlist
    // id, is up to the service.
    return _svc.add_tracks(pid, kept);
}

}  // namespace vantoli
