#include "vantoli/backend/cache/media_cache_reader.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "support/test_http_server.h"
#include "support/wait.h"
#include "vantoli/backend/cache/http_client.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t READER_CHUNK = 65536;

// Range requests of one path (discovery's HEAD left out), as "bytes=a-b".
std::vector<std::string> gets(const TestHttpServer& srv, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : srv.requests(path))
        if (r.method == "GET") out.push_back(r.range);
    return out;
}

class ReaderTest : public ::testing::Test {
protected:
    TestHttpServer srv;
    QTemporaryDir tmp;
    fs::path dir{tmp.path().toStdString() + "/cache"};
    std::unique_ptr<MediaCacheService> svc;

    void SetUp() override {
        // Budgets of one chunk, so every request fetches just what it names.
        MediaCacheServiceOptions o;
        o.startup_transfer_bytes = READER_CHUNK;
        o.background_transfer_bytes = READER_CHUNK;
        svc = std::make_unique<MediaCacheService>(o);
    }
    void TearDown() override { svc->close(); }

    CachedHttpRangeReaderOptions opts(bool prefetch = false) const {
        CachedHttpRangeReaderOptions o;
        o.cache_dir = dir;
        o.chunk_size = READER_CHUNK;
        o.timeout_sec = 5.0;
        o.prefetch = prefetch;
        return o;
    }
    QByteArray serve(const std::string& path, std::size_t size) {
        QByteArray body = TestHttpServer::pattern_bytes(size, 7);
        srv.serve_bytes(path, body, "\"v1\"");
        return body;
    }
    std::shared_ptr<CachedHttpRangeReader> open(const std::string& path,
                                                const CachedHttpRangeReaderOptions& o) {
        return std::make_shared<CachedHttpRangeReader>(srv.url(path), *svc, o);
    }
};

TEST_F(ReaderTest, ReadsTheWholeFileInEveryFormOfSize) {
    const QByteArray body = serve("/a.mp3", 3 * READER_CHUNK + 123);
    auto r = open("/a.mp3", opts());
    EXPECT_EQ(r->url, srv.url("/a.mp3"));
    EXPECT_EQ(r->size(), body.size());
    EXPECT_EQ(r->chunk_size(), READER_CHUNK);
    EXPECT_TRUE(r->readable());
    EXPECT_TRUE(r->seekable());
    EXPECT_FALSE(r->writable());
    for (const std::int64_t size : {std::int64_t{-1}, std::int64_t{-7}}) {
        r->seek(0);
        EXPECT_EQ(r->read(size), body);
        EXPECT_EQ(r->tell(), body.size());
    }
    r->seek(0);
    EXPECT_EQ(r->read(), body);
    EXPECT_EQ(r->read(10), QByteArray());  // at the end
    EXPECT_TRUE(r->cache_status().complete);
    EXPECT_TRUE(fs::exists(r->data_path()));
    // The buffer form.
    r->seek(5);
    std::vector<std::uint8_t> buf(1000);
    EXPECT_EQ(r->read(buf.data(), 1000), 1000);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(buf.data()), 1000), body.mid(5, 1000));
    EXPECT_FALSE(r->prefetch_started());
}

TEST_F(ReaderTest, ReadOfZeroAsksNothing) {
    serve("/z.mp3", 2 * READER_CHUNK);
    auto r = open("/z.mp3", opts(true));
    srv.reset_counters();
    EXPECT_EQ(r->read(0), QByteArray());
    EXPECT_EQ(srv.request_count(), 0);
    EXPECT_FALSE(r->prefetch_started());
}

TEST_F(ReaderTest, AReadAcrossAChunkBoundaryFetchesEachChunkOnItsOwn) {
    const QByteArray body = serve("/b.mp3", 3 * READER_CHUNK);
    auto r = open("/b.mp3", opts());
    r->seek(READER_CHUNK - 10);
    EXPECT_EQ(r->read(100), body.mid(READER_CHUNK - 10, 100));
    EXPECT_EQ(r->tell(), READER_CHUNK + 90);
    EXPECT_EQ(gets(srv, "/b.mp3"),
              (std::vector<std::string>{"bytes=0-65535", "bytes=65536-131071"}));
    EXPECT_FALSE(r->is_range_cached(2 * READER_CHUNK, 3 * READER_CHUNK));
}

