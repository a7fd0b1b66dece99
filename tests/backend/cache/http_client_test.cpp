// The HTTP client against the in-process test server: what goes over the wire, what comes back,
// and how every way of failing or being stopped surfaces.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/test_http_server.h"
#include "support/test_tls.h"
#include "support/unanswered_listener.h"
#include "support/wait.h"
#include "vantoli/backend/cache/http_client.h"

namespace vantoli {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot bend the result.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A thread of this process, known by its id once it has run far enough to say it.
struct ThreadId {
    // Stays 0 until take() has run. It is atomic because the test's thread polls it while the
    // watched thread writes it.
    std::atomic<pid_t> id{0};
    // Has to be called on the thread to be watched: gettid returns the kernel's id of the caller,
    // which is also its directory name under /proc/self/task.
    void take() { id = static_cast<pid_t>(::syscall(SYS_gettid)); }
    // Asleep in curl's wait for its sockets: inside a read that has nothing to take.
    bool waits_on_sockets() const {
        // The thread has not got as far as take() yet; answering false lets the polling caller try
        // again.
        if (id == 0) return false;
        std::string call;
        std::getline(std::ifstream("/proc/self/task/" + std::to_string(id) + "/syscall"), call);
        // The kernel writes -1 for a thread blocked outside a system call, which has no leading
        // digit either. An empty string means that nothing could be read, for instance because the
        // thread has ended.
        if (call.empty() || !std::isdigit(static_cast<unsigned char>(call[0]))) return false;  // "running"
        // The number of the system call comes first and stol stops at the space after it: on
        // x86-64 a text starting with "7 0x" gives 7, which is poll.
        const long n = std::stol(call);
        // Which of the two calls is used depends on how curl was built, so both count.
        return n == SYS_poll || n == SYS_ppoll;
    }
};

// Reads the whole body in pieces of `piece` bytes.
QByteArray read_rest(HttpResponse& r, std::size_t piece = 65536) {
    QByteArray out;
    for (;;) {
        QByteArray b = r.read(piece);
        // An empty piece is the end of the body. Failures arrive as exceptions instead, so a
        // broken transfer cannot be taken for a complete one here.
        if (b.isEmpty()) return out;
        out += b;
    }
}

// GoogleTest builds a new fixture for each test, so each one starts with its own server, without
// routes or counted requests from the test before.
class HttpClientTest : public ::testing::Test {
  protected:
    HttpRequest request(const std::string& path, const std::string& method = "GET") {
        HttpRequest r(server.url(path), method);
        // Keeps a failing test from waiting long. Tests that need another limit overwrite the
        // single timeouts afterwards.
        r.set_timeout(5.0);
        return r;
    }
    TestHttpServer server;
    // Long enough that reading it in pieces of 65536 bytes takes at least five reads.
    const QByteArray body = TestHttpServer::pattern_bytes(300000, 3);
};

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndTheWholeBody) {
    server.serve_bytes("/a.mp3", body, "\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT");
    auto r = HttpResponse::open(request("/a.mp3"));
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->reason(), "OK");
    EXPECT_EQ(r->url(), server.url("/a.mp3"));
    EXPECT_EQ(r->content_length(), 300000);
    // Header names are looked up without regard to case, in lower case here and in upper case
    // below.
    EXPECT_EQ(r->header("etag"), "\"v1\"");
    EXPECT_EQ(r->header("LAST-MODIFIED"), "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(r->headers().value("Accept-Ranges"), "bytes");
    EXPECT_FALSE(r->header("x-missing").has_value());
    // Pieces of 1000 bytes need at least 300 reads, so the body has to survive being cut up in
    // places the network did not choose.
    EXPECT_EQ(read_rest(*r, 1000), body);
    EXPECT_EQ(r->read(10), QByteArray());  // the end stays the end
    EXPECT_EQ(r->bytes_read(), 300000);
    // Polled, because the server's own count may lag a little behind the client's last read.
    EXPECT_TRUE(wait_until([&] { return server.bytes_sent("/a.mp3") == 300000; }))
        << server.bytes_sent("/a.mp3");
}

TEST_F(HttpClientTest, SendsExactlyTheGivenHeadersInOrder) {
    server.serve_bytes("/a", body);
    auto req = request("/a");
    req.add_header("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Vantoli/1.0")
        .add_header("Accept", "*/*")
        .add_header("Range", "bytes=0-131071");
    auto r = HttpResponse::open(req);
    // Closed without reading the body, since only the request that reached the server matters
    // here.
    r->close();
    const auto recs = server.requests("/a");
    // Asserted rather than expected, because the code below indexes the first record.
    ASSERT_EQ(recs.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [n, v] : recs[0].headers) names.push_back(n);
    // Host is the one field the caller did not add; the others keep the order in which they were
    // added.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept", "Range"}));
    EXPECT_EQ(recs[0].range, "bytes=0-131071");

    // Without an Accept of the caller's own, none is sent (and no compression is asked for).
    HttpResponse::open(request("/a"))->close();
    const auto plain = server.requests("/a").back();
    // libcurl sends an Accept field of its own unless it is told not to, so its absence has to be
    // checked.
    EXPECT_FALSE(plain.header("accept").has_value());
    EXPECT_FALSE(plain.header("accept-encoding").has_value());
    EXPECT_FALSE(plain.header("user-agent").has_value());
}

