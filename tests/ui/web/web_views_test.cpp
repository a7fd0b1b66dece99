// The browser views' state records: what each operation keeps, what it leaves out, and that a
// failing operation leaves the record as it was. (The frames they send are checked through a real
// server in the WebSocket tests.)

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"
#include "vantoli/domain/media_technical_info.h"
#include "vantoli/ui/web/web_views.h"

namespace vantoli {
namespace {

QVariant row(QVariantList values) { return QVariant(values); }

QVariantList full_row(qlonglong id, const QString& path) {
    return {id, path, 0, "T", "A", "B", 1000, 44100, 128, 2, 2048, "MP3"};
}

QVariant playlist(qlonglong id, const QString& name, QVariantList rows) {
    return QVariant(QVariantList{id, name, QVariant(rows)});
}

struct Views : ::testing::Test {
    std::shared_ptr<WebBroadcaster> bc = std::make_shared<WebBroadcaster>();
    WebPlaylistsView pl{bc};
    WebTransportView tr{bc};
    WebBookmarksView bm{bc};
    WebWaveformView wf{bc};

    OrderedJson playlists() const { return to_json(*pl.state()); }
    OrderedJson transport() const { return to_json(*tr.state()); }
    OrderedJson waveform() const { return to_json(*wf.state()); }
};

TEST_F(Views, SnapshotKeepsGoodRowsAndFailsWholeOnABadPlaylist) {
    QVariantList missing = full_row(3, "/b.mp3");
    missing[3] = QVariant();
    missing[6] = QVariant();
    missing[11] = QVariant();
    QVariantList eleven = full_row(2, "/x.mp3");
    eleven.removeLast();
    pl.apply_snapshot(QVariantList{playlist(0, "Default", {row(full_row(1, "/a.mp3")), row(eleven), row(missing),
                                                           row({"notanumber", "/y.mp3", 0, "", "", "", 0, 0, 0, 0, 0, ""})}),
                                   playlist(4, "Книги", {})},
                      4, 1, 2);
    const OrderedJson s = playlists();
    EXPECT_EQ(s["active_id"], 4);
    ASSERT_EQ(s["playlists"].size(), 2u);
    const OrderedJson& tracks = s["playlists"][0]["tracks"];
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0]["id"], 1);
    EXPECT_EQ(tracks[1]["id"], 3);
    EXPECT_EQ(tracks[1]["title"], "");
    EXPECT_EQ(tracks[1]["dur_ms"], 0);
    EXPECT_EQ(tracks[1]["ext"], "");
    EXPECT_EQ(tracks[1]["technical_info"],
              format_media_technical_info("/b.mp3", "", 44100, 128, 2, 2048, 0).toStdString());
    EXPECT_EQ(s["playlists"][1]["name"], "Книги");

    const std::string before = playlists().dump();
    EXPECT_THROW(pl.apply_snapshot(QVariantList{playlist(9, "ok", {}), QVariant(QVariantList{1, "four", QVariantList{}, 4})}, 0, 0, 0),
                 Error);
    EXPECT_THROW(pl.apply_snapshot(QVariantList{playlist(9, "ok", {}), QVariant(QVariantList{"x", "bad id", QVariantList{}})}, 0, 0, 0),
                 Error);
    EXPECT_EQ(playlists().dump(), before);
}

TEST_F(Views, PlaylistEditsFollowTheEventsEvenWithRepeatedOrUnknownIds) {
    pl.add_playlist(0, "Default");
    pl.add_playlist(7, "first");
    pl.add_playlist(7, "second");
    pl.rename_playlist(7, "renamed");
    EXPECT_EQ(playlists()["playlists"][1]["name"], "renamed");
    EXPECT_EQ(playlists()["playlists"][2]["name"], "second");
    pl.set_active_playlist(7);
    pl.remove_playlist(7);
    EXPECT_EQ(playlists()["playlists"].size(), 1u);
    EXPECT_EQ(playlists()["active_id"], 7);  // a removed active playlist stays until told otherwise
    pl.set_active_playlist(99);
    EXPECT_EQ(playlists()["active_id"], 99);

    TrackListItem a;
    a.track_id = 10;
    a.path = "/a.mp3";
    TrackListItem b = a;
    b.track_id = 11;
    b.path = "/b.mp3";
    const std::string before_unknown = playlists().dump();
    pl.append_tracks(42, {a});
    EXPECT_EQ(playlists().dump(), before_unknown);
    pl.append_tracks(0, {a, b});
    ASSERT_EQ(playlists()["playlists"][0]["tracks"].size(), 2u);

    // Metadata: an unknown id is ignored, a known one is overwritten whole, path included.
    QVariantList meta = full_row(11, "/moved/b.flac");
    pl.apply_tracks_meta(0, QVariantList{row(full_row(999, "/nowhere.mp3")), row(meta), row({"junk"})});
    const OrderedJson tracks = playlists()["playlists"][0]["tracks"];
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0]["path"], "/a.mp3");
    EXPECT_EQ(tracks[1]["path"], "/moved/b.flac");
    EXPECT_EQ(tracks[1]["title"], "T");
    EXPECT_EQ(tracks[1]["sample_rate"], 44100);
}

