/*
 * Finds out whether a newer release exists and fetches its installer. The check reads the manifest
 * addresses in turn, then the releases page; the first source that can be read and understood
 * decides, and the failures before it are collected for the final error. Both kinds of source end
 * in an UpdateInfo, whose version is compared part by part with the running one. The download is a
 * separate step: it takes such a record, insists on a SHA-256, passes the bytes to a writer thread
 * and gives the file its final name only after size and digest agree. Failures are thrown, so an
 * empty result from the check means "nothing newer".
 */
#include "vantoli/services/updates/update_checker.h"

#include <libxml/HTMLparser.h>
#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/atomic_file.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/worker_thread.h"

#ifndef VANTOLI_UPDATE_MANIFEST_URL
// A build may define this address beforehand. Without that, the reserved host makes
// check_for_update pass the address over instead of asking the network.
#define VANTOLI_UPDATE_MANIFEST_URL "https://updates.invalid/vantoli/latest.json"
#endif
#ifndef VANTOLI_RELEASES_PAGE_URL
#define VANTOLI_RELEASES_PAGE_URL "https://updates.invalid/vantoli/releases.html"
#endif

namespace vantoli {

const char* const DEFAULT_RELEASES_PAGE_URL = VANTOLI_RELEASES_PAGE_URL;
const char* const DEFAULT_UPDATE_MANIFEST_URL = VANTOLI_UPDATE_MANIFEST_URL;
// Walked in order by check_for_update when the caller gives no list and the environment variable
// is unset or blank.
const std::array<const char*, 1> DEFAULT_UPDATE_MANIFEST_URLS = {VANTOLI_UPDATE_MANIFEST_URL};

namespace {

constexpr const char* kUserAgent = "Vantoli update checker";
// The weights ask for JSON first (1.0), then HTML (0.9), then anything else (0.8), because
// _read_url serves both the manifest and the releases page.
constexpr const char* kAccept = "application/json, text/html;q=0.9, */*;q=0.8";
constexpr std::size_t kChunkBytes = 262144;

// Digits are ASCII digits only; white space and letter case follow Unicode, as in the texts
// the expressions search.
const QRegularExpression& version_re() {
    // At least one dot is required: "v2.10.1" gives the capture "2.10.1", while a lone "7" does
    // not match. The match may begin anywhere in the text, so words around the number do no harm.
    static const QRegularExpression re(QStringLiteral("v?([0-9]+(?:\\.[0-9]+)+)"),
                                       QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression& setup_version_re() {
    // "Vantoli_1.4.2_x64_setup.exe" captures "1.4.2": a separator must follow the product name,
    // and the lazy gap allows more text before "setup.exe". Tying the number to the setup name
    // keeps other dotted numbers in an address from being taken for the version.
    static const QRegularExpression re(
        QStringLiteral("vantoli[_\\s-]+v?([0-9]+(?:\\.[0-9]+)+).*?setup\\.exe"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// A run of ASCII digits without its leading zeros ("0" when all are zeros).
QString strip_zeros(QStringView digits) {
    // The loop stops one short of the end, so the last digit survives: "007" becomes "7" and "000"
    // becomes "0".
    qsizetype i = 0;
    while (i + 1 < digits.size() && digits[i] == u'0') ++i;
    return digits.mid(i).toString();
}

// Needs input without leading zeros, as strip_zeros gives it: then the longer run is the larger
// number, and equal lengths compare as text. "9" against "10" is decided by length, 1 < 2. No
// conversion to an integer takes place, so a part of any length cannot overflow.
int compare_digits(const QString& a, const QString& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Compares whole code points, because UTF-16 units order differently: a character above U+FFFF is
// stored as surrogates from 0xD800 on and would sort before U+FF5E, though its code point is
// larger.
int compare_code_points(const QString& a, const QString& b) {
    const QList<uint> x = a.toUcs4();
    const QList<uint> y = b.toUcs4();
    const auto r = std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// A missing value, null, false, zero, an empty string and an empty array or object all count as
// empty. This lets first_of step over a key that is present but says nothing, such as "version":
// "" beside a filled "latest_version".
bool counts_empty(const OrderedJson* v) {
    if (!v || v->is_null()) return true;
    if (v->is_boolean()) return !v->get<bool>();
    if (v->is_number_integer()) return v->get<std::int64_t>() == 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() == 0;
    if (v->is_number_float()) return v->get<double>() == 0.0;
    if (v->is_string()) return v->get_ref<const std::string&>().empty();
    if (v->is_array() || v->is_object()) return v->empty();
    return true;
}

// Gives null for a missing key and also when the value is no object, so callers need not test
// first. The pointer refers into the given JSON and is valid only while that stays alive and
// unchanged.
const OrderedJson* member(const OrderedJson& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The first of the keys whose value does not count as empty; null when all do.
const OrderedJson* first_of(const OrderedJson& obj, std::initializer_list<const char*> keys) {
    // The order of the keys is their priority; a later key matters only when the earlier ones are
    // missing or empty.
    for (const char* k : keys) {
        const OrderedJson* v = member(obj, k);
        if (!counts_empty(v)) return v;
    }
    return nullptr;
}

bool is_hex64(const QString& s) {
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

bool is_https(const QString& url) {
    return url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// Only https goes out. A host under the reserved ".invalid" (the default build's placeholders)
// is not asked for at all: such a name never resolves, and even trying would ask the network.
void check_fetchable(const QString& url) {
    // The scheme is tested first, so a placeholder address without https is reported as not being
    // https.
    if (!is_https(url)) throw HttpError("address is not https");
    if (is_placeholder_address(url)) throw HttpError("no address is configured");
}

void append_utf8(std::string& out, char32_t cp) {
    // NUL, surrogates and values past U+10FFFF are not passed on as characters; the replacement
    // character U+FFFD takes their place, so the output stays valid UTF-8.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // Two bytes carry 5 + 6 bits: U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_html_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Changes ASCII letters only and ignores the locale, so the bytes of a multi-byte UTF-8 character
// pass through untouched.
char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

// Where "</name" (any letter case) begins at or after `from`; npos when nowhere.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
    for (std::size_t p = s.find("</", from); p != std::string_view::npos; p = s.find("</", p + 2)) {
        // Later candidates lie further right and leave even less room, so the search can end here.
        if (p + 2 + name.size() > s.size()) return std::string_view::npos;
        bool same = true;
        // Only the text is lowered, so the name must be passed in lower case.
        for (std::size_t k = 0; k < name.size() && same; ++k) same = lower_ascii(s[p + 2 + k]) == name[k];
        if (same) return p;
    }
    return std::string_view::npos;
}

// An optional sign and ASCII digits, white space around them allowed; none otherwise.
std::optional<std::int64_t> parse_integer_text(QString text) {
    text = text.trimmed();
    if (text.isEmpty()) return std::nullopt;
    const std::string s = text.toStdString();
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    if (i >= s.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < s.size(); ++i) {
        if (!is_digit(s[i])) return std::nullopt;
        // This may wrap for a huge value, which is harmless for an unsigned type: the first half
        // of the next test rejects every value for which it could have wrapped.
        const std::uint64_t next = value * 10 + std::uint64_t(s[i] - '0');
        // The limit is 9223372036854775807 for a positive number and one more for a negative one,
        // since the signed range reaches one further below zero.
        if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10 ||
            next > std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0))
            return std::nullopt;
        value = next;
    }
    // The magnitude 9223372036854775808 does not fit a signed value, so it is not negated
    // directly: one is taken off, the rest is negated, and one is subtracted again, which gives
    // exactly the smallest std::int64_t.
    if (negative) return value == 0 ? 0 : -std::int64_t(value - 1) - 1;
    return std::int64_t(value);
}

}  // namespace

bool is_placeholder_address(const QString& url) {
    // Only the host is examined, so "invalid" in a path does not count. The form with a closing
    // dot, the fully qualified spelling of the same name, is recognised too.
    const QString host = QUrl(url.trimmed()).host().toLower();
    return host == u"invalid" || host.endsWith(u".invalid") || host.endsWith(u".invalid.");
}

// ---- Versions

QStringList _version_parts(const QString& version) {
    const QString text = version.trimmed();
    const QRegularExpressionMatch m = version_re().match(text);
    // An empty list means that the text holds no dotted number; compare_versions takes that as the
    // sign to compare as text.
    if (!m.hasMatch()) return {};
    QStringList parts;
    // "v1.02.3" gives "1", "2", "3". The parts stay text without leading zeros, which is what
    // compare_digits relies on.
    for (const QStringView piece : m.capturedView(1).split(u'.')) parts << strip_zeros(piece);
    return parts;
}

int compare_version_parts(const QStringList& left, const QStringList& right) {
    const qsizetype n = std::min(left.size(), right.size());
    for (qsizetype i = 0; i < n; ++i)
        if (const int c = compare_digits(left[i], right[i])) return c;
    // With all shared parts equal the shorter list is the smaller one, so 1.2 sorts below 1.2.0
    // here. compare_versions pads both lists first and therefore calls those two equal.
    if (left.size() == right.size()) return 0;
    return left.size() < right.size() ? -1 : 1;
}

int compare_versions(const QString& left, const QString& right) {
    QStringList a = _version_parts(left);
    QStringList b = _version_parts(right);
    // If either side has no dotted number, both are compared as lower-case text. "dev" against
    // "1.2.0" then gives 1, because "d" comes after "1" in code point order.
    if (a.isEmpty() || b.isEmpty())
        return compare_code_points(left.trimmed().toLower(), right.trimmed().toLower());
    while (a.size() < b.size()) a << QStringLiteral("0");
    while (b.size() < a.size()) b << QStringLiteral("0");
    return compare_version_parts(a, b);
}

bool UpdateInfo::is_newer_than(const QString& current_version) const {
    // The test for exactly 1 relies on the comparisons reducing their result to -1, 0 or 1.
    return compare_versions(version, current_version) == 1;
}

bool is_installable(const UpdateInfo& update) {
    // Strict parsing turns down an address that a tolerant parser would repair. The record also
    // needs https, a host and a well-formed SHA-256; the size may be missing, since the download
    // can run without it.
    const QUrl url(update.download_url.trimmed(), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           is_hex64(update.sha256.trimmed());
}

// ---- Manifest

QString _coerce_str(const OrderedJson* value) {
    // Zero and false become empty text here, the same as a missing value.
    if (counts_empty(value)) return {};
    const OrderedJson& v = *value;
    QString text;
    if (v.is_string()) {
        text = QString::fromStdString(v.get_ref<const std::string&>());
    } else if (v.is_number_integer()) {
        text = QString::number(v.get<std::int64_t>());
    } else if (v.is_number_unsigned()) {
        text = QString::number(v.get<std::uint64_t>());
    } else if (v.is_number_float()) {
        char buf[64];
        // Without a precision argument this writes the shortest text that reads back as the same
        // number, so a version given as the JSON number 2.5 becomes "2.5" and no long tail of
        // digits.
        const auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
        std::string s(buf, r.ptr);
        // A whole number comes out without a point: 2.0 is written as "2" and becomes "2.0" again,
        // which version_re can match. The letters looked for cover an exponent, "nan" and "inf",
        // which must not get a suffix.
        if (s.find_first_of(".eni") == std::string::npos) s += ".0";
        text = QString::fromStdString(s);
    } else if (v.is_boolean()) {
        // Only true can arrive here; false has already been returned as empty.
        text = QStringLiteral("True");
    } else {
        text = QString::fromStdString(dump_json_text(v));
    }
    return text.trimmed();
}

std::optional<std::int64_t> _coerce_int(const OrderedJson* value) {
    // Unlike _coerce_str, only a missing value or null is turned away at once, so a plain 0 gives
    // 0.
    if (!value || value->is_null()) return std::nullopt;
    const OrderedJson& v = *value;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(u);
    }
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        // The bounds lie just inside the 64-bit range of about 9.223e18, because converting a
        // floating value outside that range is undefined. A fraction has already been cut toward
        // zero, so 12.9 gives 12.
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
        return std::int64_t(d);
    }
    if (v.is_string()) return parse_integer_text(QString::fromStdString(v.get_ref<const std::string&>()));
    return std::nullopt;
}

QString _resolve_url(const QString& url, const QString& base_url) {
    const QString ref = url.trimmed();
    if (base_url.isEmpty()) return ref;
    // An empty reference stands for the base itself, provided that there is a base.
    if (ref.isEmpty()) return base_url;
    const QUrl base(base_url);
    const QUrl rel(ref);
    if (!rel.isValid() || !base.isValid()) return ref;
    // "files/a.exe" against a base path "/vantoli/latest.json" gives "/vantoli/files/a.exe". An
    // absolute reference replaces the base altogether, scheme included, so the https rule has to
    // be applied to the result before a download.
    return base.resolved(rel).toString(QUrl::FullyEncoded);
}

ManifestAsset _asset_from_manifest(const OrderedJson& payload) {
    ManifestAsset direct;
    // A link at the top level wins, and the "assets" list is then not looked at.
    direct.url = _coerce_str(first_of(payload, {"download_url", "installer_url"}));
    if (!direct.url.isEmpty()) {
        if (const OrderedJson* v = member(payload, "sha256")) direct.sha256 = *v;
        // A size of 0 counts as empty and is left out, so it means "unknown" and not "an empty
        // file".
        if (const OrderedJson* v = first_of(payload, {"size_bytes", "size"})) direct.size = *v;
        return direct;
    }
    const OrderedJson* assets = member(payload, "assets");
    if (!assets || !assets->is_array()) return {};
    // Second choice: the first entry that looks like a Windows program. It is held back until the
    // loop ends, because a later entry may still be the setup program.
    std::optional<ManifestAsset> first_windows;
    for (const OrderedJson& entry : *assets) {
        if (!entry.is_object()) continue;
        ManifestAsset a;
        // Lower case here and for the address below makes the suffix tests independent of letter
        // case.
        a.name = _coerce_str(first_of(entry, {"name", "filename"})).toLower();
        a.url = _coerce_str(first_of(entry, {"url", "download_url", "href"}));
        const QString platform = _coerce_str(member(entry, "platform")).toLower();
        if (a.url.isEmpty()) continue;
        if (const OrderedJson* v = member(entry, "sha256")) a.sha256 = *v;
        if (const OrderedJson* v = first_of(entry, {"size_bytes", "size"})) a.size = *v;
        const QString lower_url = a.url.toLower();
        // The name must end with it: "…setup.exe.sig" is the signature beside the program.
        if (a.name.endsWith(QLatin1String("setup.exe")) || lower_url.endsWith(QLatin1String("setup.exe"))) return a;
        if (!first_windows &&
            (platform == QLatin1String("win64") || platform == QLatin1String("win") ||
             platform == QLatin1String("windows") || lower_url.endsWith(QLatin1String(".exe"))))
            first_windows = a;
    }
    // The empty asset has no address, which update_info_from_manifest turns into an error.
    return first_windows.value_or(ManifestAsset{});
}

UpdateInfo update_info_from_manifest(const OrderedJson& payload, const QString& source_url) {
    QString version = _coerce_str(first_of(payload, {"version", "latest_version"}));
    const ManifestAsset asset = _asset_from_manifest(payload);
    const QString download = asset.url.trimmed();
    if (version.isEmpty()) {
        // A manifest without a version can still be used when its link carries one:
        // "vantoli-1.5.0-setup.exe" yields "1.5.0".
        const QRegularExpressionMatch m = setup_version_re().match(download);
        if (m.hasMatch()) version = m.captured(1);
    }
    if (version.isEmpty()) throw UpdateCheckError("Update manifest does not contain a version.");
    if (download.isEmpty()) throw UpdateCheckError("Update manifest does not contain a download URL.");
    UpdateInfo info;
    info.version = version;
    // Relative links are read against the manifest's own address, so a manifest and its installer
    // can move together.
    info.download_url = _resolve_url(download, source_url);
    const OrderedJson* page = first_of(payload, {"page_url", "release_url"});
    info.page_url = _resolve_url(page ? _coerce_str(page) : QString::fromUtf8(DEFAULT_RELEASES_PAGE_URL), source_url);
    info.build_date = _coerce_str(first_of(payload, {"build_date", "date"}));
    info.description = _coerce_str(member(payload, "description"));
    // A missing checksum is no error at this point: the release can still be announced, but
    // is_installable is false for it and download_installer refuses it.
    info.sha256 = asset.sha256 ? _coerce_str(&*asset.sha256) : QString();
    info.size_bytes = asset.size ? _coerce_int(&*asset.size) : std::nullopt;
    info.source_url = source_url;
    return info;
}

// ---- Releases page

std::string unescape_html(std::string_view text) {
    std::size_t amp = text.find('&');
    // Text without an ampersand holds no reference and is returned as it is.
    if (amp == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // One pass over the text; what has been decoded is not read again. "&amp;lt;" therefore gives
    // "&lt;" and not "<".
    while (amp != std::string_view::npos) {
        out.append(text.substr(i, amp - i));
        std::size_t j = amp + 1;
        bool done = false;
        if (j < text.size() && text[j] == '#') {
            ++j;
            const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
            if (hex) ++j;
            const std::size_t start = j;
            char32_t cp = 0;
            bool overflow = false;
            while (j < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[j])) != 0 : is_digit(text[j]))) {
                const char c = text[j];
                const unsigned d = is_digit(c) ? unsigned(c - '0') : unsigned(lower_ascii(c) - 'a' + 10);
                // The value grows only while it is at most 0x10FFFF, so the largest result is
                // 1114111 * 16 + 15 = 17825791, far within 32 bits. Further digits are still
                // consumed, and the whole reference becomes U+FFFD.
                if (cp > 0x10FFFF) overflow = true;
                else cp = cp * (hex ? 16 : 10) + d;
                ++j;
            }
            if (j > start) {
                // The semicolon is optional after a number: "&#65" and "&#65;" both give "A".
                if (j < text.size() && text[j] == ';') ++j;
                append_utf8(out, overflow ? char32_t(0xFFFD) : cp);
                done = true;
            }
        } else {
            std::size_t k = j;
            while (k < text.size() && (is_alpha(text[k]) || is_digit(text[k])) && k - j < 32) ++k;
            if (k > j && k < text.size() && text[k] == ';') {
                const std::string name(text.substr(j, k - j));
                if (const htmlEntityDesc* e = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()))) {
                    append_utf8(out, char32_t(e->value));
                    j = k + 1;
                    done = true;
                }
            }
        }
        // Not a reference: the ampersand is kept and the scan resumes right behind it, so in
        // "&&lt;" the second one is still decoded.
        if (!done) {
            out += '&';
            j = amp + 1;
        }
        i = j;
        amp = text.find('&', i);
    }
    out.append(text.substr(i));
    return out;
}

// A new link replaces one that is still open, and the open one is dropped unrecorded. If href is
// repeated, the last one counts; a link without an address leaves the state empty, so its text and
// end tag are ignored.
void DownloadLinkParser::handle_starttag(const QString& tag, const std::vector<Attr>& attrs) {
    if (tag.toLower() != QLatin1String("a")) return;
    QString href;
    for (const auto& [name, value] : attrs)
        if (name.toLower() == QLatin1String("href")) href = value.value_or(QString());
    _current_href = href;
    _text_parts.clear();
}

void DownloadLinkParser::handle_data(const QString& data) {
    if (!_current_href.isEmpty()) _text_parts << data;
}

void DownloadLinkParser::handle_endtag(const QString& tag) {
    if (tag.toLower() != QLatin1String("a") || _current_href.isEmpty()) return;
    // The text may arrive in pieces, split by tags inside the link. They are trimmed and joined by
    // one space, so "Vantoli" and " 1.2.0 " become "Vantoli 1.2.0", which the version expressions
    // can read.
    QStringList pieces;
    for (const QString& part : std::as_const(_text_parts)) {
        const QString t = part.trimmed();
        if (!t.isEmpty()) pieces << t;
    }
    links.emplace_back(_current_href, pieces.join(u' '));
    _current_href.clear();
    _text_parts.clear();
}

// Expects the whole page in one call: the scan position is local, and an unfinished tag or
// trailing text at the end is dropped, not kept for a next call. Two positions steer the loop: `i`
// is where the search for "<" goes on, `text_start` is where text not yet delivered begins.
void DownloadLinkParser::feed(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t text_start = 0;
    std::size_t i = 0;
    auto flush_text = [&](std::size_t end) {
        // Text outside a link is never looked at, so it is not even decoded.
        if (end > text_start && !_current_href.isEmpty())
            handle_data(QString::fromStdString(unescape_html(s.substr(text_start, end - text_start))));
    };
    while (true) {
        const std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= n) return;  // trailing text stays unreported
        const char c = s[lt + 1];
        if (is_alpha(c)) {
            // Start tag: name, then attributes up to '>' (quoted values may hold '>').
            std::size_t k = lt + 1;
            while (k < n && !is_html_space(s[k]) && s[k] != '/' && s[k] != '>' && s[k] != '\0') ++k;
            const std::string name = lower_ascii(s.substr(lt + 1, k - lt - 1));
            // Attributes of other tags are walked only to find the real end of the tag; decoding
            // them would be wasted work.
            const bool is_link = name == "a";
            std::vector<Attr> attrs;
            bool self_closing = false;
            bool closed = false;
            while (k < n) {
                while (k < n && (is_html_space(s[k]) || (s[k] == '/' && !(k + 1 < n && s[k + 1] == '>')))) ++k;
                if (k >= n) break;
                if (s[k] == '>') {
                    closed = true;
                    ++k;
                    break;
                }
                if (s[k] == '/') {  // "/>"
                    self_closing = closed = true;
                    k += 2;
                    break;
                }
                const std::size_t name_start = k;
                ++k;  // the first character may be '='
                while (k < n && !is_html_space(s[k]) && s[k] != '/' && s[k] != '=' && s[k] != '>') ++k;
                const std::string_view attr_name = s.substr(name_start, k - name_start);
                std::size_t v = k;
                while (v < n && is_html_space(s[v])) ++v;
                // Stays empty for an attribute without "=", which is thus told apart from one with
                // an empty value.
                std::optional<std::string_view> value;
                if (v < n && s[v] == '=') {
                    ++v;
                    while (v < n && is_html_space(s[v])) ++v;
                    if (v < n && (s[v] == '"' || s[v] == '\'')) {
                        // The closing quote must be the same character as the opening one, so the
                        // other kind of quote and ">" may stand inside the value.
                        const std::size_t close = s.find(s[v], v + 1);
                        if (close == std::string_view::npos) return;  // the tag never ends
                        value = s.substr(v + 1, close - v - 1);
                        k = close + 1;
                    } else {
                        // An unquoted value ends at white space or ">" but not at "/", since
                        // addresses contain slashes.
                        std::size_t e = v;
                        while (e < n && !is_html_space(s[e]) && s[e] != '>') ++e;
                        value = s.substr(v, e - v);
                        k = e;
                    }
                }
                if (is_link) {
                    std::optional<QString> decoded;
                    if (value) decoded = QString::fromStdString(unescape_html(*value));
                    attrs.emplace_back(QString::fromStdString(lower_ascii(attr_name)), std::move(decoded));
                }
            }
            if (!closed) return;  // the text ends inside the tag
            // The text before the tag has to go out before the tag is handled: handle_starttag
            // changes the open link and clears its text, so the reverse order would lose or
            // misplace it.
            flush_text(lt);
            const QString tag = QString::fromStdString(name);
            handle_starttag(tag, attrs);
            // A self-closed link gets its end at once and is recorded with empty text.
            if (self_closing) handle_endtag(tag);
            i = text_start = k;
            // The content of these two elements is not markup, and a "<" in a script must not
            // start a tag. The scan jumps to the matching end tag, which the next round then
            // handles as usual.
            if (!self_closing && (name == "script" || name == "style")) {
                const std::size_t end = find_end_tag(s, k, name);
                if (end == std::string_view::npos) return;
                i = text_start = end;
            }
            continue;
        }
        // The end tag's name stops at white space, "/" or ">", and whatever else stands before the
        // ">" is ignored. The text before it is flushed first, while the link is still open.
        if (c == '/' && lt + 2 < n && is_alpha(s[lt + 2])) {
            std::size_t k = lt + 2;
            while (k < n && !is_html_space(s[k]) && s[k] != '/' && s[k] != '>') ++k;
            const std::size_t gt = s.find('>', k);
            if (gt == std::string_view::npos) return;
            flush_text(lt);
            handle_endtag(QString::fromStdString(lower_ascii(s.substr(lt + 2, k - lt - 2))));
            i = text_start = gt + 1;
            continue;
        }
        if (c == '!' || c == '?' || c == '/') {
            // Comment, declaration, processing instruction or a bogus end tag: skipped whole.
            std::size_t end;
            // A comment ends only at "-->", so links and ">" inside it are skipped; the other
            // forms end at the first ">".
            if (s.substr(lt, 4) == "<!--") {
                end = s.find("-->", lt + 4);
                if (end != std::string_view::npos) end += 3;
            } else {
                end = s.find('>', lt + 2);
                if (end != std::string_view::npos) end += 1;
            }
            if (end == std::string_view::npos) return;
            flush_text(lt);
            i = text_start = end;
            continue;
        }
        // `text_start` stays where it is, so the sign remains part of the running text, as in "1 <
        // 2".
        i = lt + 1;  // a '<' that begins no tag is text
    }
}

UpdateInfo update_info_from_html(const QString& html, const QString& source_url) {
    DownloadLinkParser parser;
    const QByteArray utf8 = html.toUtf8();
    parser.feed(std::string_view(utf8.constData(), std::size_t(utf8.size())));

    std::vector<std::pair<QStringList, UpdateInfo>> candidates;
    for (const auto& [href, text] : parser.links) {
        QString version;
        // Address and text are searched as one string, so the setup name with its version may
        // stand in either.
        const QRegularExpressionMatch setup = setup_version_re().match(href + u' ' + text);
        if (setup.hasMatch()) {
            version = setup.captured(1);
        } else {
            // Without a setup name, only the visible text may supply the version; a dotted number
            // in the address alone does not qualify the link.
            const QRegularExpressionMatch plain = version_re().match(text);
            if (!plain.hasMatch()) continue;
            version = plain.captured(1);
        }
        const QString resolved = _resolve_url(href, source_url);
        // The resolved address itself must end in ".exe", so a link with a query behind the file
        // name is passed over.
        if (!resolved.toLower().endsWith(QLatin1String(".exe"))) continue;
        UpdateInfo info;
        // No checksum is filled in, as the page offers none that is read here; download_installer
        // refuses a record without one.
        info.version = version;
        info.download_url = resolved;
        info.page_url = source_url;
        info.source_url = source_url;
        candidates.emplace_back(_version_parts(version), std::move(info));
    }
    if (candidates.empty()) throw UpdateCheckError("No Vantoli setup download link was found.");
    // Highest version first. The sort is stable, so links with equal version parts keep their
    // order on the page and the first of them is chosen.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return compare_version_parts(a.first, b.first) > 0;
    });
    return candidates.front().second;
}

// ---- Release check

std::string _read_url(const QString& url, double timeout, std::int64_t max_bytes, const CancelToken& cancel) {
    // Runs before the request is built, so a refused address causes no traffic.
    check_fetchable(url);
    HttpRequest request(url.toStdString());
    request.https_only = true;
    request.add_header("Accept", kAccept);
    request.add_header("User-Agent", kUserAgent);
    request.set_timeout(timeout);
    request.cancel = cancel;
    const HttpFetchResult result = http_fetch(request, max_bytes);
    return result.body.toStdString();
}

std::optional<UpdateInfo> check_for_update(const QString& current_version,
                                           const std::optional<std::vector<QString>>& manifest_urls,
                                           const QString& fallback_page_url, double timeout,
                                           const CancelToken& cancel) {
    QStringList errors;
    std::vector<QString> urls;
    // A list from the caller is used as it stands, even an empty one; then only the releases page
    // is left to ask.
    if (manifest_urls) {
        urls = *manifest_urls;
    } else {
        // A filled variable replaces the built-in addresses, it does not add to them.
        const QString env = qEnvironmentVariable(UPDATE_MANIFEST_URL_ENV).trimmed();
        if (!env.isEmpty())
            urls.push_back(env);
        else
            for (const char* u : DEFAULT_UPDATE_MANIFEST_URLS) urls.push_back(QString::fromUtf8(u));
    }

    // The build's placeholders are passed over: they name no source that could fail.
    bool placeholder_passed = false;
    for (const QString& address : urls) {
        if (is_placeholder_address(address)) {
            placeholder_passed = true;
            continue;
        }
        try {
            std::string body = _read_url(address, timeout, MAX_MANIFEST_BYTES, cancel);
            std::string_view text(body);
            // A UTF-8 byte order mark may precede the JSON; it is not part of the text to parse
            // and is removed first.
            if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
            const OrderedJson root = parse_json_text(text, JsonSyntax::Standard);
            if (!root.is_object()) throw UpdateCheckError("Update manifest root must be a JSON object.");
            UpdateInfo record = update_info_from_manifest(root, address);
            if (record.is_newer_than(current_version)) return record;
            // This source was read and offers nothing newer, which is an answer: neither the other
            // addresses nor the releases page are asked.
            return std::nullopt;
        } catch (const HttpStatusError& e) {
            // Noted with the status number, and the loop goes on to the next address. This handler
            // stands before the general one, which would otherwise report only the exception's own
            // text.
            errors << address + QStringLiteral(": HTTP ") + QString::number(e.status());
        } catch (const std::exception& e) {
            errors << address + QStringLiteral(": ") + QString::fromUtf8(e.what());
        }
    }

    if (!fallback_page_url.isEmpty() && is_placeholder_address(fallback_page_url)) {
        placeholder_passed = true;
    } else if (!fallback_page_url.isEmpty()) {
        try {
            const std::string body = _read_url(fallback_page_url, timeout, MAX_RELEASES_PAGE_BYTES, cancel);
            const QString text = QString::fromUtf8(body.data(), qsizetype(body.size()));
            UpdateInfo record = update_info_from_html(text, fallback_page_url);
            if (record.is_newer_than(current_version)) return record;
            return std::nullopt;
        } catch (const std::exception& e) {
            errors << fallback_page_url + QStringLiteral(": ") + QString::fromUtf8(e.what());
        }
    }
    // Reached only when no source gave an answer. If nothing failed and a placeholder was passed
    // over, the build has no address to ask, which callers can tell apart from a failed check.
    // With neither, there was no source at all.
    if (errors.isEmpty() && placeholder_passed) throw UpdateAddressMissing();
    if (errors.isEmpty()) throw UpdateCheckError("Update check failed.");
    throw UpdateCheckError(errors.join(QStringLiteral("; ")).toStdString());
}

// ---- Installer download

QString installer_filename_for(const UpdateInfo& update) {
    const QUrl url(update.download_url.trimmed());
    // The path stays percent-encoded until the parameters are cut off, so an encoded semicolon
    // (%3B) remains part of the name.
    QString path = url.path(QUrl::FullyEncoded);
    // Parameters after ';' in the last segment are not part of the name.
    const qsizetype last_slash = path.lastIndexOf(u'/');
    // Without any slash the index is -1, and the search starts at 0.
    const qsizetype semicolon = path.indexOf(u';', last_slash + 1);
    if (semicolon >= 0) path.truncate(semicolon);
    const QString decoded = QString::fromUtf8(QByteArray::fromPercentEncoding(path.toUtf8()));
    QString name;
    // The split follows the decoding, so encoded separators count as well: "a%2Fb.exe" gives
    // "b.exe", not a name that leads into a folder.
    const QStringList segments = decoded.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (!it->isEmpty() && *it != QLatin1String(".")) {
            name = *it;
            break;
        }
    }
    // An address that names no program gets a name built from the version. That text comes from
    // the manifest or page, so the replacements below apply to it too: version "1/2" ends as
    // "vantoli_1_2_setup.exe".
    if (!name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        name = QStringLiteral("vantoli_") + update.version + QStringLiteral("_setup.exe");
    // One plain name in the destination folder: no separators, drive colons or control
    // characters, and not hidden nor "." or "..".
    for (QChar& ch : name)
        if (ch == u'/' || ch == u'\\' || ch == u':' || ch.unicode() < 0x20 || ch.unicode() == 0x7f) ch = u'_';
    // Turns the leading dots into underscores up to the first other character; dots further on
    // stay, the one before "exe" included.
    for (QChar& ch : name) {
        if (ch != u'.') break;
        ch = u'_';
    }
    return name;
}

namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 through OpenSSL, which uses the processor's SHA instructions where it has them.
class Sha256 {
public:
    Sha256() : _ctx(EVP_MD_CTX_new()) {
        if (!_ctx || EVP_DigestInit_ex(_ctx.get(), EVP_sha256(), nullptr) != 1)
            throw IoError("SHA-256 digest unavailable");
    }
    void add(const char* data, std::size_t n) { EVP_DigestUpdate(_ctx.get(), data, n); }
    // Ends the digest, so it may be called once, after the last `add`.
    QString hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(_ctx.get(), md, &len);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), int(len)).toHex());
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestFree> _ctx;
};

