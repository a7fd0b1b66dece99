// The playlists' stored blob and the portable export of all playlists with their covers: what
// imports, what fails without touching the playlists, and a stored blob that cannot be read.

#include "vantoli/services/playlist/playlists_persistence.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>

#include "services/playlist/playlists_fixture.h"
#include "support/audio_gen.h"
#include "support/qt_printers.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/zlib_inflate.h"
#include "vantoli/services/playlist/playlist_import.h"
#include "vantoli/services/playlist/playlists_state_codec.h"

namespace vantoli {
namespace {

using Json = nlohmann::ordered_json;

QByteArray deflated(const QByteArray& raw) {
    uLongf cap = compressBound(static_cast<uLong>(raw.size()));
    QByteArray out(static_cast<qsizetype>(cap), '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(raw.constData()),
              static_cast<uLong>(raw.size()), 1);
    out.resize(static_cast<qsizetype>(cap));
    return out;
}

// Written by the program's own writer: the JSON library's, compiled unoptimised into the tests,
// takes seconds over the image too large to keep.
QByteArray portable(const Json& doc) { return QByteArray("QLX1") + deflated(QByteArray::fromStdString(dump_json_text(doc))); }

Json document_of(const QByteArray& portable_bytes) {
    const QByteArray text = zlib_inflate(portable_bytes.constData() + 4, static_cast<std::size_t>(portable_bytes.size() - 4), 1 << 30);
    return Json::parse(text.constData(), text.constData() + text.size());
}

QByteArray read_bytes(const QString& p) {
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << p.toStdString();
    return f.readAll();
}

struct PersistenceTest : PlaylistsFixture {
    // A persistence over the current service's model, as the service builds its own.
    std::unique_ptr<PlaylistsPersistence> persistence;
    int persistence_of = 0;
    PlaylistsPersistence& per() {
        if (persistence_of != services_made) {
            persistence = std::make_unique<PlaylistsPersistence>(*svc, core());
            persistence_of = services_made;
        }
        return *persistence;
    }
    // Two playlists; the first two tracks share a cover image, the third has one of its own.
    QString cover_a, cover_b;
    std::int64_t books = 0;
    void fill() {
        cover_a = generate_image(dir.path(), ImageSpec{ImageFormat::JPEG, 24, 24, "blue"}, "a.jpg");
        cover_b = generate_image(dir.path(), ImageSpec{ImageFormat::PNG, 8, 8, "red"}, "b.png");
        books = playlist_with(files({"b/1.mp3", "b/2.mp3", "b/3.mp3"}), QString::fromUtf8("Книги"));
        pl(books).tracks[0]->cover_ref = cover_a;
        pl(books).tracks[1]->cover_ref = "  " + cover_a + " ";
        pl(books).tracks[2]->cover_ref = cover_b;
        const std::int64_t other = playlist_with({"http://127.0.0.1:1/s.mp3"}, "Streams");
        pl(other).tracks[0]->cover_ref = "http://127.0.0.1:1/c.jpg";
        svc->set_active(books);
        svc->set_repeat_mode(1);
    }
    // The playlists as names and paths, to compare states across services.
    std::vector<std::pair<QString, QStringList>> shape() {
        std::vector<std::pair<QString, QStringList>> out;
        for (const auto& p : st()._playlists) {
            QStringList paths;
            for (const auto& t : p->tracks) paths << t->path;
            out.emplace_back(p->name, paths);
        }
        return out;
    }
};

TEST_F(PersistenceTest, TheStoredBlobRoundTrips) {
    fill();
    const QByteArray blob = per().export_state_bytes();
    ASSERT_TRUE(blob.startsWith("PLS4"));
    const auto before = shape();
    scanner = std::make_shared<ScriptedScanner>();
    PlaylistsFixture::SetUp();
    ASSERT_TRUE(per().import_state_bytes(blob));
    EXPECT_EQ(shape(), before);
    EXPECT_EQ(svc->get_active_id(), books);
    EXPECT_EQ(st()._repeat_mode, 1);
    EXPECT_EQ(pl(books).tracks[0]->cover_ref, cover_a);  // a bare blob carries no images
}

TEST_F(PersistenceTest, ThePortableExportCarriesEachCoverOnceToAnotherProfile) {
    fill();
    const QByteArray bytes = per().export_portable_state_bytes();
    ASSERT_TRUE(bytes.startsWith("QLX1"));
    const Json doc = document_of(bytes);
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc.begin().key(), "version");
    EXPECT_EQ(doc["version"], 1);
    // Keyed by the trimmed reference, in order of first use; the address is no image here.
    std::vector<std::string> keys;
    for (auto it = doc["covers"].begin(); it != doc["covers"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{cover_a.toStdString(), cover_b.toStdString()}));
    EXPECT_EQ(QString::fromStdString(doc["covers"][cover_a.toStdString()]),
              "data:image/jpeg;base64," + QString::fromLatin1(read_bytes(cover_a).toBase64()));