TEST_F(HttpClientTest, ByteRanges) {
    server.serve_bytes("/f", body);
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        // The slice of the body the answer must carry. A range of -5 means the last five bytes, so
        // it starts at 299995, and one that reaches past the end is cut: 290000-999999 leaves
        // 299999 - 290000 + 1 = 10000 bytes.
        qsizetype first, length;
    } cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/300000", 0, 100},
        {"bytes=262144-299999", 206, "bytes 262144-299999/300000", 262144, 37856},
        {"bytes=299990-", 206, "bytes 299990-299999/300000", 299990, 10},
        {"bytes=-5", 206, "bytes 299995-299999/300000", 299995, 5},
        {"bytes=0-0", 206, "bytes 0-0/300000", 0, 1},
        {"bytes=290000-999999", 206, "bytes 290000-299999/300000", 290000, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto r = HttpResponse::open(request("/f").add_header("Range", c.range));
        EXPECT_EQ(r->status(), c.status);
        EXPECT_EQ(r->header("content-range"), c.content_range);
        // The bytes are compared as well, since a correct Content-Range could still come with the
        // wrong part of the body.
        EXPECT_EQ(read_rest(*r), body.mid(c.first, c.length));
    }
}

TEST_F(HttpClientTest, UnsatisfiableRangeIsAnErrorStatusUnlessAskedToReturnIt) {
    server.serve_bytes("/f", body);
    try {
        // The last byte is at 299999, so 300000 is the smallest start that cannot be satisfied.
        HttpResponse::open(request("/f").add_header("Range", "bytes=300000-"));
        FAIL() << "no error";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 416);
        EXPECT_STREQ(e.what(), "HTTP error 416: Range Not Satisfiable");
    }
    auto req = request("/f").add_header("Range", "bytes=300000-");
    // With this off the error answer opens like any other, and its headers can be read: here the
    // one that tells the real size.
    req.fail_on_error_status = false;
    auto r = HttpResponse::open(req);
    EXPECT_EQ(r->status(), 416);
    EXPECT_EQ(r->header("content-range"), "bytes */300000");
}

TEST_F(HttpClientTest, HeadGivesHeadersWithoutBody) {
    server.serve_bytes("/f", body, "\"e\"");
    auto r = HttpResponse::open(request("/f", "HEAD"));
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->content_length(), 300000);
    EXPECT_EQ(r->header("etag"), "\"e\"");
    // The announced length is 300000 although no body follows, so the read has to end at once
    // instead of waiting for those bytes.
    EXPECT_EQ(r->read(100), QByteArray());
    ASSERT_EQ(server.request_count("/f"), 1);
    EXPECT_EQ(server.requests("/f")[0].method, "HEAD");
    EXPECT_EQ(server.bytes_sent(), 0);
}

TEST_F(HttpClientTest, EmptyMethodMeansGet) {
    server.serve_bytes("/f", "abc");
    // An empty method is accepted, unlike a misspelt or lower-case one, which is refused with a
    // ValueError.
    auto r = HttpResponse::open(request("/f", ""));
    EXPECT_EQ(read_rest(*r), "abc");
    EXPECT_EQ(server.requests("/f")[0].method, "GET");
}

TEST_F(HttpClientTest, FollowsRedirectsKeepingMethodAndHeaders) {
    server.serve_bytes("/final", body);
    // A 303 makes clients turn other methods into GET. HEAD has to survive it, or the client would
    // begin a download that the caller did not ask for.
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.reset_counters();
        server.redirect("/start", "/final", status);
        for (const std::string method : {"GET", "HEAD"}) {
            auto r = HttpResponse::open(request("/start", method)
                                            .add_header("Range", "bytes=10-19")
                                            .add_header("X-Probe", "1"));
            EXPECT_EQ(r->status(), 206);
            // The response reports the address it finally came from, not the one the request
            // started with.
            EXPECT_EQ(r->url(), server.url("/final"));
            EXPECT_EQ(read_rest(*r), method == "GET" ? body.mid(10, 10) : QByteArray());
            const auto fin = server.requests("/final").back();
            EXPECT_EQ(fin.method, method);
            EXPECT_EQ(fin.range, "bytes=10-19");
            EXPECT_EQ(fin.header("x-probe"), "1");
        }
    }
}

TEST_F(HttpClientTest, CredentialsAreNotPassedOnToAnotherHost) {
    // A second server in the same process, which the client has to treat as a different host.
    TestHttpServer other;
    other.serve_bytes("/f", "x");
    server.serve_bytes("/f", "x");
    server.redirect("/same", "/f");
    server.redirect("/away", other.url("/f"));
    for (const std::string path : {"/same", "/away"})
        HttpResponse::open(request(path)
                               .add_header("Authorization", "Bearer t")
                               .add_header("Cookie", "s=1")
                               .add_header("X-Keep", "k"))
            ->close();
    // Each of the two servers gets one request for /f: this one by way of /same, the other by way
    // of /away.
    const auto same = server.requests("/f").at(0);
    EXPECT_EQ(same.header("authorization"), "Bearer t");
    EXPECT_EQ(same.header("cookie"), "s=1");
    const auto away = other.requests("/f").at(0);
    EXPECT_FALSE(away.header("authorization").has_value());
    EXPECT_FALSE(away.header("cookie").has_value());
    // Only the credentials are held back; an ordinary header still travels along.
    EXPECT_EQ(away.header("x-keep"), "k");
}