constexpr int kPipelineChunks = 4;

// Writes and digests a download's chunks on a thread of its own ("VantoliUpdateWrite"), so the
// network is read while the chunk before is stored: at most kPipelineChunks chunks (1 MiB) are in
// hand at once. The chunks go to the atomic writer's temporary, which `commit` puts in the
// installer's place once the caller has checked the digest; anything else drops it, so no
// partial file is left. The thread owns its state, the writer included, so a writer left behind
// in a stuck write touches nothing of the caller's.
class ChunkStore {
public:
    explicit ChunkStore(std::unique_ptr<AtomicFileWriter> file) : _s(std::make_shared<State>()) {
        // File and buffers are in place before the thread starts, so it can use them without
        // waiting for the constructor. The thread gets its own share of the state, which keeps the
        // state alive even if this object goes first.
        _s->file = std::move(file);
        for (int i = 0; i < kPipelineChunks; ++i) _s->free.emplace_back(kChunkBytes);
        _thread.start("VantoliUpdateWrite", [s = _s] { run(*s); });
    }
    ChunkStore(const ChunkStore&) = delete;
    ChunkStore& operator=(const ChunkStore&) = delete;
    // Abandons what is not stored yet; the writer ends after the chunk in hand.
    ~ChunkStore() {
        {
            std::lock_guard lock(_s->m);
            // Set under the lock, so the writer cannot miss it between testing its condition and
            // going to sleep.
            _s->abort = true;
        }
        _s->cv.notify_all();
        _thread.join_for(10.0);
    }