// A slow server's first bytes reach the demuxer before their chunk is whole: a partial read takes
// what the download has written so far (one request, the chunk still arriving), and the reads
// after it take the rest as it comes; the chunks count as cached once whole.
TEST_F(ReaderTest, APartialReadTakesWhatHasArrivedOfAChunkStillDownloading) {
    const QByteArray body = serve("/p.mp3", 2 * READER_CHUNK + 500);
    srv.hold_body_at("/p.mp3", 1000);
    auto o = opts();
    o.partial_reads = true;
    auto r = open("/p.mp3", o);
    std::vector<std::uint8_t> buf(READER_CHUNK);
    auto first = std::async(std::launch::async, [&] { return r->read_some(buf.data(), READER_CHUNK); });
    if (first.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        srv.release_body("/p.mp3");
        FAIL() << "the read waited for the whole chunk";
    }
    const std::int64_t n = first.get();
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 1000);
    QByteArray got(reinterpret_cast<const char*>(buf.data()), static_cast<qsizetype>(n));
    EXPECT_EQ(got, body.left(static_cast<qsizetype>(n)));
    EXPECT_FALSE(r->is_range_cached(0, READER_CHUNK));
    EXPECT_EQ(gets(srv, "/p.mp3"), (std::vector<std::string>{"bytes=0-65535"}));
    srv.release_body("/p.mp3");
    for (std::int64_t k; (k = r->read_some(buf.data(), READER_CHUNK)) > 0;)
        got.append(reinterpret_cast<const char*>(buf.data()), static_cast<qsizetype>(k));
    EXPECT_EQ(got, body);
    EXPECT_TRUE(r->cache_status().complete);
}

// A read from inside a chunk (a seek's target) asks the server from its own byte on, not from
// the chunk's start. The chunk it began inside stays uncounted until a read of the bytes before
// the target fetches the chunk's head, which ends where the bytes already there begin.
TEST_F(ReaderTest, APartialReadFromInsideAChunkAsksFromItsOwnByte) {
    const QByteArray body = serve("/q.mp3", 3 * READER_CHUNK);
    auto o = opts();
    o.partial_reads = true;
    auto r = open("/q.mp3", o);
    std::vector<std::uint8_t> buf(2 * READER_CHUNK);
    r->seek(READER_CHUNK + 5000);
    std::int64_t got = 0;
    while (got < READER_CHUNK - 5000) {
        const std::int64_t n = r->read_some(buf.data() + got, READER_CHUNK - 5000 - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(buf.data()), READER_CHUNK - 5000), body.mid(READER_CHUNK + 5000, READER_CHUNK - 5000));
    EXPECT_EQ(gets(srv, "/q.mp3"), (std::vector<std::string>{"bytes=70536-131071"}));
    EXPECT_FALSE(r->is_range_cached(READER_CHUNK, 2 * READER_CHUNK));
    r->seek(READER_CHUNK);
    EXPECT_EQ(r->read(10), body.mid(READER_CHUNK, 10));
    EXPECT_EQ(gets(srv, "/q.mp3"), (std::vector<std::string>{"bytes=70536-131071", "bytes=65536-70535"}));
    EXPECT_TRUE(r->is_range_cached(READER_CHUNK, 2 * READER_CHUNK));
}