TEST_F(HttpClientTest, RedirectChainsAndTheirLimit) {
    server.serve_bytes("/end", "done");
    server.redirect("/r1", "/r2", 301);
    server.redirect("/r2", "/r3", 307);
    server.redirect("/r3", "/end", 302);
    auto r = HttpResponse::open(request("/r1"));
    EXPECT_EQ(read_rest(*r), "done");
    EXPECT_EQ(r->url(), server.url("/end"));

    auto req = request("/r1");
    // The chain needs three redirects, so a limit of two fails on the last of them.
    req.max_redirects = 2;
    EXPECT_THROW(HttpResponse::open(req), HttpError);

    server.redirect("/loop", "/loop", 302);
    EXPECT_THROW(HttpResponse::open(request("/loop")), HttpError);
    // Eleven is the first request plus ten redirects, the most this test grants the default limit.
    EXPECT_LE(server.request_count("/loop"), 11);
}

TEST_F(HttpClientTest, RedirectToAnotherSchemeIsRefused) {
    QTemporaryDir dir;
    // The file really exists and can be read, so the error for the file address cannot come from a
    // missing target.
    QFile secret(dir.filePath("secret.txt"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("do not read");
    secret.close();
    const std::string targets[] = {"file://" + dir.filePath("secret.txt").toStdString(),
                                   "ftp://127.0.0.1:1/x", "gopher://127.0.0.1/x",
                                   "dict://127.0.0.1:1/x"};
    for (const auto& to : targets) {
        SCOPED_TRACE(to);
        server.redirect("/go", to, 302);
        EXPECT_THROW(HttpResponse::open(request("/go")), HttpError);
    }
}

// TLS: the server must be vouched for by the request's authorities (or the process default);
// https_only refuses plain http at the start and on every redirect.
TEST_F(HttpClientTest, HttpsWithTheGivenAuthorityAndHttpsOnly) {
    // The two servers use certificates from different authorities, and
    // test_tls_certificates().ca_file vouches only for the first.
    TestHttpServer tls(test_tls_certificates());
    TestHttpServer stranger(untrusted_tls_certificates());
    tls.serve_bytes("/a", body);
    tls.redirect("/to-plain", server.url("/a"));
    tls.redirect("/to-tls", "/a");
    stranger.serve_bytes("/a", body);
    server.serve_bytes("/a", body);

    HttpRequest trusted(tls.url("/a"));
    trusted.ca_file = test_tls_certificates().ca_file;
    trusted.https_only = true;
    EXPECT_EQ(http_fetch(trusted, 1 << 20).body, body);
    // This redirect stays on the TLS server, so https_only has nothing to object to.
    trusted.url = tls.url("/to-tls");
    EXPECT_EQ(http_fetch(trusted, 1 << 20).body, body);

    // Neither the system's store nor another authority vouches for these servers.
    HttpRequest unknown(tls.url("/a"));
    unknown.set_timeout(5.0);
    EXPECT_THROW(http_fetch(unknown, 1 << 20), HttpError);
    HttpRequest other(stranger.url("/a"));
    other.ca_file = test_tls_certificates().ca_file;
    EXPECT_THROW(http_fetch(other, 1 << 20), HttpError);
    // The connection fails during the handshake, before any HTTP request is sent over it.
    EXPECT_EQ(stranger.request_count(), 0);

    // The process default serves requests that name no authority.
    set_default_http_ca_file(test_tls_certificates().ca_file);
    // The same request that failed above now succeeds; only the process default has changed.
    EXPECT_EQ(http_fetch(unknown, 1 << 20).body, body);
    // The default belongs to the whole process and would outlive this test, so it is cleared as
    // soon as it has been used.
    set_default_http_ca_file({});

    // One address is plain from the start, the other turns plain through a redirect; both must end
    // in the same error.
    for (const std::string& url : {server.url("/a"), tls.url("/to-plain")}) {
        HttpRequest only(url);
        only.ca_file = test_tls_certificates().ca_file;
        only.https_only = true;
        try {
            http_fetch(only, 1 << 20);
            ADD_FAILURE() << url;
        } catch (const HttpError& e) {
            EXPECT_STREQ(e.what(), "address is not https") << url;
        }
    }
    // Neither attempt got as far as the plain server. This has to be checked before the next
    // fetch, which does reach it.
    EXPECT_EQ(server.request_count("/a"), 0);
    // Without the option a redirect from https to http is still followed.
    trusted.url = tls.url("/to-plain");
    trusted.https_only = false;
    EXPECT_EQ(http_fetch(trusted, 1 << 20).body, body);
}

TEST_F(HttpClientTest, RedirectNotFollowedWhenTurnedOff) {
    server.redirect("/go", "/else", 301);
    auto req = request("/go");
    req.follow_redirects = false;
    req.fail_on_error_status = false;
    auto r = HttpResponse::open(req);
    EXPECT_EQ(r->status(), 301);
    // The route was given a bare path, but the header arrives as a full address.
    EXPECT_EQ(r->header("location"), server.url("/else"));
    EXPECT_EQ(server.request_count("/else"), 0);
}

TEST_F(HttpClientTest, ErrorStatusesAreVisible) {
    server.serve_status("/missing", 404);
    server.serve_status("/broken", 500);
    server.serve_status("/teapot", 418);
    struct Case {
        // The last path has no route at all, so its 404 is the server's own answer.
        std::string path;
        int status;
        std::string text;
    } cases[] = {{"/missing", 404, "HTTP error 404: Not Found"},
                 {"/broken", 500, "HTTP error 500: Internal Server Error"},
                 {"/teapot", 418, "HTTP error 418: Status"},
                 {"/unregistered", 404, "HTTP error 404: Not Found"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            HttpResponse::open(request(c.path));
            ADD_FAILURE() << "no error";
        } catch (const HttpStatusError& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.url(), server.url(c.path));
        }
        // The same answer again, now as an ordinary response, so that the text of the error page
        // can still be read.
        auto req = request(c.path);
        req.fail_on_error_status = false;
        auto r = HttpResponse::open(req);
        EXPECT_EQ(r->status(), c.status);
        EXPECT_FALSE(read_rest(*r).isEmpty());
    }
}

TEST_F(HttpClientTest, BadRequestsAreRefusedBeforeAnythingIsSent) {
    server.serve_bytes("/f", body);
    // A line break inside a value would end the field and start another one. The value with a NUL
    // needs its length given, as a plain literal would stop there. Tab is refused along with the
    // other control characters, although HTTP itself allows it inside a value.
    const std::pair<std::string, std::string> bad_headers[] = {
        {"X-A", "v\r\nX-Injected: 1"},
        {"X-A", "v\nX-Injected: 1"},
        {"X-A", "v\rX"},
        {"X-A", std::string("v\0w", 3)},
        {"X-A", "v\x01"},
        {"X-A", "v\x7f"},
        {"X-A", "v\tw"},
        {"Bad Name", "v"},
        {"X:Y", "v"},
        {"", "v"},
        {"X\r\nY", "v"},
    };
    for (const auto& [name, value] : bad_headers) {
        SCOPED_TRACE(name + "=" + value);
        // Adding the header and opening are one expression, so the error may come from either
        // step.
        EXPECT_THROW(HttpResponse::open(request("/f").add_header(name, value)), ValueError);
    }
    // Methods are compared with their case, so "get" is refused although "GET" is fine.
    for (const std::string method : {"DELETE", "post", "get", "GET\r\nX: 1"})
        EXPECT_THROW(HttpResponse::open(request("/f", method)), ValueError);
    // A bad address raises HttpError, not the ValueError of a bad header or method, so a caller
    // sees it as a failed request.
    const std::string bad_urls[] = {
        "file:///etc/passwd",     "ftp://127.0.0.1/x", "/relative",          "",
        server.url("/f\r\nX: 1"), server.url("/f g"),  "javascript:alert(1)"};
    for (const auto& u : bad_urls) {
        SCOPED_TRACE(u);
        EXPECT_THROW(HttpResponse::open(HttpRequest(u)), HttpError);
    }
    // Counts requests for all paths, so zero shows that each refusal came before sending. It has
    // to stay ahead of the valid request below.
    EXPECT_EQ(server.request_count(), 0);

    // An empty value is sent as an empty field, not dropped.
    HttpResponse::open(request("/f").add_header("X-Empty", ""))->close();
    // libcurl takes a header given as a name and colon with nothing after them as a wish to leave
    // it out, so an empty value needs special care to reach the server.
    EXPECT_EQ(server.requests("/f").at(0).header("x-empty"), "");
}

TEST_F(HttpClientTest, SilentServerTimesOutWaitingForTheAnswer) {
    TestHttpRoute silent;
    silent.silent = true;
    server.serve("/silent", silent);
    auto req = request("/silent");
    // The bound checked below is 4 s, under the fixture's 5 s, so falling back to that longer
    // timeout would show.
    req.read_timeout_sec = 0.3;
    const auto t0 = Clock::now();
    // Opening waits for the answer's headers, so the timeout comes from open itself and there is
    // no response to read from.
    EXPECT_THROW(HttpResponse::open(req), HttpTimeoutError);
    EXPECT_LT(seconds_since(t0), 4.0);  // a hang guard, not a timing check
}

TEST_F(HttpClientTest, StalledBodyTimesOutOnTheRead) {
    TestHttpRoute r;
    r.body = body;
    // The headers and 1000 bytes arrive, then nothing more. Opening therefore succeeds, and the
    // timeout belongs to a later read.
    r.stall_after = 1000;
    server.serve("/stall", r);
    auto req = request("/stall");
    req.read_timeout_sec = 0.3;
    auto resp = HttpResponse::open(req);
    QByteArray got;
    try {
        for (;;) {
            QByteArray b = resp->read(65536);
            // Leaves the loop too: with an empty piece taken as progress, it would go round
            // forever.
            ASSERT_FALSE(b.isEmpty()) << "a stalled body must not look like its end";
            got += b;
        }
    } catch (const HttpTimeoutError& e) {
        EXPECT_STREQ(e.what(), "HTTP read timed out after 0.3 s");
    }
    // The bytes that came in before the stall are handed out first; the error does not swallow
    // them.
    EXPECT_EQ(got, body.left(1000));
    EXPECT_THROW(resp->read(10), HttpTimeoutError);  // a failed response stays failed
}

TEST_F(HttpClientTest, ReadTimeOutBoundsEachWaitNotTheWholeTransfer) {
    TestHttpRoute r;
    r.body = body.left(30000);
    r.bytes_per_second = 40000;  // about 0.75 s in pieces of 2000 bytes every 50 ms
    server.serve("/slow", r);
    auto req = request("/slow");
    // Shorter than the whole transfer of about 0.75 s but far longer than the 50 ms between
    // pieces, so only a limit on each single wait lets this pass.
    req.read_timeout_sec = 0.4;
    auto resp = HttpResponse::open(req);
    EXPECT_EQ(read_rest(*resp), body.left(30000));
}

TEST_F(HttpClientTest, CloseFromAnotherThreadEndsABlockedReadAtOnce) {
    TestHttpRoute r;
    r.body = body;
    r.stall_after = 100;
    server.serve("/stall", r);
    auto req = request("/stall");
    // Long enough that close, and not the timeout, is what ends the read.
    req.read_timeout_sec = 60;
    auto resp = HttpResponse::open(req);
    // A read returns what is there instead of waiting until it is full: 100 of 1000 bytes. That
    // also uses up the data, so the next read has to block.
    EXPECT_EQ(resp->read(1000).size(), 100);
    // Declared before the future, whose destructor waits for its thread. The reference held by
    // that thread thus stays valid even when an ASSERT leaves the test early.
    ThreadId reading;
    auto reader = std::async(std::launch::async, [resp, &reading] {
        reading.take();
        const auto t0 = Clock::now();
        try {
            resp->read(1000);
            return std::make_pair(std::string("returned"), seconds_since(t0));
        } catch (const HttpCanceledError&) {
            return std::make_pair(std::string("canceled"), seconds_since(t0));
        } catch (const std::exception& e) {
            return std::make_pair(std::string(e.what()), seconds_since(t0));
        }
    });
    // Without this wait, close could run before the read had begun, and the test would not show
    // that a blocked read is woken.
    ASSERT_TRUE(wait_until([&] { return reading.waits_on_sockets(); }));
    resp->close();
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)), std::future_status::ready);
    const auto [outcome, took] = reader.get();
    EXPECT_EQ(outcome, "canceled");
    // After a close, reads go on reporting the cancellation; they do not pretend that the body has
    // ended.
    EXPECT_THROW(resp->read(10), HttpCanceledError);
    resp->close();  // twice is harmless
    EXPECT_TRUE(resp->is_closed());
}