    // A free buffer to read into; waits while every buffer is in hand. Throws the writer's failure.
    std::vector<char> buffer() {
        std::unique_lock lock(_s->m);
        _s->cv.wait(lock, [&] { return !_s->free.empty() || _s->error; });
        // A failure goes before a free buffer, so the download stops at the next request for one
        // instead of reading on for a writer that has ended.
        if (_s->error) std::rethrow_exception(_s->error);
        std::vector<char> b = std::move(_s->free.back());
        _s->free.pop_back();
        return b;
    }
    // `size` is the filled part, which may be less than the buffer; the vector keeps its full
    // length, so it can be reused later.
    void put(std::vector<char> chunk, std::size_t size) {
        {
            std::lock_guard lock(_s->m);
            _s->full.emplace_back(std::move(chunk), size);
        }
        _s->cv.notify_all();
    }
    // Waits until every chunk is stored and the file closed; the digest in lower-case hex.
    QString finish() {
        {
            std::unique_lock lock(_s->m);
            // Says that no more chunks will come. The writer still empties the queue before it
            // reports `done`.
            _s->closing = true;
            _s->cv.notify_all();
            _s->cv.wait(lock, [&] { return _s->done; });
            // A failed write sets `done` too, so the wait above ends in that case as well and the
            // error surfaces here.
            if (_s->error) std::rethrow_exception(_s->error);
        }
        _thread.join_for(10.0);
        return _s->hex;
    }
    // After `finish`: the stored chunks become the installer. Throws IoError.
    void commit() { _s->file->commit(); }

private:
    struct State {
        std::mutex m;  // a leaf
        std::condition_variable cv;
        // First in, first out: both the file and the digest depend on the chunks being taken in
        // the order they were read.
        std::deque<std::pair<std::vector<char>, std::size_t>> full;
        std::vector<std::vector<char>> free;
        bool closing = false;
        bool abort = false;
        bool done = false;
        std::exception_ptr error;
        // Between the start of the thread and `done`, file, digest and hex belong to the writer
        // thread and are used without the lock. `finish` and `commit` touch them only afterwards.
        std::unique_ptr<AtomicFileWriter> file;
        Sha256 digest;
        QString hex;
    };

