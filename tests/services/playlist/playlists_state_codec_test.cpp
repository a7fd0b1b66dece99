// The playlists state blob: what is written, what each stored version reads back as, and every
// way a damaged blob fails without touching the service.

#include "vantoli/services/playlist/playlists_state_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include <limits>
#include <zlib.h>

#include "services/playlist/playlists_fixture.h"
#include "support/stored_blobs.h"
#include "support/qt_printers.h"
#include "vantoli/core/zlib_inflate.h"

namespace vantoli {
namespace {

// A body written by hand, field by field.
struct Body {
    QByteArray b;
    Body& v(std::uint64_t n) {
        b.append(test::stored_varint(n));
        return *this;
    }
    Body& s(const QByteArray& text) {
        v(static_cast<std::uint64_t>(text.size()));
        b.append(text);
        return *this;
    }
    Body& raw(const QByteArray& bytes) {
        b.append(bytes);
        return *this;
    }
};

QByteArray zlib(const QByteArray& raw, int level = 3) {
    uLongf cap = compressBound(static_cast<uLong>(raw.size()));
    QByteArray out(static_cast<qsizetype>(cap), '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(raw.constData()),
                        static_cast<uLong>(raw.size()), level),
              Z_OK);
    out.resize(static_cast<qsizetype>(cap));
    return out;
}

QByteArray blob(const char* magic, const Body& body, bool compressed = true) {
    return QByteArray(magic, 4) + (compressed ? QByteArray(1, '\x01') + zlib(body.b) : QByteArray(1, '\x00') + body.b);
}

QByteArray body_of(const QByteArray& blob) {
    EXPECT_EQ(blob.left(5), QByteArray("PLS4\x01"));
    return zlib_inflate(blob.constData() + 5, static_cast<std::size_t>(blob.size() - 5), 1 << 30);
}

std::string failure(const QByteArray& b) {
    try {
        decode_playlists_state(b);
    } catch (const PlaylistsStateError& e) {
        return e.what();
    }
    return "no failure";
}

struct PlaylistsCodecTest : PlaylistsFixture {
    // A track with every field set.
    TrackRef& add_track(Playlist& p, const QString& path, std::int64_t n) {
        auto t = std::make_unique<TrackRef>(0, p.playlist_id, path);
        t->meta_ver = n;
        t->title = "Title " + QString::number(n);
        t->artist = "Автор";
        t->album = "Album";
        t->dur_ms = 1000 * n + 7;
        t->sample_rate = 44100;
        t->bitrate = 128000;
        t->channels = 2;
        t->file_size = 300000000000LL + n;
        t->ext = "mp3";
        t->cover_ref = "/covers/" + QString::number(n % 2) + ".jpg";
        t->sk_trackno = QByteArray("\x00\x01\xff", 3) + QByteArray::number(n);
        t->sk_artist_title = "at" + QByteArray::number(n);
        t->sk_title = QByteArray();
        t->ver = n + 1;
        p.tracks.push_back(std::move(t));
        return *p.tracks.back();
    }
};

TEST_F(PlaylistsCodecTest, AnEmptyDefaultPlaylistIsWrittenFieldByField) {
    const QByteArray b = encode_playlists_state(core());
    const QByteArray expected = Body().v(0).v(1).v(0).v(0).v(1).s("Default").v(0).v(1).v(0).v(0).v(0).b;
    EXPECT_EQ(body_of(b), expected);
    const PlaylistsState back = decode_playlists_state(b);
    ASSERT_EQ(back._playlists.size(), 1u);
    EXPECT_EQ(back._playlists[0]->playlist_id, 0);
    EXPECT_EQ(back._playlists[0]->name, "Default");
    EXPECT_EQ(back._playlists[0]->current_index, -1);
    // The level-3 stream is what a plain compression of that body gives.
    EXPECT_EQ(b.mid(5), zlib(expected, 3));
}

TEST_F(PlaylistsCodecTest, EveryFieldRoundTripsAndTextsAreStoredOnce) {
    const std::int64_t a = svc->add_playlist("Книги");
    const std::int64_t c = svc->add_playlist("Second");
    Playlist& pa = pl(a);
    pa.last_add_dir = "/home/u/Книги";
    for (int n = 1; n <= 3; ++n) add_track(pa, "/home/u/Книги/" + QString::number(n) + ".mp3", n);
    add_track(pl(c), "http://127.0.0.1:1/book.mp3#t=0.000,600.000", 9).cover_ref = "data:image/png;base64,AAAA";
    st().reindex();
    pa.current_index = 2;
    pl(c).current_index = -1;
    svc->set_active(c);
    svc->set_repeat_mode(2);
    svc->set_play_order(1);

    const QByteArray b = encode_playlists_state(core());
    const QByteArray body = body_of(b);
    // Repeated artist, album, format hint and covers are stored once.
    EXPECT_EQ(body.count(QString("Автор").toUtf8()), 1);
    EXPECT_EQ(body.count("/covers/1.jpg"), 1);

    const PlaylistsState back = decode_playlists_state(b);
    ASSERT_EQ(back._playlists.size(), st()._playlists.size());
    EXPECT_EQ(back._active_pid, c);
    EXPECT_EQ(back._repeat_mode, 2);
    EXPECT_EQ(back._order_mode, 1);
    for (std::size_t i = 0; i < back._playlists.size(); ++i) {
        const Playlist& x = *st()._playlists[i];
        const Playlist& y = *back._playlists[i];
        EXPECT_EQ(y.playlist_id, x.playlist_id);
        EXPECT_EQ(y.name, x.name);
        EXPECT_EQ(y.last_add_dir, x.last_add_dir);
        EXPECT_EQ(y.auto_name, false);
        // No current track is written as the first.
        EXPECT_EQ(y.current_index, x.current_index < 0 && !x.tracks.empty() ? 0 : x.current_index);
        ASSERT_EQ(y.tracks.size(), x.tracks.size());
        for (std::size_t k = 0; k < x.tracks.size(); ++k) {
            const TrackRef& s = *x.tracks[k];
            TrackRef& t = *y.tracks[k];
            EXPECT_EQ(t.track_id, s.track_id);
            EXPECT_EQ(t.playlist_id, y.playlist_id);
            EXPECT_EQ(t.path, s.path);
            EXPECT_EQ(t.title, s.title);
            EXPECT_EQ(t.artist, s.artist);
            EXPECT_EQ(t.album, s.album);
            EXPECT_EQ(t.dur_ms, s.dur_ms);
            EXPECT_EQ(t.sample_rate, s.sample_rate);
            EXPECT_EQ(t.bitrate, s.bitrate);
            EXPECT_EQ(t.channels, s.channels);
            EXPECT_EQ(t.file_size, s.file_size);
            EXPECT_EQ(t.ext, s.ext);
            EXPECT_EQ(t.cover_ref, s.cover_ref);
            EXPECT_EQ(t.sk_trackno, s.sk_trackno);
            EXPECT_EQ(t.sk_artist_title, s.sk_artist_title);
            EXPECT_EQ(t.sk_title, s.sk_title);
            EXPECT_EQ(t.ver, s.ver);
            EXPECT_EQ(t.meta_ver, s.meta_ver);
            // The file holds no path keys, and the read builds none: a sort builds them from the
            // path.
            EXPECT_FALSE(t.has_path_keys());
            EXPECT_EQ(t.path_keys().text(true), PlaylistsCore::path_sort_key(t.path, PL_SORT_MODE_FOLDER_AND_NAME));
            EXPECT_EQ(t.path_keys().text(false), PlaylistsCore::path_sort_key(t.path, PL_SORT_MODE_NAME));
            EXPECT_EQ(back._track_index.find(t.track_id), &t);
        }
    }
    EXPECT_GT(back._next_tid, back._playlists.back()->tracks.back()->track_id);
    EXPECT_GT(back._next_pid, c);
}

// A save after changes that leave every track as it was (names, current positions, the active
// playlist, the modes, a new empty playlist) shares the tracks of the save before, and still
// writes the live state's blob; one whose playlists no longer fit copies every track again.
TEST_F(PlaylistsCodecTest, ACopySharesTheTracksOfTheCopyBeforeOnlyWhereTheyFit) {
    const auto a = svc->add_playlist("A");
    const auto b = svc->add_playlist("B");
    for (int n = 1; n <= 5; ++n) add_track(pl(n % 2 ? a : b), "/books/" + QString::number(n) + ".mp3", n);
    st().reindex();
    const StoredPlaylistsState first = stored_copy(st());

    svc->rename_playlist(a, "Renamed");
    pl(b).current_index = 1;
    pl(a).last_add_dir = "/elsewhere";
    svc->set_active(b);
    svc->set_repeat_mode(2);
    const auto empty = svc->add_playlist("Empty");
    const StoredPlaylistsState shared = stored_copy(st(), &first);
    const auto tracks_of = [](const StoredPlaylistsState& copy, std::int64_t pid) {
        for (const StoredPlaylist& p : copy._playlists)
            if (p.playlist_id == pid) return p.tracks;
        return std::shared_ptr<const StoredTracks>();
    };
    ASSERT_EQ(shared._playlists.size(), st()._playlists.size());
    EXPECT_EQ(tracks_of(shared, a), tracks_of(first, a));
    EXPECT_EQ(tracks_of(shared, b), tracks_of(first, b));
    ASSERT_TRUE(tracks_of(shared, empty));
    EXPECT_TRUE(tracks_of(shared, empty)->empty());
    EXPECT_EQ(encode_playlists_state(shared), encode_playlists_state(st()));

    struct Misfit {
        const char* what;
        std::function<void()> apply;
    };
    const Misfit misfits[] = {
        {"a track more", [&] { add_track(pl(a), "/books/6.mp3", 6); }},
        {"a track fewer", [&] { pl(b).tracks.pop_back(); }},
        {"a new playlist with tracks", [&] { add_track(pl(empty), "/books/7.mp3", 7); }},
    };
    for (const Misfit& m : misfits) {
        const StoredPlaylistsState before = stored_copy(st());
        m.apply();
        st().reindex();
        const StoredPlaylistsState again = stored_copy(st(), &before);
        for (std::size_t k = 0; k < again._playlists.size(); ++k) {
            if (again._playlists[k].tracks->empty()) continue;
            EXPECT_NE(again._playlists[k].tracks, before._playlists[k].tracks) << m.what;
        }
        EXPECT_EQ(encode_playlists_state(again), encode_playlists_state(st())) << m.what;
    }
}

// A copy taken a few tracks at a time is the copy taken at once, whatever the steps' edges: inside
// a playlist, at its end, across empty playlists, the repeating texts carried across the edges.
TEST_F(PlaylistsCodecTest, ACopyInStepsIsTheCopyInOneGo) {
    const auto a = svc->add_playlist("A");
    svc->add_playlist("Empty");
    const auto b = svc->add_playlist("B");
    for (int n = 1; n <= 23; ++n) {
        TrackRef& t = add_track(pl(n <= 13 ? a : b), "/books/" + QString::number(n) + ".mp3", n);
        if (n % 4 == 0) t.artist = "Other";
        if (n % 5 == 0) t.cover_ref = QString();
    }
    svc->add_playlist("Empty at the end");
    st().reindex();
    const QByteArray whole = encode_playlists_state(stored_copy(st()));
    for (const std::size_t budget : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}, std::size_t{23},
                                     std::size_t{100}}) {
        StoredCopyInSteps copy(st());
        std::size_t steps = 0;
        while (!copy.step(st(), budget)) ASSERT_LT(++steps, 100u) << budget;
        EXPECT_TRUE(copy.done());
        if (budget < 23) {
            EXPECT_GE(steps, 23 / budget - 1) << budget;
        }
        EXPECT_EQ(encode_playlists_state(copy.take()), whole) << budget;
    }
    // A copy that shares the tracks of the one before is whole at once.
    const StoredPlaylistsState before = stored_copy(st());
    StoredCopyInSteps shared(st(), &before);
    EXPECT_TRUE(shared.done());
    EXPECT_EQ(encode_playlists_state(shared.take()), whole);
}