TEST_F(HttpClientTest, CancelTokenStopsAnOpenWaitingOnASilentServer) {
    TestHttpRoute silent;
    silent.silent = true;
    server.serve("/silent", silent);
    CancelToken token;
    auto req = request("/silent");
    req.read_timeout_sec = 60;
    // Copies of a token share one state: canceling the local one also reaches the copy in this
    // request and in the thread's copy of the request.
    req.cancel = token;
    auto opener = std::async(std::launch::async, [req] {
        try {
            HttpResponse::open(req);
            return std::string("opened");
        } catch (const HttpCanceledError&) {
            return std::string("canceled");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    // Once the server has the request, the open is under way. Canceling earlier would only test
    // the refusal checked at the end.
    ASSERT_TRUE(server.wait_for_requests(1));
    token.cancel();
    ASSERT_EQ(opener.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)), std::future_status::ready);
    EXPECT_EQ(opener.get(), "canceled");

    // A canceled token refuses new requests without sending them.
    server.serve_bytes("/f", "x");
    // Reuses the request with its canceled token; the new address would answer at once if it were
    // asked.
    req.url = server.url("/f");
    EXPECT_THROW(HttpResponse::open(req), HttpCanceledError);
    EXPECT_EQ(server.request_count("/f"), 0);
}

TEST_F(HttpClientTest, BrokenBodiesAreErrorsNotCleanEnds) {
    struct Case {
        const char* name;
        // A value of -1 leaves that fault out, so each case has one fault.
        std::int64_t short_at, drop_after;
    } cases[] = {{"short body", 1000, -1},
                 {"short body, nothing sent", 0, -1},
                 {"dropped connection", -1, 200000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpRoute r;
        r.body = body;
        r.short_body_at = c.short_at;
        r.drop_after = c.drop_after;
        server.serve("/broken", r);
        // Outside the try block on purpose: the headers are intact in all three cases, so opening
        // has to succeed and only reading may fail.
        auto resp = HttpResponse::open(request("/broken"));
        QByteArray got;
        try {
            for (;;) {
                QByteArray b = resp->read(65536);
                if (b.isEmpty()) break;
                got += b;
            }
            ADD_FAILURE() << "body ended cleanly after " << got.size() << " bytes";
        } catch (const HttpError& e) {
            // A cancellation is an HttpError too, so the type is checked: a caller must not take a
            // network fault for its own cancel.
            EXPECT_EQ(dynamic_cast<const HttpCanceledError*>(&e), nullptr);
            EXPECT_FALSE(std::string(e.what()).empty());
        }
        EXPECT_LT(got.size(), body.size());
        // Whatever was delivered before the fault has to be the true beginning of the body.
        EXPECT_EQ(got, body.left(got.size()));
    }
}

// A connect that never finishes hangs as it does towards an unreachable host.
TEST(HttpClientConnectTest, ConnectTimesOut) {
    const test::UnansweredListener unanswered;
    HttpRequest req(unanswered.url("/x"));
    req.connect_timeout_sec = 0.3;
    // Set far above the bound below, so that only the connect timeout can end the attempt in time.
    req.read_timeout_sec = 60;
    const auto t0 = Clock::now();
    EXPECT_THROW(HttpResponse::open(req), HttpTimeoutError);
    EXPECT_LT(seconds_since(t0), 10.0);  // a hang guard, not a timing check
}

TEST_F(HttpClientTest, HttpsToAPlainServerFailsTheHandshake) {
    server.serve_bytes("/f", "x");
    std::string url = server.url("/f");
    // Replaces the four letters of "http" and keeps host and port, so TLS is spoken to the port of
    // the plain server.
    url.replace(0, 4, "https");
    HttpRequest req(url);
    // One authority to load, not the system's store: reading its hundreds of certificates under
    // the sanitizers on a loaded machine took longer than a short connect time, and the request
    // then failed as a timeout before it could fail the handshake.
    req.ca_file = test_tls_certificates().ca_file;
    try {
        HttpResponse::open(req);
        FAIL() << "no error";
    } catch (const HttpTimeoutError& e) {
        FAIL() << e.what();
    } catch (const HttpError&) {
        // The error expected.
    }
}

TEST_F(HttpClientTest, ConnectionRefusedIsAnError) {
    std::string url;
    {
        // Lives only inside this block. Its port was in use a moment ago and has no listener once
        // the block ends, so the connection is refused.
        TestHttpServer gone;
        url = gone.url("/x");
    }
    try {
        HttpResponse::open(HttpRequest(url));
        FAIL() << "no error";
    } catch (const HttpError& e) {
        // Only the client's own opening words are checked, as the reason after them may be worded
        // differently.
        EXPECT_NE(std::string(e.what()).find("HTTP request failed: "), std::string::npos)
            << e.what();
    }
}

TEST_F(HttpClientTest, EndlessIcyStreamIsReadableAndCancellable) {
    server.serve_icy("/live");
    auto resp = HttpResponse::open(request("/live").add_header("Icy-MetaData", "1"));
    EXPECT_EQ(resp->status(), 200);
    EXPECT_EQ(resp->header("icy-metaint"), "8192");
    EXPECT_EQ(resp->header("icy-br"), "128");
    // An endless stream cannot announce a length, so the value is missing rather than zero.
    EXPECT_FALSE(resp->content_length().has_value());
    // Taking 2 MiB first, at least 32 reads, shows that the stream keeps flowing before it is
    // interrupted.
    std::int64_t total = 0;
    while (total < 2 * 1024 * 1024) total += std::int64_t(resp->read(65536).size());

    // A second way out for the reader, in case closing the response does not end its loop.
    std::atomic<bool> stop_reading{false};
    std::atomic<int> reads{0};
    auto reader = std::async(std::launch::async, [resp, &stop_reading, &reads] {
        try {
            while (!stop_reading.load()) {
                resp->read(65536);
                ++reads;
            }
            return std::string("stopped");
        } catch (const HttpCanceledError&) {
            return std::string("canceled");
        }
    });
    ASSERT_TRUE(wait_until([&] { return reads.load() > 0; }));  // reading on its own thread
    resp->close();
    const bool ended = reader.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)) == std::future_status::ready;
    // Set before the assertion on purpose. If that one fails and leaves the test, the future's
    // destructor waits for the thread, which would otherwise go on reading a stream without an
    // end.
    stop_reading = true;
    ASSERT_TRUE(ended);
    EXPECT_EQ(reader.get(), "canceled");
    // The server notices the client went away and stops sending.
    EXPECT_TRUE(wait_until([&] { return server.open_connections() == 0; }));
}

