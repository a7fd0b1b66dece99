/*
 * Pins the byte form of the bus payload structs, both written and read. A table pairs a payload
 * built by hand with the struct's encoding of the same values, a function that decodes and encodes
 * again, and payloads that must be refused. One test walks the table and compares serialised
 * bytes, so a changed integer width fails as a changed value does. The other covers input that
 * decodes to defaults instead of throwing; for several of those structs the table also holds a
 * kind of bad input that is still refused.
 */
#include "vantoli/core/bus_api_payloads.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QIODevice>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <string>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

using QL = QVariantList;

// A bare 1 in a list becomes an int, which the stream tags with another type than a 64-bit
// integer, so the two are not interchangeable in the rows below.
QVariant I(qlonglong v) { return QVariant::fromValue<qlonglong>(v); }

// A payload as the bus carries it, type for type: two forms that compare equal as QVariants (an
// int and a 64-bit integer of the same value) still differ here.
QByteArray wire_bytes(const QVariant& v) {
    // The stream writes a type id before each variant, also inside lists and maps, so a wrong type
    // deep in a payload changes the bytes.
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s << v;
    return out;
}

// Reads a payload and writes it again.
template <typename T>
std::function<QVariant(const QVariant&)> again() {
    // What decode throws passes straight out to the caller, which is how a refusal is seen. T
    // cannot be deduced and has to be named, as in again<LoadBlob>().
    return [](const QVariant& p) { return T::decode(p).encode(); };
}

// One opcode: the payload as its senders have always written it (built here by hand, not by the
// struct), the struct's own encoding of the same values, and payloads its reader refuses. The
// values differ from each other, so a value read from the wrong place shows in the round trip.
struct Case {
    const char* what;
    // The reference for both comparisons. Building it with encode() would make the test compare
    // the struct with itself.
    QVariant today;
    QVariant encoded;
    std::function<QVariant(const QVariant&)> read_and_write;
    // May be empty, and then the row has no refusal check; second rows for a struct often leave it
    // so, as the first row has them.
    std::vector<QVariant> malformed;
};

