// What the scanner asks a server for a remote chapter when it reads through the process's media
// cache: the chapter's bytes cross the wire once, shared with playback, and sources the cache
// cannot hold are probed as they always were.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <future>
#include <memory>

#include "support/audio_gen.h"
#include "support/media_cache_fixture.h"
#include "support/metadata_printers.h"
#include "support/test_http_server.h"
#include "support/wait.h"
#include "vantoli/backend/cache/media_cache_reader.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {
namespace {

using cache_test::K128;
using cache_test::ranges_asked;

// The facts a scan gives an address, side by side.
struct Facts {
    QString title, ext;
    std::int64_t dur_ms = 0, sample_rate = 0, bitrate = 0, channels = 0, file_size = 0;
    bool operator==(const Facts&) const = default;
};

Facts facts_of(const MetadataEntry& e) {
    return {e.title, e.ext, e.dur_ms, e.sample_rate, e.bitrate, e.channels, e.file_size};
}

void PrintTo(const Facts& f, std::ostream* os) {
    *os << f.ext.toStdString() << " dur " << f.dur_ms << " rate " << f.sample_rate << " bitrate " << f.bitrate
        << " channels " << f.channels << " size " << f.file_size;
}

class MetadataRemoteReads : public ::testing::Test {
protected:
    static QTemporaryDir& dir() {
        static QTemporaryDir d;
        return d;
    }
    // A chapter of 30 s at 128 kb/s: a few chunks of the cache, far more than a probe reads.
    static const QString& chapter() {
        static const QString path = [] {
            AudioParams p;
            p.codec = AudioCodec::MP3;
            p.seconds = 30.0;
            p.sample_rate = 44100;
            p.bitrate_kbps = 128;
            p.file_name = "chapter.mp3";
            return generate_audio(dir().path(), p);
        }();
        return path;
    }
    static std::int64_t chapter_size() { return QFileInfo(chapter()).size(); }

    TestHttpServer server;
    std::shared_ptr<MediaCacheService> cache = std::make_shared<MediaCacheService>();
    TamselExtractor through_cache{false, {}, cache};

    void TearDown() override { cache->close(); }