TEST_F(HttpClientTest, SlowReaderGetsEveryByteWithBoundedBuffering) {
    const QByteArray big = TestHttpServer::pattern_bytes(8 * 1024 * 1024, 9);
    server.serve_bytes("/big", big);
    auto resp = HttpResponse::open(request("/big"));
    QByteArray got;
    // Stop and go: pauses let the network run ahead of the reader, which must pause the transfer
    // and resume it without losing or repeating bytes.
    for (int i = 0;; ++i) {
        // Every sixteenth read waits for 20 ms first, while the reads between them run at full
        // speed.
        if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Switching between 1000 and 70000 bytes keeps the reads from falling into step with the
        // pieces the network delivers.
        QByteArray b = resp->read(i % 3 == 0 ? 1000 : 70000);
        if (b.isEmpty()) break;
        got += b;
    }
    EXPECT_EQ(got.size(), big.size());
    // Compared as a plain bool, so a mismatch does not print two arrays of 8 MiB.
    EXPECT_TRUE(got == big);
}

TEST_F(HttpClientTest, ServerFaultsShowThroughTheClient) {
    TestHttpRoute ignore;
    ignore.body = body;
    // A server may answer a range request with 200 and the whole body. The client passes this on
    // as it is, so a caller has to look at the status before it takes the first byte for byte 100.
    ignore.ignore_ranges = true;
    server.serve("/ignore", ignore);
    auto r1 = HttpResponse::open(request("/ignore").add_header("Range", "bytes=100-199"));
    EXPECT_EQ(r1->status(), 200);
    EXPECT_FALSE(r1->header("content-range").has_value());
    EXPECT_EQ(read_rest(*r1), body);

    TestHttpRoute wrong;
    wrong.body = body;
    // Claims a range that was not asked for and a total one byte too large. The client does not
    // compare it with the request; that is left to the caller.
    wrong.content_range = [](std::int64_t, std::int64_t, std::int64_t total) {
        return "bytes 131072-262143/" + std::to_string(total + 1);
    };
    server.serve("/wrong", wrong);
    auto r2 = HttpResponse::open(request("/wrong").add_header("Range", "bytes=0-99"));
    EXPECT_EQ(r2->header("content-range"), "bytes 131072-262143/300001");

    TestHttpRoute changed;
    changed.body = "second version, other size";
    changed.etag = "\"v2\"";
    TestHttpRoute first;
    first.body = body;
    first.etag = "\"v1\"";
    first.then = std::make_shared<TestHttpRoute>(changed);
    // The first two requests get the old version and later ones the new one, as when a file
    // changes on the server between two requests.
    first.switch_after_requests = 2;
    server.serve("/changing", first);
    for (const char* expect : {"\"v1\"", "\"v1\"", "\"v2\"", "\"v2\""})
        EXPECT_EQ(HttpResponse::open(request("/changing", "HEAD"))->header("etag"), expect);
}

