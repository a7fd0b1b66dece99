/*
 * Turns the payload structs into the value lists that bus messages carry, and back. Each decode
 * checks the shape first, then converts value by value, and its encode writes the same values in
 * the same order, leaving out optional trailing ones that hold nothing. Most storage payloads go
 * through the local helpers storage_items, bus_int and blob_of; the rest use the shared payload
 * helpers. A wrong shape usually throws TypeError or ValueError, but a few playlist requests fall
 * back to defaults instead. No state is kept between calls, so a change to one side of a pair
 * needs only its counterpart changed.
 */
#include "vantoli/core/bus_api_payloads.h"

#include <string>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli::wire {

using namespace payload;

namespace {

// Storage reads its payloads as it always has: a sequence of values (no text or bytes), integers
// as the bus converts them, blobs only as bytes.
QVariantList storage_items(const QVariant& p) {
    // Text and bytes are refused by type before the conversion, so neither can pass as a list of
    // values. A QStringList, which Qt converts, still does.
    if (!p.canConvert<QVariantList>() || p.typeId() == QMetaType::QString || p.typeId() == QMetaType::QByteArray)
        throw TypeError("payload is not a sequence");
    return p.toList();
}

QVariantList storage_items(const QVariant& p, qsizetype n) {
    const QVariantList items = storage_items(p);
    // Callers index the result with at() and check nothing more, so the exact count has to be
    // settled here.
    if (items.size() != n)
        throw ValueError("payload has " + std::to_string(items.size()) + " values, expected " + std::to_string(n));
    return items;
}

std::int64_t bus_int(const QVariant& v) { return BusInt(v); }

// A missing blob and an empty one come out alike, as empty bytes that are not null. Text is
// refused, not converted.
QByteArray blob_of(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return QByteArray("");
    if (v.typeId() != QMetaType::QByteArray) throw TypeError("blob is not a byte sequence");
    return v.toByteArray();
}

// Serves both maps of a set-aside payload, the third value and the fourth. Only a real QVariantMap
// passes.
QVariantMap lost_of(const QVariant& v) {
    if (v.typeId() != QMetaType::QVariantMap) throw TypeError("what was lost is not a map");
    return v.toMap();
}

// std::int64_t is long on some platforms and long long on others; naming qlonglong gives the
// variant the same type on all of them.
QVariant key_value(std::int64_t key) { return QVariant::fromValue<qlonglong>(key); }

// The values of a payload that may be left empty: none for an empty one; anything that is no
// sequence fails.
QVariantList values_or_none(const QVariant& p) {
    // Emptiness is tested before shape, so a value that counts as empty need not be a sequence.
    if (counts_as_empty(p)) return {};
    auto tuple = as_tuple(p);
    // ImportPlaylistFile and AddTracks both call this inside a try, so the throw ends there as a
    // default request.
    if (!tuple) throw TypeError("payload has no length");
    return std::move(*tuple);
}

}  // namespace

// ---------------------------------------------------------------- storage requests

LoadBlob LoadBlob::decode(const QVariant& p) { return {bus_int(storage_items(p, 1).at(0))}; }
QVariant LoadBlob::encode() const { return QVariantList{key_value(key)}; }

SaveBlob SaveBlob::decode(const QVariant& p) {
    const QVariantList t = storage_items(p, 2);
    return {bus_int(t.at(0)), blob_of(t.at(1))};
}
QVariant SaveBlob::encode() const { return QVariantList{key_value(key), blob}; }