// Bodies are written and read a piece at a time: texts and keys far larger than a piece, and
// fields that straddle the pieces' edges, come back whole.
// A save encodes a copy of the state on another thread: the copy writes the very blob the live
// state does, texts that repeat the track before or come back later included, and it keeps
// writing that blob while the live records change.
TEST_F(PlaylistsCodecTest, ASavedCopyWritesTheLiveStatesBlobWhateverChangesAfter) {
    const std::int64_t a = svc->add_playlist("Книги");
    const std::int64_t c = svc->add_playlist("Second");
    for (int n = 1; n <= 6; ++n) {
        TrackRef& t = add_track(pl(n % 3 == 0 ? c : a), "/home/u/" + QString::number(n) + ".mp3", n);
        // Equal texts that share no data, a text that comes back after another, and empty ones.
        if (n == 2) t.artist = QString::fromUtf8("Авто") + QString::fromUtf8("р");
        if (n == 4) t.album = QString();
        if (n == 5) t.ext = "m4b";
    }
    st().reindex();
    pl(a).current_index = 1;
    svc->set_active(c);
    const QByteArray live = encode_playlists_state(st());
    const StoredPlaylistsState copy = stored_copy(st());
    EXPECT_EQ(encode_playlists_state(copy), live);

    svc->rename_playlist(a, "Renamed");
    pl(a).tracks.front()->artist = "Someone else";
    pl(c).tracks.pop_back();
    st().reindex();
    EXPECT_NE(encode_playlists_state(st()), live);
    EXPECT_EQ(encode_playlists_state(copy), live);
    EXPECT_EQ(decode_playlists_state(encode_playlists_state(copy))._playlists.size(), copy._playlists.size());
}