TEST_F(HttpClientTest, FetchIntoMemoryWithASizeCap) {
    server.serve_bytes("/f", body, "\"e\"");
    // The cap equals the size of the body and still passes; one byte less, below, is refused.
    auto res = http_fetch(request("/f"), 300000);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.bytes, 300000);
    EXPECT_EQ(res.headers.value("etag"), "\"e\"");

    try {
        http_fetch(request("/f"), 299999);
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_STREQ(e.what(), "HTTP response body exceeds 299999 bytes");
    }
    // A body without a length is cut off at the cap as well: an endless stream cannot fill memory.
    server.serve_icy("/live");
    EXPECT_THROW(http_fetch(request("/live"), 100000), HttpError);
}

TEST_F(HttpClientTest, FetchToFileNeverLeavesAPartialFile) {
    QTemporaryDir dir;
    const QString dest = dir.filePath("out.bin");
    server.serve_bytes("/f", body);
    // The cap of 1 MiB is well above the 300000 bytes, so it plays no part here.
    auto res = http_fetch_to_file(request("/f"), dest, 1 << 20);
    EXPECT_EQ(res.bytes, 300000);
    QFile f(dest);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), body);
    f.close();

    TestHttpRoute broken;
    broken.body = body;
    // Breaks off half way, when the transfer is already running.
    broken.drop_after = 150000;
    server.serve("/broken", broken);
    server.serve_status("/missing", 404);
    const QString other = dir.filePath("other.bin");
    // Three ways to fail on a new file: in the middle of the body, by the status, and by the size
    // cap.
    EXPECT_THROW(http_fetch_to_file(request("/broken"), other, 1 << 20), HttpError);
    EXPECT_THROW(http_fetch_to_file(request("/missing"), other, 1 << 20), HttpStatusError);
    EXPECT_THROW(http_fetch_to_file(request("/f"), other, 1000), HttpError);
    // A failed fetch over an existing file keeps the old file whole.
    EXPECT_THROW(http_fetch_to_file(request("/broken"), dest, 1 << 20), HttpError);
    // Hidden files are listed too, so a temporary file left under a dotted name would show. The
    // single entry also proves that none of the failed fetches created other.bin.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.bin"});
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), body);
}