// A partial read elsewhere does not wait for a background download to finish its chunk (half a
// minute at this server's pace): the background span is cut at its next piece and the read's own
// request goes out at once.
TEST_F(ReaderTest, APartialReadCutsABackgroundSpanShort) {
    TestHttpRoute route;
    route.body = TestHttpServer::pattern_bytes(4 * READER_CHUNK, 7);
    route.bytes_per_second = 2000;
    srv.serve("/bg.mp3", route);
    auto o = opts();
    o.partial_reads = true;
    o.timeout_sec = 30.0;
    auto r = open("/bg.mp3", o);
    auto background = std::async(std::launch::async, [&] {
        try {
            r->ensure_range(0, READER_CHUNK, MediaCachePriority::BACKGROUND);
        } catch (const InterruptedError&) {
            // The close below ends it.
        }
    });
    ASSERT_TRUE(srv.wait_for_requests(2, 10.0));  // discovery's HEAD and the background span
    r->seek(3 * READER_CHUNK + 100);
    std::vector<std::uint8_t> buf(100);
    auto read = std::async(std::launch::async, [&] { return r->read_some(buf.data(), 100); });
    const bool served = read.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    r->close();
    background.get();
    ASSERT_TRUE(served) << "the read waited for the background chunk";
    EXPECT_GT(read.get(), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(buf.data()), 1), route.body.mid(3 * READER_CHUNK + 100, 1));
    EXPECT_EQ(gets(srv, "/bg.mp3"), (std::vector<std::string>{"bytes=0-65535", "bytes=196708-262143"}));
}

// A partial read waiting for its first byte ends at a stop or a close, as a whole read does.
TEST_F(ReaderTest, AStopOrACloseEndsAPartialReadWaitingForItsFirstByte) {
    for (const bool use_close : {false, true}) {
        SCOPED_TRACE(use_close ? "close" : "stop flag");
        const std::string path = use_close ? "/quiet-c.mp3" : "/quiet-s.mp3";
        TestHttpRoute route;
        route.body = TestHttpServer::pattern_bytes(4 * READER_CHUNK);
        route.stall_after = 0;
        srv.serve(path, route);
        CancelToken stop;
        auto o = opts();
        o.cancel = stop;
        o.timeout_sec = 30.0;
        o.partial_reads = true;
        auto r = open(path, o);
        std::vector<std::uint8_t> buf(100);
        auto pending = std::async(std::launch::async, [&] { return r->read_some(buf.data(), 100); });
        ASSERT_TRUE(wait_until([&] { return r->has_pending_foreground_read(); }));
        if (use_close)
            r->close();
        else
            stop.cancel();
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
        EXPECT_EQ(pending.get(), 0);
        EXPECT_FALSE(r->has_pending_foreground_read());
    }
}

TEST_F(ReaderTest, SeekClampsAndRefusesAnUnknownWhence) {
    serve("/s.mp3", 1000);
    auto r = open("/s.mp3", opts());
    struct Case {
        std::int64_t from, offset;
        int whence;
        std::int64_t want;
    };
    // Offsets come from the file being demuxed: any 64-bit value, also one whose sum with the
    // position passes the 64-bit range.
    constexpr std::int64_t TOP = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t BOTTOM = std::numeric_limits<std::int64_t>::min();
    for (const Case& c : {Case{500, -5, 0, 0}, Case{0, 1100, 0, 1000}, Case{996, 10, 1, 1000},
                          Case{500, -1, 2, 999}, Case{500, -20, 1, 480}, Case{0, 5, 2, 1000},
                          Case{500, TOP, 1, 1000}, Case{500, TOP, 2, 1000}, Case{500, TOP, 0, 1000},
                          Case{500, BOTTOM, 1, 0}, Case{500, BOTTOM, 2, 0}, Case{500, BOTTOM, 0, 0}}) {
        r->seek(c.from);
        EXPECT_EQ(r->seek(c.offset, c.whence), c.want) << c.from << " " << c.offset;
        EXPECT_EQ(r->tell(), c.want);
    }
    r->seek(42);
    EXPECT_THROW(r->seek(0, 3), ValueError);
    EXPECT_EQ(r->tell(), 42);
    r->seek(1000);
    EXPECT_EQ(r->read(), QByteArray());
}

TEST_F(ReaderTest, AStopOrACloseFromAnotherThreadEndsAWaitingReadPromptly) {
    for (const bool use_close : {false, true}) {
        SCOPED_TRACE(use_close ? "close" : "stop flag");
        const std::string path = use_close ? "/stall-c.mp3" : "/stall-s.mp3";
        TestHttpRoute route;
        route.body = TestHttpServer::pattern_bytes(4 * READER_CHUNK);
        route.stall_after = 0;  // discovery's HEAD works, every body stays silent
        srv.serve(path, route);
        CancelToken stop;
        auto o = opts();
        o.cancel = stop;
        o.timeout_sec = 30.0;
        auto r = open(path, o);
        auto pending = std::async(std::launch::async, [r] { return r->read(10); });
        ASSERT_TRUE(wait_until([&] { return r->has_pending_foreground_read(); }));
        if (use_close)
            r->close();
        else
            stop.cancel();
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
        EXPECT_EQ(pending.get(), QByteArray());
        EXPECT_FALSE(r->has_pending_foreground_read());
        EXPECT_EQ(r->read(10), QByteArray());
        r->close();  // a second close does nothing
        EXPECT_TRUE(r->closed());
    }
}