// All or nothing: one bad entry throws and the pairs read before it are dropped. An empty batch
// gives no pairs, and a key given twice is kept twice, in order.
SaveBlobs SaveBlobs::decode(const QVariant& p) {
    SaveBlobs out;
    for (const QVariant& item : storage_items(p)) {
        // Stricter than storage_items: an entry must be a QVariantList itself, not merely
        // something that converts to one.
        if (item.typeId() != QMetaType::QVariantList) throw TypeError("a batch entry is not a pair");
        const QVariantList pair = item.toList();
        if (pair.size() != 2) throw ValueError("a batch entry has " + std::to_string(pair.size()) + " values");
        out.pairs.emplace_back(bus_int(pair.at(0)), blob_of(pair.at(1)));
    }
    return out;
}
QVariant SaveBlobs::encode() const {
    QVariantList out;
    out.reserve(static_cast<qsizetype>(pairs.size()));
    // The QVariant around each pair keeps it one element. A bare list would pick append's list
    // overload and be spliced in flat: two pairs would give four elements, and decode would refuse
    // the first.
    for (const auto& [key, blob] : pairs) out.append(QVariant(QVariantList{key_value(key), blob}));
    return out;
}

namespace {

constexpr char RESTORED[] = "restored";
constexpr char NOT_KEPT[] = "not_kept";

// The third and fourth values of a set-aside payload: what was lost, and how it went.
std::optional<QVariantMap> lost_in(const QVariantList& t) {
    if (t.size() < 3) return std::nullopt;
    QVariantMap lost = lost_of(t.at(2));
    // With four values an empty map is the filler that append_lost_and_how writes to keep the
    // fourth in its place, so it reads as nothing lost. With three values an empty map stays a map
    // that is present.
    if (t.size() == 4 && lost.isEmpty()) return std::nullopt;
    return lost;
}

// Without a fourth value the map is empty, and looking a key up in it gives an invalid variant,
// which reads as false or as empty text.
QVariantMap how_of(const QVariantList& t) { return t.size() == 4 ? lost_of(t.at(3)) : QVariantMap(); }

void append_lost_and_how(QVariantList& out, const std::optional<QVariantMap>& lost, const QVariantMap& how) {
    // Position tells the two maps apart, so `how` cannot go out without a map before it. The entry
    // read_stored makes for a replaced blob, no `lost` and restored set, becomes (key, blob, {},
    // {"restored": true}); with neither map the payload stays at two values.
    if (lost || !how.isEmpty()) out.append(QVariant(lost.value_or(QVariantMap())));
    if (!how.isEmpty()) out.append(QVariant(how));
}

}  // namespace

SetAsideBlob SetAsideBlob::decode(const QVariant& p) {
    const QVariantList t = storage_items(p);
    // Must come before the reads below: the first two values are fetched unconditionally, and
    // lost_in and how_of go by the count.
    if (t.size() < 2 || t.size() > 4)
        throw ValueError("payload has " + std::to_string(t.size()) + " values, expected 2");
    SetAsideBlob out{bus_int(t.at(0)), blob_of(t.at(1)), lost_in(t)};
    out.restored = how_of(t).value(QLatin1String(RESTORED)).toBool();
    return out;
}
QVariant SetAsideBlob::encode() const {
    QVariantList out{key_value(key), blob};
    QVariantMap how;
    if (restored) how.insert(QLatin1String(RESTORED), true);
    append_lost_and_how(out, lost, how);
    return out;
}

KeyWithheld KeyWithheld::decode(const QVariant& p) {
    const QVariantList t = storage_items(p, 2);
    return {bus_int(t.at(0)), to_text(t.at(1))};
}
QVariant KeyWithheld::encode() const { return QVariantList{key_value(key), why}; }

StoredImport StoredImport::decode(const QVariant& p) {
    const QVariantList t = storage_items(p);
    if (t.size() != 1 && t.size() != 2)
        throw ValueError("payload has " + std::to_string(t.size()) + " values, expected 1");
    // A payload of one value gives an empty `previous`, which read_stored takes as having no
    // earlier save to fall back on.
    return {blob_of(t.at(0)), t.size() == 2 ? blob_of(t.at(1)) : QByteArray("")};
}
QVariant StoredImport::encode() const {
    QVariantList out{blob};
    // An empty `previous` is left out, so the owner gets (blob) and not (blob, empty); decode
    // gives the same struct for both.
    if (!previous.isEmpty()) out.append(previous);
    return out;
}