TEST_F(Views, ManyAddsAndUpdatesKeepOrderAndEarlierSnapshotsUnchanged) {
    pl.add_playlist(1, "big");
    for (int batch = 0; batch < 5; ++batch) {
        QList<TrackListItem> items;
        for (int i = 0; i < 700; ++i) {
            TrackListItem t;
            t.track_id = batch * 700 + i + 1;
            t.path = QString("/t/%1.mp3").arg(t.track_id);
            items << t;
        }
        pl.append_tracks(1, items);
    }
    const auto before = pl.state();
    QList<TrackListItem> meta;
    for (qlonglong id : {1LL, 700LL, 701LL, 3500LL}) {
        TrackListItem t;
        t.track_id = id;
        t.path = QString("/t/%1.mp3").arg(id);
        t.title = QString("title %1").arg(id);
        meta << t;
    }
    pl.apply_tracks_meta(1, QVariant::fromValue(meta));
    const OrderedJson now = playlists()["playlists"][0]["tracks"];
    ASSERT_EQ(now.size(), 3500u);
    for (std::size_t i = 0; i < now.size(); ++i) ASSERT_EQ(now[i]["id"], i + 1) << i;
    for (std::size_t i : {0u, 699u, 700u, 3499u}) EXPECT_EQ(now[i]["title"], "title " + std::to_string(i + 1));
    EXPECT_EQ(now[1]["title"], "");
    // A handle taken before the update still shows the state of then.
    EXPECT_EQ(to_json(*before)["playlists"][0]["tracks"][0]["title"], "");
}

// Adds of any size keep the pieces full, so a record holds about one piece per CHUNK_TRACKS
// tracks and each add copies at most one piece: a handle taken before an add keeps its rows, and
// the pieces it shares with later records are the same objects, not copies.
TEST_F(Views, AddsOfAnySizeShareFullPiecesAndLeaveEarlierHandlesAsTheyWere) {
    constexpr std::size_t N = WebPlaylistEntry::CHUNK_TRACKS;
    pl.add_playlist(0, "Default");
    pl.add_playlist(1, "grown");
    std::vector<std::shared_ptr<const WebPlaylistsState>> handles{pl.state()};
    std::vector<std::int64_t> ids;
    std::int64_t next = 1;
    for (std::size_t size : {std::size_t{1}, std::size_t{7}, N - 8, N, N + 1, std::size_t{3}, 2 * N + 5, N - 1,
                             std::size_t{1}}) {
        QList<TrackListItem> items;
        for (std::size_t i = 0; i < size; ++i) {
            TrackListItem t;
            t.track_id = next++;
            t.path = QString("/t/%1.mp3").arg(t.track_id);
            items << t;
            ids.push_back(t.track_id);
        }
        pl.append_tracks(1, items);
        handles.push_back(pl.state());
    }

    auto ids_of = [](const WebPlaylistsState& s) {
        std::vector<std::int64_t> out;
        for (const auto& c : s.playlists.at(1).chunks)
            for (const WebTrackPayload& t : *c) out.push_back(t.id);
        return out;
    };
    std::size_t count = 0;
    for (std::size_t h = 0; h < handles.size(); ++h) {
        const WebPlaylistEntry& e = handles[h]->playlists.at(1);
        // Each handle still holds exactly the rows added before it was taken.
        const std::vector<std::int64_t> got = ids_of(*handles[h]);
        count = got.size();
        ASSERT_EQ(got, std::vector<std::int64_t>(ids.begin(), ids.begin() + std::ptrdiff_t(count))) << h;
        for (std::size_t c = 0; c + 1 < e.chunks.size(); ++c) ASSERT_EQ(e.chunks[c]->size(), N) << h;
        EXPECT_TRUE(handles[h]->playlists.at(0).chunks.empty());
        if (h == 0) continue;
        // The full pieces of the record before are shared, not copied.
        const WebPlaylistEntry& before = handles[h - 1]->playlists.at(1);
        for (std::size_t c = 0; c < before.chunks.size(); ++c) {
            if (before.chunks[c]->size() == N) {
                EXPECT_EQ(before.chunks[c].get(), e.chunks[c].get()) << h << " " << c;
            }
        }
    }
    EXPECT_EQ(count, ids.size());
    EXPECT_EQ(pl.state()->playlists.at(1).track_count(), ids.size());
    EXPECT_EQ(playlists()["playlists"][1]["tracks"].size(), ids.size());
}