TEST_F(ReaderTest, DownloadFailuresReachTheReaderAsErrors) {
    QByteArray body = TestHttpServer::pattern_bytes(2 * READER_CHUNK);
    struct Case {
        const char* path;
        TestHttpRoute route;
    };
    TestHttpRoute breaks;
    breaks.body = body;
    breaks.drop_after = 100;
    TestHttpRoute lies;
    lies.body = body;
    lies.content_range = [](std::int64_t, std::int64_t, std::int64_t total) {
        return "bytes 5-10/" + std::to_string(total);
    };
    for (auto& c : {Case{"/breaks.mp3", breaks}, Case{"/lies.mp3", lies}}) {
        SCOPED_TRACE(c.path);
        srv.serve(c.path, c.route);
        auto r = open(c.path, opts());
        auto f = std::async(std::launch::async, [r] { r->read(10); });
        ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_THROW(f.get(), Error);
        EXPECT_FALSE(r->has_pending_foreground_read());
    }
}

// Partial reads take the bytes each answer brought, so a server that breaks off or stalls every
// answer after a few bytes must not be asked again without end, a few bytes at a time: three
// failed answers in a row, counted across the reads, are the reads' failure. A server that comes
// back after failing is read on to the end.
TEST_F(ReaderTest, PartialReadsFailAfterThreeFailedAnswersInARowAndGoOnWhenTheServerComesBack) {
    const QByteArray body = TestHttpServer::pattern_bytes(4 * READER_CHUNK, 3);
    TestHttpRoute breaks;
    breaks.body = body;
    breaks.drop_after = 1000;
    TestHttpRoute stalls;
    stalls.body = body;
    stalls.stall_after = 1000;
    TestHttpRoute recovers = breaks;
    TestHttpRoute whole;
    whole.body = body;
    recovers.then = std::make_shared<const TestHttpRoute>(whole);
    recovers.switch_after_requests = 3;  // the discovery's HEAD and two broken answers
    struct Case {
        const char* path;
        TestHttpRoute route;
        bool fails;
    };
    for (const Case& c : {Case{"/breaks.m4a", breaks, true}, Case{"/stalls.m4a", stalls, true},
                          Case{"/recovers.m4a", recovers, false}}) {
        SCOPED_TRACE(c.path);
        srv.serve(c.path, c.route);
        auto o = opts();
        o.partial_reads = true;
        o.timeout_sec = 1.0;
        auto r = open(c.path, o);
        std::vector<std::uint8_t> buf(READER_CHUNK);
        QByteArray got;
        std::string failure;
        // Well past three attempts: each failed answer still brings its 1000 bytes.
        while (gets(srv, c.path).size() <= 8) {
            std::int64_t n = 0;
            try {
                n = r->read_some(buf.data(), READER_CHUNK);
            } catch (const HttpError& e) {
                failure = e.what();
                break;
            }
            if (n <= 0) break;
            got.append(reinterpret_cast<const char*>(buf.data()), static_cast<qsizetype>(n));
        }
        EXPECT_EQ(got, body.left(got.size()));
        if (c.fails) {
            EXPECT_FALSE(failure.empty()) << "read " << got.size() << " bytes in " << gets(srv, c.path).size()
                                          << " answers without failing";
            EXPECT_EQ(gets(srv, c.path).size(), 3u);
            EXPECT_EQ(got.size(), 3000);
            EXPECT_FALSE(r->has_pending_foreground_read());
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(got, body);
        }
    }
}