    static void run(State& s) {
        auto fail = [&s](std::exception_ptr e) {
            std::lock_guard lock(s.m);
            s.error = std::move(e);
            s.done = true;
            s.cv.notify_all();
        };
        while (true) {
            std::pair<std::vector<char>, std::size_t> chunk;
            {
                std::unique_lock lock(s.m);
                s.cv.wait(lock, [&] { return s.abort || s.closing || !s.full.empty(); });
                // An abort leaves queued chunks unwritten. `closing` alone ends the loop only once
                // the queue is empty, because the wait also returns for a chunk that is still
                // there.
                if (s.abort || s.full.empty()) break;
                chunk = std::move(s.full.front());
                s.full.pop_front();
            }
            try {
                // Writing and digesting happen outside the lock, so the downloading side can queue
                // and fetch buffers during a slow write.
                s.file->write(chunk.first.data(), chunk.second);
            } catch (...) {
                return fail(std::current_exception());
            }
            s.digest.add(chunk.first.data(), chunk.second);
            {
                std::lock_guard lock(s.m);
                // The buffer goes back only now, after both uses of its content; earlier, the
                // reader could overwrite bytes not yet digested.
                s.free.push_back(std::move(chunk.first));
            }
            s.cv.notify_all();
        }
        bool aborted = false;
        {
            std::lock_guard lock(s.m);
            aborted = s.abort;
        }
        // Written before `done` is set under the lock, so `finish`, which waits for `done`, sees
        // the complete text.
        if (!aborted) s.hex = s.digest.hex();
        std::lock_guard lock(s.m);
        s.done = true;
        s.cv.notify_all();
    }