QVariant RequestSetAside::encode() { return QVariantList{}; }

// ---------------------------------------------------------------- storage events

BlobLoaded BlobLoaded::decode(const QVariant& p) {
    const QVariantList t = storage_items(p, 2);
    return {bus_int(t.at(0)), blob_of(t.at(1))};
}
QVariant BlobLoaded::encode() const { return QVariantList{key_value(key), blob}; }

BlobSaved BlobSaved::decode(const QVariant& p) {
    const QVariantList t = storage_items(p, 2);
    // The flag travels as an integer; any value but 0 reads as saved, and encode writes 1 or 0.
    return {bus_int(t.at(0)), bus_int(t.at(1)) != 0};
}
QVariant BlobSaved::encode() const { return QVariantList{key_value(key), ok ? 1 : 0}; }

// Same layout as SetAsideBlob, with a path in place of the blob, and it shares lost_in and how_of.
// The outer values are read with as_tuple and to_int, not with the storage helpers.
SetAside SetAside::decode(const QVariant& p) {
    const std::optional<QVariantList> items = as_tuple(p);
    if (!items) throw ValueError("payload is not a sequence of 2 values");
    const QVariantList& t = *items;
    if (t.size() < 2 || t.size() > 4)
        throw ValueError("expected 2 values, got " + std::to_string(t.size()));
    SetAside out{to_int(t.at(0)), to_text(t.at(1)), lost_in(t), false, QString()};
    const QVariantMap how = how_of(t);
    out.restored = how.value(QLatin1String(RESTORED)).toBool();
    out.not_kept = how.value(QLatin1String(NOT_KEPT)).toString();
    return out;
}
QVariant SetAside::encode() const {
    QVariantList out{key_value(key), path};
    // Both marks share the one fourth map, so either alone is enough to bring the filler third
    // value with it.
    QVariantMap how;
    if (restored) how.insert(QLatin1String(RESTORED), true);
    if (!not_kept.isEmpty()) how.insert(QLatin1String(NOT_KEPT), not_kept);
    append_lost_and_how(out, lost, how);
    return out;
}

SetAsideList SetAsideList::decode(const QVariant& p) {
    // The payload is a list holding one value, itself the list of entries, so there are two levels
    // to unwrap. One entry that fails to decode fails the whole list.
    const QVariant list = exactly(p, 1).at(0);
    SetAsideList out;
    if (counts_as_empty(list)) return out;
    const std::optional<QVariantList> entries = as_tuple(list);
    if (!entries) throw TypeError("the files put aside are not a sequence");
    for (const QVariant& e : *entries) out.entries.push_back(SetAside::decode(e));
    return out;
}
QVariant SetAsideList::encode() const {
    QVariantList list;
    for (const SetAside& e : entries) list.append(e.encode());
    // The explicit QVariant keeps the outer level: braces around a bare QVariantList could be
    // taken as a copy of it, and decode would then meet the entries where it expects one value.
    return QVariantList{QVariant(list)};
}

NotSaving NotSaving::decode(const QVariant& p) {
    const std::optional<QVariantList> items = as_tuple(p);
    // Four values are taken as they are; anything else goes to exactly, which demands three.
    // Without a fourth value the round is 0.
    const QVariantList t = items && items->size() == 4 ? *items : exactly(p, 3);
    return {to_int(t.at(0)), to_text(t.at(1)), to_text(t.at(2)), t.size() == 4 ? to_int(t.at(3)) : 0};
}
QVariant NotSaving::encode() const {
    QVariantList out{QVariant::fromValue(static_cast<int>(reason)), path, detail};
    // Round 0 is written as the three-value form, which decodes to 0 again; round 2 makes a fourth
    // value.
    if (round != 0) out.append(QVariant::fromValue<qlonglong>(round));
    return out;
}