    // Another profile: the images are gone from their old place.
    const QByteArray a_bytes = read_bytes(cover_a);
    ASSERT_TRUE(QFile::remove(cover_a));
    const auto before = shape();
    scanner = std::make_shared<ScriptedScanner>();
    PlaylistsFixture::SetUp();
    ASSERT_TRUE(per().import_state_bytes(bytes));
    EXPECT_EQ(shape(), before);
    const auto& t = pl(books).tracks;
    EXPECT_NE(t[0]->cover_ref, cover_a);
    EXPECT_EQ(t[1]->cover_ref, t[0]->cover_ref);  // one image file for both
    EXPECT_TRUE(t[0]->cover_ref.startsWith(QFileInfo(imported_covers_dir()).canonicalFilePath()));
    EXPECT_EQ(read_bytes(t[0]->cover_ref), a_bytes);
    EXPECT_EQ(read_bytes(t[2]->cover_ref), read_bytes(cover_b));
    EXPECT_EQ(core().find_playlist(books + 1)->tracks[0]->cover_ref, "http://127.0.0.1:1/c.jpg");
}

TEST_F(PersistenceTest, CoverMembersThatAreNotImagesAreLeftOut) {
    fill();
    const QByteArray blob = per().export_state_bytes();
    const QString b64 = QString::fromLatin1(blob.toBase64());
    const QString png = "DATA:IMAGE/PNG;base64," + QString::fromLatin1(read_bytes(cover_b).toBase64());
    struct Case {
        const char* name;
        Json covers;
        bool b_replaced;
    };
    const Case cases[] = {
        {"no covers member", Json(), false},
        {"covers a list", Json::array({1, 2}), false},
        {"capital data URI", Json::object({{cover_b.toStdString(), png.toStdString()}}), true},
        {"a path and an address", Json::object({{cover_b.toStdString(), "/x.png"}, {cover_a.toStdString(), "http://h/a.jpg"}}),
         false},
        {"an image too large to keep",
         Json::object({{cover_b.toStdString(), "data:image/png;base64," + std::string(22369640, 'A')}}), false},
        {"an empty name", Json::object({{"", png.toStdString()}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json doc = Json::object({{"version", 1}, {"state", b64.toStdString()}});
        if (!c.covers.is_null()) doc["covers"] = c.covers;
        ASSERT_TRUE(per().import_state_bytes(portable(doc)));
        EXPECT_EQ(pl(books).tracks[0]->cover_ref, cover_a);
        EXPECT_EQ(pl(books).tracks[2]->cover_ref != cover_b, c.b_replaced);
    }
}

TEST_F(PersistenceTest, AFailedImportLeavesThePlaylistsAlone) {
    fill();
    const QByteArray blob = per().export_state_bytes();
    const std::string b64 = blob.toBase64().toStdString();
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    QByteArray damaged = blob;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0xFF);
    const Case cases[] = {
        {"empty", QByteArray()},
        {"bad magic", "XLS4\x01garbage"},
        {"damaged zlib in the blob", damaged},
        {"a blob cut short", blob.left(blob.size() - 9)},
        {"portable zlib damaged", QByteArray("QLX1") + "not zlib"},
        {"not JSON", QByteArray("QLX1") + deflated("{\"version\":1,")},
        {"not an object", portable(Json::array({1}))},
        {"version 2", portable(Json::object({{"version", 2}, {"state", b64}}))},
        {"no version", portable(Json::object({{"state", b64}}))},
        {"version text", portable(Json::object({{"version", "one"}, {"state", b64}}))},
        {"a character outside base64", portable(Json::object({{"version", 1}, {"state", b64.substr(0, 8) + "*" + b64.substr(9)}}))},
        {"state a number", portable(Json::object({{"version", 1}, {"state", 5}}))},
        {"empty state", portable(Json::object({{"version", 1}, {"state", ""}}))},
        {"inner blob bad", portable(Json::object({{"version", 1}, {"state", QByteArray("PLS9\x01xyz").toBase64().toStdString()}}))},
    };
    const QByteArray before = encode_playlists_state(core());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(per().import_state_bytes(c.bytes));
        EXPECT_EQ(encode_playlists_state(core()), before);
    }
    // "version" as the text 1 or the value true reads as 1.
    for (const Json& v : {Json("1"), Json(true), Json(1.0)})
        EXPECT_TRUE(per().import_state_bytes(portable(Json::object({{"version", v}, {"state", b64}}))));
}

// A zlib stream that inflates to more than 512 MiB of zeros.
QByteArray zeros_past_the_ceiling() {
    QByteArray zeros_stream;
    z_stream zs{};
    deflateInit(&zs, 1);
    const QByteArray chunk(1 << 20, '\0');
    QByteArray out(1 << 20, '\0');
    for (int i = 0; i <= 512; ++i) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.constData()));
        zs.avail_in = static_cast<uInt>(chunk.size());
        do {
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, i == 512 ? Z_FINISH : Z_NO_FLUSH);
            zeros_stream.append(out.constData(), out.size() - static_cast<qsizetype>(zs.avail_out));
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return zeros_stream;
}