    QString url(const std::string& path) const { return QString::fromStdString(server.url(path)); }
    // What the extractor without a cache makes of the same content on a path of its own.
    Facts direct_facts(const std::string& path) { return facts_of(TamselExtractor().extract(1, url(path))); }
    // The whole file read as playback reads it, through the cache.
    QByteArray play_whole(const QString& address) {
        CachedHttpRangeReaderOptions o;
        o.prefetch = false;
        o.partial_reads = true;
        CachedHttpRangeReader reader(address.toStdString(), *cache, o);
        QByteArray out = reader.read(-1);
        reader.close();
        return out;
    }
};

TEST_F(MetadataRemoteReads, AScanReadsTheChapterFromTheCacheWhichPlaybackThenReuses) {
    server.serve_file("/direct.mp3", chapter().toStdString());
    server.serve_file("/book/01.mp3", chapter().toStdString());
    Facts expected = direct_facts("/direct.mp3");
    ASSERT_GT(expected.dur_ms, 29000);
    ASSERT_EQ(expected.file_size, chapter_size());

    const QString address = url("/book/01.mp3");
    Facts scanned = facts_of(through_cache.extract(7, address));
    scanned.title = expected.title = QString();  // each its own address
    EXPECT_EQ(scanned, expected);
    // One discovery and the first chunk, which is all the probe reads.
    EXPECT_EQ(ranges_asked(server, "/book/01.mp3"),
              (std::vector<std::string>{"HEAD ", "GET bytes=0-" + std::to_string(K128 - 1)}));

    // Playback afterwards takes that chunk from the cache: every byte crossed the wire once.
    QFile file(chapter());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(play_whole(address), file.readAll());
    EXPECT_EQ(ranges_asked(server, "/book/01.mp3").back(), "GET bytes=" + std::to_string(K128) + "-" +
                                                             std::to_string(chapter_size() - 1));
    ASSERT_TRUE(wait_until([&] { return server.bytes_sent("/book/01.mp3") >= chapter_size(); }));
    EXPECT_EQ(server.bytes_sent("/book/01.mp3"), chapter_size());

    // A scan of a cached chapter asks the server nothing.
    const int before = server.request_count("/book/01.mp3");
    Facts again = facts_of(through_cache.extract(7, address));
    again.title = QString();
    EXPECT_EQ(again, expected);
    EXPECT_EQ(server.request_count("/book/01.mp3"), before);
}

// The scan of the chapter that is playing: its reads wait for the playback's download instead of
// asking for the same bytes beside it.
TEST_F(MetadataRemoteReads, AScanBesidePlaybackAsksTheServerNothingOfItsOwn) {
    server.serve_file("/book/02.mp3", chapter().toStdString());
    const QString address = url("/book/02.mp3");
    // Playback's download stops a little past the first chunk until the scan is done.
    server.hold_body_at("/book/02.mp3", K128 + 70000);
    auto playing = std::async(std::launch::async, [&] { return play_whole(address); });
    ASSERT_TRUE(wait_until([&] { return server.bytes_sent("/book/02.mp3") >= K128 + 70000; }));

    const MetadataEntry scanned = through_cache.extract(8, address);
    EXPECT_GT(scanned.dur_ms, 29000);
    EXPECT_EQ(scanned.sample_rate, 44100);
    EXPECT_EQ(scanned.file_size, chapter_size());
    EXPECT_EQ(ranges_asked(server, "/book/02.mp3"),
              (std::vector<std::string>{"HEAD ", "GET bytes=0-" + std::to_string(chapter_size() - 1)}));

    server.release_body("/book/02.mp3");
    EXPECT_EQ(playing.get().size(), chapter_size());
    EXPECT_EQ(server.request_count("/book/02.mp3"), 2);
    ASSERT_TRUE(wait_until([&] { return server.bytes_sent("/book/02.mp3") >= chapter_size(); }));
    EXPECT_EQ(server.bytes_sent("/book/02.mp3"), chapter_size());
}

TEST_F(MetadataRemoteReads, SourcesTheCacheCannotHoldAreProbedDirectly) {
    TestHttpRoute live;
    live.icy_stream = true;
    live.icy_br = 96;
    live.extra_headers = {{"ice-audio-info", "samplerate=32000;channels=1"}};
    TestHttpRoute no_ranges;
    no_ranges.file_path = chapter().toStdString();
    no_ranges.ignore_ranges = true;
    TestHttpRoute no_length;
    no_length.file_path = chapter().toStdString();
    no_length.no_length = true;
    struct Case {
        const char* name;
        TestHttpRoute route;
    };
    for (const Case& c : {Case{"live.mp3", live}, Case{"whole.mp3", no_ranges}, Case{"stream.mp3", no_length}}) {
        server.serve(std::string("/direct/") + c.name, c.route);
        server.serve(std::string("/cached/") + c.name, c.route);
        Facts expected = direct_facts(std::string("/direct/") + c.name);
        Facts scanned = facts_of(through_cache.extract(9, url(std::string("/cached/") + c.name)));
        expected.title = scanned.title = QString();
        EXPECT_EQ(scanned, expected) << c.name;
        EXPECT_GT(scanned.sample_rate, 0) << c.name;
        EXPECT_TRUE(cache->active_urls().empty()) << c.name;
    }
}

// The playing track's cover is read from local files only: for an address the read would only
// ask the server again, beside playback, for nothing a cover lookup can use. An archive's download
// link is the exception: its item record names the artist and album the lookup takes.
TEST_F(MetadataRemoteReads, TheCoverReadAsksAnAddressNothing) {
    server.serve_file("/book/03.mp3", chapter().toStdString());
    MetadataService service(1);
    const QString address = url("/book/03.mp3") + "#t=1.000,5.000";
    const MetadataEntry e = service.force_read_cover(11, address);
    EXPECT_EQ(e.track_id, 11);
    EXPECT_EQ(e.path, address);
    EXPECT_TRUE(e.cover_ref.isEmpty());
    EXPECT_EQ(server.request_count(), 0);

    TestHttpRoute item;
    item.body = R"({"files":[{"name":"01.mp3","creator":"Ann","album":"Book"}]})";
    item.content_type = "application/json";
    server.serve("/metadata/tale", item);
    TamselExtractor::_set_archive_base_for_tests(QString::fromStdString(server.url("")));
    TamselExtractor::_clear_archive_memos_for_tests();
    const MetadataEntry archived = service.force_read_cover(12, "https://pubarchive.org/download/tale/01.mp3");
    TamselExtractor::_set_archive_base_for_tests({});
    TamselExtractor::_clear_archive_memos_for_tests();
    EXPECT_EQ(archived.artist, QString("Ann"));
    EXPECT_EQ(archived.album, QString("Book"));
    EXPECT_EQ(server.request_count("/metadata/tale"), 1);
}

}  // namespace
}  // namespace vantoli
