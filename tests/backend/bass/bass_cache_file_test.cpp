/*
 * Checks reading, seeking, cancelling and closing a remote file through the callbacks BASS would
 * call, with a local HTTP server behind a real media cache service. A test puts a byte pattern on
 * the server, builds the adapter on the fixture's cache service, and compares what the callbacks
 * return with slices of that pattern. Routes that change after a set number of requests let
 * discovery succeed while a later range request fails or stalls. The server's byte and request
 * counters show when the adapter goes to the network.
 */
#include "vantoli/backend/bass/bass_cache_file.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/test_http_server.h"
#include "support/wait.h"

namespace vantoli {
namespace {

// SetUp makes this the size of both startup and background transfers, so body sizes and offsets
// are given in multiples of it: 6 * CHUNK + 777 bytes span seven chunks, the last one short.
constexpr std::int64_t CHUNK = DEFAULT_MEDIA_CACHE_CHUNK_BYTES;

// Drives the adapter only through its callback record, the way BASS does.
struct Bass {
    // Borrowed, so the adapter has to outlive this record.
    BassCachedFile& file;
    std::uint64_t length() { return file.procs.length(file.user_value()); }
    // An empty result stands for the end of the file, a failure and a stop alike; of these, only a
    // failure also sets last_error().
    QByteArray read(std::uint32_t n) {
        // The 16 spare bytes catch a write beyond n, and the 0xEE fill reveals a write beyond the
        // reported count.
        QByteArray buf(static_cast<qsizetype>(n) + 16, '\xEE');
        const std::uint32_t got = file.procs.read(buf.data(), n, file.user_value());
        EXPECT_LE(got, n);
        // Nothing is written past what the callback reports.
        EXPECT_EQ(buf.mid(got), QByteArray(buf.size() - got, '\xEE'));
        return buf.left(got);
    }
    std::int32_t seek(std::uint64_t offset) { return file.procs.seek(offset, file.user_value()); }
    void close() { file.procs.close(file.user_value()); }
};

class BassCachedFileTest : public ::testing::Test {
protected:
    TestHttpServer srv;
    QTemporaryDir tmp;
    // Declared last, so the service is destroyed before the temporary directory and the server it
    // works with.
    std::unique_ptr<MediaCacheService> svc;

    void SetUp() override {
        // Set before the service is made, so that it can't start out with the directory of an
        // earlier test.
        set_default_media_cache_dir(tmp.path().toStdString() + "/cache");
        MediaCacheServiceOptions o;
        o.startup_transfer_bytes = CHUNK;
        o.background_transfer_bytes = CHUNK;
        svc = std::make_unique<MediaCacheService>(o);
    }
    void TearDown() override { svc->close(); }