SavingAgain SavingAgain::decode(const QVariant& p) { return {to_int(exactly(p, 1).at(0))}; }
// The round is written even when it is 0, unlike in NotSaving, because decode demands one value.
QVariant SavingAgain::encode() const { return QVariantList{QVariant::fromValue<qlonglong>(round)}; }

KeyNotSaved KeyNotSaved::decode(const QVariant& p) { return {to_int(exactly(p, 1).at(0))}; }
QVariant KeyNotSaved::encode() const { return QVariantList{key_value(key)}; }

// ---------------------------------------------------------------- playlists requests

AddPlaylist AddPlaylist::decode(const QVariant& p) { return {to_text_or_empty(exactly(p, 1).at(0))}; }
QVariant AddPlaylist::encode() const { return QVariantList{name}; }

PlaylistId PlaylistId::decode(const QVariant& p) { return {to_int(exactly(p, 1).at(0))}; }
QVariant PlaylistId::encode() const { return QVariantList{qint(playlist_id)}; }

// Differs from PlaylistId only in giving to_int_or a fallback of 0; the payload must still hold
// one value.
PlaylistIdOrActive PlaylistIdOrActive::decode(const QVariant& p) { return {to_int_or(exactly(p, 1).at(0), 0)}; }
QVariant PlaylistIdOrActive::encode() const { return QVariantList{qint(playlist_id)}; }

RenamePlaylist RenamePlaylist::decode(const QVariant& p) {
    const QVariantList t = exactly(p, 2);
    return {to_int(t.at(0)), to_text_or_empty(t.at(1))};
}
QVariant RenamePlaylist::encode() const { return QVariantList{qint(playlist_id), name}; }

PlaylistTracks PlaylistTracks::decode(const QVariant& p) {
    const QVariantList t = exactly(p, 2);
    std::vector<std::int64_t> ids = to_int_list(t.at(1));
    return {to_int(t.at(0)), std::move(ids)};
}
QVariant PlaylistTracks::encode() const { return QVariantList{qint(playlist_id), qint_list(track_ids)}; }

MoveTracks MoveTracks::decode(const QVariant& p) {
    const QVariantList t = exactly(p, 3);
    MoveTracks out;
    out.playlist_id = to_int(t.at(0));
    // An empty id list never reaches to_int_list. The third value must still be present then, but
    // it is not converted, so it may be anything.
    if (!counts_as_empty(t.at(1))) out.track_ids = to_int_list(t.at(1));
    // Nothing to move needs no destination.
    if (!out.track_ids.empty()) out.dest = to_int(t.at(2));
    return out;
}
QVariant MoveTracks::encode() const { return QVariantList{qint(playlist_id), qint_list(track_ids), qint(dest)}; }

Sort Sort::decode(const QVariant& p) {
    const QVariantList t = exactly(p, 2);
    return {to_int(t.at(0)), to_int(t.at(1))};
}
QVariant Sort::encode() const { return QVariantList{qint(playlist_id), qint(mode)}; }

PlaylistsPageRequest PlaylistsPageRequest::decode(const QVariant& p) {
    const QVariantList t = exactly(p, 2);
    return {to_int(t.at(0)), to_int(t.at(1))};
}
QVariant PlaylistsPageRequest::encode() const { return QVariantList{qint(cursor), qint(limit)}; }

TracksPageRequest TracksPageRequest::decode(const QVariant& p) {
    const QVariantList t = exactly(p, 3);
    return {to_int(t.at(0)), to_int(t.at(1)), to_int(t.at(2))};
}
QVariant TracksPageRequest::encode() const { return QVariantList{qint(playlist_id), qint(cursor), qint(limit)}; }

TrackInPlaylist TrackInPlaylist::decode(const QVariant& p) {
    const QVariantList t = exactly(p, 2);
    return {to_int(t.at(0)), to_int(t.at(1))};
}
QVariant TrackInPlaylist::encode() const { return QVariantList{qint(playlist_id), qint(track_id)}; }