TEST_F(HttpClientTest, ReusesConnectionsButNeverOneLeftMidAnswer) {
    server.serve_bytes("/f", body);
    // Each of these ranges is read to its end, the simplest case in which a connection can be used
    // again.
    for (int i = 0; i < 5; ++i) {
        auto r = HttpResponse::open(request("/f").add_header(
            "Range", "bytes=" + std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 999)));
        EXPECT_EQ(read_rest(*r), body.mid(i * 1000, 1000));
    }
    // A reader that takes exactly the bytes it asked for, without reading on to the end, leaves
    // the connection reusable too (the media cache reads spans this way).
    for (int i = 0; i < 3; ++i) {
        auto r = HttpResponse::open(request("/f").add_header("Range", "bytes=0-199999"));
        std::int64_t got = 0;
        while (got < 200000)
            got += std::int64_t(
                r->read(std::min<std::size_t>(65536, std::size_t(200000 - got))).size());
    }
    // Eight requests so far, five and then three, all over a single connection.
    EXPECT_EQ(server.connections_accepted(), 1);

    // An answer abandoned half way must not leave its rest to be read as the next answer.
    {
        auto r = HttpResponse::open(request("/f"));
        // Takes 100 of 300000 bytes and then lets go of the response at the end of the block, with
        // the rest still on its way.
        EXPECT_EQ(r->read(100), body.left(100));
    }
    auto r = HttpResponse::open(request("/f").add_header("Range", "bytes=5000-5099"));
    EXPECT_EQ(read_rest(*r), body.mid(5000, 100));
    // The count went up by one: the abandoned connection was given up and the request got a new
    // one.
    EXPECT_EQ(server.connections_accepted(), 2);
    // Nor one that ended in an error.
    TestHttpRoute stall;
    stall.body = body;
    stall.stall_after = 10;
    server.serve("/stall", stall);
    auto req = request("/stall");
    req.read_timeout_sec = 0.2;
    {
        auto s = HttpResponse::open(req);
        // The response is already broken when the block ends, so its connection must not serve the
        // next request either.
        EXPECT_THROW(read_rest(*s), HttpTimeoutError);
    }
    EXPECT_EQ(read_rest(*HttpResponse::open(request("/f").add_header("Range", "bytes=7-9"))),
              body.mid(7, 3));
}