// Typical malformed payloads have an item too few, an item too many, an item of the wrong type, or
// are no list at all. For LoadBlob, whose good form is [4], these are [], [4, 5], [[]] and the
// bare text "4".
std::vector<Case> cases() {
    // The length counts two control bytes and the five letters of "state". The second hex escape
    // ends at the s, which is no hex digit.
    const QByteArray blob("\x01\x02state", 7);
    // The map sorts its keys, so the order written here does not affect the bytes.
    const QVariantMap lost{{QString(SET_ASIDE_LOST_RECORDS), I(3)}, {QString(SET_ASIDE_LOST_SETTINGS), true}};
    using namespace wire;
    // Some layouts depend on the values. SetAsideBlob writes two items when nothing is lost, a
    // third for the loss map and a fourth when restored is set; with no loss an empty map then
    // holds the third place, so the restored map stays at index 3. Flags differ by struct:
    // BlobSaved sends true as an int 1, SortStep as a 64-bit 1, and CoverFound as a bool, refusing
    // a 64-bit 1 in its place. Unifying them would change the wire form.
    return {
        // Storage's requests.
        {"ST_LOAD_BLOB", QL{I(4)}, LoadBlob{4}.encode(), again<LoadBlob>(), {QL{}, QL{I(4), I(5)}, QString("4"), QL{QVariant(QL{})}}},
        {"ST_SAVE_BLOB", QL{I(2), blob}, SaveBlob{2, blob}.encode(), again<SaveBlob>(),
         {QL{I(2)}, QL{I(2), QString("text")}, QL{I(2), blob, I(1)}, QByteArray("raw")}},
        {"ST_SAVE_BLOBS", QL{QL{I(1), blob}, QL{I(5), QByteArray("b")}},
         SaveBlobs{{{1, blob}, {5, QByteArray("b")}}}.encode(), again<SaveBlobs>(),
         {QL{QVariant(QL{I(1)})}, QL{I(1), blob}, QL{QL{I(1), blob}, QL{I(2), I(3)}}, QString("x")}},
        {"ST_SAVE_BLOBS none", QL{}, SaveBlobs{}.encode(), again<SaveBlobs>(), {}},
        {"ST_SET_ASIDE_BLOB", QL{I(3), blob}, SetAsideBlob{3, blob, std::nullopt}.encode(), again<SetAsideBlob>(),
         {QL{I(3)}, QL{I(3), blob, QString("all")}, QL{I(3), I(7)}, QL{I(3), blob, lost, I(1)}}},
        {"ST_SET_ASIDE_BLOB in part", QL{I(3), blob, lost}, SetAsideBlob{3, blob, lost}.encode(), again<SetAsideBlob>(), {}},
        {"ST_REQUEST_SET_ASIDE", QL{}, RequestSetAside::encode(), [](const QVariant&) { return RequestSetAside::encode(); },
         {}},
        // Storage's events.
        {"STE_BLOB_LOADED", QL{I(1), blob}, BlobLoaded{1, blob}.encode(), again<BlobLoaded>(),
         {QL{I(1)}, QL{QString("one"), blob}, QL{I(1), QL{}}}},
        {"STE_BLOB_SAVED", QL{I(2), 1}, BlobSaved{2, true}.encode(), again<BlobSaved>(),
         {QL{I(2)}, QL{I(2), QString("yes")}, QL{I(2), 1, 1}}},
        {"STE_BLOB_SAVED failed", QL{I(6), 0}, BlobSaved{6, false}.encode(), again<BlobSaved>(), {}},
        {"STE_SET_ASIDE", QL{I(-1), QString("/s/state.bad")}, SetAside{-1, "/s/state.bad", std::nullopt}.encode(),
         again<SetAside>(), {QL{I(1)}, QL{I(1), QL{}}, QL{I(1), QString("/p"), QString("lost")}, QString("/p")}},
        {"STE_SET_ASIDE in part", QL{I(2), QString("/s/b.bad"), lost}, SetAside{2, "/s/b.bad", lost}.encode(),
         again<SetAside>(), {}},
        // A list holding one list names its element as a QVariant: braces around a lone list read as
        // a copy of it with one compiler and as a list of it with another.
        {"STE_SET_ASIDE_LIST", QL{QVariant(QL{QL{I(0), QString("/a")}, QL{I(2), QString("/b"), lost}})},
         SetAsideList{{{0, "/a", std::nullopt}, {2, "/b", lost}}}.encode(), again<SetAsideList>(),
         {QL{}, QL{QVariant(QL{QVariant(QL{I(0)})})}, QL{I(5)}, QL{QL{}, QL{}}}},
        {"STE_SET_ASIDE_LIST empty", QL{QVariant(QL{})}, SetAsideList{}.encode(), again<SetAsideList>(), {}},
        {"STE_NOT_SAVING", QL{NOT_SAVING_READ_ONLY, QString("/ro"), QString("Read-only file system")},
         NotSaving{NOT_SAVING_READ_ONLY, "/ro", "Read-only file system"}.encode(), again<NotSaving>(),
         {QL{I(4), QString("/ro")}, QL{QString("four"), QString("/ro"), QString("x")}, QL{I(4), QL{}, QString("x")}}},
        {"STE_NOT_SAVING with its round", QL{NOT_SAVING_READ_ONLY, QString("/ro"), QString("Read-only file system"), I(2)},
         NotSaving{NOT_SAVING_READ_ONLY, "/ro", "Read-only file system", 2}.encode(), again<NotSaving>(),
         {QL{I(4), QString("/ro"), QString("x"), QString("two")}}},
        {"STE_SAVING_AGAIN", QL{I(2)}, SavingAgain{2}.encode(), again<SavingAgain>(), {QL{}, QL{QString("two")}}},
        // A part restored from the save before, and one whose copy could not be kept.
        {"ST_SET_ASIDE_BLOB restored", QL{I(2), blob, QVariantMap(), QVariantMap{{"restored", true}}},
         SetAsideBlob{2, blob, std::nullopt, true}.encode(), again<SetAsideBlob>(),
         {QL{I(2), blob, QVariantMap(), I(1)}, QL{I(2), blob, lost, QVariantMap(), I(1)}}},
        {"STE_SET_ASIDE restored", QL{I(2), QString("/s/b.bad"), QVariantMap(), QVariantMap{{"restored", true}}},
         SetAside{2, "/s/b.bad", std::nullopt, true, {}}.encode(), again<SetAside>(), {QL{I(2), QString("/s"), QVariantMap(), I(1)}}},
        {"STE_SET_ASIDE not kept", QL{I(2), QString("/s/state.bin"), QVariantMap(),
                                      QVariantMap{{"restored", true}, {"not_kept", QString("No space left on device")}}},
         SetAside{2, "/s/state.bin", std::nullopt, true, "No space left on device"}.encode(), again<SetAside>(), {}},
        {"the owners' import from storage", QL{blob}, StoredImport{blob, {}}.encode(), again<StoredImport>(),
         {QL{}, QL{QString("text")}, QL{blob, blob, blob}}},
        {"the owners' import with the save before", QL{blob, QByteArray("before")}, StoredImport{blob, "before"}.encode(),
         again<StoredImport>(), {QL{blob, I(1)}}},
        {"ST_KEY_WITHHELD", QL{I(1), QString("std::bad_alloc")}, KeyWithheld{1, "std::bad_alloc"}.encode(),
         again<KeyWithheld>(), {QL{I(1)}, QL{QString("one"), QString("x")}}},
        {"STE_KEY_NOT_SAVED", QL{I(1)}, KeyNotSaved{1}.encode(), again<KeyNotSaved>(), {QL{}, QL{I(1), I(2)}}},
        // The playlists' requests, as the user interfaces write them.
        {"PL_ADD_PLAYLIST", QL{QString("Book")}, AddPlaylist{"Book"}.encode(), again<AddPlaylist>(),
         {QL{}, QL{QString("a"), QString("b")}, QL{QVariant(QL{I(1)})}}},
        {"PL_REMOVE_PLAYLIST", QL{I(7)}, PlaylistId{7}.encode(), again<PlaylistId>(),
         {QL{}, QL{QString("seven")}, QL{I(7), I(8)}, QL{QVariant()}}},
        {"PL_GET_PLAYLIST_STATS", QL{I(9)}, PlaylistIdOrActive{9}.encode(), again<PlaylistIdOrActive>(),
         {QL{}, QL{QString("x")}, QL{I(1), I(2)}}},
        {"PL_RENAME_PLAYLIST", QL{I(3), QString("New")}, RenamePlaylist{3, "New"}.encode(), again<RenamePlaylist>(),
         {QL{I(3)}, QL{QString("x"), QString("New")}, QL{I(3), QL{I(1)}}}},
        {"PL_REMOVE_TRACKS", QL{I(3), QL{I(11), I(12)}}, PlaylistTracks{3, {11, 12}}.encode(), again<PlaylistTracks>(),
         {QL{I(3)}, QL{I(3), I(11)}, QL{I(3), QL{QString("x")}}, QL{QString("x"), QL{}}}},
        {"PL_MOVE_TRACKS", QL{I(3), QL{I(12), I(11)}, I(5)}, MoveTracks{3, {12, 11}, 5}.encode(), again<MoveTracks>(),
         {QL{I(3), QL{I(12)}}, QL{I(3), QL{I(12)}, QString("end")}, QL{I(3), I(12), I(5)}}},
        {"PL_SORT", QL{I(3), I(PL_SORT_MODE_TITLE)}, Sort{3, PL_SORT_MODE_TITLE}.encode(), again<Sort>(),
         {QL{I(3)}, QL{I(3), QString("title")}, QL{QVariant(), I(3)}}},
        {"PL_GET_PLAYLISTS_PAGE", QL{I(20), I(50)}, PlaylistsPageRequest{20, 50}.encode(), again<PlaylistsPageRequest>(),
         {QL{I(20)}, QL{I(20), QString("all")}}},
        {"PL_GET_TRACKS_PAGE", QL{I(3), I(20), I(50)}, TracksPageRequest{3, 20, 50}.encode(), again<TracksPageRequest>(),
         {QL{I(3), I(20)}, QL{I(3), QString("a"), I(50)}}},
        {"PL_SELECT_TRACK", QL{I(3), I(12)}, TrackInPlaylist{3, 12}.encode(), again<TrackInPlaylist>(),
         {QL{I(3), I(12), I(1)}, QL{QString("a"), I(12)}, QL{I(12)}}},
        {"PL_EXPORT_PLAYLIST_BYTES", QL{I(3), QString("m3u8")}, ExportPlaylistBytes{3, "m3u8"}.encode(),
         again<ExportPlaylistBytes>(), {QL{I(3)}, QL{QString("x"), QString("m3u8")}, QL{I(3), QL{I(1)}}}},
        {"PL_IMPORT_PLAYLIST_FILE", QL{QString("Book"), QString("/b/list.m3u"), QString("/b")},
         ImportPlaylistFile{"Book", "/b/list.m3u", "/b"}.encode(), again<ImportPlaylistFile>(), {}},
        {"PL_ADD_TRACKS", QL{I(3), QL{QString("/b/1.mp3"), QString("/b/2.mp3")}, QString("/b")},
         AddTracks{3, QL{QString("/b/1.mp3"), QString("/b/2.mp3")}, "/b"}.encode(), again<AddTracks>(),
         {QL{I(3), I(1), QString("/b")}, QL{I(3), QString("/b/1.mp3")}}},
        {"PL_RESOLVE_TRACK by id", QL{I(12)}, ResolveTrack{std::nullopt, 12, ""}.encode(), again<ResolveTrack>(),
         {QL{QString("twelve")}}},
        {"PL_RESOLVE_TRACK in a playlist", QL{I(3), I(12), QString("/b/1.mp3")},
         ResolveTrack{3, 12, "/b/1.mp3"}.encode(), again<ResolveTrack>(), {QL{QString("x"), I(12)}, QL{I(3), QString("x")}}},
        {"PL_PEEK_NEXT_AUTO", QL{I(3), I(12)}, PeekNextAuto{3, 12}.encode(), again<PeekNextAuto>(),
         {QL{QString("x"), I(12)}}},
        {"PL_SET_REPEAT_MODE", QL{I(PL_REPEAT_TRACK)}, Mode{PL_REPEAT_TRACK}.encode(), again<Mode>(), {QL{QString("x")}}},
        {"PL_CLEAR_MEDIA_CACHE", QL{I(3)}, ClearMediaCache{3}.encode(), again<ClearMediaCache>(), {QL{QString("x")}}},
        {"PL_IMPORT_STATE_BYTES", QL{blob}, ImportStateBytes{blob}.encode(), again<ImportStateBytes>(),
         {QL{}, QL{QString("text")}, QL{blob, blob}}},
        // The playlists gateway's messages to itself.
        {"PL_INTERNAL_SORT_STEP", QL{I(4), I(1)}, SortStep{4, true}.encode(), again<SortStep>(),
         {QL{I(4)}, QL{}, QL{I(4), QString("done")}, QVariant()}},
        {"PL_INTERNAL_SORT_STEP gathering", QL{I(4), I(0)}, SortStep{4, false}.encode(), again<SortStep>(), {}},
        {"PL_INTERNAL_IMPORT_READ", QL{I(8)}, ImportRead{8}.encode(), again<ImportRead>(), {QL{}, QL{QString("x")}}},
        {"PL_INTERNAL_COVER_FOUND", QL{I(8), I(3), I(12), QString("/c/cover.jpg"), true},
         CoverFound{8, 3, 12, "/c/cover.jpg", true}.encode(), again<CoverFound>(),
         {QL{I(8), I(3), I(12), QString("/c")}, QL{I(8), I(3), I(12), I(5), true}, QL{I(8), I(3), I(12), QString("/c"), I(1)}}},
    };
}