TEST_F(PlaylistsCodecTest, TextsAndKeysLargerThanThePiecesRoundTrip) {
    const std::int64_t pid = svc->add_playlist("Big");
    Playlist& p = pl(pid);
    for (int n = 1; n <= 3000; ++n) {
        TrackRef& t = add_track(p, "/l/" + QString::number(n) + ".mp3", n);
        t.sk_artist_title = QByteArray(97 + n % 13, static_cast<char>('a' + n % 26));
    }
    p.tracks[1500]->title = QString(3 << 20, QChar(0x0416));  // 6 MiB of UTF-8
    QByteArray key(1 << 20, '\0');
    for (int i = 0; i < key.size(); ++i) key[i] = static_cast<char>((i * 131) ^ (i >> 7));
    p.tracks[2999]->sk_title = key;
    st().reindex();

    const QByteArray b = encode_playlists_state(core());
    const QByteArray body = body_of(b);
    // The stream written in pieces is what a plain compression of the whole body gives.
    EXPECT_EQ(b.mid(5), zlib(body, 3));
    for (const QByteArray& stored : {b, QByteArray("PLS4\x00", 5) + body}) {
        const PlaylistsState back = decode_playlists_state(stored);
        EXPECT_EQ(encode_playlists_state(back), b);
        const Playlist& q = *back._playlists.back();
        ASSERT_EQ(q.tracks.size(), 3000u);
        EXPECT_EQ(q.tracks[1500]->title, p.tracks[1500]->title);
        EXPECT_EQ(q.tracks[2999]->sk_title, key);
    }
    // Cut anywhere, it fails: in the stream, or in the body it holds.
    for (const qsizetype cut : {qsizetype{8}, b.size() / 3, b.size() - 5, b.size() - 1})
        EXPECT_NE(failure(b.left(cut)), "no failure") << cut;
}

// A load holds the texts and keys of many records in shared blocks: each value read must still
// behave as a value of its own, whatever becomes of its neighbours.
TEST_F(PlaylistsCodecTest, LoadedTextsAndKeysStayValuesOfTheirOwn) {
    const std::int64_t pid = svc->add_playlist("Shared");
    Playlist& p = pl(pid);
    for (int n = 1; n <= 400; ++n) add_track(p, "/s/" + QString::number(n) + ".mp3", n);
    p.tracks[7]->sk_title = "t7";
    st().reindex();
    const QByteArray b = encode_playlists_state(core());

    std::unique_ptr<TrackRef> kept;
    {
        PlaylistsState back = decode_playlists_state(b);
        std::vector<TrackPtr>& q = back._playlists.back()->tracks;
        ASSERT_EQ(q.size(), 400u);
        // Grown in place, each value leaves the neighbours that follow it in the block alone.
        q[3]->path += "-changed";
        q[3]->title.append(QString(5000, QChar('x')));
        q[7]->sk_trackno.append("changed");
        q[7]->sk_artist_title[0] = '!';
        q[7]->sk_title.clear();
        EXPECT_EQ(q[4]->path, "/s/5.mp3");
        EXPECT_EQ(q[3]->path, "/s/4.mp3-changed");
        EXPECT_EQ(q[4]->title, "Title 5");
        EXPECT_EQ(q[7]->sk_artist_title, "!t8");
        EXPECT_EQ(q[8]->sk_trackno, p.tracks[8]->sk_trackno);
        EXPECT_EQ(q[8]->sk_artist_title, "at9");
        // One record outlives every other value of the load.
        kept = std::move(q[200]);
    }
    EXPECT_EQ(kept->path, "/s/201.mp3");
    EXPECT_EQ(kept->title, "Title 201");
    EXPECT_EQ(kept->artist, QString::fromUtf8("Автор"));
    EXPECT_EQ(kept->sk_artist_title, "at201");
    // Alone with its block, a value grows it in place and reads back whole.
    kept->path.append(QString(100, QChar('y')));
    kept->sk_trackno.append(QByteArray(100, 'z'));
    EXPECT_EQ(kept->path, "/s/201.mp3" + QString(100, QChar('y')));
    EXPECT_EQ(kept->sk_trackno, p.tracks[200]->sk_trackno + QByteArray(100, 'z'));
    EXPECT_EQ(std::char_traits<char>::length(kept->sk_trackno.constData() + 4), kept->sk_trackno.size() - 4);
}