TEST_F(HttpClientTest, ManyThreadsAtOnce) {
    server.serve_bytes("/f", body);
    std::vector<std::future<bool>> workers;
    for (int t = 0; t < 8; ++t)
        workers.push_back(std::async(std::launch::async, [this, t] {
            for (int i = 0; i < 5; ++i) {
                // Each round gets its own start, from 0 for the first to 39000 for the last, so an
                // answer handed to the wrong thread would not match.
                const int first = (t * 5 + i) * 1000;
                auto r = HttpResponse::open(request("/f").add_header(
                    "Range",
                    "bytes=" + std::to_string(first) + "-" + std::to_string(first + 4999)));
                // A piece size of 777 needs at least seven reads for 5000 bytes, which leaves the
                // threads room to interleave.
                if (read_rest(*r, 777) != body.mid(first, 5000)) return false;
            }
            return true;
        }));
    for (auto& w : workers) {
        ASSERT_EQ(w.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
    // Eight threads with five requests each make 40: none was lost and none was sent twice.
    EXPECT_EQ(server.request_count("/f"), 40);
}

TEST(TestHttpServerTest, StoppingClosesConnectionsStuckInAnAnswer) {
    // Held by pointer so that the test can destroy the server at a chosen moment, while the
    // response lives on.
    auto server = std::make_unique<TestHttpServer>();
    TestHttpRoute r;
    r.body = TestHttpServer::pattern_bytes(100000);
    r.stall_after = 10;
    server->serve("/stall", r);
    HttpRequest req(server->url("/stall"));
    req.set_timeout(2 * HANG_GUARD_SEC);  // within the wait below only the server's stop ends the read
    auto resp = HttpResponse::open(req);
    // Takes all that the route sends before it stalls, so the next read has to block.
    EXPECT_EQ(resp->read(100).size(), 10);
    ThreadId reading;
    auto reader = std::async(std::launch::async, [resp, &reading] {
        reading.take();
        try {
            // Ends only on an empty piece, which here would mean that a cut connection had passed
            // for a complete body.
            while (!resp->read(100).isEmpty()) {
            }
            return std::string("clean end");
        } catch (const HttpError&) {
            return std::string("error");
        }
    });
    // The server has to be stopped while the client is really waiting, not before its read has
    // begun.
    ASSERT_TRUE(wait_until([&] { return reading.waits_on_sockets(); }));
    server.reset();  // must not hang on the stuck connection
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)), std::future_status::ready);
    EXPECT_EQ(reader.get(), "error");
}

// A hold lets a body, a range answer's too, go up to a byte of the content and no further until
// it moves on; lifted, it lets the rest go. The connection stays open meanwhile.
TEST(TestHttpServerTest, AHeldBodyStopsAtTheHoldUntilItMovesOn) {
    TestHttpServer server;
    const QByteArray body = TestHttpServer::pattern_bytes(600000, 5);
    server.serve_bytes("/h", body);
    // The hold is a position in the content, not in the answer: with a range from 100000 and a
    // hold at 300000, 200000 bytes go out.
    server.hold_body_at("/h", 300000);
    HttpRequest req(server.url("/h"));
    req.set_timeout(30);
    auto resp = HttpResponse::open(req.add_header("Range", "bytes=100000-"));
    QByteArray got;
    const auto read_up_to = [&](qsizetype n) {
        while (got.size() < n) {
            // Never asks for more than is still missing. Once n bytes are there the loop stops, as
            // another read at the hold would wait for bytes that do not come.
            const QByteArray b = resp->read(std::size_t(std::min<qsizetype>(65536, n - got.size())));
            if (b.isEmpty()) return;
            got += b;
        }
    };
    read_up_to(200000);
    EXPECT_EQ(got, body.mid(100000, 200000));
    // First waits until the count has caught up, then checks that it went no further. The
    // comparison with "at least" keeps an overshoot from looking like a timeout.
    ASSERT_TRUE(wait_until([&] { return server.bytes_sent("/h") >= 200000; }));
    EXPECT_EQ(server.bytes_sent("/h"), 200000) << "nothing past the hold";

    // Moves the hold by 150000 bytes, so 450000 - 100000 = 350000 bytes of the answer are free to
    // go.
    server.hold_body_at("/h", 450000);
    read_up_to(350000);
    ASSERT_TRUE(wait_until([&] { return server.bytes_sent("/h") >= 350000; }));
    EXPECT_EQ(server.bytes_sent("/h"), 350000);

    server.release_body("/h");
    got += read_rest(*resp);
    // The remaining 500000 bytes from the start of the range, joined across both holds without a
    // gap or a repeat.
    EXPECT_EQ(got, body.mid(100000));
    // One request in all, so the data came over the connection that was held and not through a
    // second attempt.
    EXPECT_EQ(server.request_count("/h"), 1);
}

}  // namespace
}  // namespace vantoli
