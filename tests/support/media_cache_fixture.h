/*
 * Lets a test publish known bytes over HTTP, fetch them through the cache service and compare the
 * two. serve() returns the body it publishes, opts() points the service at the fixture's folder,
 * and read_all() gets the content back through a lease. The free helpers look at the other
 * evidence: files on disk, requests the server saw and errors thrown.
 */
#pragma once

// The media cache engine's test fixture: a real HTTP server on 127.0.0.1, a cache folder in a
// temporary directory and a service, with helpers the engine's tests share.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_http_server.h"
#include "support/text_files.h"
#include "vantoli/backend/cache/media_cache_service.h"

namespace vantoli::cache_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
inline constexpr std::int64_t K64 = 65536;
inline constexpr std::int64_t K128 = 131072;

inline QByteArray file_bytes(const fs::path& p) {
    QFile f(QString::fromStdString(p.string()));
    // A file that cannot be opened gives the same empty result as an empty file.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

inline QByteArray sha256(const QByteArray& b) {
    return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex();
}

inline std::vector<std::string> ranges_asked(const TestHttpServer& srv, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : srv.requests(path)) out.push_back(r.method + " " + r.range);
    return out;
}

template <typename E, typename F>
inline std::string error_text(F&& f) {
    // An exception of type E gives its bare text. Another standard exception is marked, so a
    // comparison with the expected text fails and shows what came instead; anything else passes
    // through.
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

// A response made up by a test, for answers the real server cannot give.
class FakeResponse : public MediaHttpResponse {
public:
    FakeResponse(int status, HttpHeaders headers, QByteArray body = {})
        : _status(status), _headers(std::move(headers)), _body(std::move(body)) {}
    int status() const override { return _status; }
    const HttpHeaders& headers() const override { return _headers; }
    QByteArray read(std::size_t max) override {
        // mid() stops at the end of the body: 10 bytes read with a max of 4 come as 4, 4, 2 and
        // then an empty array.
        QByteArray out = _body.mid(_pos, static_cast<qsizetype>(max));
        _pos += out.size();
        return out;
    }
    void close() override {}

private:
    int _status;
    HttpHeaders _headers;
    QByteArray _body;
    qsizetype _pos = 0;
};

class CacheEngineTest : public ::testing::Test {
protected:
    TestHttpServer srv;
    QTemporaryDir tmp;
    // Built from `tmp`, so it must stay declared after it.
    fs::path dir{tmp.path().toStdString() + "/cache"};
    std::unique_ptr<MediaCacheService> svc = std::make_unique<MediaCacheService>();

    // Closes the service while the server and the temporary folder still exist; they go only with
    // the fixture itself.
    void TearDown() override { svc->close(); }

    MediaCacheOpenOptions opts(bool prime = false) const {
        MediaCacheOpenOptions o;
        o.cache_dir = dir;
        o.prime_first_chunk = prime;
        o.timeout_sec = 5.0;
        return o;
    }
    QByteArray serve(const std::string& path, std::size_t size, std::string etag = "\"v1\"",
                     std::uint32_t seed = 1) {
        QByteArray body = TestHttpServer::pattern_bytes(size, seed);
        // The modification date is the same on every call, so two versions of a path differ only
        // by etag, size and seed.
        srv.serve_bytes(path, body, std::move(etag), "Wed, 01 Jan 2025 00:00:00 GMT");
        return body;
    }
    QByteArray read_all(MediaCacheLease& lease) {
        lease.ensure_range(0, lease.size());
        return lease.read_at(0, lease.size());
    }
};

}  // namespace vantoli::cache_test