// The newest form's body as the list of its fields, each named for the case that changes it, and
// packed as the writer packs them.
struct Fields {
    struct Field {
        std::string name;
        std::uint64_t n = 0;
        std::optional<QByteArray> bytes;  // a counted byte string; a varint otherwise
    };
    std::vector<Field> f;

    Fields& v(std::string name, std::uint64_t n) {
        f.push_back({std::move(name), n, std::nullopt});
        return *this;
    }
    Fields& s(std::string name, const QByteArray& b) {
        f.push_back({std::move(name), 0, b});
        return *this;
    }
    Field& operator[](const std::string& name) {
        for (Field& x : f)
            if (x.name == name) return x;
        ADD_FAILURE() << "no field " << name;
        return f.front();
    }
    // Where the first field of that name begins in the packed body.
    qsizetype offset_of(const std::string& name) const {
        Body b;
        for (const Field& x : f) {
            if (x.name == name) return b.b.size();
            x.bytes ? b.s(*x.bytes) : b.v(x.n);
        }
        ADD_FAILURE() << "no field " << name;
        return 0;
    }
    QByteArray pack() const {
        Body b;
        for (const Field& x : f) x.bytes ? b.s(*x.bytes) : b.v(x.n);
        return b.b;
    }
};

struct PlaylistsCodecRefusalTest : PlaylistsCodecTest {
    // The Default with one track and "Book" with two, its album its own name: the state and its
    // fields as the writer writes them (checked against the writer in each test).
    Fields written;
    void SetUp() override {
        PlaylistsCodecTest::SetUp();
        svc->add_tracks(0, {"/books/intro.mp3"});
        const std::int64_t book = svc->add_playlist("Book");
        svc->add_tracks(book, {"/books/Book/01.mp3", "/books/Book/02.mp3"});
        pl(book).last_add_dir = "/books/Book";
        const char* titles[] = {"Intro", "One", "Two"};
        int k = 0;
        for (const auto& p : st()._playlists)
            for (auto& t : p->tracks) {
                t->title = titles[k++];
                t->artist = "Reader";
                t->album = p->playlist_id == 0 ? QString() : QStringLiteral("Book");
                t->ext = "mp3";
                t->cover_ref = p->playlist_id == 0 ? QString() : QStringLiteral("/books/Book/cover.jpg");
                t->meta_ver = 2;
                t->dur_ms = 60000 * k;
                t->sk_title = "k" + QByteArray::number(k);
                t->ver = 2;
            }
        svc->set_active(book);

        written.v("active", 1).v("playlists", 2).v("repeat", 0).v("order", 0).v("strings", 12);
        const char* texts[] = {"Default", "/books/intro.mp3", "Intro", "Reader", "mp3", "Book", "/books/Book",
                               "/books/Book/01.mp3", "One", "/books/Book/cover.jpg", "/books/Book/02.mp3", "Two"};
        for (int i = 0; i < 12; ++i) written.s("text " + std::to_string(i + 1), texts[i]);
        const auto track = [&](int tid, std::uint64_t path, std::uint64_t title, std::uint64_t album,
                               std::uint64_t cover) {
            const std::string t = "t" + std::to_string(tid) + " ";
            written.v(t + "id", static_cast<std::uint64_t>(tid)).v(t + "path", path).v(t + "meta", 2).v(t + "title", title);
            written.v(t + "artist", 4).v(t + "album", album).v(t + "duration", 60000 * static_cast<std::uint64_t>(tid));
            written.v(t + "rate", 0).v(t + "bitrate", 0).v(t + "channels", 0).v(t + "size", 0).v(t + "format", 5);
            written.v(t + "cover", cover).s(t + "key 1", "").s(t + "key 2", "").s(t + "key 3", "k" + QByteArray::number(tid));
            written.v(t + "keys from", 2);
        };
        written.v("p0 id", 0).v("p0 name", 1).v("p0 current", 0).v("p0 folder", 0).v("p0 tracks", 1);
        track(1, 2, 3, 0, 0);
        written.v("p1 id", 1).v("p1 name", 6).v("p1 current", 0).v("p1 folder", 7).v("p1 tracks", 2);
        track(2, 8, 9, 6, 10);
        track(3, 11, 12, 6, 10);
    }
};