    std::shared_ptr<State> _s;
    WorkerThread _thread;
};

}  // namespace

QString download_installer(const UpdateInfo& update, const QString& destination_dir, const DownloadProgress& progress,
                           const CancelRequested& cancel_requested, double timeout, const CancelToken& cancel) {
    // Lower case, because the digest it is compared with at the end is lower-case hex.
    const QString expected = update.sha256.trimmed().toLower();
    // Checksum and address are tested before any folder is made or any connection opened.
    if (!is_hex64(expected)) throw UpdateCheckError("The release has no SHA-256 checksum.");
    check_fetchable(update.download_url.trimmed());

    if (!QDir().mkpath(destination_dir))
        throw IoError("Cannot create the folder " + destination_dir.toStdString());
    const QDir dir(destination_dir);
    const QString final_path = dir.filePath(installer_filename_for(update));

    // The installer takes its name only once complete and verified: until then it is the
    // writer's temporary, which every failure and a cancel drop.
    auto part = std::make_unique<AtomicFileWriter>(std::filesystem::path(QFile::encodeName(final_path).toStdString()));
    try {
        HttpRequest request(update.download_url.trimmed().toStdString());
        request.https_only = true;
        request.add_header("User-Agent", kUserAgent);
        request.set_timeout(timeout);
        request.cancel = cancel;
        // The manifest's size counts only when positive; 0 stands for "unknown" from here on.
        std::int64_t total = update.size_bytes.value_or(0) > 0 ? *update.size_bytes : 0;
        const auto response = HttpResponse::open(request);
        // A Content-Length that can be read replaces the manifest's size: with 1000 in the
        // manifest and 1200 in the header, 1200 applies. A missing, blank or unreadable header
        // leaves the manifest's figure.
        if (const auto length = response->header("Content-Length"); length && !QString::fromStdString(*length).trimmed().isEmpty())
            if (const auto parsed = parse_integer_text(QString::fromStdString(*length))) total = *parsed;
        // There is a ceiling in any case: the announced size, or a fixed maximum when none is
        // known.
        const std::int64_t limit = total > 0 ? total : MAX_UNSIZED_INSTALLER_BYTES;
        // The progress callback receives 0 as its total when the size is unknown.
        const std::int64_t reported_total = std::max<std::int64_t>(total, 0);

        // Lives inside the try block, so any exception from here on destroys it first: the writer
        // is told to stop and is waited for before a handler runs.
        ChunkStore store(std::move(part));
        std::int64_t received = 0;
        bool ended = false;
        while (!ended) {
            // A read gives what one TLS record held (16 KiB): the buffer is filled by several
            // before it goes to the writer, so the writer wakes and writes once per 256 KiB.
            std::vector<char> buffer = store.buffer();
            std::size_t filled = 0;
            while (filled < buffer.size()) {
                // Asked before each read, so a cancel between reads takes effect without waiting
                // for a full buffer.
                if (cancel_requested && cancel_requested()) throw DownloadCancelled();
                const std::size_t got = response->read(buffer.data() + filled, buffer.size() - filled);
                if (got == 0) {
                    ended = true;
                    break;
                }
                // Tested before the bytes are counted or queued: with a limit of 1000, 900
                // received and 200 more arriving, the download fails at once and does not run on
                // to the end.
                if (received + std::int64_t(got) > limit)
                    throw UpdateCheckError(total > 0 ? "The installer is larger than its announced size."
                                                     : "The installer is larger than 2 GiB.");
                received += std::int64_t(got);
                filled += got;
                if (progress) progress(received, reported_total);
            }
            // The buffer can be empty when the size is an exact multiple of the buffer length:
            // 524288 bytes fill two, and the third round finds only the end.
            if (filled > 0) store.put(std::move(buffer), filled);
        }
        response->close();
        // Catches a connection that ended early and names that as the cause, before the checksum
        // would fail with a less helpful message.
        if (total > 0 && received < total)
            throw UpdateCheckError("The installer ended before its announced size.");
        // Waits until the last chunk is written, so the digest covers all received bytes.
        if (store.finish() != expected)
            throw UpdateCheckError("Downloaded installer checksum does not match the manifest.");
        // The one place where the installer gets its final name; it must stay behind the size and
        // checksum tests.
        store.commit();
    } catch (const HttpCanceledError&) {
        // The caller's cancel also cancels the token, which ends a read that waits on a silent
        // server at once: that is the cancel the caller asked for, not a failure.
        bool asked = false;
        // The callback may throw itself. That must not hide the exception being handled, so
        // `asked` then stays false and the original is thrown on.
        try {
            asked = cancel_requested && cancel_requested();
        } catch (...) {
            // The read's own end is the failure to report.
        }
        if (asked) throw DownloadCancelled();
        throw;
    }
    return final_path;
}

}  // namespace vantoli