TEST_F(PersistenceTest, StreamsInflatingPastTheCeilingAreRefused) {
    const std::int64_t pid = playlist_with(files({"k/1.mp3"}), "Kept");
    const QByteArray before = encode_playlists_state(core());
    const QByteArray zeros = zeros_past_the_ceiling();
    for (const char* magic : {"PLS4\x01", "QLX1"}) {
        EXPECT_FALSE(per().import_state_bytes(QByteArray(magic) + zeros)) << magic;
        EXPECT_EQ(encode_playlists_state(core()), before);
    }
    EXPECT_TRUE(core().find_playlist(pid));
}

// Bytes that cannot be read, from the state file or a file the listener chose, never take the place of
// the playlists: what is exported is what the listener has.
TEST_F(PersistenceTest, ADamagedBlobNeverTakesThePlaceOfThePlaylists) {
    // Even as the first import of the session: the state file held no playlists.
    playlist_with(files({"mine/1.mp3"}), "Mine");
    const QByteArray theirs = per().export_state_bytes();
    for (const QByteArray& bad : {QByteArray("PLS4\x01") + "damaged", QByteArray("QLX1 damaged")}) {
        EXPECT_FALSE(per().import_state_bytes(bad));
        EXPECT_EQ(per().export_state_bytes(), theirs);
    }
}

TEST_F(PersistenceTest, AFailingPortableExportFallsBackToTheBareBlob) {
    fill();
    // A cover that cannot be read is no failure: the export just lacks its member.
    ASSERT_TRUE(QFile::remove(cover_b));
    const Json doc = document_of(per().export_portable_state_bytes());
    EXPECT_EQ(doc["covers"].size(), 1u);
    EXPECT_TRUE(doc["covers"].contains(cover_a.toStdString()));
}

TEST_F(PersistenceTest, PlainM3uTextAndAddingPaths) {
    EXPECT_EQ(per().export_m3u(77), "");
    const std::int64_t pid = playlist_with(files({"x/1.mp3", "x/2.mp3"}));
    EXPECT_EQ(per().export_m3u(pid), "#EXTM3U\n" + dir.path() + "/x/1.mp3\n" + dir.path() + "/x/2.mp3\n");
    const auto added = per().import_paths(pid, {"", file("x/3.mp3"), ""});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].second, dir.path() + "/x/3.mp3");
}

}  // namespace
}  // namespace vantoli
