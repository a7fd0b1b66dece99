// Adding tracks with playlist files, scan queueing, playback metadata, the merge of scanned
// metadata and the replacement of the whole state.
#include <gtest/gtest.h>

#include "playlists_fixture.h"
#include "support/qt_printers.h"
#include "support/recording_logger.h"
#include "vantoli/services/playlist/playlists_persistence.h"

namespace vantoli {
namespace {

using PlaylistsServiceTest = PlaylistsFixture;

// Reads the paths from the playlist's own track list in stored order, so a comparison with it
// checks order and count as well as text, apart from what add_tracks returned.
QStringList paths_of(const Playlist& p) {
    QStringList out;
    for (const auto& t : p.tracks) out << t->path;
    return out;
}

// The folder is seen from two sides: the field on the playlist record, set by hand at the start,
// and get_last_add_dir, which the cases ask after every add.
TEST_F(PlaylistsServiceTest, EntriesAreTrimmedAndTheFolderRecorded) {
    const auto p = svc->add_playlist("P");
    // Seeded by hand so that adds which bring no usable entry can be seen to leave it alone; with
    // an empty field, "kept" and "not set" would look the same.
    pl(p).last_add_dir = "/kept";
    EXPECT_TRUE(svc->add_tracks(p, {}).empty());
    EXPECT_TRUE(svc->add_tracks(p, {"", "  ", "\t"}).empty());
    EXPECT_EQ(pl(p).last_add_dir, "/kept");

    const QString a = file("Books/A/one.mp3");
    struct Case {
        QStringList entries;
        QString last_dir;
        QString want;
    };
    // The rows run in order on one playlist, so each starts from the folder the row before left.
    // The fourth expects the third's folder because nothing can be worked out from its own path;
    // moving rows changes what they prove. A folder entry records itself, while a file entry, even
    // a missing one, records the folder it would lie in.
    const Case cases[] = {
        {{a, "http://h/x.mp3"}, "", dir.path() + "/Books/A"},  // the address is skipped
        {{"  /nowhere/a.mp3 "}, "  /ui/dir  ", "/ui/dir"},       // the listener's folder as given
        {{dir.path() + "/Books/A/missing.mp3"}, "", dir.path() + "/Books/A"},
        {{"/nowhere/at/all.mp3"}, "", dir.path() + "/Books/A"},  // nothing to infer: kept
        {{dir.path() + "/Books"}, "", dir.path() + "/Books"},
        {{"~/" + QDir::home().relativeFilePath(a)}, "", dir.path() + "/Books/A"},
        {{dir.path() + "/Books/./A/../A/one.mp3"}, "", dir.path() + "/Books/A"},
    };
    for (const auto& c : cases) {
        svc->add_tracks(p, c.entries, c.last_dir);
        EXPECT_EQ(svc->get_last_add_dir(p), c.want) << c.entries.join(",").toStdString();
    }
    // An id no playlist has gives an empty text, not a failure; the add to the same id further
    // down likewise returns nothing.
    EXPECT_EQ(svc->get_last_add_dir(99), "");

    // Paths are stored as trimmed text, tilde and all.
    const auto added = svc->add_tracks(p, {" ~/x.mp3 "});
    // The result pairs each new track's id with its stored text. Only the ends are trimmed: the
    // tilde stays unexpanded here, although the folder in the cases above was worked out through
    // one.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].second, "~/x.mp3");
    EXPECT_TRUE(svc->add_tracks(99, {a}).empty());
}

// Covers which entries are opened as lists, which stay tracks in their own right, and where the
// values a list gives end up: texts and duration in one map, covers in another, both keyed by
// track id.
TEST_F(PlaylistsServiceTest, PlaylistFilesBecomeTheirItems) {
    const auto p = svc->add_playlist("P");
    const QString list = file("lists/book.M3U8");
    // The fields are path, title, artist, album, duration in milliseconds and cover. The fourth
    // entry has no path and is dropped, title and all; the last is itself a list but is added as a
    // plain track, so lists are not followed into each other.
    playlist_files[list] = {
        {"/b/1.mp3", "", "", "", 0, ""},
        {"/b/2.mp3", "Chapter Two", "", "", 61000, ""},
        {"/b/3.mp3", "", "", "", 0, "/covers/3.png"},
        {"", "ignored", "", "", 0, ""},
        {"/b/inner.m3u", "", "", "", 0, ""},
    };
    // From here on come lists that yield no track: one without entries, one whose sole entry has
    // no path, one with nothing registered for it and one that is not on disk. Each must stay in
    // the playlist as a track under its own path, so that an added entry does not vanish.
    const QString empty_list = file("lists/empty.cue");
    playlist_files[empty_list] = {};
    const QString blank_list = file("lists/blank.pls");
    playlist_files[blank_list] = {{"", "t", "", "", 0, ""}};
    const QString unreadable = file("lists/broken.xspf");
    const QString missing = dir.path() + "/lists/gone.m3u";

    const auto added = svc->add_tracks(p, {"/a.mp3", list, empty_list, blank_list, unreadable, missing,
                                           "http://h/live.m3u"});
    // A list's items stand where the list stood among the entries. The count is 1 plain file, 4
    // items of the book list and 5 entries kept as they are, which makes 10; the web address
    // ending in .m3u is among those, not opened.
    EXPECT_EQ(paths_of(pl(p)), (QStringList{"/a.mp3", "/b/1.mp3", "/b/2.mp3", "/b/3.mp3", "/b/inner.m3u", empty_list,
                                            blank_list, unreadable, missing, "http://h/live.m3u"}));
    ASSERT_EQ(added.size(), 10u);
    // Index 0 is /a.mp3, so the book list's items start at 1: index 2 is the entry with a title
    // and duration, index 3 the one with just a cover.
    const auto id2 = added[2].first, id3 = added[3].first;
    // An entry without values leaves no record, so ten tracks give one override here. The entry
    // with just a cover counts in the cover map and not in this one.
    EXPECT_EQ(core().meta_overrides().size(), 1u);
    EXPECT_EQ(core().meta_overrides().at(id2), (MetaOverride{"Chapter Two", "", "", 61000}));
    EXPECT_EQ(core().cover_overrides().size(), 1u);
    EXPECT_EQ(core().cover_overrides().at(id3), "/covers/3.png");
    // The cover is on the track's record straight after the add; no scan has to bring it in.
    EXPECT_EQ(pl(p).tracks[3]->cover_ref, "/covers/3.png");
    EXPECT_EQ(pl(p).name, "P");

    // Overrides outlive their tracks.
    svc->remove_tracks(p, {id2, id3});
    EXPECT_EQ(core().meta_overrides().count(id2), 1u);
    EXPECT_EQ(core().cover_overrides().count(id3), 1u);
}

// A file address of another machine has no local path: its entry keeps the address, which no
// local file answers to, and the log says why the track cannot play.
TEST_F(PlaylistsServiceTest, FileAddressesOfAnotherHostStayAddressesAndAreLogged) {
    // This service gets its own logger and core, and the list's text comes from the disk instead
    // of playlist_files, so the addresses go through the actual reading of an M3U file.
    const auto logger = std::make_shared<test::RecordingLogger>();
    PlaylistsService::Options options;
    options.core = std::make_shared<PlaylistsCore>(&PlaylistsService::is_path_playable);
    options.metadata = scanner;
    PlaylistsService own(logger, options);
    const QString list = file("lists/shares.m3u");
    {
        // The inner scope matters: QFile writes out its buffer and closes when it is destroyed, so
        // the list is complete before add_tracks reads it.
        QFile f(list);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Three kinds of address: another host, localhost, which counts as this machine and
        // becomes a plain path, and another host under an upper-case scheme. An address that is
        // kept is kept as written, so its %20 is not decoded.
        f.write("file://nas/books/a.mp3\nfile://localhost/home/u/b.mp3\nFILE://Server/c%20d.mp3\n");
    }
    const auto p = own.add_playlist("P");
    const auto added = own.add_tracks(p, {list});
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0].second, "file://nas/books/a.mp3");
    EXPECT_EQ(added[1].second, "/home/u/b.mp3");
    EXPECT_EQ(added[2].second, "FILE://Server/c%20d.mp3");
    // One warning covers the whole list: it starts with the list's path, counts the nas and Server
    // entries as 2 and quotes an address as an example.
    const auto warned = logger->matching(LogLevel::Warning, "[PLAYLISTS] " + list.toStdString());
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("2 entries name files on another host"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("file://nas/books/a.mp3"), std::string::npos) << warned[0];
}