// The two byte comparisons cover each other: if encode and decode swapped the same two fields, the
// round trip would still match, but the first check would fail, since it starts from the struct's
// own members.
TEST(BusApiPayloads, EachOpcodesPayloadIsWrittenAsTodayReadBackWholeAndAMalformedOneIsRefused) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wire_bytes(c.encoded), wire_bytes(c.today)) << "the struct writes another form";
        // Declared outside the macro, which runs its statement in a block of its own; a variable
        // declared there would be gone before the comparison.
        QVariant read_back;
        // A throw here ends the whole test, later rows included, while a failed EXPECT lets the
        // loop go on.
        ASSERT_NO_THROW(read_back = c.read_and_write(c.today));
        // If decode alone swapped the first and last fields of MoveTracks, [3, [12, 11], 5] would
        // come back as [5, [12, 11], 3].
        EXPECT_EQ(wire_bytes(read_back), wire_bytes(c.today)) << "a value is lost or read from the wrong place";
        for (const QVariant& bad : c.malformed) {
            bool refused = false;
            try {
                c.read_and_write(bad);
            } catch (const ValueError&) {
                // Either error type counts as a refusal. An exception that is neither leaves the
                // loop and fails the test.
                refused = true;
            } catch (const TypeError&) {
                refused = true;
            }
            // The hex keeps the type ids, so an int and a 64-bit integer with the same digits can
            // be told apart.
            EXPECT_TRUE(refused) << "taken: " << wire_bytes(bad).toHex().toStdString();
        }
    }
}