// A file cut off on the server that still announces the whole length: its answers end in order
// at the cut however often they are asked. Partial reads (a demuxer playing the bytes as they
// come) take the cut as the end of the file; a read of whole chunks still fails there.
TEST_F(ReaderTest, PartialReadsEndWhereTheServersAnswersEndInOrder) {
    const QByteArray body = TestHttpServer::pattern_bytes(4 * READER_CHUNK, 5);
    constexpr std::int64_t kCut = READER_CHUNK + 1000;
    TestHttpRoute cut;
    cut.body = body;
    cut.content_ends_at = kCut;
    srv.serve("/cut.mp3", cut);
    auto o = opts();
    o.partial_reads = true;
    auto r = open("/cut.mp3", o);
    std::vector<std::uint8_t> buf(READER_CHUNK);
    QByteArray got;
    for (std::int64_t n; (n = r->read_some(buf.data(), READER_CHUNK)) > 0;)
        got.append(reinterpret_cast<const char*>(buf.data()), static_cast<qsizetype>(n));
    EXPECT_EQ(got, body.left(kCut));
    EXPECT_EQ(r->read_some(buf.data(), READER_CHUNK), 0) << "the end stays the end";
    EXPECT_FALSE(r->has_pending_foreground_read());

    auto whole = open("/cut.mp3", opts());
    whole->seek(kCut);
    EXPECT_THROW(whole->read(10), HttpError);
}

TEST_F(ReaderTest, SourcesTheCacheRefusesFailTheConstructor) {
    srv.serve_icy("/live");
    EXPECT_THROW(open("/live", opts()), LiveMediaStreamError);
    srv.serve_status("/gone.mp3", 404);
    EXPECT_THROW(open("/gone.mp3", opts()), Error);
    EXPECT_THROW(CachedHttpRangeReader("  ", *svc, opts()), Error);
    EXPECT_THROW(CachedHttpRangeReader("gopher://127.0.0.1/x.mp3", *svc, opts()), Error);
}

TEST_F(ReaderTest, PrefetchStartsOnlyWhenAskedAndOnce) {
    serve("/p.mp3", 4 * READER_CHUNK);
    auto r = open("/p.mp3", opts(false));
    r->read(10);
    EXPECT_FALSE(r->prefetch_started());
    r->start_prefetch();
    r->start_prefetch();
    EXPECT_TRUE(r->prefetch_started());
    ASSERT_TRUE(wait_until([&] { return r->cache_status().complete; }));
    // Complete: the thread idles and asks for nothing more.
    const int asked = srv.request_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(srv.request_count(), asked);
    EXPECT_TRUE(r->prefetch_running());
    r->close();
    EXPECT_FALSE(r->prefetch_running());

    // A reader made with prefetch on starts it with its first read; after close or a stop it
    // never starts.
    auto on = open("/p.mp3", opts(true));
    on->read(1);
    EXPECT_TRUE(on->prefetch_started());
    auto closed = open("/p.mp3", opts(false));
    closed->close();
    closed->start_prefetch();
    EXPECT_FALSE(closed->prefetch_started());
    auto o = opts(false);
    o.cancel.cancel();
    auto stopped = open("/p.mp3", o);
    stopped->start_prefetch();
    EXPECT_FALSE(stopped->prefetch_started());
}

TEST_F(ReaderTest, ALongSeekRestartsThePrefetchAtTheNewPosition) {
    TestHttpRoute slow;
    slow.body = TestHttpServer::pattern_bytes(40 * READER_CHUNK);
    slow.bytes_per_second = 200000;
    srv.serve("/slow.mp3", slow);
    auto r = open("/slow.mp3", opts(false));
    r->start_prefetch();
    ASSERT_TRUE(wait_until([&] { return gets(srv, "/slow.mp3").size() >= 1; }));
    r->seek(30 * READER_CHUNK);
    const std::string want = "bytes=" + std::to_string(30 * READER_CHUNK) + "-";
    EXPECT_TRUE(wait_until([&] {
        for (const auto& g : gets(srv, "/slow.mp3"))
            if (g.rfind(want, 0) == 0) return true;
        return false;
    }));
    r->close();
}

