// The update checker's two heavy roads, each beside its yardstick:
// - an installer of 256 MiB downloaded from the loopback TLS server (streamed to a partial file,
//   digested, verified, renamed) beside plain libcurl fetching the same body over the same TLS to
//   a null sink; the peak resident size before and after the downloads shows that memory stays
//   flat (the counter "rss_growth_MiB");
// - the releases-page scan of a 2 MB page holding 5,000 links beside libxml2's SAX parse of the
//   same page (start tags and text seen, nothing kept).
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <libxml/HTMLparser.h>
#include <sys/resource.h>

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>

#include <memory>
#include <string>

#include "support/test_http_server.h"
#include "support/test_tls.h"
#include "vantoli/backend/cache/http_client.h"
#include "vantoli/services/updates/update_checker.h"

namespace vantoli {
namespace {

UpdateInfo make_release(const QString& version, const QString& download_url) {
    UpdateInfo info;
    info.version = version;
    info.download_url = download_url;
    return info;
}

constexpr std::int64_t kInstallerBytes = 256LL * 1024 * 1024;

struct Published {
    std::unique_ptr<TestHttpServer> server;
    QString sha256;
};

Published& published() {
    static Published p = [] {
        Published out;
        out.server = std::make_unique<TestHttpServer>(test_tls_certificates());
        const QByteArray body = TestHttpServer::pattern_bytes(std::size_t(kInstallerBytes), 77);
        out.sha256 = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
        out.server->serve_bytes("/Vantoli_9.0_setup.exe", body);
        set_default_http_ca_file(test_tls_certificates().ca_file);
        return out;
    }();
    return p;
}

long max_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

std::size_t null_sink(char*, std::size_t size, std::size_t nmemb, void* ud) {
    *static_cast<std::int64_t*>(ud) += std::int64_t(size * nmemb);
    return size * nmemb;
}

void BM_PlainLibcurlTlsToNull(benchmark::State& state) {
    const std::string url = published().server->url("/Vantoli_9.0_setup.exe");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (auto _ : state) {
        std::int64_t got = 0;
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_CAINFO, test_tls_certificates().ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &null_sink);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
        const CURLcode rc = curl_easy_perform(e);
        curl_easy_cleanup(e);
        if (rc != CURLE_OK || got != kInstallerBytes) state.SkipWithError("plain download failed");
    }
    state.SetBytesProcessed(state.iterations() * kInstallerBytes);
}
BENCHMARK(BM_PlainLibcurlTlsToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_DownloadInstaller(benchmark::State& state) {
    Published& p = published();
    UpdateInfo info = make_release(QStringLiteral("9.0"), QString::fromStdString(p.server->url("/Vantoli_9.0_setup.exe")));
    info.sha256 = p.sha256;
    QTemporaryDir dir;
    const long rss_before = max_rss_kib();
    for (auto _ : state) {
        const QString path = download_installer(info, dir.path(), [](std::int64_t, std::int64_t) {}, [] { return false; });
        state.PauseTiming();
        QFile::remove(path);
        state.ResumeTiming();
    }
    state.counters["rss_growth_MiB"] = double(max_rss_kib() - rss_before) / 1024.0;
    state.SetBytesProcessed(state.iterations() * kInstallerBytes);
}
BENCHMARK(BM_DownloadInstaller)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// A releases page of about 2 MB: 5,000 links, each in a table row with a few words, some
// markup and references around it, as a project's page of all releases looks.
const QString& releases_page() {
    static const QString page = [] {
        QString html = QStringLiteral("<!DOCTYPE html><html><head><title>Releases</title><style>td{padding:2px}</style>"
                                      "<script>var x = '<a href=\"no.exe\">';</script></head><body><table>\n");
        for (int i = 0; i < 5000; ++i) {
            const QString v = QStringLiteral("%1.%2.%3").arg(i / 1000).arg((i / 10) % 100).arg(i % 10);
            html += QStringLiteral("<tr class=\"release\"><td><!-- build %1 --><span>Released on 2025-01-%2</span></td>"
                                   "<td><a href=\"downloads/%1/Vantoli_%1_setup.exe\" title=\"Vantoli &amp; friends\">"
                                   "<b>Vantoli</b> %1 <i>setup.exe</i>&nbsp;</a></td>"
                                   "<td>Notes: faster start, fewer stalls, &lt;fixed&gt; the caf&eacute; list and more "
                                   "lines of text that make the page as long as the real one, some 400 bytes per row "
                                   "with the markup around them, and a little more "
                                   "text.</td></tr>\n")
                        .arg(v)
                        .arg(1 + i % 28);
        }
        html += QStringLiteral("</table></body></html>");
        return html;
    }();
    return page;
}

void BM_UpdateInfoFromHtml(benchmark::State& state) {
    const QString& page = releases_page();
    for (auto _ : state) {
        const UpdateInfo info = update_info_from_html(page, QStringLiteral("https://example.org/vantoli/releases/"));
        benchmark::DoNotOptimize(info.version.size());
    }
    state.SetBytesProcessed(state.iterations() * page.toUtf8().size());
    state.counters["page_MB"] = double(page.toUtf8().size()) / 1e6;
}
BENCHMARK(BM_UpdateInfoFromHtml)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

struct SaxCounts {
    long elements = 0;
    long text_bytes = 0;
};

void BM_LibxmlSaxParse(benchmark::State& state) {
    const QByteArray utf8 = releases_page().toUtf8();
    htmlSAXHandler sax{};
    sax.startElement = [](void* ctx, const xmlChar*, const xmlChar**) {
        ++static_cast<SaxCounts*>(static_cast<htmlParserCtxtPtr>(ctx)->_private)->elements;
    };
    sax.characters = [](void* ctx, const xmlChar*, int len) {
        static_cast<SaxCounts*>(static_cast<htmlParserCtxtPtr>(ctx)->_private)->text_bytes += len;
    };
    for (auto _ : state) {
        SaxCounts counts;
        htmlParserCtxtPtr ctxt = htmlCreateMemoryParserCtxt(utf8.constData(), int(utf8.size()));
        if (!ctxt) {
            state.SkipWithError("no parser");
            break;
        }
        *ctxt->sax = sax;
        ctxt->sax->initialized = 0;
        ctxt->_private = &counts;
        ctxt->userData = ctxt;
        htmlCtxtUseOptions(ctxt, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        htmlParseDocument(ctxt);
        htmlFreeParserCtxt(ctxt);
        if (counts.elements < 5000) state.SkipWithError("the page was not parsed");
        benchmark::DoNotOptimize(counts.text_bytes);
    }
    state.SetBytesProcessed(state.iterations() * utf8.size());
}
BENCHMARK(BM_LibxmlSaxParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace vantoli