// Updates by id find their rows in whatever order the ids stand, across pieces.
TEST_F(Views, MetadataFindsRowsWhateverTheOrderOfIds) {
    constexpr int COUNT = 1500;  // three pieces
    auto id_at = [](int i) { return qlonglong((i * 7919) % COUNT + 1); };
    QVariantList rows;
    for (int i = 0; i < COUNT; ++i) rows << row(full_row(id_at(i), QString("/t/%1.mp3").arg(i)));
    pl.apply_snapshot(QVariantList{playlist(3, "scrambled", rows)}, 3, 0, 0);
    // The rows holding each piece's smallest and largest id, and the pieces' ends; one row per
    // update, so no other id of the update leads the search into the row's piece.
    std::vector<int> at;
    constexpr int N = int(WebPlaylistEntry::CHUNK_TRACKS);
    for (int begin = 0; begin < COUNT; begin += N) {
        const int end = std::min(begin + N, COUNT);
        int lo = begin, hi = begin;
        for (int i = begin; i < end; ++i) {
            if (id_at(i) < id_at(lo)) lo = i;
            if (id_at(i) > id_at(hi)) hi = i;
        }
        for (int i : {begin, lo, hi, end - 1})
            if (std::find(at.begin(), at.end(), i) == at.end()) at.push_back(i);
    }
    for (int i : at) {
        QVariantList m = full_row(id_at(i), QString("/new/%1.flac").arg(i));
        m[3] = QString("updated %1").arg(i);
        pl.apply_tracks_meta(3, QVariantList{row(m)});
    }
    pl.apply_tracks_meta(3, QVariantList{row(full_row(COUNT + 1, "/unknown.mp3"))});
    const OrderedJson tracks = playlists()["playlists"][0]["tracks"];
    ASSERT_EQ(tracks.size(), std::size_t(COUNT));
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(tracks[std::size_t(i)]["id"], id_at(i)) << i;
        const bool updated = std::find(at.begin(), at.end(), i) != at.end();
        ASSERT_EQ(tracks[std::size_t(i)]["title"], updated ? "updated " + std::to_string(i) : std::string("T")) << i;
        if (updated) {
            EXPECT_EQ(tracks[std::size_t(i)]["path"], "/new/" + std::to_string(i) + ".flac");
        }
    }
}