TEST_F(PlaylistsServiceTest, SegmentsGetTheirOwnDuration) {
    const auto p = svc->add_playlist("P");
    const QString list = file("image.cue");
    // The list claims 99999 ms, but the segment runs from 10.000 to 70.500 s, so the override
    // holds 60500 ms. Title and artist still come from the list.
    playlist_files[list] = {{"/img.flac#t=10.000,70.500", "Ch 2", "Au", "", 99999, ""}};
    svc->add_tracks(p, {list, "/img.flac#t=0.000,60.000", "/img.flac#t=120.000,0.000", "/img.flac#t=5.000,2.000",
                        "/img.flac", "/img.flac#t=a,b", "/img.flac#t=1e3,2e3"});
    // Ids come in playlist order: 0 is the list's item, 1 to 6 are the entries added directly
    // after it.
    const auto ids_ = ids(p);
    ASSERT_EQ(ids_.size(), 7u);
    EXPECT_EQ(core().meta_overrides().count(ids_[5]), 0u);  // not a segment at all
    EXPECT_EQ(core().meta_overrides().count(ids_[6]), 0u);
    EXPECT_EQ(core().meta_overrides().at(ids_[0]), (MetaOverride{"Ch 2", "Au", "", 60500}));
    // The first chapter of an image starts at 0 s and has a length all the same.
    EXPECT_EQ(core().meta_overrides().at(ids_[1]), (MetaOverride{"", "", "", 60000}));
    // No length can be taken from an end that lies before the start (120 to 0, 5 to 2) or from a
    // path without a segment, so none of these three gets an override.
    EXPECT_EQ(core().meta_overrides().count(ids_[2]), 0u);
    EXPECT_EQ(core().meta_overrides().count(ids_[3]), 0u);
    EXPECT_EQ(core().meta_overrides().count(ids_[4]), 0u);
    // The length worked out from the path reaches playback with neither a playlist file nor a scan
    // behind it.
    EXPECT_EQ(svc->track_playback_metadata(p, ids_[1]).dur_ms, 60000);
}