// A value the newest form's writer never writes is damage of the whole blob, never data: the
// fields are read one after the other with nothing to mark a record's end, so everything after
// such a value may be read out of step.
TEST_F(PlaylistsCodecRefusalTest, AValueTheWriterNeverWritesFailsTheWholeBlob) {
    const Fields& w = written;
    ASSERT_EQ(w.pack(), body_of(encode_playlists_state(core()))) << "the fields are not what the writer writes";
    ASSERT_EQ(decode_playlists_state(blob(MAGIC_V4, Body().raw(w.pack())))._track_index.size(), 3u);

    constexpr std::uint64_t past_signed = std::uint64_t{1} << 63;
    constexpr std::uint64_t past_ids = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 2 + 1;
    struct Case {
        const char* what;
        std::function<void(Fields&)> change;
        std::string text;
    };
    const Case cases[] = {
        {"a track that names the playlist's name as its path",
         [](Fields& f) { f["t2 path"].n = 1; }, "a text named out of its order"},
        {"a title beyond the table", [](Fields& f) { f["t2 title"].n = 40; }, "a text named out of its order"},
        {"a cover the records have not reached", [](Fields& f) { f["t2 cover"].n = 11; },
         "a text named out of its order"},
        {"a folder named before its place", [](Fields& f) { f["p1 folder"].n = 0; }, "a text named out of its order"},
        {"a table of one text more than the records name",
         [](Fields& f) { f["strings"].n = 13; f.f.insert(f.f.begin() + 17, Fields::Field{"extra", 0, "extra"}); },
         "a text that no record names"},
        {"a title that is not UTF-8", [](Fields& f) { f["text 3"].bytes = QByteArray("Intr\xc3", 5); },
         "a text that is not UTF-8"},
        {"a playlist with no name", [](Fields& f) { f["p0 name"].n = 0; }, "a playlist with no name"},
        {"the Default under another name", [](Fields& f) { f["text 1"].bytes = "Shelf"; },
         "the reserved playlist under another name"},
        {"a playlist id given twice", [](Fields& f) { f["p1 id"].n = 0; }, "a playlist id given twice or never given"},
        {"a playlist id no counter reaches", [](Fields& f) { f["p1 id"].n = past_ids; },
         "a playlist id given twice or never given"},
        {"a track id given twice", [](Fields& f) { f["t3 id"].n = 2; }, "a track id given twice"},
        {"a track id given twice across playlists", [](Fields& f) { f["t2 id"].n = 1; }, "a track id given twice"},
        {"a track of id 0", [](Fields& f) { f["t1 id"].n = 0; }, "a track id never given"},
        {"a track id no counter reaches", [](Fields& f) { f["t2 id"].n = past_ids; }, "a track id never given"},
        {"a duration past the signed range", [](Fields& f) { f["t2 duration"].n = past_signed; },
         "a number past the signed range"},
        {"an active playlist past the last", [](Fields& f) { f["active"].n = 2; }, "an active playlist past the last one"},
        {"a playlist count short of the records", [](Fields& f) { f["playlists"].n = 1; f["active"].n = 0; },
         "bytes after the last record"},
        {"a track count short of the records", [](Fields& f) { f["p1 tracks"].n = 1; }, "bytes after the last record"},
        {"a track count past the records", [](Fields& f) { f["p1 tracks"].n = 3; }, "truncated varint"},
        {"bytes after the last record", [](Fields& f) { f.v("trailing", 0); }, "bytes after the last record"},
    };
    for (const Case& c : cases) {
        Fields f = w;
        c.change(f);
        EXPECT_EQ(failure(blob(MAGIC_V4, Body().raw(f.pack()))), c.text) << c.what;
        EXPECT_EQ(failure(blob(MAGIC_V4, Body().raw(f.pack()), false)), c.text) << c.what << " (uncompressed)";
    }
    // The envelope: flags the writer never sets, bytes after the compressed body.
    QByteArray flagged = blob(MAGIC_V4, Body().raw(w.pack()));
    flagged[4] = '\x03';
    EXPECT_EQ(failure(flagged), "unknown flags");
    EXPECT_EQ(failure(blob(MAGIC_V4, Body().raw(w.pack())) + "xx"), "bytes after the compressed body");
}

// A changed byte anywhere in the records, the one fault a blob without a checksum of its own
// cannot hide: whatever it reads as, it never makes up a track, a path or a playlist name. A change
// in a number the writer writes any value of (a duration, a sort key, an unused id) can only read
// as that other number.
TEST_F(PlaylistsCodecRefusalTest, AChangedByteInTheRecordsNeverReadsAsOtherTracksOrNames) {
    const Fields& w = written;
    const QByteArray body = w.pack();
    ASSERT_EQ(body, body_of(encode_playlists_state(core())));
    const auto names_and_paths = [](const PlaylistsState& s) {
        std::vector<QString> out;
        for (const auto& p : s._playlists) {
            out.push_back(p->name);
            for (const auto& t : p->tracks) out.push_back(t->path);
        }
        return out;
    };
    const std::vector<QString> expected = names_and_paths(decode_playlists_state(blob(MAGIC_V4, Body().raw(body))));
    int refused = 0, read = 0;
    for (qsizetype at = w.offset_of("p0 id"); at < body.size(); ++at) {
        for (const int change : {0x01, 0x02, 0x10, 0x40, 0x80, 0xff}) {
            QByteArray changed = body;
            changed[at] = static_cast<char>(changed[at] ^ change);
            try {
                const PlaylistsState s = decode_playlists_state(blob(MAGIC_V4, Body().raw(changed)));
                EXPECT_EQ(names_and_paths(s), expected) << "byte " << at << " ^ " << change;
                ++read;
            } catch (const PlaylistsStateError&) {
                ++refused;
            }
        }
    }
    // Both kinds happen: the test tells damage from data, not one from nothing.
    EXPECT_GT(refused, 0);
    EXPECT_GT(read, 0);
}

// The newest form's reader settles what a good blob may still hold: a current position past the
// tracks kept reads as the last track, and a track with no path is dropped without an id.
TEST_F(PlaylistsCodecRefusalTest, AGoodBlobsPositionsAndEmptyPathsAreSettledOnRead) {
    pl(0).tracks[0]->path = QString();
    pl(1).current_index = 7;
    const QByteArray b = encode_playlists_state(core());
    for (const QByteArray& stored : {b, QByteArray("PLS4\x00", 5) + body_of(b)}) {
        const PlaylistsState back = decode_playlists_state(stored);
        ASSERT_EQ(back._playlists.size(), 2u);
        EXPECT_TRUE(back._playlists[0]->tracks.empty());
        EXPECT_EQ(back._playlists[0]->current_index, -1);
        ASSERT_EQ(back._playlists[1]->tracks.size(), 2u);
        EXPECT_EQ(back._playlists[1]->current_index, 1);
        EXPECT_EQ(back._playlists[1]->tracks[0]->track_id, 2);
        EXPECT_EQ(back._playlists[1]->tracks[1]->path, "/books/Book/02.mp3");
        EXPECT_EQ(back._next_tid, 4);
        EXPECT_EQ(back._active_pid, 1);
    }
}