// Rows with equal details share them; each row's technical line is still its own path's.
// Removed tracks leave the record and a new order is taken, in a playlist of several pieces; the
// other playlists, and a handle taken before, keep their rows.
TEST_F(Views, RemovedAndReorderedTracksFollowTheService) {
    pl.add_playlist(0, "Default");
    pl.add_playlist(5, "other");
    QList<TrackListItem> items;
    for (int i = 1; i <= 1200; ++i) {
        TrackListItem t;
        t.track_id = i;
        t.path = QString("/t/%1.mp3").arg(i);
        items << t;
    }
    pl.append_tracks(0, items);
    pl.append_tracks(5, items.mid(0, 2));
    const auto ids = [this](int at) {
        std::vector<std::int64_t> out;
        const OrderedJson all = playlists();
        for (const OrderedJson& t : all["playlists"][at]["tracks"]) out.push_back(t["id"]);
        return out;
    };
    const auto before = pl.state();

    pl.remove_tracks(0, {2, 600, 1200, 9999});
    std::vector<std::int64_t> want;
    for (std::int64_t i = 1; i <= 1200; ++i)
        if (i != 2 && i != 600 && i != 1200) want.push_back(i);
    EXPECT_EQ(ids(0), want);
    EXPECT_EQ(ids(1), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(to_json(*before)["playlists"][0]["tracks"].size(), 1200u);
    EXPECT_EQ(playlists()["playlists"][0]["tracks"][1]["path"], "/t/3.mp3");

    // Ids the new order names come first in its order; the rest keep theirs.
    pl.reorder_tracks(0, {5, 1, 777});
    const std::vector<std::int64_t> now = ids(0);
    ASSERT_EQ(now.size(), want.size());
    EXPECT_EQ(std::vector<std::int64_t>(now.begin(), now.begin() + 4), (std::vector<std::int64_t>{5, 1, 777, 3}));

    pl.remove_tracks(7, {1});  // no such playlist: nothing changes
    EXPECT_EQ(ids(0), now);
    pl.remove_tracks(0, now);
    EXPECT_TRUE(playlists()["playlists"][0]["tracks"].empty());
    EXPECT_EQ(ids(1), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(Views, EqualDetailsAreSharedAndTechnicalLinesFollowEachPath) {
    pl.add_playlist(0, "Default");
    const std::vector<QString> paths = {"/a.mp3", "/b.mp3", "/c.ogg", "/d.mp3", "http://host/e.mp3", "/f", "/g.mp3"};
    QList<TrackListItem> items;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        TrackListItem t;
        t.track_id = qint64(i + 1);
        t.path = paths[i];
        items << t;
    }
    TrackListItem tagged = items[0];
    tagged.track_id = 99;
    tagged.title = "tagged";
    tagged.file_size = 2048;
    items << tagged;
    pl.append_tracks(0, items);

    const auto s = pl.state();
    const WebTrackChunk& rows = *s->playlists.at(0).chunks.at(0);
    ASSERT_EQ(rows.size(), paths.size() + 1);
    const OrderedJson tracks = playlists()["playlists"][0]["tracks"];
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(tracks[i]["technical_info"], format_media_technical_info(paths[i], "", 0, 0, 0, 0, 0).toStdString())
            << paths[i].toStdString();
    EXPECT_EQ(tracks[7]["technical_info"], format_media_technical_info("/a.mp3", "", 0, 0, 0, 2048, 0).toStdString());
    EXPECT_EQ(tracks[7]["title"], "tagged");
    EXPECT_EQ(tracks[0]["title"], "");
    // The untagged rows are alike in all but id and path, whatever their kind: the technical
    // line is formed from each row's own path as it is written.
    for (std::size_t i = 1; i < paths.size(); ++i) EXPECT_EQ(rows[0].details.get(), rows[i].details.get()) << i;
    EXPECT_NE(rows[0].details.get(), rows[7].details.get());
}

TEST_F(Views, DevicesBackendsAndPlayingState) {
    AudioMenuState devices;
    devices.devices = QVariant(QVariantList{QVariant(QVariantList{"Null", "ALSA", 2, 0, 0}), QVariant(QVariantList{"short", 1}),
                                            QVariant(QVariantList{QVariant(), QVariant(), QVariant(), QVariant()}),
                                            QVariant(QVariantList{"default", "ALSA", 32, 7, 1})});
    tr.sync_audio_menu_state(devices);
    EXPECT_EQ(transport()["devices"].dump(),
              R"([{"name":"Null","api":"ALSA","max_out":2,"device_index":0,"default":false},)"
              R"({"name":"","api":"","max_out":0,"device_index":-1,"default":false},)"
              R"({"name":"default","api":"ALSA","max_out":32,"device_index":7,"default":true}])");
    AudioMenuState none;
    none.devices = QVariant(QVariantList{});
    tr.sync_audio_menu_state(none);
    EXPECT_EQ(transport()["devices"], OrderedJson::array());

    AudioMenuState switching;
    switching.backend_switching = true;
    tr.sync_audio_menu_state(switching);
    AudioMenuState backends;
    backends.backends = QVariantList{QVariantMap{{"backend_id", "ffav"}}, QVariant("not an object")};
    backends.selected_backend_id = QString("ffav");
    tr.sync_audio_menu_state(backends);
    const OrderedJson t = transport();
    // The extra keys join in the order they first came.
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>{"backend_switching", "backends", "selected_backend_id"}));
    EXPECT_EQ(t["backends"].dump(), R"([{"backend_id":"ffav"}])");

    tr.on_playback_state_changed(0, 3, "/a.mp3", 2, 0.5, 1000);
    const OrderedJson p = transport();
    EXPECT_EQ(p["play_pid"], 0);
    EXPECT_EQ(p["play_tid"], 3);
    EXPECT_EQ(p["play_state"], 2);
    EXPECT_EQ(p["pos_norm"], 0.0);  // the progress keys are the progress event's own
    EXPECT_THROW(tr.set_play_progress("x", 1, 0, 0, 0, 0, 0, 0), Error);
    tr.set_play_progress(0.75, 1000, 2, QVariantList{}, QVariantList{}, QVariantList{}, QVariantList{}, 1);
    EXPECT_EQ(transport()["pos_norm"], 0.75);
    EXPECT_EQ(tr.get_mute_a(), 0);

    // The volumes and mutes are the transport's.
    tr.set_controls(0.35, 1.8, 1, 0, 2);
    EXPECT_EQ(transport()["gain_a"], 0.35);
    EXPECT_EQ(transport()["gain_b"], 1.8);
    EXPECT_EQ(transport()["mute_a"], 1);
    EXPECT_EQ(transport()["mute_b"], 0);
    EXPECT_EQ(tr.get_mute_a(), 1);
}