TEST_F(PlaylistsServiceTest, ScanQueueingFloorsEachTrackAtItsVersion) {
    const auto p = playlist_with({"/a.mp3", "/b.mp3"});
    const auto a = id_at(p, 0), b = id_at(p, 1);
    // Raised by hand so that the floor taken from the record (7) can be told from the 0 of a track
    // that has not been scanned.
    pl(p).tracks[0]->meta_ver = 7;

    // Ids of zero or below and empty paths are dropped first. When nothing is left, the scanner is
    // neither started nor given an empty batch.
    svc->enqueue_metadata_scan({});
    svc->enqueue_metadata_scan({{0, "/x"}, {-3, "/y"}, {5, ""}});
    EXPECT_EQ(scanner->starts(), 0);
    EXPECT_TRUE(scanner->enqueued().empty());

    // Just the entry with id 0 falls out. An id the state does not know stays and gets floor 0,
    // and the repeated track stays twice, so floors and items keep matching one to one in the
    // order given.
    svc->enqueue_metadata_scan({{a, "/a.mp3"}, {0, "/z"}, {999, "/gone.mp3"}, {b, "/b.mp3"}, {a, "/a.mp3"}}, -10);
    ASSERT_EQ(scanner->floors().size(), 1u);
    EXPECT_EQ(scanner->floors()[0], (std::vector<VersionFloor>{{a, 7}, {999, 0}, {b, 0}, {a, 7}}));
    ASSERT_EQ(scanner->enqueued().size(), 1u);
    EXPECT_EQ(scanner->enqueued()[0].priority, -10);
    EXPECT_EQ(scanner->enqueued()[0].items,
              (std::vector<ScanItem>{{a, "/a.mp3"}, {999, "/gone.mp3"}, {b, "/b.mp3"}, {a, "/a.mp3"}}));
    svc->enqueue_metadata_scan({{b, "/b.mp3"}});
    // The second queueing reuses the scanner the first one started; without a priority argument
    // the batch goes in at 0.
    EXPECT_EQ(scanner->starts(), 1);
    EXPECT_EQ(scanner->enqueued()[1].priority, 0);
}

TEST_F(PlaylistsServiceTest, MediaCacheAddressesOfAPlaylist) {
    const auto p = playlist_with({"http://h/b.mp3#t=0.000,10.000", "/local.mp3", "http://h/b.mp3#t=10.000,20.000",
                                  "http://h/live.m3u8", "https://h/c.ogg", "http://h/b.mp3"});
    // The segment part is cut off before comparing, so two segments and the whole of b.mp3 give
    // one address, at the place of the first. The local file and the .m3u8 address are left out.
    EXPECT_EQ(svc->playlist_media_urls(p), (std::vector<QString>{"http://h/b.mp3", "https://h/c.ogg"}));
    EXPECT_TRUE(svc->playlist_media_urls(99).empty());
}