TEST_F(PlaylistsCodecTest, OlderVersionsCreatePlaylistsByTheAddRules) {
    const auto old_track = [](Body& b, int version, std::uint64_t path_id, std::uint64_t cover_id) {
        b.v(path_id).v(3).v(1).v(0).v(0).v(5000).v(0).v(0).v(0).v(0).v(0);
        if (version == 3) b.v(cover_id);
        b.s("k").s("").s("").v(3);
    };
    struct Case {
        const char* magic;
        int version;
    };
    for (const Case& c : {Case{MAGIC_V1, 1}, Case{MAGIC_V2, 2}, Case{MAGIC_V3, 3}}) {
        SCOPED_TRACE(c.magic);
        Body b;
        b.v(1).v(3);
        if (c.version >= 2) b.v(3).v(1);
        b.v(4).s("Default").s("/l/x.mp3").s("Mine").s("/l");
        // "Default", an empty name, then "Mine" (whose name id is 3).
        for (std::uint64_t name_id : {1, 0, 3}) {
            b.v(name_id).v(0);
            if (c.version == 3) b.v(4);
            b.v(1);
            old_track(b, c.version, 2, 4);
        }
        const PlaylistsState st = decode_playlists_state(blob(c.magic, b));
        ASSERT_EQ(st._playlists.size(), 3u);
        EXPECT_EQ(st._playlists[0]->playlist_id, 0);
        EXPECT_EQ(st._playlists[0]->name, "Default");
        EXPECT_EQ(st._playlists[1]->name, "New Playlist");
        EXPECT_TRUE(st._playlists[1]->auto_name);
        EXPECT_EQ(st._playlists[1]->playlist_id, 1);
        EXPECT_EQ(st._playlists[2]->name, "Mine");
        EXPECT_EQ(st._playlists[2]->playlist_id, 2);
        EXPECT_EQ(st._active_pid, 1);
        EXPECT_EQ(st._repeat_mode, c.version >= 2 ? 3 : 0);
        EXPECT_EQ(st._order_mode, c.version >= 2 ? 1 : 0);
        for (const auto& p : st._playlists) {
            ASSERT_EQ(p->tracks.size(), 1u);
            EXPECT_EQ(p->tracks[0]->path, "/l/x.mp3");
            EXPECT_EQ(p->tracks[0]->dur_ms, 5000);
            EXPECT_EQ(p->tracks[0]->sk_trackno, "k");
            EXPECT_EQ(p->tracks[0]->path_keys().text(true), PlaylistsCore::path_sort_key("/l/x.mp3", PL_SORT_MODE_FOLDER_AND_NAME));
            EXPECT_EQ(p->tracks[0]->cover_ref, c.version == 3 ? "/l" : "");
            EXPECT_EQ(p->last_add_dir, c.version == 3 ? "/l" : "");
        }
        EXPECT_EQ(st._playlists[0]->tracks[0]->track_id, 1);
        EXPECT_EQ(st._playlists[2]->tracks[0]->track_id, 3);
    }
}

// The older forms come from earlier programs and are read as they always were: a name beyond the
// table is "Playlist", bytes that are not UTF-8 are left out, an active place past the playlists
// leaves the first one active, a track that names no path is left out and counted, and flag bits
// and bytes after the last record are passed over.
TEST_F(PlaylistsCodecTest, OlderFormsAreReadAsEarlierProgramsWroteThem) {
    const auto track = [](Body& b, std::uint64_t path_id) {
        b.v(path_id);
        for (int field = 0; field < 11; ++field) b.v(0);
        b.s("").s("").s("").v(0);
    };
    Body b;
    b.v(5).v(2).v(0).v(0).v(2).s(QByteArray("Bad\xff\xc3 name\xe2\x82", 12)).s("/l/a.mp3");
    b.v(9).v(0).v(0).v(2);  // named beyond the table, two tracks
    track(b, 2);
    track(b, 40);  // names no path
    b.v(1).v(0).v(0).v(0);  // named by the text that is not UTF-8, no tracks
    for (const bool compressed : {true, false}) {
        SCOPED_TRACE(compressed);
        QByteArray stored = blob(MAGIC_V3, compressed ? b : Body(b).raw("trailing"), compressed);
        if (!compressed) stored[4] = '\xfe';
        std::uint64_t unreadable = 0;
        const PlaylistsState st = decode_playlists_state(stored, &unreadable);
        EXPECT_EQ(unreadable, 1u);
        ASSERT_EQ(st._playlists.size(), 2u);
        EXPECT_EQ(st._playlists[0]->name, "Playlist");
        ASSERT_EQ(st._playlists[0]->tracks.size(), 1u);
        EXPECT_EQ(st._playlists[0]->tracks[0]->path, "/l/a.mp3");
        EXPECT_EQ(st._playlists[1]->name, "Bad name");
        EXPECT_EQ(st._active_pid, st._playlists[0]->playlist_id);
    }
}