TEST_F(Views, AFailedTrackIsKeptUntilItPlaysOnceEachAndTheOldestGoFirst) {
    const auto failed = [&] {
        std::vector<std::string> out;
        for (const WebFailedTrack& f : *tr.failed_tracks())
            out.push_back(std::to_string(f.pid) + ":" + std::to_string(f.tid) + " " + f.message.toStdString());
        return out;
    };
    tr.on_playback_failed(0, 7, "/book/notaudio.mp3", "fflib.open failed: Invalid argument");
    tr.on_playback_failed(2, 7, "/other/ch.mp3", "Device gone");
    EXPECT_EQ(to_json(tr.failed_tracks()->front()).dump(),
              R"({"pid":0,"tid":7,"path":"/book/notaudio.mp3","message":"fflib.open failed: Invalid argument"})");
    // Failing again, a track moves to the end with its new reason, once.
    tr.on_playback_failed(0, 7, "/book/notaudio.mp3", "Playback error");
    EXPECT_EQ(failed(), (std::vector<std::string>{"2:7 Device gone", "0:7 Playback error"}));
    // Paused or stopped on it is no play of it; playing it is, for that playlist's track only.
    tr.on_playback_state_changed(0, 7, "/book/notaudio.mp3", TR_STATE_PAUSED, 0.0, 0);
    tr.on_playback_state_changed(0, 7, "/book/notaudio.mp3", TR_STATE_STOPPED, 0.0, 0);
    EXPECT_EQ(failed().size(), 2u);
    tr.on_playback_state_changed(0, 7, "/book/notaudio.mp3", TR_STATE_PLAYING, 0.0, 1000);
    EXPECT_EQ(failed(), (std::vector<std::string>{"2:7 Device gone"}));
    // A whole session of failures keeps the latest ones.
    for (std::int64_t tid = 100; tid < 100 + static_cast<std::int64_t>(WebTransportView::MAX_FAILED_TRACKS) + 5; ++tid)
        tr.on_playback_failed(1, tid, "/x.mp3", "x");
    ASSERT_EQ(tr.failed_tracks()->size(), WebTransportView::MAX_FAILED_TRACKS);
    EXPECT_EQ(tr.failed_tracks()->front().tid, 105);
    EXPECT_EQ(tr.failed_tracks()->back().tid, 100 + static_cast<std::int64_t>(WebTransportView::MAX_FAILED_TRACKS) + 4);
}