TEST_F(PlaylistsServiceTest, PlaybackMetadataPrefersThePlaylistFilesDuration) {
    const auto p = playlist_with({"/a.mp3", "/b.mp3", "/c.mp3"});
    const auto other = playlist_with({"/d.mp3"});
    // The records are filled by hand, as a scan would leave them: a has stream facts but no
    // duration, b a duration alone. The third track stays bare.
    TrackRef& a = *pl(p).tracks[0];
    a.sample_rate = 44100;
    a.bitrate = 128000;
    a.channels = 2;
    TrackRef& b = *pl(p).tracks[1];
    b.dur_ms = 61000;
    const QString list = file("x.m3u");
    // The first entry gives a duration, the second just a title, so both tracks have an override
    // but only one of those has a length to prefer.
    playlist_files[list] = {{"/e.mp3", "", "", "", 60500, ""}, {"/f.mp3", "T", "", "", 0, ""}};
    svc->add_tracks(p, {list});
    const auto e = id_at(p, 3), f = id_at(p, 4);
    pl(p).tracks[3]->sample_rate = 44100;
    pl(p).tracks[3]->bitrate = 128000;
    pl(p).tracks[3]->channels = 2;
    pl(p).tracks[4]->dur_ms = 5000;

    struct Case {
        std::int64_t pid, tid;
        PlaybackMetadata want;
    };
    // The wanted values are duration, sample rate, bitrate and channels. For e the duration comes
    // from the list and the rest from the record, so the two sources are mixed field by field. A
    // track is found only under its own playlist's id; anything else gives all zeros.
    const Case cases[] = {
        {p, a.track_id, {0, 44100, 128000, 2}}, {p, b.track_id, {61000, 0, 0, 0}},
        {p, e, {60500, 44100, 128000, 2}},      {p, f, {5000, 0, 0, 0}},  // a zero override keeps the scan
        {p, id_at(p, 2), {}},                   {other, a.track_id, {}},  // another playlist's track
        {p, 0, {}},                             {99, a.track_id, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(svc->track_playback_metadata(c.pid, c.tid), c.want) << c.tid;
}

TEST_F(PlaylistsServiceTest, SortKeysMergeByVersion) {
    const auto p = playlist_with({"/a.mp3", "/b.mp3"});
    const auto a = id_at(p, 0), b = id_at(p, 1);
    EXPECT_EQ(svc->update_sort_keys_batch({}), 0);
    // Each item is a track id, three keys and a version. The result counts the tracks that were
    // found, so the unknown 999 is left out and three items give 2.
    EXPECT_EQ(svc->update_sort_keys_batch({{a, "1", "2", "3", 4}, {999, "x", "x", "x", 1}, {b, "b", "", "", 1}}), 2);
    // Version 3 is older than the stored 4: the item still counts as 1 because its track exists,
    // but the keys and version checked below are those of the first batch.
    EXPECT_EQ(svc->update_sort_keys_batch({{a, "old", "old", "old", 3}}), 1);
    EXPECT_EQ(pl(p).tracks[0]->sk_trackno, "1");
    EXPECT_EQ(pl(p).tracks[0]->ver, 4);
    EXPECT_EQ(pl(p).tracks[1]->sk_trackno, "b");
}

TEST(PlaylistsServicePlaceholders, TitlesThatOnlySayWhereTheTrackIs) {
    struct Case {
        const char* title;
        const char* path;
        bool placeholder;
    };
    // A title says nothing when, trimmed and without regard to case, it is empty or equals the
    // path, the file name or the file name without its extension, or when it is a web address. " B
    // " matches b of /a/b.mp3, while "b.mp" is only part of a name and counts as real. Backslashes
    // separate folders too, so "chapter" matches Chapter.mp3.
    const Case cases[] = {
        {"", "/a/b.mp3", true},
        {"   ", "/a/b.mp3", true},
        {"b.mp3", "/a/b.mp3", true},
        {" B ", "/a/b.mp3", true},
        {"/A/B.MP3", "/a/b.mp3", true},
        {"b.mp", "/a/b.mp3", false},
        {"Intro", "/a/b.mp3", false},
        {"Http://x", "/a/b.mp3", true},
        {"HTTPS://anything", "", false},  // no path: nothing to compare with
        {"12://x", "/a/b.mp3", false},
        {"Intro", "", false},
        {"chapter", "C:\\Books\\Chapter.mp3", true},
        {"http://h/s", "http://h/s", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlaylistsService::_is_placeholder_title(c.title, c.path), c.placeholder)
            << c.title << " | " << c.path;
}

TEST_F(PlaylistsServiceTest, ListMergeKeepsWhatIsBetterThanTheScan) {
    // What the track's record holds before the merge; a Case pairs it with one scanned item and
    // the values expected afterwards.
    struct Old {
        QString title, artist, album;
        std::int64_t dur_ms;
        QString cover;
    };
    auto old = [](QString title, QString artist = {}, QString album = {}, std::int64_t dur_ms = 0, QString cover = {}) {
        return Old{std::move(title), std::move(artist), std::move(album), dur_ms, std::move(cover)};
    };
    // Each item carries version 2, and zeros for the numbers the table does not vary. The track id
    // stays 0 until the loop puts in that of the track it has just added.
    auto scan = [](QString title, QString artist = {}, QString album = {}, std::int64_t dur_ms = 0,
                   QString cover = {}) {
        return ListMetaItem{0, 2, std::move(title), std::move(artist), std::move(album), dur_ms, 0, 0, 0, 0,
                            QString(), std::move(cover)};
    };
    struct Case {
        const char* name;
        QString path;
        Old old;
        ListMetaItem scan;  // track id filled in below
        std::optional<MetaOverride> override_;
        QString cover_override;
        QString title, artist, album;
        std::int64_t dur_ms;
        QString cover;
    };
    // A scanned title replaces the stored one only if it says something: not if it is empty, a
    // placeholder for the path, or a repeat of the album, scanned or stored. "one" for /b/one.mp3
    // is itself a placeholder and gives way to the tag. Empty texts, zero durations and empty
    // covers of a scan leave the stored values, and whatever the playlist file gave is laid over
    // the result.
    const Case cases[] = {
        {"chapter title kept against the raw address", "http://h/s", old("Chapter 3"), scan("http://h/s"), {}, "",
         "Chapter 3", "", "", 0, ""},
        {"the override title is laid on again", "http://h/s", old("Chapter 3"), scan("Other"),
         MetaOverride{"Chapter 3", "", "", 0}, "", "Chapter 3", "", "", 0, ""},
        {"a file-name title gives way to a tag", "/b/one.mp3", old("one"), scan("The One"), {}, "", "The One", "", "",
         0, ""},
        {"a title repeating the scanned album stays out", "/b/one.mp3", old("Real"), scan("Album", "", "Album"), {}, "",
         "Real", "", "Album", 0, ""},
        {"a title repeating the stored album stays out", "/b/one.mp3", old("Real", "", "Album"), scan("Album"), {},
         "", "Real", "", "Album", 0, ""},
        {"a different real title wins", "/b/one.mp3", old("Real"), scan("Better"), {}, "", "Better", "", "", 0, ""},
        {"empty stays empty, empty artist keeps the stored", "/b/one.mp3", old("", "Ar"), scan(""), {}, "", "", "Ar",
         "", 0, ""},
        {"zero duration keeps the stored", "/b/one.mp3", old("", "", "", 61000), scan(""), {}, "", "", "", "", 61000,
         ""},
        {"override duration beats the scan", "/b/one.mp3", old(""), scan("", "", "", 61000),
         MetaOverride{"", "OvA", "", 60500}, "", "", "OvA", "", 60500, ""},
        {"cover override beats the scan", "/b/one.mp3", old(""), scan("", "", "", 0, "/scan.png"), {}, "/list.png", "",
         "", "", 0, "/list.png"},
        {"stored cover kept against an empty scan", "/b/one.mp3", old("", "", "", 0, "/old.png"), scan(""), {}, "", "",
         "", "", 0, "/old.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList paths{c.path};
        const auto p = svc->add_playlist("M");
        // Overrides are made by adding a playlist file, so a case that needs one registers a list
        // with the case's path as its single entry and adds that list instead. The playlist id in
        // the name gives every such case a list of its own.
        if (c.override_ || !c.cover_override.isEmpty()) {
            const QString list = file(QString("m%1.m3u").arg(p));
            playlist_files[list] = {{c.path, c.override_ ? c.override_->title : "", c.override_ ? c.override_->artist : "",
                                     c.override_ ? c.override_->album : "", c.override_ ? c.override_->dur_ms : 0,
                                     c.cover_override}};
            paths = {list};
        }
        svc->add_tracks(p, paths);
        TrackRef& t = *pl(p).tracks.at(0);
        // Version 1 makes the scan's version 2 the newer one, so the merge goes ahead. Where the
        // case has a cover override, the cover the add already put on the record is handed back
        // in, not the row's old cover, which is empty there.
        t.set_list_meta(1, c.old.title, c.old.artist, c.old.album, c.old.dur_ms, 0, 0, 0, 0, QString(),
                        c.cover_override.isEmpty() ? c.old.cover : t.cover_ref);
        ListMetaItem item = c.scan;
        item.track_id = t.track_id;
        EXPECT_EQ(svc->update_list_items_batch({item}), 1);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.artist, c.artist);
        EXPECT_EQ(t.album, c.album);
        EXPECT_EQ(t.dur_ms, c.dur_ms);
        EXPECT_EQ(t.cover_ref, c.cover);
        // The record takes over the scan's version even in rows where every stored value was kept.
        EXPECT_EQ(t.meta_ver, 2);
    }

    // Other numbers keep the stored value when the scan has none; older scans count but change
    // nothing; removed tracks are skipped.
    const auto p = playlist_with({"/n.mp3"});
    TrackRef& t = *pl(p).tracks[0];
    t.set_list_meta(3, "T", "", "", 0, 44100, 1000, 2, 77, "MP3");
    ListMetaItem bare = scan("T");
    bare.track_id = t.track_id;
    bare.ver = 3;
    // A negative number stands for no value just as the zeros do; the stored 1000 must remain.
    bare.bitrate = -1;
    ListMetaItem gone = bare;
    gone.track_id = 999;
    // The unknown track 999 is skipped without failing the batch, so two items count as 1.
    EXPECT_EQ(svc->update_list_items_batch({bare, gone}), 1);
    EXPECT_EQ(t.sample_rate, 44100);
    EXPECT_EQ(t.bitrate, 1000);
    EXPECT_EQ(t.file_size, 77);
    EXPECT_EQ(t.ext, "MP3");
    ListMetaItem older = bare;
    older.ver = 2;
    older.title = "Older";
    older.sample_rate = 48000;
    EXPECT_EQ(svc->update_list_items_batch({older}), 1);
    EXPECT_EQ(t.title, "T");
    EXPECT_EQ(svc->update_list_items_batch({}), 0);
}

// The values a playlist file gave its tracks stay over every scan of them, while the copy the add
// kept of them goes with the merge that puts them in the track's record: a list of a hundred
// thousand titled entries would keep a second record of each for the whole session. That copy
// holds nothing the reader made (its texts came from the reader's thread), and neighbours with
// equal values share theirs.
TEST_F(PlaylistsServiceTest, GivenValuesOutlastTheirWaitingCopyWhichHoldsNothingOfTheReader) {
    const auto p = svc->add_playlist("P");
    const QString list = file("lists/given.m3u");
    // The first two share an artist but differ in what else they give: One has a duration, Two has
    // none. The third gives nothing at all.
    playlist_files[list] = {{file("g/1.mp3"), "One", "Au", "", 61000, ""},
                            {file("g/2.mp3"), "Two", "Au", "", 0, ""},
                            {file("g/3.mp3"), "", "", "", 0, ""}};
    const auto added = svc->add_tracks(p, {list});
    ASSERT_EQ(added.size(), 3u);
    const auto one = added[0].first, two = added[1].first, three = added[2].first;
    {
        // These references point into the map that the merge below empties, so they are confined
        // to this block.
        const MetaOverride& ov1 = core().meta_overrides().at(one);
        const MetaOverride& ov2 = core().meta_overrides().at(two);
        EXPECT_EQ(ov1, (MetaOverride{"One", "Au", "", 61000}));
        // Comparing the texts would pass either way, since Qt strings share their data when
        // copied. Only the addresses show that the add made its own copy, and that the two equal
        // artists then share one.
        EXPECT_NE(ov1.title.constData(), playlist_files[list][0].title.constData());
        EXPECT_NE(ov1.artist.constData(), playlist_files[list][0].artist.constData());
        EXPECT_EQ(ov1.artist.constData(), ov2.artist.constData());
    }
    EXPECT_FALSE(core().meta_override(three).has_value());

    auto scan = [](std::int64_t id, std::int64_t ver, QString title, QString artist, std::int64_t dur_ms) {
        return ListMetaItem{id, ver, std::move(title), std::move(artist), "Album", dur_ms, 44100, 0, 0, 0, "mp3", {}};
    };
    // A playlist holds its tracks by pointer and the merges change them in place, so these
    // references stay good through both scans.
    const TrackRef& t1 = *pl(p).tracks[0];
    const TrackRef& t2 = *pl(p).tracks[1];
    EXPECT_EQ(svc->update_list_items_batch({scan(one, 1, "Tag One", "Tag Artist", 60000), scan(two, 1, "Tag Two", "", 59000)}), 2);
    // Both tracks were in the batch, so both waiting copies are gone; from here on the given
    // values have to come from the records.
    EXPECT_TRUE(core().meta_overrides().empty());
    // A rescan still gives way to what the file gave, and only to that.
    EXPECT_EQ(svc->update_list_items_batch({scan(one, 2, "Newer", "Other", 50000), scan(two, 2, "Newer", "Other", 50000)}), 2);
    struct Want {
        const TrackRef* t;
        QString title, artist, album;
        std::int64_t dur_ms;
    };
    // For Two the list gave title and artist but no duration, so its length follows the latest
    // scan, 59000 and then 50000. The album was given for neither and comes from the scan.
    for (const Want& w : {Want{&t1, "One", "Au", "Album", 61000}, Want{&t2, "Two", "Au", "Album", 50000}}) {
        EXPECT_EQ(w.t->title, w.title);
        EXPECT_EQ(w.t->artist, w.artist);
        EXPECT_EQ(w.t->album, w.album);
        EXPECT_EQ(w.t->dur_ms, w.dur_ms);
    }
    // Asking by track id still finds the given values although the map is empty. The duration for
    // Two reads 0, not the scanned 50000: the record keeps what was given apart from what was
    // scanned.
    EXPECT_EQ(core().meta_override(one), (MetaOverride{"One", "Au", "", 61000}));
    EXPECT_EQ(core().meta_override(two), (MetaOverride{"Two", "Au", "", 0}));
    EXPECT_EQ(svc->track_playback_metadata(p, one).dur_ms, 61000);
    const QByteArray exported = svc->export_playlist_bytes(p, "m3u").bytes;
    // The export writes whole seconds, 61000 ms as 61. Two shows both sources in one line: the
    // length from the scan, the title from the file.
    EXPECT_TRUE(exported.contains("#EXTINF:61,One\n")) << exported.toStdString();
    EXPECT_TRUE(exported.contains("#EXTINF:50,Two\n")) << exported.toStdString();

    // A merge that changed nothing (a scan older than the record) leaves the copy waiting.
    const auto q = svc->add_playlist("Q");
    const QString later = file("lists/later.m3u");
    playlist_files[later] = {{"/g/4.mp3", "Four", "", "", 0, ""}};
    const auto four = svc->add_tracks(q, {later}).at(0).first;
    // With the record at version 5, the scan at 4 counts its track but merges nothing. The given
    // title has therefore not reached the record, and dropping the waiting copy here would lose
    // it.
    pl(q).tracks[0]->set_list_meta(5, "Stored", "", "", 0, 0, 0, 0, 0, "mp3");
    EXPECT_EQ(svc->update_list_items_batch({scan(four, 4, "Tag", "", 0)}), 1);
    EXPECT_EQ(core().meta_overrides().count(four), 1u);
    EXPECT_EQ(core().meta_override(four), (MetaOverride{"Four", "", "", 0}));
}

// Adds of an entry or two each, as an import's slices are, copy the paths and the values a file
// gave into the blocks the adds before filled, not into blocks of their own each.
TEST_F(PlaylistsServiceTest, SmallAddsFillTheBlocksOfTheAddsBefore) {
    const auto p = svc->add_playlist("P");
    const QString a = file("lists/a.m3u"), b = file("lists/b.m3u");
    playlist_files[a] = {{"/g/1.mp3", "One", "Au", "", 61000, ""}};
    playlist_files[b] = {{"/g/2.mp3", "Two", "Other", "", 0, ""}};
    const auto one = svc->add_tracks(p, {a}).at(0).first;
    const auto two = svc->add_tracks(p, {b}).at(0).first;
    const auto three = svc->add_tracks(p, {"/g/3.mp3"}).at(0).first;
    // A copy shares its block: its header tells which one.
    const auto block = [](QString v) { return static_cast<const void*>(v.data_ptr().d_ptr()); };
    const TrackRef& t1 = *st()._track_index.find(one);
    const TrackRef& t2 = *st()._track_index.find(two);
    const TrackRef& t3 = *st()._track_index.find(three);
    EXPECT_EQ(block(t2.path), block(t1.path));
    // The third path comes from a plain entry, not from a playlist file, and still goes into the
    // block the first add began.
    EXPECT_EQ(block(t3.path), block(t1.path));
    EXPECT_EQ(t3.path, "/g/3.mp3");
    const auto o1 = core().meta_override(one), o2 = core().meta_override(two);
    ASSERT_TRUE(o1 && o2);
    // Titles are compared with titles and artists with artists; whether both kinds lie in one
    // block is left open.
    EXPECT_EQ(block(o2->title), block(o1->title));
    EXPECT_EQ(block(o2->artist), block(o1->artist));
    EXPECT_EQ(*o1, (MetaOverride{"One", "Au", "", 61000}));
    EXPECT_EQ(*o2, (MetaOverride{"Two", "Other", "", 0}));
}

TEST_F(PlaylistsServiceTest, AStagedStateReplacesTheLiveOneWhole) {
    const auto p = playlist_with({"/a.mp3", "/b.mp3"}, "Live");
    const QString list = file("o.m3u");
    playlist_files[list] = {{"/c.mp3", "T", "", "", 1000, "/c.png"}};
    svc->add_tracks(p, {list});
    core().latch_playing_context(p, id_at(p, 0));
    // Read before the replacement, since the check afterwards needs the live counter and not the
    // staged one.
    const auto live_next_tid = st()._next_tid;
    // Without an override in the live state, the empty maps after the replacement would prove
    // nothing.
    ASSERT_FALSE(core().meta_overrides().empty());

    PlaylistsState staged;
    auto d = std::make_unique<Playlist>(4, "Default");  // an older state's Default
    d->tracks.push_back(std::make_unique<TrackRef>(2, 4, "/restored.mp3"));
    auto q = std::make_unique<Playlist>(2, "Q");
    q->tracks.push_back(std::make_unique<TrackRef>(1, 2, "/q.mp3"));
    staged._playlists.push_back(std::move(q));
    staged._playlists.push_back(std::move(d));
    // The active playlist refers to the Default by its old id 4, so it has to follow when that
    // playlist is moved to the front and renumbered to 0, as its track's owner id does.
    staged._active_pid = 4;
    staged._repeat_mode = 2;
    // Both counters are staged lower than the ids in use, so the replacement has to raise them
    // itself: the next playlist id becomes 4 + 1 = 5, from the id Default had in the staged state.
    staged._next_tid = 1;
    staged._next_pid = 1;
    core().replace_state(std::move(staged));

    EXPECT_EQ(svc->snapshot().playlists.size(), 2u);
    EXPECT_EQ(st()._playlists[0]->playlist_id, 0);
    EXPECT_EQ(st()._playlists[0]->tracks[0]->playlist_id, 0);
    EXPECT_EQ(st()._active_pid, 0);
    EXPECT_EQ(st()._repeat_mode, 2);
    EXPECT_EQ(st()._next_tid, live_next_tid);  // never lowered
    EXPECT_EQ(st()._next_pid, 5);  // above every stored id
    EXPECT_EQ(st()._playing_pid, p);           // the playing context stays
    EXPECT_TRUE(core().meta_overrides().empty());
    EXPECT_TRUE(core().cover_overrides().empty());
    EXPECT_FALSE(svc->immediate_now_playing_cover(0, 2).has_value());
    expect_index_consistent();
    // The first add after the replacement takes the counter carried over from the live state,
    // although the staged tracks have only ids 1 and 2.
    EXPECT_EQ(svc->add_tracks(0, {"/new.mp3"})[0].first, live_next_tid);
}

TEST_F(PlaylistsServiceTest, AnUnreadableStoredStateChangesNothing) {
    const auto p = playlist_with({"/a.mp3"}, "Live");
    // The exported bytes stand for the whole state, so comparing them also catches a change that
    // the two counts below would miss.
    const QByteArray before = svc->export_state_bytes();
    const QByteArray blob("PLS4 but not really", 19);
    EXPECT_FALSE(svc->import_state_bytes(blob));
    // The playlist that exists from the start and "Live".
    EXPECT_EQ(st()._playlists.size(), 2u);
    EXPECT_EQ(pl(p).tracks.size(), 1u);
    EXPECT_EQ(svc->export_state_bytes(), before);
    // Empty input is refused like any other unreadable state; it is not taken for a state without
    // playlists.
    EXPECT_FALSE(svc->import_state_bytes(QByteArray()));
    EXPECT_EQ(svc->export_state_bytes(), before);
}

}  // namespace
}  // namespace vantoli