    QByteArray serve(const std::string& path, std::int64_t size) {
        QByteArray body = TestHttpServer::pattern_bytes(static_cast<std::size_t>(size), 3);
        srv.serve_bytes(path, body, "\"v1\"");
        return body;
    }
};

TEST_F(BassCachedFileTest, BassReadsTheWholeFileAndPrefetchStartsWithTheFirstData) {
    const QByteArray body = serve("/book.mp3", 6 * CHUNK + 777);
    BassCachedFile file(*svc, srv.url("/book.mp3"));
    Bass bass{file};
    EXPECT_EQ(bass.length(), static_cast<std::uint64_t>(body.size()));
    EXPECT_EQ(file.size(), body.size());

    // Opening fetched the head only: no background fill before BASS has read anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The pause gives an unwanted fill time to show; without it this bound could hold merely
    // because the fill had not begun yet.
    EXPECT_LE(srv.bytes_sent("/book.mp3"), CHUNK);

    QByteArray got = bass.read(1000);
    EXPECT_EQ(got, body.left(1000));
    // The first read that returned data switched the prefetch on: the rest arrives unasked.
    EXPECT_TRUE(wait_until([&] { return srv.bytes_sent("/book.mp3") >= body.size(); }));

    while (true) {
        // 50000 need not divide what is left: the last part is just shorter, and the empty read
        // after it ends the loop. A failed read would end it too, hence the checks of the total
        // and of last_error() below.
        const QByteArray part = bass.read(50000);
        if (part.isEmpty()) break;
        got += part;
    }
    EXPECT_EQ(got, body);
    EXPECT_EQ(bass.read(10), QByteArray());  // the end of the file
    EXPECT_EQ(file.last_error(), "");
}

TEST_F(BassCachedFileTest, SeeksInsideTheFileMoveTheReaderAndOthersAreRefused) {
    const QByteArray body = serve("/s.mp3", 3 * CHUNK);
    BassCachedFile file(*svc, srv.url("/s.mp3"));
    Bass bass{file};
    const auto size = static_cast<std::uint64_t>(body.size());
    struct Case {
        std::uint64_t offset;
        std::int32_t result;
    };
    // The size itself is a valid target, one past the last byte, while size + 1 is not. The
    // largest 64-bit value would become -1 if it were taken as signed. From CHUNK - 3, the six
    // bytes read below take three from the first chunk and three from the second.
    for (const Case c : {Case{2 * CHUNK + 5, 1}, Case{0, 1}, Case{size, 1}, Case{size + 1, 0},
                         Case{~std::uint64_t{0}, 0}, Case{CHUNK - 3, 1}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(bass.seek(c.offset), c.result);
        if (c.result == 1 && c.offset < size) {
            EXPECT_EQ(bass.read(6), body.mid(static_cast<qsizetype>(c.offset), 6));
        }
    }
    // A refused offset is no error.
    EXPECT_EQ(file.last_error(), "");
    // After a seek to the very end, BASS reads nothing.
    EXPECT_EQ(bass.seek(size), 1);
    EXPECT_EQ(bass.read(10), QByteArray());
}

TEST_F(BassCachedFileTest, AFailedReadReturnsNothingAndKeepsItsMessage) {
    const QByteArray body = TestHttpServer::pattern_bytes(4 * CHUNK, 5);
    // Discovery (one HEAD) works, the first range request fails all three times the cache
    // tries it, then the server recovers.
    auto good_again = std::make_shared<TestHttpRoute>();
    good_again->body = body;
    auto missing = std::make_shared<TestHttpRoute>();
    missing->status = 404;
    missing->then = good_again;
    missing->switch_after_requests = 4;
    TestHttpRoute first;
    first.body = body;
    first.then = missing;
    first.switch_after_requests = 1;
    srv.serve("/flaky.mp3", first);

    BassCachedFile file(*svc, srv.url("/flaky.mp3"));
    Bass bass{file};
    // The seek reports success although the next request will be refused; the failure belongs to
    // the read that needs the data.
    ASSERT_EQ(bass.seek(2 * CHUNK), 1);
    EXPECT_EQ(bass.read(100), QByteArray());
    const std::string message = file.last_error();
    EXPECT_NE(message, "");
    EXPECT_NE(message.find("404"), std::string::npos) << message;

    // The next read succeeds and leaves the message of the failure as it was.
    EXPECT_EQ(bass.read(100), body.mid(2 * CHUNK, 100));
    // The failed read did not move the reader, as the retry got the bytes at 2 * CHUNK. A message
    // that is not empty therefore tells of some earlier failure, not of the latest read.
    EXPECT_EQ(file.last_error(), message);
}

TEST_F(BassCachedFileTest, CancelStopsReadsAndSeeksButNotTheLength) {
    const QByteArray body = serve("/c.mp3", 4 * CHUNK);
    BassCachedFile file(*svc, srv.url("/c.mp3"));
    Bass bass{file};
    file.cancel();
    // Counted after the cancel, so equality below means that neither the read nor the seek reached
    // the server.
    const int requests = srv.request_count("/c.mp3");
    EXPECT_EQ(bass.read(100), QByteArray());
    EXPECT_EQ(bass.seek(10), 0);
    EXPECT_EQ(bass.length(), static_cast<std::uint64_t>(body.size()));
    EXPECT_EQ(srv.request_count("/c.mp3"), requests);
    EXPECT_EQ(file.last_error(), "");
}

TEST_F(BassCachedFileTest, CloseFromEitherSideIsFinalAndRepeatable) {
    serve("/x.mp3", 2 * CHUNK);
    // Whichever side closes first, both close again afterwards, so a repeated close is covered in
    // both orders.
    for (const bool bass_first : {true, false}) {
        SCOPED_TRACE(bass_first);
        BassCachedFile file(*svc, srv.url("/x.mp3"));
        Bass bass{file};
        if (bass_first)
            bass.close();
        else
            file.close();
        file.close();
        bass.close();
        // A closed adapter reports no length, unlike a cancelled one, which keeps it.
        EXPECT_EQ(bass.length(), 0u);
        EXPECT_EQ(file.size(), 0);
        EXPECT_EQ(bass.read(10), QByteArray());
        EXPECT_EQ(bass.seek(0), 0);
        EXPECT_EQ(file.last_error(), "");
    }
}

TEST_F(BassCachedFileTest, CancelAndCloseReleaseAReadWaitingOnTheServer) {
    for (const bool use_close : {false, true}) {
        SCOPED_TRACE(use_close);
        // Each round has its own path, so the second does not meet the route or the cached state
        // of the first.
        const std::string path = use_close ? "/stall-close.mp3" : "/stall-cancel.mp3";
        const QByteArray body = TestHttpServer::pattern_bytes(4 * CHUNK, 9);
        auto stalled = std::make_shared<TestHttpRoute>();
        stalled->body = body;
        // Fewer bytes than the 100 asked for arrive, so the read has to wait for the rest.
        stalled->stall_after = 10;
        TestHttpRoute first;
        first.body = body;
        first.then = stalled;
        first.switch_after_requests = 1;  // discovery
        srv.serve(path, first);

        BassCachedFile file(*svc, srv.url(path));
        Bass bass{file};
        ASSERT_EQ(bass.seek(3 * CHUNK), 1);
        // Counted before the read starts: its request may come at once.
        const int before = srv.request_count();
        // Declared after the adapter: the future's destructor waits for the reading thread, so the
        // adapter outlives the read.
        auto reading = std::async(std::launch::async, [&] { return bass.read(100); });
        ASSERT_TRUE(srv.wait_for_requests(before + 1));
        // The request has arrived and the read is still waiting, so the stop below hits a blocked
        // read and not one that has yet to begin.
        EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        if (use_close)
            file.close();
        else
            file.cancel();
        ASSERT_EQ(reading.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)), std::future_status::ready);
        EXPECT_EQ(reading.get(), QByteArray());
        // Being stopped is no failure.
        EXPECT_EQ(file.last_error(), "");
    }
}

TEST_F(BassCachedFileTest, ServersThatCannotBeCachedLeaveNoAdapter) {
    srv.serve_icy("/live");
    // A live stream has its own exception type, which lets a caller tell it from a plain failure
    // such as the 404 below.
    EXPECT_THROW(BassCachedFile(*svc, srv.url("/live")), LiveMediaStreamError);
    srv.serve_status("/gone.mp3", 404);
    EXPECT_THROW(BassCachedFile(*svc, srv.url("/gone.mp3")), std::exception);
}

TEST_F(BassCachedFileTest, AServerThatIgnoresRangesFailsTheFirstReadWithItsReason) {
    // Discovery only asks for the length, so the refusal shows when BASS first reads.
    TestHttpRoute whole;
    whole.body = TestHttpServer::pattern_bytes(3 * CHUNK);
    whole.ignore_ranges = true;
    srv.serve("/norange.mp3", whole);
    BassCachedFile file(*svc, srv.url("/norange.mp3"));
    Bass bass{file};
    EXPECT_EQ(bass.read(100), QByteArray());
    EXPECT_EQ(file.last_error(), "HTTP source does not support byte ranges");
}

}  // namespace
}  // namespace vantoli
