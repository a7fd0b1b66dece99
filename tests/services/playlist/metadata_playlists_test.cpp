// The scanner behind the real playlists service: added tracks get their tags and stream facts,
// sort by the stored keys, and the playing track's embedded picture becomes its cover. The merge
// is done here as the playlists bus gateway does it on the bus thread.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <set>

#include "support/audio_gen.h"
#include "support/scripted_extractor.h"
#include "support/test_http_server.h"
#include "support/wait.h"
#include "vantoli/services/playlist/metadata_service.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {
namespace {

// A file that cannot be opened reads as an empty array, the same as an empty file.
QByteArray read_whole_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class MetadataPlaylists : public ::testing::Test {
protected:
    // The archive base and its memos are static on TamselExtractor, so they outlive the fixture.
    // The base points at the local server before the service starts, and the memos are emptied so
    // that an answer kept from an earlier test cannot replace a request that this one counts.
    void SetUp() override {
        TamselExtractor::_set_archive_base_for_tests(QString::fromStdString(server.url("")));
        TamselExtractor::_clear_archive_memos_for_tests();
        PlaylistsService::Options options;
        options.metadata = meta;
        svc = std::make_unique<PlaylistsService>(nullptr, options);
        svc->start();
    }
    // The static base is unset again because the server it names dies with the fixture; a later
    // test would otherwise send its archive requests to a closed port.
    void TearDown() override {
        svc->stop();
        TamselExtractor::_set_archive_base_for_tests({});
        TamselExtractor::_clear_archive_memos_for_tests();
    }

    // Waits for the scan progress to reach done for `count` scans, then merges every changed
    // row into the track records.
    void merge_when_done(std::int64_t count) {
        // Empty queues alone do not show that the scans ran, so the done count has to match too. A
        // failed ASSERT returns from this helper only, and the calling test goes on.
        ASSERT_TRUE(wait_until([&] {
            const ScanStats s = meta->stats();
            return s.queued == 0 && s.inflight == 0 && s.done == count;
        }));
        EXPECT_EQ(meta->stats().errors, 0);
        // Popping takes the ids off the changed list, so the loop ends at the first empty batch.
        // The cover check at the end of the first test depends on the list having been drained
        // here.
        for (;;) {
            const auto ids = meta->pop_changed_ids(1500);
            if (ids.empty()) break;
            // Sort keys and row data go in through separate calls, and both are needed:
            // force_sort_playlist orders by the keys, while tracks_page shows the row data.
            svc->update_sort_keys_batch(meta->get_sort_keys_items(ids));
            svc->update_list_items_batch(rows_of<ListMetaItem>(meta->get_batch(ids, PROJECTION_LIST_ITEMS, {})));
        }
    }

    // Keyed by track id, so lookups do not depend on the playlist's order. It takes one page of at
    // most 1000 rows; an id that is not in it yields a default row through operator[].
    std::map<std::int64_t, TrackListItem> rows(std::int64_t pid) {
        std::map<std::int64_t, TrackListItem> out;
        for (const auto& r : svc->tracks_page(pid, 0, 1000).rows) out[r.track_id] = r;
        return out;
    }

    // Members are destroyed in reverse order: the playlists service goes first, then this
    // fixture's hold on the scanner, then the server, and last the directory whose files the
    // server hands out.
    QTemporaryDir dir;
    TestHttpServer server;
    std::shared_ptr<MetadataService> meta = std::make_shared<MetadataService>(2);
    std::unique_ptr<PlaylistsService> svc;
};

TEST_F(MetadataPlaylists, AddedTracksFillTheirRowsSortByTheirKeysAndGiveTheCover) {
    struct Book {
        AudioCodec codec;
        const char* title;
        const char* artist;
        int track;
    };
    // The three books come in a different order by position, by track number and by title, so
    // neither sort below can pass by leaving the list as it was added.
    const Book books[] = {{AudioCodec::MP3, "Wolves", "Bea", 2},
                          {AudioCodec::FLAC, "the Apples", "Cid", 3},
                          {AudioCodec::VORBIS, "Mice", "Abe", 1}};
    QStringList paths;
    for (const Book& b : books) {
        AudioParams s;
        s.codec = b.codec;
        s.seconds = 1.0;
        s.tags.title = b.title;
        s.tags.artist = b.artist;
        s.tags.track = b.track;
        // The picture is written to front.png in the test's directory and embedded in the MP3
        // alone; the cover check at the end compares against that file.
        if (b.codec == AudioCodec::MP3) s.cover_path = generate_image(dir.path(), ImageSpec{}, "front.png");
        paths << generate_audio(dir.path(), s);
    }
    // This file gets no tags, so its title has to fall back to the address. Its 22050 Hz and 3
    // seconds differ from the local tracks, which shows that the facts came from this source.
    AudioParams remote;
    remote.codec = AudioCodec::MP3;
    remote.seconds = 3.0;
    remote.sample_rate = 22050;
    const QString remote_file = generate_audio(dir.path(), remote);
    server.serve_file("/books/remote.mp3", remote_file.toStdString());
    TestHttpRoute radio;
    radio.icy_stream = true;
    radio.icy_br = 64;
    server.serve("/radio", radio);
    const QString finite = QString::fromStdString(server.url("/books/remote.mp3"));
    const QString live = QString::fromStdString(server.url("/radio"));
    // The order of paths fixes the indexes used below: 0 to 2 are the local books, 3 the finite
    // remote file, 4 the live stream.
    paths << finite << live;

    const std::int64_t pid = svc->add_playlist("Books");
    const auto added = svc->add_tracks(pid, paths);
    // An ASSERT, since id() indexes the list up to 4 without a bounds check.
    ASSERT_EQ(added.size(), 5u);
    svc->enqueue_metadata_scan(added, 0);
    merge_when_done(5);

    auto r = rows(pid);
    const auto id = [&](int i) { return added[std::size_t(i)].first; };
    EXPECT_EQ(r[id(0)].title, "Wolves");
    EXPECT_EQ(r[id(0)].artist, "Bea");
    EXPECT_EQ(r[id(0)].ext, "MP3");
    // The tolerance leaves room for the whole frames and padding that an MP3 encoder adds to the
    // one second asked for.
    EXPECT_NEAR(double(r[id(0)].dur_ms), 1000.0, 100.0);
    EXPECT_EQ(r[id(1)].sample_rate, 44100);
    EXPECT_EQ(r[id(1)].channels, 2);
    EXPECT_GT(r[id(2)].bitrate, 0);
    EXPECT_GE(r[id(0)].meta_ver, 1);

    EXPECT_EQ(r[id(3)].title, finite);
    EXPECT_EQ(r[id(3)].sample_rate, 22050);
    EXPECT_NEAR(double(r[id(3)].dur_ms), 3000.0, 150.0);
    EXPECT_EQ(r[id(3)].file_size, QFileInfo(remote_file).size());
    EXPECT_EQ(r[id(3)].ext, "MP3");

    // The live stream: its address as title, "URL", its header facts, one one-byte request.
    EXPECT_EQ(r[id(4)].title, live);
    EXPECT_EQ(r[id(4)].ext, "URL");
    // The stream announces 64 kilobits per second in its header, and the row holds bits per
    // second: 64 * 1000 = 64000.
    EXPECT_EQ(r[id(4)].bitrate, 64000);
    EXPECT_EQ(r[id(4)].dur_ms, 0);
    ASSERT_EQ(server.request_count("/radio"), 1);
    EXPECT_EQ(server.requests("/radio")[0].range, "bytes=0-0");

    // Sorting by the stored keys: track number, then title without its leading "the ".
    const std::vector<std::int64_t> local = {id(0), id(1), id(2)};
    ASSERT_TRUE(svc->force_sort_playlist(pid, 1));
    auto order = svc->playlist_track_ids(pid);
    // The two remote tracks have no track number or title tag, so their places are left out of the
    // check. Erasing keeps the remaining ids in their sorted order.
    std::erase_if(order, [&](std::int64_t t) { return std::find(local.begin(), local.end(), t) == local.end(); });
    // Track numbers 1, 2, 3 belong to Mice, Wolves and the Apples, hence indexes 2, 0, 1.
    EXPECT_EQ(order, (std::vector<std::int64_t>{id(2), id(0), id(1)}));
    ASSERT_TRUE(svc->force_sort_playlist(pid, 3));
    order = svc->playlist_track_ids(pid);
    std::erase_if(order, [&](std::int64_t t) { return std::find(local.begin(), local.end(), t) == local.end(); });
    // Without the article the titles sort as Apples, Mice, Wolves, hence 1, 2, 0. With it kept,
    // Mice would come first.
    EXPECT_EQ(order, (std::vector<std::int64_t>{id(1), id(2), id(0)}));

    // The playing track's embedded picture becomes the cover, byte for byte.
    const QString cover = svc->resolve_now_playing_cover(pid, id(0), paths[0]);
    // The cover file is named after the track id, and its extension follows the embedded picture's
    // format.
    EXPECT_EQ(QFileInfo(cover).fileName(), QString("track_%1.png").arg(id(0)));
    EXPECT_EQ(read_whole_file(cover), read_whole_file(dir.filePath("front.png")));
    EXPECT_TRUE(meta->pop_changed_ids(0).empty());  // the cover read stores nothing
}

TEST_F(MetadataPlaylists, TwoArchiveLinksOfOneItemCostOneMetadataRequest) {
    TestHttpRoute doc;
    // The length is a string in seconds, so "2.5" becomes 2500 ms. The second file has no length,
    // and its duration is not checked.
    doc.body = R"({"files":[{"name":"01.mp3","title":"One","creator":"Reader","length":"2.5"},
                            {"name":"02.mp3","title":"Two","creator":"Reader"}]})";
    server.serve("/metadata/some-book", doc);
    const std::int64_t pid = svc->add_playlist("Archive");
    const auto added = svc->add_tracks(pid, {"https://pubarchive.org/download/some-book/01.mp3",
                                             "https://pubarchive.org/download/some-book/02.mp3"});
    svc->enqueue_metadata_scan(added, 0);
    merge_when_done(2);
    auto r = rows(pid);
    EXPECT_EQ(r[added[0].first].title, "One");
    EXPECT_EQ(r[added[0].first].artist, "Reader");
    EXPECT_EQ(r[added[0].first].dur_ms, 2500);
    EXPECT_EQ(r[added[1].first].title, "Two");
    // Both links name the item some-book, so the answer fetched for one has to serve the other,
    // even if two scans run at the same time.
    EXPECT_EQ(server.request_count("/metadata/some-book"), 1);
}