// Some requests are read leniently on purpose: what they cannot read falls back to "nothing" or
// "the active playlist" instead of failing, and a request from a user interface still does the
// harmless thing.
TEST(BusApiPayloads, LenientRequestsFallBackToWhatTheyAlwaysDid) {
    using namespace wire;
    EXPECT_EQ(ImportPlaylistFile::decode(I(5)), ImportPlaylistFile{});
    EXPECT_EQ(ImportPlaylistFile::decode(QVariant()), ImportPlaylistFile{});
    // Missing trailing items read as empty, so a list of one sets just the name.
    EXPECT_EQ(ImportPlaylistFile::decode(QL{QString("Only a name")}), (ImportPlaylistFile{"Only a name", "", ""}));
    // The readable list of tracks is dropped along with the playlist. Tracks that are no list are
    // not forgiven: the table refuses [3, 1, "/b"].
    EXPECT_EQ(AddTracks::decode(QL{QString("x"), QL{QString("/a")}}), AddTracks{}) << "an unreadable playlist adds nothing";
    EXPECT_EQ(AddTracks::decode(QL{I(3)}), (AddTracks{3, {}, ""}));
    EXPECT_EQ(AddTracks::decode(QL{I(3), QL{}, QString("/b")}), (AddTracks{3, {}, "/b"}));
    // The bare 12 is not taken for a track id; it has to come in a list, as in the table's [12].
    // The playlist stays unset, which is not the same as 0.
    EXPECT_EQ(ResolveTrack::decode(I(12)), (ResolveTrack{std::nullopt, 0, ""})) << "no sequence asks for track 0";
    EXPECT_EQ(ResolveTrack::decode(QL{}), (ResolveTrack{std::nullopt, 0, ""}));
    // The pair is read whole or not at all: without a second item the 3 is discarded too.
    EXPECT_EQ(PeekNextAuto::decode(QL{I(3)}), (PeekNextAuto{0, 0}));
    // Two items are one too many, so the mode is 0 and not the first item's 1. A single text item
    // is still refused, as the table shows.
    EXPECT_EQ(Mode::decode(QL{I(1), I(2)}), Mode{0});
    EXPECT_EQ(ClearMediaCache::decode(QL{QVariant()}), ClearMediaCache{0});
    EXPECT_EQ(PlaylistIdOrActive::decode(QL{QString()}), PlaylistIdOrActive{0});
    // With tracks in the list the table expects the same "end" to be refused; with an empty list
    // the place becomes 0.
    EXPECT_EQ(MoveTracks::decode(QL{I(3), QL{}, QString("end")}), (MoveTracks{3, {}, 0})) << "nothing to move needs no place";
    // The second item may be an invalid variant but must be there: the table refuses [2] alone,
    // and a text in that place.
    EXPECT_EQ(SaveBlob::decode(QL{I(2), QVariant()}), (SaveBlob{2, QByteArray("")})) << "no blob is an empty one";
}

}  // namespace
}  // namespace vantoli