// The budget is an option and may be as large as it gets: the prefetch still asks from where the
// reader is up to the end of the file, then fills the gap before it.
TEST_F(ReaderTest, PrefetchWithAnUnboundedBudgetAsksUpToTheEndThenFillsTheGap) {
    MediaCacheServiceOptions so;
    so.startup_transfer_bytes = READER_CHUNK;
    so.background_transfer_bytes = std::numeric_limits<std::int64_t>::max();
    svc->close();
    svc = std::make_unique<MediaCacheService>(so);
    const QByteArray body = serve("/budget.mp3", 20 * READER_CHUNK);
    auto r = open("/budget.mp3", opts(false));
    r->seek(12 * READER_CHUNK);
    EXPECT_EQ(r->read(10), body.mid(12 * READER_CHUNK, 10));
    r->start_prefetch();
    ASSERT_TRUE(wait_until([&] { return r->cache_status().complete; }));
    r->close();
    const auto range = [](std::int64_t a, std::int64_t b) {
        return "bytes=" + std::to_string(a) + "-" + std::to_string(b - 1);
    };
    EXPECT_EQ(gets(srv, "/budget.mp3"),
              (std::vector<std::string>{range(12 * READER_CHUNK, 13 * READER_CHUNK), range(13 * READER_CHUNK, 20 * READER_CHUNK),
                                        range(0, 12 * READER_CHUNK)}));
}

TEST_F(ReaderTest, PrefetchEndsWhenTheCacheClosesItsSession) {
    TestHttpRoute slow;
    slow.body = TestHttpServer::pattern_bytes(40 * READER_CHUNK);
    slow.bytes_per_second = 200000;
    srv.serve("/closing.mp3", slow);
    auto r = open("/closing.mp3", opts(false));
    r->start_prefetch();
    ASSERT_TRUE(wait_until([&] { return gets(srv, "/closing.mp3").size() >= 1; }));
    svc->close();
    // It used to ask again at once, forever.
    EXPECT_TRUE(wait_until([&] { return !r->prefetch_running(); }, 3.0));
    r->close();
}

TEST_F(ReaderTest, PrefetchStopsOnAClientErrorAndBacksOffOnServerErrors) {
    const QByteArray body = TestHttpServer::pattern_bytes(8 * READER_CHUNK);
    for (const int status : {404, 503}) {
        SCOPED_TRACE(status);
        const std::string path = "/dead" + std::to_string(status) + ".mp3";
        TestHttpRoute good;
        good.body = body;
        auto bad = std::make_shared<TestHttpRoute>();
        bad->status = status;
        good.then = bad;
        good.switch_after_requests = 2;  // discovery and the first chunk work
        srv.serve(path, good);
        auto r = open(path, opts(false));
        EXPECT_EQ(r->read(10), body.left(10));
        r->start_prefetch();
        if (status == 404) {
            EXPECT_TRUE(wait_until([&] { return !r->prefetch_running(); }, 3.0));
        } else {
            // Three attempts per request, then pauses of 0.5 s, 1 s, 2 s...: a handful of
            // requests in 1.5 s, not hundreds.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_TRUE(r->prefetch_running());
            EXPECT_LE(srv.request_count(path), 2 + 9);
        }
        r->close();
        EXPECT_FALSE(r->prefetch_running());
    }
}

TEST_F(ReaderTest, TheForwardViewStartsClampedAndCannotSeek) {
    const QByteArray body = serve("/v.ogg", 1000);
    auto r = open("/v.ogg", opts());
    {
        CachedHttpRangeStream view(r, -3);
        EXPECT_EQ(r->tell(), 0);
        EXPECT_FALSE(view.seekable());
        EXPECT_TRUE(view.readable());
        EXPECT_FALSE(view.writable());
        EXPECT_EQ(view.read(4), body.left(4));
        EXPECT_EQ(view.read(4), body.mid(4, 4));
        EXPECT_THROW(view.seek(0, 0), IoError);
    }
    CachedHttpRangeStream past(r, 1001);
    EXPECT_EQ(r->tell(), 1000);
    EXPECT_EQ(past.read(), QByteArray());
    EXPECT_FALSE(r->closed());  // the view never closes its reader
}

}  // namespace
}  // namespace vantoli