TEST_F(PlaylistsCodecTest, DamagedBlobsFailWithTheirText) {
    const QByteArray ten_long = Body().raw(QByteArray(10, '\x80')).b;
    const QByteArray nine_then_one = Body().raw(QByteArray(9, '\x80') + QByteArray(1, '\x01')).b;
    Body truncated_string;
    truncated_string.v(0).v(0).v(0).v(0).v(1).v(50).raw("short");
    Body truncated_bytes;
    truncated_bytes.v(0).v(1).v(0).v(0).v(1).s("Default").v(0).v(1).v(0).v(0).v(1);
    truncated_bytes.v(1).v(0).v(0).v(0).v(0).v(0).v(0).v(0).v(0).v(0).v(0).v(0).v(0).v(20).raw("abc");
    QByteArray bad_zlib = blob(MAGIC_V4, Body().v(0).v(0).v(0).v(0).v(0));
    bad_zlib[7] = static_cast<char>(bad_zlib[7] ^ 0x55);
    const QByteArray good = blob(MAGIC_V4, Body().v(0).v(0).v(0).v(0).v(0));
    struct Case {
        QByteArray blob;
        std::string text;
    };
    const Case cases[] = {
        {QByteArray(), "empty"},
        {"PLS4", "empty"},
        {QByteArray("PLS4\x00", 5), "truncated varint"},
        {"PLS5\x01xxxx", "bad magic"},
        {"pls4\x01xxxx", "bad magic"},
        {QByteArray("PLS4\x00", 5) + ten_long, "varint too long"},
        {QByteArray("PLS4\x00", 5) + QByteArray(9, '\x80') + QByteArray(1, '\x02'), "varint too long"},
        {QByteArray("PLS4\x00", 5) + truncated_string.b, "truncated string"},
        {QByteArray("PLS4\x00", 5) + truncated_bytes.b, "truncated bytes"},
        {good.left(good.size() - 2), "zlib: error while decompressing data: incomplete or truncated stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.blob), c.text) << c.blob.toHex().toStdString();
    EXPECT_NE(failure(bad_zlib).find("zlib:"), std::string::npos);
    // Ten bytes whose last has bit 7 clear are one varint, of a value past the signed range that
    // the newest form never holds; an older form reads it, and then misses the rest of the body.
    EXPECT_EQ(failure(QByteArray("PLS4\x00", 5) + nine_then_one), "a number past the signed range");
    EXPECT_EQ(failure(QByteArray("PLS3\x00", 5) + nine_then_one), "truncated varint");
    EXPECT_EQ(_vdec(nine_then_one.constData(), 10, 0), (std::pair<std::uint64_t, std::size_t>{1ULL << 63, 10}));
}

TEST_F(PlaylistsCodecTest, VarintsAndByteStrings) {
    struct Case {
        std::int64_t n;
        QByteArray bytes;
    };
    for (const Case& c : {Case{0, QByteArray(1, '\0')}, Case{127, "\x7f"}, Case{128, "\x80\x01"}, Case{300, "\xac\x02"},
                          Case{-5, QByteArray(1, '\0')}}) {
        EXPECT_EQ(_venc(c.n), c.bytes);
        if (c.n >= 0) {
            EXPECT_EQ(_vdec(c.bytes.constData(), static_cast<std::size_t>(c.bytes.size()), 0).first,
                      static_cast<std::uint64_t>(c.n));
        }
    }
    const QByteArray max = _venc(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(_vdec(max.constData(), static_cast<std::size_t>(max.size()), 0).first,
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    const QByteArray s = _write_bytes(QByteArray("\x00\xff", 2));
    EXPECT_EQ(s, QByteArray("\x02\x00\xff", 3));
    EXPECT_EQ(_read_bytes(s.constData(), 3, 0).first, QByteArray("\x00\xff", 2));
}

TEST_F(PlaylistsCodecTest, ALoneSurrogateCannotBeWrittenAndIsLeftOut) {
    svc->rename_playlist(svc->add_playlist("x"), QString("a") + QChar(0xD800) + "b");
    EXPECT_EQ(decode_playlists_state(encode_playlists_state(core()))._playlists.back()->name, "ab");
}

// A name the listener gives is kept as the file gives it back, so the reader, which refuses an
// empty name or a second "Default", never meets one of its own writer's.
TEST_F(PlaylistsCodecTest, NamesThatTheFileCannotHoldAreNeverStored) {
    const QString odd[] = {QString(QChar(0xD800)), QString(QChar(0xFEFF)), QString(QChar(0xFEFF)) + "Default",
                           "Default" + QString(QChar(0xDBFF))};
    for (const QString& name : odd) {
        const auto pid = svc->add_playlist(name);
        svc->rename_playlist(svc->add_playlist("kept"), name);
        const PlaylistsState back = decode_playlists_state(encode_playlists_state(core()));
        ASSERT_EQ(back._playlists.size(), core().state()._playlists.size());
        for (std::size_t i = 0; i < back._playlists.size(); ++i)
            EXPECT_EQ(back._playlists[i]->name, core().state()._playlists[i]->name) << pid;
    }
}

// Before names were kept as the file gives them back, a rename (the remote's JSON may carry a lone
// surrogate) or an add stored a name as the listener gave it, and the writer, unchanged since,
// leaves out what UTF-8 cannot hold. Such names read back empty or as "Default": they are read by
// the add-playlist rules, never as damage of the whole blob.
TEST_F(PlaylistsCodecTest, NamesAnEarlierProgramStoredAsGivenAreReadByTheAddRules) {
    const QString bom(QChar(0xFEFF));
    const std::int64_t intro = playlist_with({"/b/intro.mp3"}, "Intro");
    svc->add_tracks(0, {"/b/default.mp3"});
    pl(0).current_index = 0;
    struct Named {
        QString stored;
        QStringList paths;
    };
    const Named earlier[] = {
        {QString(QChar(0xD83D)), {"/b/surrogate.mp3"}},
        {bom, {"/b/bom-1.mp3", "/b/bom-2.mp3"}},
        {bom + "Default", {"/b/shelf-1.mp3", "/b/shelf-2.mp3"}},
        {"Kept" + QString(QChar(0xDC00)), {"/b/kept.mp3"}},
    };
    std::vector<std::int64_t> pids;
    for (const Named& n : earlier) {
        pids.push_back(playlist_with(n.paths));
        pl(pids.back()).name = n.stored;  // as the earlier rename kept it
    }
    pl(pids[2]).current_index = 1;
    svc->set_active(pids[2]);
    const QByteArray stored = encode_playlists_state(core());

    const PlaylistsState back = decode_playlists_state(stored);
    std::vector<std::pair<std::int64_t, QString>> playlists;
    for (const auto& p : back._playlists) playlists.emplace_back(p->playlist_id, p->name);
    EXPECT_EQ(playlists, (std::vector<std::pair<std::int64_t, QString>>{
                             {0, "Default"}, {intro, "Intro"}, {pids[0], "New Playlist"}, {pids[1], "New Playlist"},
                             {pids[3], "Kept"}}));
    EXPECT_TRUE(back._playlists[2]->auto_name);
    EXPECT_FALSE(back._playlists[4]->auto_name);
    ASSERT_EQ(back._playlists[3]->tracks.size(), 2u);
    EXPECT_EQ(back._playlists[3]->tracks[1]->path, "/b/bom-2.mp3");
    // The playlist stored as "Default" under its own id: its tracks after the Default's, each under
    // its own id, and the Default, which it was active as, is active; the Default's current track
    // stays its own.
    const Playlist& def = *back._playlists[0];
    ASSERT_EQ(def.tracks.size(), 3u);
    EXPECT_EQ(def.tracks[0]->path, "/b/default.mp3");
    EXPECT_EQ(def.tracks[1]->path, "/b/shelf-1.mp3");
    EXPECT_EQ(def.tracks[2]->path, "/b/shelf-2.mp3");
    EXPECT_EQ(def.tracks[2]->track_id, pl(pids[2]).tracks[1]->track_id);
    EXPECT_EQ(def.tracks[2]->playlist_id, 0);
    EXPECT_EQ(def.current_index, 0);
    EXPECT_EQ(back._active_pid, 0);
    EXPECT_GT(back._next_pid, pids[3]);

    // The service takes the state as it takes any other, and what it saves then reads back as it is.
    PlaylistsState taken = decode_playlists_state(stored);
    core().replace_state(std::move(taken));
    EXPECT_EQ(core().find_playlist(0)->tracks.size(), 3u);
    for (const auto& p : core().state()._playlists)
        for (const auto& t : p->tracks) EXPECT_EQ(core().state()._track_index.find(t->track_id), t.get());
    const QByteArray again = encode_playlists_state(core());
    EXPECT_EQ(encode_playlists_state(decode_playlists_state(again)), again);

    // The Default's own record read after one stored under its name: the two in one playlist,
    // which stands leftmost, and its current track is the first record's.
    Fields f;
    f.v("active", 1).v("playlists", 2).v("repeat", 0).v("order", 0).v("strings", 3);
    f.s("text 1", (bom + "Default").toUtf8()).s("text 2", "/b/a.mp3").s("text 3", "Default");
    const auto track = [&f](std::uint64_t tid, std::uint64_t path) {
        f.v("id", tid).v("path", path);
        for (int i = 0; i < 11; ++i) f.v("field", 0);
        f.s("key", "").s("key", "").s("key", "").v("from", 0);
    };
    f.v("p5 id", 5).v("p5 name", 1).v("p5 current", 0).v("p5 folder", 0).v("p5 tracks", 1);
    track(1, 2);
    f.v("p0 id", 0).v("p0 name", 3).v("p0 current", 0).v("p0 folder", 0).v("p0 tracks", 1);
    track(2, 2);
    const PlaylistsState merged = decode_playlists_state(blob(MAGIC_V4, Body().raw(f.pack())));
    ASSERT_EQ(merged._playlists.size(), 1u);
    EXPECT_EQ(merged._playlists[0]->playlist_id, 0);
    ASSERT_EQ(merged._playlists[0]->tracks.size(), 2u);
    EXPECT_EQ(merged._playlists[0]->tracks[1]->track_id, 2);
    EXPECT_EQ(merged._playlists[0]->current_index, 0);
    EXPECT_EQ(merged._active_pid, 0);
    // Each record's id is its own still: the Default's given twice is damage.
    f["p0 id"].n = 5;
    EXPECT_EQ(failure(blob(MAGIC_V4, Body().raw(f.pack()))), "a playlist id given twice or never given");
}

TEST_F(PlaylistsCodecTest, ALoadSwapsWholeAndQueuesTheEarlyScan) {
    const std::int64_t pid = svc->add_playlist("Remote");
    QStringList paths;
    for (int i = 0; i < 250; ++i) paths << "/local/" + QString::number(i) + ".mp3";
    paths[1] = "http://127.0.0.1:1/chapter.mp3";
    svc->add_tracks(pid, paths);
    svc->set_active(pid);
    for (auto& t : pl(pid).tracks) {
        t->meta_ver = 4;
        t->file_size = 10;
        t->bitrate = 64;
    }
    pl(pid).tracks[1]->file_size = 0;   // a remote file of unknown size is scanned again
    pl(pid).tracks[2]->meta_ver = 0;    // never scanned
    pl(pid).tracks[220]->meta_ver = 0;  // past the first 200: not early
    const QByteArray b = encode_playlists_state(core());

    scanner = std::make_shared<ScriptedScanner>();
    PlaylistsFixture::SetUp();
    decode_playlists_state(*svc, core(), b);
    ASSERT_TRUE(core().find_playlist(pid));
    EXPECT_EQ(svc->get_active_id(), pid);
    EXPECT_EQ(pl(pid).tracks[1]->meta_ver, 0);
    const auto queued = scanner->enqueued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].priority, -20);
    EXPECT_EQ(queued[0].items, (std::vector<ScanItem>{{pl(pid).tracks[1]->track_id, paths[1]},
                                                      {pl(pid).tracks[2]->track_id, paths[2]}}));
    expect_index_consistent();

    // A blob that fails changes nothing.
    const QByteArray before = encode_playlists_state(core());
    EXPECT_THROW(decode_playlists_state(*svc, core(), b.left(b.size() / 2)), PlaylistsStateError);
    EXPECT_EQ(encode_playlists_state(core()), before);
}

}  // namespace
}  // namespace vantoli