TEST_F(Views, BookmarksAndWaveformKeepTheirRules) {
    bm.set_state(QVariantList{1, 2});
    EXPECT_EQ(to_json(*bm.state()).dump(), R"({"version":2,"next_id":1,"bookmarks":[],"last_playing_bookmark":null})");
    const QVariantMap mark{{"bookmark_id", 3}, {"playlist_id", 0}, {"track_metadata", QVariantMap{{"title", "<i>x</i>"}}}};
    bm.set_state(QVariantMap{{"version", 0}, {"next_id", 0}, {"bookmarks", QVariantList{mark}}, {"last_playing_bookmark", mark}});
    const OrderedJson b = to_json(*bm.state());
    EXPECT_EQ(b["version"], 2);
    EXPECT_EQ(b["next_id"], 1);
    EXPECT_EQ(b["bookmarks"][0]["track_metadata"]["title"], "<i>x</i>");
    EXPECT_EQ(b["last_playing_bookmark"]["bookmark_id"], 3);

    // Before any wave, a chunk without a wave id counts.
    wf.apply_chunk(QVariant(), 0, QVariantList{0.1}, QVariantList{0.2});
    EXPECT_EQ(waveform()["has_chunks"], true);
    wf.begin_wave("w1", "/a.mp3", 100, 5000);
    EXPECT_EQ(waveform().dump(), R"({"wave_id":"w1","points":100,"duration_ms":5000,"has_chunks":false,"path":"/a.mp3"})");
    wf.apply_chunk("w0", 0, QVariantList{0.1}, QVariantList{0.2});
    wf.apply_chunk("w1", 0, 5, QVariantList{0.2});  // peaks that are no list: dropped
    wf.finish_wave("w1");
    EXPECT_EQ(waveform()["has_chunks"], false);
    wf.apply_chunk("w1", 0, QVariantList{0.1}, QVariantList{0.2});
    wf.finish_wave("w1");
    EXPECT_EQ(waveform()["has_chunks"], true);
    wf.begin_wave("w2", "/b.mp3", 10, 1);
    EXPECT_EQ(waveform()["has_chunks"], false);
}

// The playlists text is written straight from the record; it must be the record's JSON dumped
// as every other frame is, whatever the text holds.
TEST_F(Views, PlaylistsTextIsTheRecordDumpedForAnyText) {
    QString controls;
    for (char16_t c = 0; c < 0x20; ++c) controls += QChar(c);
    const std::vector<QString> texts = {
        "",
        "plain words 123",
        R"(quote " and back\slash / <b>markup</b>)",
        controls,
        QString("del\x7f end"),
        QString::fromUtf8("Ωmega — Книги 書 😀 \xef\xbf\xbd \xef\xbf\xbf"),
        QString("lone ") + QChar(0xD800) + " high",
        QString("lone ") + QChar(0xDC00) + " low",
        QString("swapped ") + QChar(0xDE00) + QChar(0xD83D),
        QString("ends high ") + QChar(0xD83D),
        QString(3000, QChar(u'ы')),
    };
    pl.add_playlist(0, "Default");
    pl.add_playlist(-3, texts[5]);
    QList<TrackListItem> items;
    std::int64_t id = 1;
    for (const QString& t : texts) {
        TrackListItem it;
        it.track_id = id++;
        it.path = "/" + t;
        it.title = t;
        it.artist = t + t;
        it.album = t;
        it.ext = t.left(3);
        it.dur_ms = std::numeric_limits<std::int64_t>::max();
        it.file_size = std::numeric_limits<std::int64_t>::min();
        it.sample_rate = -1;
        items << it;
    }
    pl.append_tracks(0, items);
    pl.set_active_playlist(-3);
    for (const QString& t : texts) pl.add_playlist(id++, t);

    const auto s = pl.state();
    std::string text = "prefix:";
    write_json(text, *s);
    EXPECT_EQ(text, "prefix:" + to_json(*s).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
    EXPECT_EQ(parse_json_text(text.substr(7))["playlists"][0]["tracks"].size(), texts.size());

    const WebPlaylistsState empty;
    text.clear();
    write_json(text, empty);
    EXPECT_EQ(text, R"({"active_id":0,"playlists":[]})");
}

// The server's thread reads the records while the bus thread replaces them: every read is one
// whole record.
TEST_F(Views, RecordsReadWhileReplacedAreAlwaysWhole) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const OrderedJson s = to_json(*pl.state());
            const auto& lists = s["playlists"];
            if (!lists.empty()) {
                const std::size_t n = lists[0]["tracks"].size();
                ASSERT_EQ(n % 10, 0u);
            }
        }
    });
    pl.add_playlist(1, "p");
    for (int i = 0; i < 200; ++i) {
        QList<TrackListItem> items;
        for (int k = 0; k < 10; ++k) {
            TrackListItem t;
            t.track_id = i * 10 + k + 1;
            t.path = "/x.mp3";
            items << t;
        }
        pl.append_tracks(1, items);
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(to_json(*pl.state())["playlists"][0]["tracks"].size(), 2000u);
}

}  // namespace
}  // namespace vantoli