ExportPlaylistBytes ExportPlaylistBytes::decode(const QVariant& p) {
    const QVariantList t = exactly(p, 2);
    return {to_int_or(t.at(0), 0), to_text_or_empty(t.at(1))};
}
QVariant ExportPlaylistBytes::encode() const { return QVariantList{qint(playlist_id), format}; }

ImportPlaylistFile ImportPlaylistFile::decode(const QVariant& p) {
    ImportPlaylistFile out;
    try {
        // Trailing values may be left out, and those past the third are ignored. A failure at one
        // value also discards the ones read before it, since the handler returns a fresh object.
        const QVariantList t = values_or_none(p);
        if (t.size() >= 1) out.name = to_text_or_empty(t.at(0));
        if (t.size() >= 2) out.path = to_text_or_empty(t.at(1));
        if (t.size() >= 3) out.last_dir = to_text_or_empty(t.at(2));
    } catch (...) {
        return {};  // an unreadable payload still makes an empty playlist
    }
    return out;
}
QVariant ImportPlaylistFile::encode() const { return QVariantList{name, path, last_dir}; }

AddTracks AddTracks::decode(const QVariant& p) {
    AddTracks out;
    // Carries the entries out of the try unconverted. Inside it, entries of the wrong shape would
    // be swallowed by the handler and the request would quietly add nothing; converted below, they
    // throw to the caller.
    QVariant raw;
    try {
        const QVariantList t = values_or_none(p);
        if (t.size() >= 1) out.playlist_id = to_int_or(t.at(0), 0);
        if (t.size() >= 2 && !counts_as_empty(t.at(1))) raw = t.at(1);
        if (t.size() >= 3) out.last_dir = to_text_or_empty(t.at(2));
    } catch (...) {
        return {};  // an unreadable payload adds nothing to the Default playlist
    }
    if (raw.isValid()) {
        // A value that is no sequence of entries (a number, a bare text) fails the request.
        auto list = as_tuple(raw);
        if (!list) throw TypeError("the entries to add are not a sequence");
        out.entries = std::move(*list);
    }
    return out;
}
// The entries go in as one nested value, so the payload has three values however many entries
// there are.
QVariant AddTracks::encode() const { return QVariantList{qint(playlist_id), entries, last_dir}; }

ResolveTrack ResolveTrack::decode(const QVariant& p) {
    std::optional<QVariant> pid;
    QVariant tid = qint(0);
    QString hint;
    try {
        auto t = as_tuple(p);
        if (!t) throw TypeError("payload is not a sequence");
        // The count decides the meaning: one value is a track id alone, two or more are playlist
        // id, track id and an optional hint.
        if (t->size() == 1) {
            tid = t->at(0);
        } else {
            if (t->size() < 2) throw ValueError("too few values");
            pid = t->at(0);
            tid = t->at(1);
            if (t->size() >= 3) hint = to_text_or_empty(t->at(2));
        }
    } catch (...) {
        // The playlist id may already be set when a later value fails, as when the hint cannot be
        // read, so all three are put back together.
        pid.reset();  // an unreadable payload asks for track 0, which finds nothing
        tid = qint(0);
        hint.clear();
    }
    ResolveTrack out;
    // The ids are converted outside the try, so a failure in to_int reaches the caller and is not
    // turned into track 0.
    out.track_id = to_int(tid);
    if (pid) out.playlist_id = to_int(*pid);
    out.hint = hint;
    return out;
}
QVariant ResolveTrack::encode() const {
    // Without a playlist id the hint is dropped, since a second value would make decode read the
    // track id as a playlist id.
    if (!playlist_id) return QVariantList{qint(track_id)};
    QVariantList out{qint(*playlist_id), qint(track_id)};
    if (!hint.isEmpty()) out.append(hint);
    return out;
}

