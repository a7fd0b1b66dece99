// The update checker's two heavy roads, each beside its yardstick:
// - an installer of 256 MiB downloaded from the loopback TLS server (streamed to a partial file,
//   digested, verified, renamed) beside plain libcurl fetching the same body over the same TLS to
//   a null sink, the two in turns in one run (wall-clock medians and their ratio), with the
//   growth of the resident size during each download (the high-water mark reset before it);
// - the releases-page scan of a 2 MB page holding 5,000 links beside libxml2's SAX parse of the
//   same page (start tags and text seen, nothing kept).
// The download keeps three threads busy (the server's, the download's and its writer's): its
// ratio depends on the cores the run has, which the counter "cores" gives (taskset pins it).
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <libxml/HTMLparser.h>
#include <sched.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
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

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Resets the high-water mark of the resident size to what is resident now.
bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

// Processor time of the whole process (every thread, the server's too).
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int cores_of_this_process() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::size_t null_sink(char*, std::size_t size, std::size_t nmemb, void* ud) {
    *static_cast<std::int64_t*>(ud) += std::int64_t(size * nmemb);
    return size * nmemb;
}

bool plain_libcurl_to_null(const std::string& url) {
    std::int64_t got = 0;
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CAINFO, test_tls_certificates().ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &null_sink);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
    const CURLcode rc = curl_easy_perform(e);
    curl_easy_cleanup(e);
    return rc == CURLE_OK && got == kInstallerBytes;
}

// Pairs in turns: plain libcurl to a null sink, then the installer download, each pair one
// iteration. The time reported is the download's; the counters give the medians of both, their
// ratio, and the largest growth of the resident size over one download (beyond what was
// resident when it began: the 256 MiB body the server sends from is resident all along).
void BM_DownloadInstallerBesideLibcurl(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Published& p = published();
    const std::string url = p.server->url("/Vantoli_9.0_setup.exe");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    UpdateInfo info = make_release(QStringLiteral("9.0"), QString::fromStdString(url));
    info.sha256 = p.sha256;
    QTemporaryDir dir;
    std::vector<double> plain, mine, plain_cpu, mine_cpu, plain_all, mine_all;
    long growth_kib = 0;
    bool peaks = true;
    for (auto _ : state) {
        auto t = Clock::now();
        double c = bench::thread_cpu_seconds();
        double all = process_cpu_seconds();
        if (!plain_libcurl_to_null(url)) state.SkipWithError("plain download failed");
        plain_cpu.push_back(bench::thread_cpu_seconds() - c);
        plain_all.push_back(process_cpu_seconds() - all);
        plain.push_back(std::chrono::duration<double>(Clock::now() - t).count());

        peaks = reset_peak_rss() && peaks;
        const long rss_before = status_kib("VmRSS");
        t = Clock::now();
        c = bench::thread_cpu_seconds();
        all = process_cpu_seconds();
        const QString path = download_installer(info, dir.path(), [](std::int64_t, std::int64_t) {}, [] { return false; });
        mine_cpu.push_back(bench::thread_cpu_seconds() - c);
        mine_all.push_back(process_cpu_seconds() - all);
        const double m = std::chrono::duration<double>(Clock::now() - t).count();
        growth_kib = std::max(growth_kib, status_kib("VmHWM") - rss_before);
        mine.push_back(m);
        state.SetIterationTime(m);
        QFile::remove(path);
    }
    const double pl = bench::median_of(plain), mi = bench::median_of(mine);
    state.counters["libcurl_null_ms"] = pl * 1e3;
    state.counters["download_ms"] = mi * 1e3;
    state.counters["ratio"] = mi / pl;
    // Processor time of the calling thread alone (the writer's and the server's not counted).
    state.counters["libcurl_thread_cpu_ms"] = bench::median_of(plain_cpu) * 1e3;
    state.counters["download_thread_cpu_ms"] = bench::median_of(mine_cpu) * 1e3;
    // ... and of the whole process, the server's and the writer's threads included.
    state.counters["libcurl_process_cpu_ms"] = bench::median_of(plain_all) * 1e3;
    state.counters["download_process_cpu_ms"] = bench::median_of(mine_all) * 1e3;
    state.counters["rss_growth_MiB"] = peaks ? double(growth_kib) / 1024.0 : -1.0;
    state.counters["cores"] = cores_of_this_process();
}
BENCHMARK(BM_DownloadInstallerBesideLibcurl)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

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
