/*
 * Checks how an update is found and fetched: versions are compared, a manifest or a releases page
 * is turned into an UpdateInfo, and an installer is stored once its digest matches. The first
 * groups call the parsing functions directly on literal text. The network groups run against a
 * local TLS server whose authority the fixture sets as the default before a test and clears after
 * it, and the download fixture builds on that one and adds a temporary directory. Failures are
 * mostly compared as message text, so changing the wording of an error breaks tests here.
 */
#include "vantoli/services/updates/update_checker.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include "support/test_http_server.h"
#include "support/test_tls.h"
#include "support/wait.h"
#include "vantoli/backend/cache/http_client.h"

namespace vantoli {
namespace {

// Sets nothing but the version and the address. Digest, size and page stay at their defaults, so a
// test that needs an installable release has to set sha256 itself.
UpdateInfo make_release(const QString& version, const QString& download_url) {
    UpdateInfo info;
    info.version = version;
    info.download_url = download_url;
    return info;
}

OrderedJson J(const char* text) {
    return parse_json_text(text, JsonSyntax::Standard);
}

// Gives 64 lower-case hex characters for the 32 digest bytes, which is the length a release needs
// to count as installable.
QString hex_sha256(const QByteArray& body) {
    return QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
}

// Hidden and system files are included so that a leftover partial file with a leading dot would
// show up too. A directory that does not exist also gives an empty list, so emptiness alone does
// not prove that the directory was created.
QStringList files_in(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// ---- Versions

TEST(UpdateVersions, CompareVersionsTable) {
    struct Case {
        const char* left;
        const char* right;
        int want;
    } cases[] = {
        {"1.2", "1.2.0", 0},        {"1.2.0.1", "1.2", 1},  {"v1.10", "1.9", 1},
        {"V2.0", "1.99.99", 1},     {"1.02", "1.2", 0},     {"1.2.3-beta", "1.2.3", 0},
        {"1.2.3", "", 1},           {"", "", 0},            {"1.2.3", "dev", -1},
        {"v1.2.3", "dev", 1},       {"10", "9", -1},        {"  Beta  ", "alpha", 1},
        {"DEV", "dev", 0},          {"Release 1.2.3 (final)", "1.2.3", 0},
        // Parts longer than any machine integer still compare as numbers.
        {"1.99999999999999999999999", "1.99999999999999999999998", 1},
        {"1.000000000000000000000000000007", "1.7", 0},
        // Digits of other scripts are no digits: the texts are compared.
        {"\u0661.\u0662", "1.2", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(QString::fromUtf8(c.left), QString::fromUtf8(c.right)), c.want)
            << c.left << " vs " << c.right;
        // The swapped call must give the opposite sign, so a row that holds in one direction alone
        // fails. Rows that want 0 stay 0.
        EXPECT_EQ(compare_versions(QString::fromUtf8(c.right), QString::fromUtf8(c.left)), -c.want)
            << c.right << " vs " << c.left;
    }
    // A null string and an empty one are different states of a QString, yet they must compare as
    // the same version.
    EXPECT_EQ(compare_versions(QString(), QStringLiteral("")), 0);
}

TEST(UpdateVersions, PartsAndNewerThan) {
    // The parts come from the first dotted run of numbers, with leading zeros dropped: "01"
    // becomes "1", and "00" keeps a single "0" instead of becoming empty.
    EXPECT_EQ(_version_parts(QStringLiteral("Release 1.2.3 (final)")), (QStringList{"1", "2", "3"}));
    EXPECT_EQ(_version_parts(QStringLiteral("2024.01.15")), (QStringList{"2024", "1", "15"}));
    EXPECT_EQ(_version_parts(QStringLiteral("1.2.")), (QStringList{"1", "2"}));
    EXPECT_EQ(_version_parts(QStringLiteral("1.00.0")), (QStringList{"1", "0", "0"}));
    // A version needs at least two numbers joined by single dots. "5" and "build 12" have one
    // number, and the double dot in "1..2" breaks the run.
    for (const char* none : {"build 12", "5", "dev", "1..2", ""})
        EXPECT_TRUE(_version_parts(QString::fromUtf8(none)).isEmpty()) << none;
    EXPECT_TRUE(_version_parts(QString()).isEmpty());

    UpdateInfo info = make_release(QStringLiteral("1.4.2"), QStringLiteral("x"));
    // "1.4" is read as 1.4.0 and so is older. The empty string has no parts, and as text it sorts
    // before everything else.
    for (const char* older : {"1.4.1", "1.4", ""}) EXPECT_TRUE(info.is_newer_than(QString::fromUtf8(older))) << older;
    // The suffix of "1.4.2-rc1" is ignored, so that build counts as equal to 1.4.2. "dev" is
    // compared as text and sorts after "1.4.2", so a development build is not offered the release.
    for (const char* same : {"1.4.2", "1.4.2.0", "1.4.2-rc1", "dev"})
        EXPECT_FALSE(info.is_newer_than(QString::fromUtf8(same))) << same;
}

TEST(UpdateVersions, ErrorTypesAreSiblingsAndDefaultsHoldOneManifest) {
    // The inner handler would take the exception if DownloadCancelled derived from
    // UpdateCheckError. Callers depend on the two being unrelated: a handler for failed checks
    // must let a cancel pass through to its own handler.
    bool caught_as_check_error = false;
    try {
        try {
            throw DownloadCancelled();
        } catch (const UpdateCheckError&) {
            caught_as_check_error = true;
        }
    } catch (const DownloadCancelled& e) {
        EXPECT_STREQ(e.what(), "Download cancelled.");
    }
    EXPECT_FALSE(caught_as_check_error);
    // This is an ASSERT because the next line reads element 0, which must not happen on an empty
    // list.
    ASSERT_EQ(DEFAULT_UPDATE_MANIFEST_URLS.size(), 1u);
    EXPECT_STREQ(DEFAULT_UPDATE_MANIFEST_URLS[0], DEFAULT_UPDATE_MANIFEST_URL);
    // A default build fetches nothing that could resolve.
    EXPECT_TRUE(QString::fromUtf8(DEFAULT_UPDATE_MANIFEST_URL).contains(QLatin1String(".invalid/")));
    EXPECT_TRUE(QString::fromUtf8(DEFAULT_RELEASES_PAGE_URL).startsWith(QLatin1String("https://")));
}

// ---- Manifest

TEST(UpdateManifest, CoercionTable) {
    // Both functions read the same value. false and 0 give empty text but the integer 0, so as
    // text they count as blank. Fractions are cut towards zero: 12.9 gives 12 and -3.7 gives -3. A
    // string gives an integer only when the whole trimmed text is one, so " -7 " works and "1.5
    // MB" does not.
    struct Case {
        const char* json;
        const char* text;
        std::optional<std::int64_t> integer;
    } cases[] = {
        {"null", "", std::nullopt},    {"false", "", 0},           {"true", "True", 1},
        {"0", "", 0},                  {"-12", "-12", -12},        {"2.0", "2.0", 2},
        {"12.9", "12.9", 12},          {"-3.7", "-3.7", -3},       {"\"  x  \"", "x", std::nullopt},
        {"\"   \"", "", std::nullopt}, {"\"2048\"", "2048", 2048}, {"\" -7 \"", "-7", -7},
        {"\"1.5 MB\"", "1.5 MB", std::nullopt},                   {"\"0x10\"", "0x10", std::nullopt},
        {"\"\"", "", std::nullopt},    {"[]", "", std::nullopt},   {"{}", "", std::nullopt},
        {"99999999999999999999", "1e+20", std::nullopt},  // read as a double past 64 bits
        {"\"99999999999999999999\"", "99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        const OrderedJson v = J(c.json);
        EXPECT_EQ(_coerce_str(&v), QString::fromUtf8(c.text)) << c.json;
        EXPECT_EQ(_coerce_int(&v), c.integer) << c.json;
    }
    // An empty list gives empty text, but one with elements gives some text. What that text is
    // stays open here; it only has to be non-empty and must not yield an integer.
    const OrderedJson list = J("[1, \"a\"]");
    EXPECT_FALSE(_coerce_str(&list).isEmpty());
    EXPECT_EQ(_coerce_int(&list), std::nullopt);
    // A null pointer, for a value that is not there, must give the same results as a JSON null.
    EXPECT_EQ(_coerce_str(nullptr), QString());
    EXPECT_EQ(_coerce_int(nullptr), std::nullopt);
}

TEST(UpdateManifest, ResolvesAddresses) {
    const QString base = QStringLiteral("https://example.org/releases/latest.json");
    // The last segment of the base is replaced, so the result lies in the releases directory
    // beside the manifest. The blanks around the reference are trimmed first.
    EXPECT_EQ(_resolve_url(QStringLiteral(" downloads/x.exe "), base),
              QStringLiteral("https://example.org/releases/downloads/x.exe"));
    EXPECT_EQ(_resolve_url(QStringLiteral("/x.exe"), base), QStringLiteral("https://example.org/x.exe"));
    // A reference that starts with two slashes brings its own host and takes just the scheme from
    // the base, so it stays on https here.
    EXPECT_EQ(_resolve_url(QStringLiteral("//cdn.example.org/x.exe"), base), QStringLiteral("https://cdn.example.org/x.exe"));
    EXPECT_EQ(_resolve_url(QStringLiteral("../x.exe"), base), QStringLiteral("https://example.org/x.exe"));
    EXPECT_EQ(_resolve_url(QStringLiteral("https://other.org/a.exe"), base), QStringLiteral("https://other.org/a.exe"));
    // Without a base there is nothing to resolve against, and trimming is the whole effect.
    EXPECT_EQ(_resolve_url(QStringLiteral(" a/b.exe "), QString()), QStringLiteral("a/b.exe"));
    // An empty reference gives the base itself. That is why a page address made of blanks ends up
    // as the manifest's own address in the record.
    EXPECT_EQ(_resolve_url(QString(), base), base);
}

TEST(UpdateManifest, ChoosesTheDownload) {
    // A root address is tried first, then a setup program in the list, then the first Windows
    // entry. A root value of blanks counts as present and stops the look at installer_url although
    // it trims to nothing, while the number 0 counts as absent and lets installer_url through.
    // List entries may use filename and href in place of name and url, and letter case does not
    // matter. An assets value that is an object instead of a list gives no download.
    struct Case {
        const char* manifest;
        const char* url;  // "" when none is chosen
        const char* sha;
    } cases[] = {
        // A direct address wins over the list, and its digest is the root's.
        {R"({"download_url":"https://h/a.exe","sha256":"R","assets":[{"name":"Vantoli_Setup.exe","url":"https://h/b","sha256":"E"}]})",
         "https://h/a.exe", "R"},
        // Blanks hide installer_url: the list is used.
        {R"({"download_url":"  ","installer_url":"https://h/i.exe","assets":[{"url":"https://h/w.exe"}]})",
         "https://h/w.exe", ""},
        {R"({"download_url":0,"installer_url":"https://h/i.exe"})", "https://h/i.exe", ""},
        // The setup program wins over an earlier Windows entry.
        {R"({"assets":[{"name":"portable.zip","platform":"windows","url":"https://h/p.zip"},{"name":"Vantoli_Setup.exe","url":"https://h/s","sha256":"S"}]})",
         "https://h/s", "S"},
        // Without a setup program, the first Windows entry.
        {R"({"assets":[{"name":"a.zip","platform":" Windows ","url":"https://h/a.zip"},{"name":"b.msi","platform":"win64","url":"https://h/b.msi"}]})",
         "https://h/a.zip", ""},
        // "…setup.exe.sig" is the signature beside the program, not the program.
        {R"({"assets":[{"name":"vantoli_setup.exe.sig","url":"https://h/sig"},{"name":"x","platform":"win","url":"https://h/win"}]})",
         "https://h/win", ""},
        // Entries of the wrong kind and entries without an address are skipped.
        {R"({"assets":["x",1,[],{"name":"setup.exe"},{"filename":"SETUP.EXE","href":"https://h/h"}]})", "https://h/h", ""},
        // A query after the file name passes neither address test.
        {R"({"assets":[{"url":"https://h/setup.exe?dl=1"}]})", "", ""},
        {R"({"assets":[{"name":"a.dmg","platform":"mac","url":"https://h/a.dmg"}]})", "", ""},
        {R"({"assets":{"name":"setup.exe","url":"https://h/s"}})", "", ""},
    };
    for (const auto& c : cases) {
        const ManifestAsset a = _asset_from_manifest(J(c.manifest));
        EXPECT_EQ(a.url, QString::fromUtf8(c.url)) << c.manifest;
        // The asset carries the digest as an optional raw JSON value, so it is coerced here, and a
        // missing one is compared as empty text.
        EXPECT_EQ(a.sha256 ? _coerce_str(&*a.sha256) : QString(), QString::fromUtf8(c.sha)) << c.manifest;
    }
}

TEST(UpdateManifest, BuildsTheRecord) {
    const QString src = QStringLiteral("https://example.org/releases/latest.json");
    // The zeros make the fallback keys count: version 0 gives way to latest_version, and
    // size_bytes 0 gives way to size, whose text "2048" becomes a number. Description and digest
    // are trimmed at their ends, and the line break inside the description stays.
    const UpdateInfo full = update_info_from_manifest(
        J(R"({"version":0,"latest_version":" 2.1.0 ","download_url":"downloads/x.exe","sha256":" ABCDEF ",
              "size_bytes":0,"size":"2048","page_url":"   ","date":"2025-01-31","description":" Line one\nline two "})"),
        src);
    EXPECT_EQ(full.version, QStringLiteral("2.1.0"));
    EXPECT_EQ(full.download_url, QStringLiteral("https://example.org/releases/downloads/x.exe"));
    EXPECT_EQ(full.page_url, src);  // a page address of blanks resolves to the manifest's own
    EXPECT_EQ(full.build_date, QStringLiteral("2025-01-31"));
    EXPECT_EQ(full.description, QStringLiteral("Line one\nline two"));
    EXPECT_EQ(full.sha256, QStringLiteral("ABCDEF"));
    EXPECT_EQ(full.size_bytes, 2048);
    EXPECT_EQ(full.source_url, src);

    // With no version key, the version is read from the file name in the download address. The
    // page key is absent here, not blank, so the default releases page is used instead of the
    // manifest's address.
    const UpdateInfo from_name =
        update_info_from_manifest(J(R"({"download_url":"https://h/Vantoli_1.4.2_Setup.exe"})"), src);
    EXPECT_EQ(from_name.version, QStringLiteral("1.4.2"));
    EXPECT_EQ(from_name.page_url, QString::fromUtf8(DEFAULT_RELEASES_PAGE_URL));

    // The empty manifest lacks both fields, and the version is the one reported. In the second row
    // a version of blanks hides the good latest_version, unlike the number 0 above. In the last
    // row the version is fine, but no entry is a setup program or a Windows file.
    struct Bad {
        const char* manifest;
        const char* message;
    } bad[] = {
        {R"({})", "Update manifest does not contain a version."},
        {R"({"version":"   ","latest_version":"1.0","download_url":"https://h/x.exe"})",
         "Update manifest does not contain a version."},
        {R"({"download_url":"https://h/installer.exe"})", "Update manifest does not contain a version."},
        {R"({"version":"1.0","assets":[{"name":"a.dmg","url":"https://h/a.dmg"}]})",
         "Update manifest does not contain a download URL."},
    };
    for (const auto& b : bad) {
        try {
            update_info_from_manifest(J(b.manifest), src);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << b.manifest;
        } catch (const UpdateCheckError& e) {
            EXPECT_STREQ(e.what(), b.message) << b.manifest;
        }
    }
}

TEST(UpdateManifest, InstallableOnlyOverHttpsWithAFullDigest) {
    const QString digest(64, u'a');
    // Letter case and blanks around the digest are accepted. Rejected are 63 characters, 64 with a
    // g among them, and no digest at all. A valid digest does not make up for a wrong address:
    // plain http, a local file and an https address without a host are all refused.
    struct Case {
        const char* url;
        QString sha;
        bool want;
    } cases[] = {
        {"https://h/x.exe", digest, true},
        {"https://h/x.exe", digest.toUpper(), true},
        {"https://h/x.exe", QStringLiteral(" ") + digest + QStringLiteral(" "), true},
        {"https://h/x.exe", digest.left(63), false},
        {"https://h/x.exe", QString(63, u'a') + u'g', false},
        {"https://h/x.exe", QString(), false},
        {"http://h/x.exe", digest, false},
        {"file:///tmp/x.exe", digest, false},
        {"https:///x.exe", digest, false},
    };
    for (const auto& c : cases) {
        UpdateInfo info = make_release(QStringLiteral("1.0"), QString::fromUtf8(c.url));
        info.sha256 = c.sha;
        EXPECT_EQ(is_installable(info), c.want) << c.url << " " << c.sha.toStdString();
    }
}

// ---- Releases page

TEST(UpdateReleasesPage, CollectsLinksAsATokenizerSeesThem) {
    DownloadLinkParser p;
    // The link inside the script is raw text and must not be found. In the first real anchor the
    // names are in mixed case and href appears twice, and the later value wins. Its text is joined
    // across the inner tags, with the non-breaking spaces trimmed from the ends.
    const std::string page =
        "<html><head><style>a{}</style><script>var s='<a href=\"x.exe\">Vantoli 9.9 setup.exe</a>';</script></head>"
        "<A HREF='one.exe' href=\"two.exe\">&nbsp;<b>Vantoli</b> 1.2 <i>setup.exe</i>&nbsp;</A>"
        "<a>no href</a><a href=\"\">empty href</a>"
        "<a href=\"outer.exe\">outer <a href=\"inner.exe\">inner</a> after</a>"
        "<!-- <a href=\"c.exe\">comment</a> --><!DOCTYPE x><?pi?>"
        "<a href=\"q.exe?x=1&amp;y=2\" data-x>&#x41;&#66;&amp;&bogus;&amp</a>"
        "<a href=v.exe/>1 < 2 <a href=\"s.exe\"/>"
        "<a href=\"open.exe\">never closed";
    p.feed(page);
    // A link is recorded when its anchor closes. inner.exe replaces the still open outer.exe, and
    // the second closing tag then has nothing to close. The unquoted v.exe/ takes the slash into
    // its value, so it stays open until s.exe replaces it. s.exe closes itself and gets empty
    // text, and open.exe never closes. References are decoded in addresses as well as in text, but
    // not when the semicolon is missing.
    const std::vector<std::pair<QString, QString>> want = {
        {"two.exe", "Vantoli 1.2 setup.exe"},
        {"inner.exe", "inner"},
        {"q.exe?x=1&y=2", "AB&&bogus;&amp"},
        {"s.exe", ""},
    };
    EXPECT_EQ(p.links, want);
}

TEST(UpdateReleasesPage, PicksTheNewestSetupLink) {
    const QString page_url = QStringLiteral("https://example.org/vantoli/releases/");
    // Parts are compared as numbers, so 1.10.0 beats 1.9.0. The two setup links for 1.10.0 tie,
    // and the earlier one stays. The higher numbers are passed over: 3.0 stands only in a
    // directory name, the address of 5.0 ends in a query, and 6.0 is a zip file whatever its link
    // text says.
    const UpdateInfo best = update_info_from_html(
        QStringLiteral("<a href='Vantoli_1.9.0_setup.exe'>x</a>"
                       "<a href='files/installer.exe'>Download 1.10</a>"
                       "<a href='https://cdn.example.org/Vantoli-1.10.0-setup.exe'>Vantoli 1.10.0</a>"
                       "<a href='https://cdn.example.org/second-1.10.0-setup.exe'>Vantoli 1.10.0</a>"
                       "<a href='files/3.0/installer.exe'>Download</a>"
                       "<a href='Vantoli_5.0_setup.exe?download=1'>Vantoli 5.0 setup.exe</a>"
                       "<a href='Vantoli_6.0_setup.zip'>Vantoli 6.0 setup.exe</a>"),
        page_url);
    EXPECT_EQ(best.version, QStringLiteral("1.10.0"));
    EXPECT_EQ(best.download_url, QStringLiteral("https://cdn.example.org/Vantoli-1.10.0-setup.exe"));
    EXPECT_EQ(best.page_url, page_url);
    EXPECT_EQ(best.source_url, page_url);
    EXPECT_TRUE(best.sha256.isEmpty());
    EXPECT_FALSE(best.size_bytes);
    EXPECT_FALSE(is_installable(best));  // a page gives no digest: only its page can be offered

    // The link text has no number, so the version comes from the file name. The page address ends
    // in a slash, so its last directory is kept when the link is resolved.
    const UpdateInfo relative =
        update_info_from_html(QStringLiteral("<a href='downloads/Vantoli_2.3.1_setup.exe'>Download</a>"), page_url);
    EXPECT_EQ(relative.version, QStringLiteral("2.3.1"));
    EXPECT_EQ(relative.download_url, QStringLiteral("https://example.org/vantoli/releases/downloads/Vantoli_2.3.1_setup.exe"));

    // Three pages without a candidate: an empty one, one whose version is only a directory name,
    // and one whose text names a setup program while the address is an msi file.
    for (const char* none : {"", "<a href='files/2.3.1/installer.exe'>Download</a>", "<a href='v.msi'>Vantoli 1.0 setup.exe</a>"}) {
        try {
            update_info_from_html(QString::fromUtf8(none), page_url);
            ADD_FAILURE() << none;
        } catch (const UpdateCheckError& e) {
            EXPECT_STREQ(e.what(), "No Vantoli setup download link was found.");
        }
    }
}

TEST(UpdateReleasesPage, UnescapesReferences) {
    // Zero, a lone surrogate and a number beyond the Unicode range become the replacement
    // character instead of failing. 99999999999 does not fit in 32 bits, so a wrapped value would
    // give a wrong character. Unknown names and references without a semicolon or digits are left
    // as they stand.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a&amp;b", "a&b"},        {"&lt;&gt;&quot;", "<>\""}, {"&eacute;", "\u00e9"}, {"&#233;&#xE9;", "\u00e9\u00e9"},
        {"&#0;", "\ufffd"},        {"&#xD800;", "\ufffd"},     {"&#99999999999;", "\ufffd"},
        {"&nosuch;", "&nosuch;"},  {"& x", "& x"},             {"&#;", "&#;"},         {"&amp", "&amp"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape_html(c.in), std::string(c.out)) << c.in;
}

// ---- Over the network: https only, with the test authority

class UpdateNetworkTest : public ::testing::Test {
protected:
    // The authority is set as a default because the calls under test are given no certificate file
    // of their own.
    void SetUp() override { set_default_http_ca_file(test_tls_certificates().ca_file); }
    // Clearing the default keeps later tests in the same process from trusting the test authority.
    void TearDown() override { set_default_http_ca_file({}); }

    QString url(const std::string& path) const { return QString::fromStdString(https.url(path)); }

    // Each test gets a new fixture and so a new server, which is why the request counts below can
    // be compared with fixed numbers.
    TestHttpServer https{test_tls_certificates()};
};

// Turns a thrown exception into its message, whatever its type below std::exception, so tests can
// compare wording. A test that cares about the type has to catch it itself.
std::string error_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    // A fixed text instead of an empty one, so a call that wrongly succeeds fails the comparison
    // and says why.
    return "(no error)";
}

TEST_F(UpdateNetworkTest, ManifestOverHttpsGivesTheNewerRelease) {
    // The body starts with a UTF-8 byte order mark, which must not stop the manifest from being
    // parsed. The download address is relative and is resolved against the manifest's own address.
    https.serve_bytes("/latest.json", QByteArray("\xEF\xBB\xBF{\"version\":\"2.0.0\",\"download_url\":\"Vantoli_2.0.0_setup.exe\"}"));
    const auto found = check_for_update(QStringLiteral("1.1.2"), std::vector<QString>{url("/latest.json")}, url("/page"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->download_url, url("/Vantoli_2.0.0_setup.exe"));
    const auto reqs = https.requests("/latest.json");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("User-Agent"), "Vantoli update checker");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json, text/html;q=0.9, */*;q=0.8");

    // Not newer: none, and the page is never read.
    EXPECT_FALSE(check_for_update(QStringLiteral("2.0"), std::vector<QString>{url("/latest.json")}, url("/page")));
    // The count covers both checks above: a manifest that could be read settles the matter,
    // whether its release is newer or not.
    EXPECT_EQ(https.request_count("/page"), 0);
}

TEST_F(UpdateNetworkTest, FailuresAreListedPerSourceInOrder) {
    // This server would offer version 9.0, so a request that reached it would show in its count
    // and could turn the expected failure into a found update.
    TestHttpServer plain;
    plain.serve_bytes("/m.json", QByteArray(R"({"version":"9.0","download_url":"https://h/x.exe"})"));
    https.serve_status("/503", 503);
    https.serve_bytes("/array", QByteArray("[1]"));
    https.redirect("/to-http", plain.url("/m.json"));
    https.serve_bytes("/badutf8", QByteArray("{\"version\":\"\xff\"}"));
    // Well-formed JSON nested 2000 levels deep. It must end as a failure of this one source, and
    // the sources after it must still be tried.
    https.serve_bytes("/deep", QByteArray(2000, '[') + QByteArray(2000, ']'));
    // Ten bytes over the limit. The text looked for further down is the size error, so the body is
    // refused for its length and not for being blank.
    https.serve_bytes("/huge", QByteArray(MAX_MANIFEST_BYTES + 10, ' '));
    https.serve_status("/page404", 404);
    // The null string in the middle is a source too: it shows up in the message as an entry with
    // nothing before the colon.
    const std::vector<QString> urls = {url("/503"), url("/array"), url("/to-http"), QString::fromStdString(plain.url("/m.json")),
                                       QString(), url("/badutf8"), url("/deep"), url("/huge")};
    const std::string text = error_text([&] { check_for_update(QStringLiteral("1.0"), urls, url("/page404")); });
    const std::string u503 = url("/503").toStdString();
    // Searching backwards from position 0 makes this a prefix test. The first five entries are
    // therefore fixed in wording, order and separator, while the later ones are only searched for.
    EXPECT_EQ(text.rfind(u503 + ": HTTP 503; " + url("/array").toStdString() +
                             ": Update manifest root must be a JSON object.; " + url("/to-http").toStdString() +
                             ": address is not https; " + plain.url("/m.json") + ": address is not https; : address is not https; ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(url("/badutf8").toStdString() + ": "), std::string::npos);
    EXPECT_NE(text.find(url("/deep").toStdString() + ": "), std::string::npos);
    EXPECT_NE(text.find(url("/huge").toStdString() + ": HTTP response body exceeds"), std::string::npos) << text;
    // The page's error status is its own message, not the ": HTTP " form.
    EXPECT_NE(text.find(url("/page404").toStdString() + ": HTTP error 404"), std::string::npos) << text;
    EXPECT_EQ(plain.request_count(), 0);  // nothing went out over plain http

    // With no manifest and no page there is no source to name, so the general message is used.
    EXPECT_EQ(error_text([] { check_for_update(QStringLiteral("1.0"), std::vector<QString>{}, QString()); }),
              "Update check failed.");
}

TEST_F(UpdateNetworkTest, FallsBackToThePageAndHonoursTheEnvironment) {
    https.serve_status("/404", 404);
    https.serve_bytes("/good.json", QByteArray(R"({"version":"3.0","download_url":"https://h/x.exe"})"));
    https.serve_bytes("/page", QByteArray("<a href='Vantoli_2.5_setup.exe'>\xff Vantoli 2.5</a>"));
    // A 404 before a good manifest leaves no trace.
    EXPECT_EQ(check_for_update(QStringLiteral("1.0"), std::vector<QString>{url("/404"), url("/good.json")}, url("/page"))->version,
              QStringLiteral("3.0"));
    // Invalid UTF-8 in the page is replaced, and the page still scanned.
    const auto from_page = check_for_update(QStringLiteral("1.0"), std::vector<QString>{url("/404")}, url("/page"));
    ASSERT_TRUE(from_page);
    // The link was relative and is resolved against the page's address, just as a manifest's is
    // against the manifest.
    EXPECT_EQ(from_page->download_url, url("/Vantoli_2.5_setup.exe"));

    qputenv(UPDATE_MANIFEST_URL_ENV, (QStringLiteral("  ") + url("/good.json") + QStringLiteral("  ")).toUtf8());
    // Passing nullopt asks for the default addresses, which the variable replaces; an empty list
    // means no manifest at all. The empty page keeps the fallback out of the result. The blanks
    // around the value must be trimmed for the address to work.
    EXPECT_EQ(check_for_update(QStringLiteral("1.0"), std::nullopt, QString())->version, QStringLiteral("3.0"));
    qputenv(UPDATE_MANIFEST_URL_ENV, QByteArray("http://127.0.0.1:1/plain.json"));
    // An address from the environment gets the same https rule. The message is about the scheme
    // and not about a failed connection, so the rule is applied before connecting.
    EXPECT_EQ(error_text([] { check_for_update(QStringLiteral("1.0"), std::nullopt, QString()); }),
              "http://127.0.0.1:1/plain.json: address is not https");
    // The variable belongs to the process, so leaving it set would change later checks that use
    // the default addresses.
    qunsetenv(UPDATE_MANIFEST_URL_ENV);
}

// The build's placeholder addresses (under ".invalid") are never asked and are no failure of a
// source: with nothing else to ask the check says the build has no address; beside a real
// source that failed, only that failure is named.
TEST_F(UpdateNetworkTest, PlaceholderAddressesAreNoSourceToAsk) {
    const QString manifest = QStringLiteral("https://updates.invalid/vantoli/latest.json");
    const QString page = QStringLiteral("https://updates.invalid/vantoli/releases.html");
    // A flag and a handler are used instead of EXPECT_THROW because the message is examined too:
    // it must not show the placeholder address.
    bool missing = false;
    try {
        check_for_update(QStringLiteral("1.0"), std::vector<QString>{manifest}, page);
    } catch (const UpdateAddressMissing& e) {
        missing = true;
        EXPECT_EQ(QString::fromUtf8(e.what()).indexOf(QLatin1String(".invalid")), -1) << e.what();
    }
    EXPECT_TRUE(missing);
    // The build's own defaults are such placeholders.
    qunsetenv(UPDATE_MANIFEST_URL_ENV);
    // The variable was cleared first, since an address left in the environment would be asked in
    // place of the defaults.
    EXPECT_THROW(check_for_update(QStringLiteral("1.0")), UpdateAddressMissing);

    https.serve_status("/404", 404);
    std::string text;
    // The handler for the missing address comes first so that it is told apart even if its type
    // derives from UpdateCheckError, whose handler would otherwise take it.
    try {
        check_for_update(QStringLiteral("1.0"), std::vector<QString>{manifest, url("/404")}, page);
    } catch (const UpdateAddressMissing&) {
        text = "(no address)";
    } catch (const UpdateCheckError& e) {
        text = e.what();
    }
    // The whole text is compared, so neither the placeholder manifest nor the placeholder page may
    // add an entry beside the 404.
    EXPECT_EQ(text, url("/404").toStdString() + ": HTTP 404");
    // A real page behind a placeholder manifest is read.
    https.serve_bytes("/page", QByteArray("<a href='Vantoli_2.5_setup.exe'>Vantoli 2.5</a>"));
    EXPECT_EQ(check_for_update(QStringLiteral("1.0"), std::vector<QString>{manifest}, url("/page"))->version,
              QStringLiteral("2.5"));
    // Switched off altogether, the check still fails as before.
    EXPECT_EQ(error_text([] { check_for_update(QStringLiteral("1.0"), std::vector<QString>{}, QString()); }),
              "Update check failed.");
}

TEST_F(UpdateNetworkTest, UntrustedCertificatesAndStallsFail) {
    TestHttpServer stranger(untrusted_tls_certificates());
    stranger.serve_bytes("/m.json", QByteArray(R"({"version":"9.0","download_url":"https://h/x.exe"})"));
    const std::string untrusted = error_text([&] {
        check_for_update(QStringLiteral("1.0"), std::vector<QString>{QString::fromStdString(stranger.url("/m.json"))}, QString());
    });
    EXPECT_NE(untrusted.find(stranger.url("/m.json") + ": HTTP request failed"), std::string::npos) << untrusted;
    // The connection is given up during the handshake, before a request is sent, so the server
    // counts none.
    EXPECT_EQ(stranger.request_count(), 0);

    // The server sends five bytes of the body and then falls silent. The time-out of 0.3 must
    // therefore also cover reading the body, not just the wait for a connection.
    TestHttpRoute stall;
    stall.body = QByteArray(R"({"version":"9.0","download_url":"https://h/x.exe"})");
    stall.stall_after = 5;
    https.serve("/stall", stall);
    const std::string stalled = error_text([&] {
        check_for_update(QStringLiteral("1.0"), std::vector<QString>{url("/stall")}, QString(), 0.3);
    });
    EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;
}

// ---- Installer download

TEST(UpdateInstaller, FileNames) {
    // The name is taken from the decoded last part of the path and becomes a plain file name.
    // "a%2F..%2Fb.exe" decodes to a/../b.exe, of which b.exe is left, and a backslash separates in
    // the same way. A colon, a leading dot and a line break each become an underscore. A query is
    // not looked at, and without a name ending in .exe a name is built from the version.
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://h/d/Vantoli_Setup_1.5.EXE", "Vantoli_Setup_1.5.EXE"},
        {"https://h/d/Vantoli%20Setup.exe", "Vantoli Setup.exe"},
        {"https://h/d/", "vantoli_1.5.0_setup.exe"},
        {"https://h/d/a.zip", "vantoli_1.5.0_setup.exe"},
        {"https://h/get?file=setup.exe", "vantoli_1.5.0_setup.exe"},
        {"https://h/d/setup.exe/", "setup.exe"},
        {"https://h/d/setup.exe;v=1", "setup.exe"},
        {"https://h/d/a%2F..%2Fb.exe", "b.exe"},
        {"https://h/d/..%5C..%5Cevil.exe", "evil.exe"},
        {"https://h/d/c:evil.exe", "c_evil.exe"},
        {"https://h/d/.hidden.exe", "_hidden.exe"},
        {"https://h/d/a%0Ab.exe", "a_b.exe"},
        {"https://h/..", "vantoli_1.5.0_setup.exe"},
    };
    for (const auto& c : cases) {
        UpdateInfo info = make_release(QStringLiteral("1.5.0"), QString::fromUtf8(c.url));
        EXPECT_EQ(installer_filename_for(info), QString::fromUtf8(c.name)) << c.url;
    }
    // The version goes into the built name and needs the same cleaning: the slash and the colon of
    // "../1:2" become underscores, so no path is left in it.
    UpdateInfo odd = make_release(QStringLiteral("../1:2"), QStringLiteral("https://h/"));
    EXPECT_EQ(installer_filename_for(odd), QStringLiteral("vantoli_.._1_2_setup.exe"));
}

class UpdateDownloadTest : public UpdateNetworkTest {
protected:
    // The digest is that of the body passed in, not of what the server sends, so a test can cause
    // a mismatch by passing other bytes. The upper case also shows that the comparison ignores
    // case.
    UpdateInfo release(const std::string& path, const QByteArray& body) const {
        UpdateInfo info = make_release(QStringLiteral("2.0"), url(path));
        info.sha256 = hex_sha256(body).toUpper();
        return info;
    }
    // Neither of the two directories exists at first, so a download has to create them, and their
    // absence shows that it stopped before writing.
    QString dest() const { return dir.filePath(QStringLiteral("cache/updates")); }
    QTemporaryDir dir;
};

TEST_F(UpdateDownloadTest, VerifiesAndStoresTheInstaller) {
    const QByteArray body = TestHttpServer::pattern_bytes(700000, 5);
    https.serve_bytes("/d/Vantoli_2.0_setup.exe", body);
    UpdateInfo info = release("/d/Vantoli_2.0_setup.exe", body);
    info.sha256 = QStringLiteral("  ") + info.sha256 + QStringLiteral(" ");
    info.size_bytes = 5;  // the answer's length wins
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    const QString path = download_installer(info, dest(), [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
    EXPECT_EQ(path, QDir(dest()).filePath(QStringLiteral("Vantoli_2.0_setup.exe")));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), body);
    // The finished file must be alone in the directory, with no temporary file left beside it.
    EXPECT_EQ(files_in(dest()), QStringList{QStringLiteral("Vantoli_2.0_setup.exe")});
    ASSERT_FALSE(calls.empty());
    // The last report has done and total both at 700000, which shows that the manifest's size of 5
    // was not used as the total.
    EXPECT_EQ(calls.back(), std::make_pair(std::int64_t(body.size()), std::int64_t(body.size())));
    EXPECT_EQ(https.requests("/d/Vantoli_2.0_setup.exe")[0].header("User-Agent"), "Vantoli update checker");

    // A second download replaces the first.
    const QByteArray newer = TestHttpServer::pattern_bytes(1000, 6);
    https.serve_bytes("/d/Vantoli_2.0_setup.exe", newer);
    download_installer(release("/d/Vantoli_2.0_setup.exe", newer), dest());
    QFile g(path);
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    // The old file had 700000 bytes and the new one has 1000, so writing over it in place without
    // shortening it would leave an old tail and fail here.
    EXPECT_EQ(g.readAll(), newer);
}

TEST_F(UpdateDownloadTest, RefusesUnverifiableReleasesBeforeAnyRequest) {
    const QByteArray body("MZ installer");
    https.serve_bytes("/x.exe", body);
    // Three releases that each break one rule. The shortened digest has 63 characters and must be
    // refused with the same message as a missing one.
    UpdateInfo no_digest = release("/x.exe", body);
    no_digest.sha256.clear();
    UpdateInfo short_digest = release("/x.exe", body);
    short_digest.sha256.chop(1);
    UpdateInfo plain = release("/x.exe", body);
    plain.download_url.replace(QStringLiteral("https://"), QStringLiteral("http://"));
    EXPECT_EQ(error_text([&] { download_installer(no_digest, dest()); }), "The release has no SHA-256 checksum.");
    EXPECT_EQ(error_text([&] { download_installer(short_digest, dest()); }), "The release has no SHA-256 checksum.");
    EXPECT_EQ(error_text([&] { download_installer(plain, dest()); }), "address is not https");
    EXPECT_EQ(https.request_count(), 0);
    // The refusal comes before the destination is created, so a refused release leaves nothing on
    // disk.
    EXPECT_FALSE(QDir(dest()).exists());
}

TEST_F(UpdateDownloadTest, FailuresLeaveNoFile) {
    const QByteArray body = TestHttpServer::pattern_bytes(600000, 7);
    TestHttpServer plain;
    plain.serve_bytes("/x.exe", body);
    https.serve_bytes("/x.exe", body);
    https.serve_status("/404.exe", 404);
    https.redirect("/to-http.exe", plain.url("/x.exe"));
    TestHttpRoute cut;
    cut.body = body;
    cut.drop_after = 300000;
    https.serve("/cut.exe", cut);
    // The other routes start as copies of the cut one, so the drop has to be switched off again
    // with -1 or they would break off after 300000 bytes too.
    TestHttpRoute stall = cut;
    stall.drop_after = -1;
    stall.stall_after = 300000;
    https.serve("/stall.exe", stall);
    TestHttpRoute unsized = cut;
    unsized.drop_after = -1;
    unsized.no_content_length = true;
    https.serve("/unsized.exe", unsized);

    // The digest is right in every row but the checksum one, so the other failures cannot be put
    // down to it. The unsized rows announce 599999 and 600001 bytes for a body of 600000, one too
    // few and one too many.
    struct Case {
        std::string path;
        std::optional<std::int64_t> size;
        const char* contains;
        QByteArray digest_of;
    } cases[] = {
        {"/404.exe", std::nullopt, "HTTP error 404", body},
        {"/to-http.exe", std::nullopt, "address is not https", body},
        {"/cut.exe", std::nullopt, "HTTP", body},
        {"/stall.exe", std::nullopt, "timed out", body},
        {"/x.exe", std::nullopt, "Downloaded installer checksum does not match the manifest.", QByteArray("other")},
        // Without a length in the answer, the manifest's size bounds the body on both sides.
        {"/unsized.exe", body.size() - 1, "larger than its announced size", body},
        {"/unsized.exe", body.size() + 1, "ended before its announced size", body},
    };
    for (const auto& c : cases) {
        UpdateInfo info = release(c.path, c.digest_of);
        info.size_bytes = c.size;
        const std::string text = error_text([&] { download_installer(info, dest(), {}, {}, 0.5); });
        EXPECT_NE(text.find(c.contains), std::string::npos) << c.path << ": " << text;
        // Looked at after each case because they share one directory, and a later download could
        // replace or hide what an earlier one left.
        EXPECT_TRUE(files_in(dest()).isEmpty()) << c.path << ": " << files_in(dest()).join(u' ').toStdString();
    }
    // The plain server holds the very file the redirect points to, so a count of 0 shows that the
    // redirect was refused before it was followed.
    EXPECT_EQ(plain.request_count(), 0);
    // The right size without a length: stored.
    UpdateInfo sized = release("/unsized.exe", body);
    sized.size_bytes = body.size();
    EXPECT_NO_THROW(download_installer(sized, dest()));
}

TEST_F(UpdateDownloadTest, CancellationEndsBeforeTheNextReadAndLeavesNoFile) {
    const QByteArray body = TestHttpServer::pattern_bytes(2000000, 8);
    https.serve_bytes("/x.exe", body);
    std::vector<std::int64_t> seen;
    // The cancel function says yes from its first call, so the download must end before any
    // progress is reported.
    EXPECT_THROW(download_installer(release("/x.exe", body), dest(), [&](std::int64_t d, std::int64_t) { seen.push_back(d); },
                                    [] { return true; }),
                 DownloadCancelled);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(https.request_count("/x.exe"), 1);  // asked once the answer is in
    EXPECT_TRUE(files_in(dest()).isEmpty());

    // The cancel is raised from inside the progress report, so some of the body has already
    // arrived and that part must be cleaned up.
    bool cancel = false;
    EXPECT_THROW(download_installer(release("/x.exe", body), dest(), [&](std::int64_t, std::int64_t) { cancel = true; },
                                    [&] { return cancel; }),
                 DownloadCancelled);
    EXPECT_TRUE(files_in(dest()).isEmpty());

    // The token ends a read blocked on a silent server at once.
    TestHttpRoute stall;
    stall.body = body;
    stall.stall_after = 1000;
    https.serve("/stall.exe", stall);
    CancelToken token;
    std::thread canceller([&] {
        https.wait_for_requests(https.request_count() + 1);
        token.cancel();
    });
    // Without a cancel function, ending the read through the token surfaces as the HTTP layer's
    // own error. The time-out of 600 is far too long to be what ended it.
    EXPECT_THROW(download_installer(release("/stall.exe", body), dest(), {}, {}, 600, token), HttpCanceledError);
    canceller.join();
    EXPECT_TRUE(files_in(dest()).isEmpty());

    // The caller's cancel, as the update offer makes it: the flag set, then the token; the read
    // that waits on the silent server ends at once, as a cancel (the read time-out is far off).
    std::atomic<bool> asked{false};
    // A new token is needed because the first one has already been cancelled.
    CancelToken second;
    std::thread stopper([&] {
        // The sent bytes add up over both requests to this path: 1000 from the earlier download
        // and 1000 from this one. Reaching 2000 means this read is now waiting.
        wait_until([&] { return https.bytes_sent("/stall.exe") >= 2000; });  // both answers stalled
        // The flag must be set before the token is cancelled. The token wakes the blocked read,
        // and the flag is what makes the result a DownloadCancelled; in the other order the
        // download could still see false and report the HTTP error. It is atomic because two
        // threads use it.
        asked = true;
        second.cancel();
    });
    EXPECT_THROW(download_installer(release("/stall.exe", body), dest(), {}, [&] { return asked.load(); }, 600, second),
                 DownloadCancelled);
    // The thread refers to local variables of this test, so it has to end before they go out of
    // scope.
    stopper.join();
    EXPECT_TRUE(files_in(dest()).isEmpty());
}

}  // namespace
}  // namespace vantoli