PeekNextAuto PeekNextAuto::decode(const QVariant& p) {
    QVariant a = qint(0);
    QVariant b = qint(0);
    // Both ids are taken or neither: a payload of one value gives (0, 0), not half a pair. Values
    // past the second are ignored, and a failing conversion below still throws.
    if (auto t = as_tuple(p); t && t->size() >= 2) {
        a = t->at(0);
        b = t->at(1);
    }
    return {to_int(a), to_int(b)};
}
QVariant PeekNextAuto::encode() const { return QVariantList{qint(playlist_id), qint(track_id)}; }

TracksMissing TracksMissing::decode(const QVariant& p) {
    auto t = as_tuple(p);
    if (!t) throw TypeError("payload is not a sequence");
    TracksMissing out;
    out.tracks.reserve(static_cast<std::size_t>(t->size()));
    for (const QVariant& item : *t) {
        const QVariantList triple = exactly(item, 3);
        // The path must already be text; a number is refused, not turned into its digits.
        if (triple.at(2).typeId() != QMetaType::QString) throw TypeError("the path is not a text");
        out.tracks.push_back({to_int(triple.at(0)), to_int(triple.at(1)), triple.at(2).toString()});
    }
    return out;
}
QVariant TracksMissing::encode() const {
    QVariantList out;
    out.reserve(static_cast<qsizetype>(tracks.size()));
    // Wrapped in a QVariant, as in SaveBlobs, so that each triple stays one element.
    for (const Track& t : tracks) out.append(QVariant(QVariantList{qint(t.playlist_id), qint(t.track_id), t.path}));
    return out;
}

Mode Mode::decode(const QVariant& p) {
    QVariant value = qint(0);
    // A payload of any other count, or one that is no sequence, leaves the mode at 0. The number
    // itself is not checked against the known modes, so that falls to the receiver.
    if (auto t = as_tuple(p); t && t->size() == 1) value = t->at(0);
    return {to_int(value)};
}
QVariant Mode::encode() const { return QVariantList{qint(mode)}; }

ClearMediaCache ClearMediaCache::decode(const QVariant& p) {
    QVariant value = qint(0);
    if (auto t = as_tuple(p); t && t->size() == 1) value = t->at(0);
    // Takes 0 for a wrong shape as Mode does, and also gives to_int_or a fallback of 0 for the
    // value itself.
    return {to_int_or(value, 0)};
}
QVariant ClearMediaCache::encode() const { return QVariantList{qint(playlist_id)}; }

// Takes the blob alone; the two-value form that StoredImport writes when there is an earlier save
// does not fit here.
ImportStateBytes ImportStateBytes::decode(const QVariant& p) { return {to_bytes(exactly(p, 1).at(0))}; }
QVariant ImportStateBytes::encode() const { return QVariantList{blob}; }

// ---------------------------------------------------------------- the playlists gateway's own steps

SortStep SortStep::decode(const QVariant& p) {
    const QVariantList t = exactly(p, 2);
    // The flag is carried as an integer, 1 or 0, and anything but 0 reads as true.
    return {to_int(t.at(0)), to_int(t.at(1)) != 0};
}
QVariant SortStep::encode() const { return QVariantList{qint(serial), qint(computed ? 1 : 0)}; }

ImportRead ImportRead::decode(const QVariant& p) { return {to_int(exactly(p, 1).at(0))}; }
QVariant ImportRead::encode() const { return QVariantList{qint(serial)}; }

CoverFound CoverFound::decode(const QVariant& p) {
    const QVariantList t = exactly(p, 5);
    // Cover and flag are checked by type before anything is converted. The flag must be a real
    // bool here, so the 1 that SortStep would accept is refused.
    if (t.at(3).typeId() != QMetaType::QString) throw TypeError("the cover is not a text");
    if (t.at(4).typeId() != QMetaType::Bool) throw TypeError("whether to keep the cover is not a truth value");
    return {to_int(t.at(0)), to_int(t.at(1)), to_int(t.at(2)), t.at(3).toString(), t.at(4).toBool()};
}
QVariant CoverFound::encode() const { return QVariantList{qint(serial), qint(playlist_id), qint(track_id), cover, remember}; }

}  // namespace vantoli::wire