// Tracks that leave their playlists while their scans wait: the scanner reads none of them and
// keeps nothing of them, whichever way they left. One worker is held on the first track's read,
// so every removal lands before the scans it concerns.
TEST(MetadataPlaylistsRemoval, RemovedTracksAreNeverReadAndLeaveNothingBehind) {
    QTemporaryDir dir;
    AudioParams params;
    params.codec = AudioCodec::MP3;
    params.seconds = 0.3;
    params.tags.title = "Kept Chapter";
    const QString kept_file = generate_audio(dir.path(), params);
    params.tags.title = "Imported Chapter";
    const QString imported_file = generate_audio(dir.path(), params);

    // A stored state of three tracks, whose ids 1 to 3 are those the live tracks start with.
    QByteArray stored;
    {
        PlaylistsService::Options options;
        options.metadata = std::make_shared<MetadataService>(1);
        PlaylistsService other(nullptr, options);
        // Nothing is scanned here, so the exported state carries three tracks without read
        // metadata. The id is asserted because the checks for the import case count on ids 1 to 3.
        ASSERT_EQ(other.add_tracks(0, {imported_file, imported_file, imported_file}).front().first, 1);
        stored = other.export_state_bytes();
    }

    struct Case {
        const char* name;
        std::function<void(PlaylistsService&, std::int64_t book, const std::vector<std::int64_t>& ids)> remove;
        bool kept_stays;    // the track of the other playlist is still there
        bool imports;       // the stored state's tracks are read instead
    };
    const Case cases[] = {
        {"tracks removed", [](PlaylistsService& s, std::int64_t book, const std::vector<std::int64_t>& ids) {
             EXPECT_EQ(s.remove_tracks(book, ids), static_cast<std::int64_t>(ids.size()));
         }, true, false},
        {"playlist removed", [](PlaylistsService& s, std::int64_t book, const std::vector<std::int64_t>&) {
             EXPECT_TRUE(s.remove_playlist(book));
         }, true, false},
        {"all playlists removed", [](PlaylistsService& s, std::int64_t, const std::vector<std::int64_t>&) {
             EXPECT_TRUE(s.remove_all_playlist());
         }, false, false},
        {"state imported", [&](PlaylistsService& s, std::int64_t, const std::vector<std::int64_t>&) {
             EXPECT_TRUE(s.import_state_bytes(stored));
         }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reads = std::make_shared<ScriptedExtractor>();
        // Chapter paths name files that do not exist and get a bare entry at once; the generated
        // files go through the real extractor, so their titles can be checked.
        reads->answer = [](std::int64_t id, const QString& path) {
            return path.endsWith(".mp3") && QFileInfo::exists(path) ? TamselExtractor().extract(id, path)
                                                                   : MetadataEntry(id, path);
        };
        auto meta = std::make_shared<MetadataService>(reads, 1);
        PlaylistsService::Options options;
        options.metadata = meta;
        PlaylistsService svc(nullptr, options);

        const std::int64_t book = svc.add_playlist("Book");
        QStringList chapters;
        for (int i = 0; i < 2000; ++i) chapters << dir.filePath(QString("book/%1.mp3").arg(i));
        const auto added = svc.add_tracks(book, chapters);
        std::vector<std::int64_t> ids;
        for (const auto& [id, path] : added) ids.push_back(id);
        const std::int64_t gate = ids.front();
        // The hold has to be in place before the first track is queued, or the worker could finish
        // it early. Once wait_entered returns, the single worker is stuck in that read and
        // everything queued afterwards stays waiting.
        reads->hold(gate);
        svc.enqueue_metadata_scan({added.front()}, -20);
        reads->wait_entered(gate);
        svc.enqueue_metadata_scan(added, 0);
        const std::int64_t other = svc.add_playlist("Other");
        const auto kept = svc.add_tracks(other, {kept_file});
        svc.enqueue_metadata_scan(kept, 0);

        // The first track's read is still in flight at this point, so its result arrives only
        // after the track has gone and has to be dropped.
        c.remove(svc, book, ids);
        reads->release(gate);
        ASSERT_TRUE(wait_until([&] {
            const ScanStats st = meta->stats();
            return st.queued == 0 && st.inflight == 0;
        }));

        // Read: the held track, then only what is still in a playlist.
        std::vector<ScanItem> expected = {added.front()};
        if (c.kept_stays) expected.push_back(kept.front());
        // The test queues nothing for these three, so the import itself has to start their scans.
        if (c.imports)
            for (std::int64_t id = 1; id <= 3; ++id) expected.emplace_back(id, imported_file);
        // The order counts as well: with one worker the reads happen one after another. The held
        // track appears once, although it was queued twice.
        EXPECT_EQ(reads->calls(), expected);

        const std::set<std::int64_t> changed = [&] {
            const auto popped = meta->pop_changed_ids(0);
            return std::set<std::int64_t>(popped.begin(), popped.end());
        }();
        std::vector<std::int64_t> left_behind;
        for (const std::int64_t id : ids) {
            const auto e = meta->entry_for_track_id(id);
            if (c.imports && id <= 3) {
                // The id is a stored track's now: its entry is that track's, not the book's.
                ASSERT_NE(e, nullptr) << id;
                EXPECT_EQ(e->path, imported_file);
                EXPECT_EQ(e->title, "Imported Chapter");
                continue;
            }
            // A removed track counts as left behind if it still has an entry or is still reported
            // as changed. Ids are collected first, so a failure gives one count instead of up to
            // 2000 messages.
            if (e || changed.count(id)) left_behind.push_back(id);
        }
        EXPECT_EQ(left_behind.size(), 0u);
        const auto kept_entry = meta->entry_for_track_id(kept.front().first);
        if (c.kept_stays) {
            ASSERT_NE(kept_entry, nullptr);
            EXPECT_EQ(kept_entry->title, "Kept Chapter");
        } else {
            EXPECT_EQ(kept_entry, nullptr);
        }
        svc.stop();
    }
}

}  // namespace
}  // namespace vantoli
