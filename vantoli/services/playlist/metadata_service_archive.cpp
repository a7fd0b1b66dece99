// Download links of the public audio archive: the item's metadata document, the file's entry
// in it, one short probe per item, and the four-channel rule of the audiobook site's uploads.

#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>
#include <future>
#include <list>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {

namespace {

// Turns a download link of the archive into what is known about the linked file: its tags and
// technical facts from the item's metadata document, and a sample rate and channel count probed
// from one file per item. A link is split into identifier and file name; the identifier leads to
// the memoised document, the file name to one entry in it, and that entry's members are copied
// into a MetadataEntry. Two process-wide memos, one for documents and one for probe results, are
// shared between threads, and the probe reads its document through the first. An unknown item is
// an empty JSON object, so these JsonPtr results need no null test.
constexpr std::int64_t kMaxMetadataBytes = 32LL * 1024 * 1024;
constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Safari/537.36";

// A bounded process-wide memo that drops the least recently used entry. A miss is computed
// without the lock, so a slow lookup never blocks lookups of other keys; a second miss of a key
// that is being computed waits for that result instead of asking again, so the tracks of one
// item scanned side by side cost one request. A computation that throws is not kept, and its
// waiters get the same error.
template <typename V>
class LruMemo {
public:
    // The capacity has to be at least 1, because making room reads the last list element before
    // anything is inserted.
    explicit LruMemo(std::size_t capacity) : _capacity(capacity) {}

    // Looks for a finished value first, then for a computation under way, and registers a new one
    // only when both are absent. The compute function must not ask this memo for the same key: it
    // would wait for its own result forever. Asking another memo is fine, since no lock is held
    // while it runs.
    template <typename Compute>
    V get_or_compute(const QString& key, Compute&& compute) {
        // Exactly one of the two gets set on a miss: `mine` makes this thread the one that
        // computes, `theirs` makes it wait.
        std::shared_ptr<std::promise<V>> mine;
        std::shared_future<V> theirs;
        {
            std::lock_guard lock(_m);
            if (const auto it = _index.find(key); it != _index.end()) {
                // Moving the node to the front marks it as just used. A splice keeps list
                // iterators valid, so the index needs no update.
                _order.splice(_order.begin(), _order, it->second);
                return it->second->second;
            }
            if (const auto it = _computing.find(key); it != _computing.end()) {
                theirs = it->second;
            } else {
                mine = std::make_shared<std::promise<V>>();
                _computing.emplace(key, mine->get_future().share());
            }
        }
        // Waits outside the lock, or the computing thread could not take it to store its result. A
        // stored exception is rethrown here.
        if (!mine) return theirs.get();
        try {
            V value = compute();
            {
                // Both steps share one lock, so no other thread can find the key in neither map
                // and start a second computation.
                std::lock_guard lock(_m);
                _computing.erase(key);
                put_locked(key, value);
            }
            mine->set_value(value);
            return value;
        } catch (...) {
            {
                std::lock_guard lock(_m);
                // Dropping the key first means that a later call computes again, while waiters
                // already holding the future get the exception set below.
                _computing.erase(key);
            }
            mine->set_exception(std::current_exception());
            throw;
        }
    }

    void clear() {
        // Computations under way are left in _computing, because their waiters still depend on
        // them; their results are stored after the clear.
        std::lock_guard lock(_m);
        _index.clear();
        _order.clear();
    }

private:
    void put_locked(const QString& key, V value) {
        const auto it = _index.find(key);
        if (it != _index.end()) {
            it->second->second = std::move(value);
            _order.splice(_order.begin(), _order, it->second);
            return;
        }
        if (_order.size() >= _capacity) {
            // The index entry goes first, since its key is read from the list node that the next
            // line destroys.
            _index.erase(_order.back().first);
            _order.pop_back();
        }
        _order.emplace_front(key, std::move(value));
        _index.emplace(key, _order.begin());
    }

    struct KeyHash {
        std::size_t operator()(const QString& s) const noexcept { return qHash(s); }
    };
    using Item = std::pair<QString, V>;
    // Guards the list and both maps. Entries have no age limit: they leave by eviction or by
    // clear().
    std::mutex _m;
    std::size_t _capacity;
    std::list<Item> _order;  // most recently used first
    // Points each stored key at its list node, so a hit is found without walking the list.
    std::unordered_map<QString, typename std::list<Item>::iterator, KeyHash> _index;
    // Keys being computed. A key moves from here to _index when its value is ready, so it is not
    // in both at once.
    std::unordered_map<QString, std::shared_future<V>, KeyHash> _computing;
};

// Whole documents, up to 96 items. Evicting one does not invalidate pointers handed out earlier:
// file entries share ownership of their document.
LruMemo<JsonPtr>& metadata_memo() {
    static LruMemo<JsonPtr> memo(96);
    return memo;
}

// Holds the outcome of up to 48 probes, kept apart from the documents so that an evicted document
// does not cost a new probe.
LruMemo<ItemAudioFacts>& facts_memo() {
    static LruMemo<ItemAudioFacts> memo(48);
    return memo;
}

// Guards g_base_override, which can be set while scanning threads read it.
std::mutex g_base_lock;
QString g_base_override;

// Returns the base without a trailing slash, as callers append "/metadata/" or "/download/". A
// non-empty override wins; otherwise the first listed host is used over https. The string is
// returned by value, so it stays usable after the lock is released.
QString archive_base() {
    std::lock_guard lock(g_base_lock);
    if (!g_base_override.isEmpty()) return g_base_override;
    return QStringLiteral("https://") +
           QLatin1String(PUBARCHIVE_HOSTS[0].data(), qsizetype(PUBARCHIVE_HOSTS[0].size()));
}

// One shared immutable object stands for "nothing known", so callers can search the result
// directly and failures allocate nothing new.
JsonPtr empty_object() {
    static const JsonPtr empty = std::make_shared<const Json>(Json::object());
    return empty;
}

// Percent-encoding with upper-case digits; ASCII letters, digits and "_.-~" (and `keep`) stay.
QString quote(const QString& text, const char* keep = "") {
    // A slash is encoded unless `keep` names it: "a/b c" becomes "a%2Fb%20c" by default and
    // "a/b%20c" with "/" kept.
    return QString::fromLatin1(text.toUtf8().toPercentEncoding(keep, {}, '%'));
}

// Gives 0 to 15 for a hexadecimal digit of either case and -1 for other characters, which the
// decoder takes as "not an escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding as UTF-8: "%" and two hex digits is a byte, anything else stays as written;
// bytes that are not UTF-8 become U+FFFD, "+" stays "+".
QString unquote(QStringView text) {
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        // The bound requires both digits to be present, so a cut escape at the end stays as text:
        // "%41%2" gives "A%2".
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.append(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.append(in[i]);
    }
    // Bytes are gathered first and decoded together, because one character may span several
    // escapes: "%C3%A9" is two bytes but the single letter "é".
    return QString::fromUtf8(out);
}

struct UrlParts {
    // Everything between "//" and the next "/", "?" or "#", so a port or user name in the address
    // is included.
    QString netloc;
    QString path;  // without query, fragment and the last segment's ";" parameters
};

// Splits an address in the generic URL way; nothing when it cannot be split (an unbalanced
// bracket in the host part).
std::optional<UrlParts> split_url(QString text) {
    // Tabs and line breaks are removed wherever they stand, so an address that was wrapped over
    // two lines is joined again.
    text.remove(u'\t');
    text.remove(u'\r');
    text.remove(u'\n');
    QString rest = text;
    const qsizetype colon = text.indexOf(u':');
    // The part before the first colon is a scheme only if it starts with an ASCII letter and goes
    // on with ASCII letters, digits, "+", "-" or ".". Otherwise the colon stays in the address as
    // ordinary text.
    if (colon > 0 && text[0].isLetter() && text[0].unicode() < 0x80) {
        bool scheme = true;
        for (qsizetype i = 0; i < colon && scheme; ++i) {
            const QChar c = text[i];
            scheme = c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.');
        }
        if (scheme) rest = text.sliced(colon + 1);
    }
    UrlParts parts;
    if (rest.startsWith(QLatin1String("//"))) {
        // The host part ends at the nearest of the three delimiters, or at the end of the text
        // when none follows: "//h?x" gives the host "h" and an empty path.
        qsizetype end = rest.size();
        for (char16_t d : {u'/', u'?', u'#'}) {
            const qsizetype at = rest.indexOf(d, 2);
            if (at >= 0 && at < end) end = at;
        }
        parts.netloc = rest.sliced(2, end - 2);
        if (parts.netloc.contains(u'[') != parts.netloc.contains(u']')) return std::nullopt;
        rest = rest.sliced(end);
    }
    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0) rest.truncate(hash);
    const qsizetype query = rest.indexOf(u'?');
    if (query >= 0) rest.truncate(query);
    const qsizetype slash = rest.lastIndexOf(u'/');
    // The search starts at the last slash, so a ";" in an earlier segment stays: "/a;b/c;d"
    // becomes "/a;b/c".
    const qsizetype semi = rest.indexOf(u';', slash < 0 ? 0 : slash);
    if (semi >= 0) rest.truncate(semi);
    parts.path = rest;
    return parts;
}

// The text form of a file entry member; absent, null, false, zero and empty give "".
QString member_text(const Json& meta, const char* key, bool trim = true) {
    // Different kinds of missing value all become the empty string, so callers need a single
    // isEmpty() test. Numbers are accepted beside strings because a member may hold 44100 as well
    // as "44100".
    if (!meta.is_object()) return {};
    const auto it = meta.find(key);
    if (it == meta.end()) return {};
    const Json& v = *it;
    QString text;
    switch (v.type()) {
        case Json::value_t::string:
            text = QString::fromStdString(v.get_ref<const std::string&>());
            break;
        case Json::value_t::boolean:
            if (!v.get<bool>()) return {};
            text = QStringLiteral("true");
            break;
        case Json::value_t::number_integer:
            if (v.get<std::int64_t>() == 0) return {};
            text = QString::number(v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            if (v.get<std::uint64_t>() == 0) return {};
            text = QString::number(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            if (v.get<double>() == 0.0) return {};
            text = QString::fromStdString(format_float_repr(v.get<double>()));
            break;
        case Json::value_t::array:
        case Json::value_t::object:
            if (v.empty()) return {};
            // A non-empty list or object is returned as its JSON text, so a title given as
            // ["A","B"] reads as that bracketed text.
            text = QString::fromStdString(v.dump());
            break;
        default:
            return {};
    }
    return trim ? strip_blanks(text) : text;
}

// Tries the keys in order of preference and takes the first that is not blank. With {"artist",
// "creator"}, an artist of only spaces falls through to the creator.
QString first_str(const Json& meta, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const QString t = member_text(meta, k);
        if (!t.isEmpty()) return t;
    }
    return {};
}

// A decimal number read from the whole text: sign, digits, fraction, exponent. Nothing for any
// other text and for values that are not finite.
std::optional<double> decimal_number(const QString& text) {
    // "12", "12.", ".5" and "1e3" pass, while "3:45", "128 kbps" and "inf" do not. The pattern is
    // needed because the conversion below may accept words such as "inf".
    static const QRegularExpression re(
        QStringLiteral(R"(^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$)"));
    if (!re.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const double v = text.toDouble(&ok);
    // A text like "1e999" fits the pattern but exceeds the range of a double, so it is refused
    // here.
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Truncated toward zero; nothing when it does not fit 64 bits.
std::optional<std::int64_t> truncated(double v) {
    const double t = std::trunc(v);
    // The limit lies just under 2^63, about 9.223e18, since casting a larger double to a 64-bit
    // integer is undefined. The negated form also refuses NaN, for which both comparisons are
    // false.
    if (!(t > -9.2e18 && t < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

// JSON bytes as text: UTF-32 or UTF-16 when the first bytes show it (by mark or by zero bytes),
// UTF-8 otherwise, as a JSON reader of bytes decides.
std::optional<std::string> json_text(const QByteArray& body) {
    // Past the end this gives 0x100, which equals no byte, so the tests below need no length
    // checks of their own.
    const auto b = [&](int i) { return i < body.size() ? static_cast<unsigned char>(body[i]) : 0x100; };
    std::optional<QStringConverter::Encoding> enc;
    qsizetype skip = 0;
    // The UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so the longer one must be
    // tested first.
    if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) {
        enc = QStringConverter::Utf32LE;
        skip = 4;
    } else if (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) {
        enc = QStringConverter::Utf32BE;
        skip = 4;
    } else if (b(0) == 0xFF && b(1) == 0xFE) {
        enc = QStringConverter::Utf16LE;
        skip = 2;
    } else if (b(0) == 0xFE && b(1) == 0xFF) {
        enc = QStringConverter::Utf16BE;
        skip = 2;
    } else if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
        return body.sliced(3).toStdString();
    } else if (body.size() >= 4) {
        // Without a mark, the zero bytes around the leading ASCII characters show the width: `{"`
        // is 7B 00 22 00 in little-endian UTF-16 and 00 7B 00 22 in big-endian. The UTF-32 test
        // for each byte order comes before its UTF-16 test, whose condition it also meets.
        if (b(0) == 0 && b(1) == 0 && b(2) == 0)
            enc = QStringConverter::Utf32BE;
        else if (b(0) == 0 && b(2) == 0)
            enc = QStringConverter::Utf16BE;
        else if (b(1) == 0 && b(2) == 0 && b(3) == 0)
            enc = QStringConverter::Utf32LE;
        else if (b(1) == 0 && b(3) == 0)
            enc = QStringConverter::Utf16LE;
    } else if (body.size() == 2) {
        // Two bytes can hold one UTF-16 character, such as a single digit.
        if (b(0) == 0) enc = QStringConverter::Utf16BE;
        else if (b(1) == 0) enc = QStringConverter::Utf16LE;
    }
    if (!enc) return body.toStdString();
    QStringDecoder decode(*enc, QStringConverter::Flag::Stateless);
    const QString text = decode(body.sliced(skip));
    if (decode.hasError()) return std::nullopt;
    return text.toStdString();
}

// Numbers beyond the double range read as infinite values elsewhere; the standard JSON reader
// refuses them and would lose the whole document for one member. Each such number becomes the
// text "inf" or "-inf", which every reader of a member treats as a value that is not finite.
std::string with_overflowing_numbers_as_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Tells string contents from bare tokens, so digits inside a title are copied unchanged.
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            // Collects a run of number characters without checking its form. A malformed number is
            // copied as it stands and left to the parser.
            std::size_t j = i + 1;
            while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) ||
                                       text[j] == '.' || text[j] == 'e' || text[j] == 'E' ||
                                       text[j] == '+' || text[j] == '-'))
                ++j;
            const std::string token = text.substr(i, j - i);
            // strtod gives an infinity on overflow: 1e999 becomes "inf" and -1e999 becomes "-inf".
            // A number too small for a double does not become infinite, so it stays as written.
            const double v = std::strtod(token.c_str(), nullptr);
            if (std::isinf(v))
                out += v > 0 ? "\"inf\"" : "\"-inf\"";
            else
                out += token;
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

Json parse_json_document(const std::string& text) {
    return parse_json_text(with_overflowing_numbers_as_text(text), JsonSyntax::Standard);
}

// Expects a trimmed, non-empty identifier, which _archive_item_metadata ensures. The identifier is
// encoded as one path segment, so a slash inside it cannot change the request's path.
JsonPtr fetch_item_metadata(const QString& identifier) {
    HttpRequest request(
        (archive_base() + QStringLiteral("/metadata/") + quote(identifier)).toStdString());
    request.add_header("User-Agent", kBrowserAgent)
        .add_header("Accept", "application/json,*/*;q=0.8")
        .set_timeout(6.0);
    QByteArray body;
    try {
        request.cancel = current_scan_stop();
        body = http_fetch(request, kMaxMetadataBytes).body;
    } catch (const std::exception&) {
        // No connection, a time-out, an error status, a body past the cap: nothing is known of
        // the item, and that is memoised like an answer.
        return empty_object();
    }
    return metadata_detail::item_metadata_from_body(body);
}

// The lower-cased extension of the last segment of a file name, with its dot; a segment whose
// only dots lead has none.
QString file_extension(const QString& name) {
    const qsizetype sep = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    const QString last = name.sliced(sep + 1);
    qsizetype lead = 0;
    while (lead < last.size() && last[lead] == u'.') ++lead;
    const qsizetype dot = last.lastIndexOf(u'.');
    // With "a/Track.OGG" the last dot is at 5 with no leading dots, giving ".ogg". For ".hidden"
    // one dot leads and the last dot is at 0, so there is no extension; without any dot the index
    // is -1 and the result is empty as well.
    if (dot < lead) return {};
    return last.sliced(dot).toLower();
}

}  // namespace

// Kept apart from the fetch, so bytes from any source can be read. The result is an object in each
// case: a body holding a list or a plain value becomes the empty object, which lets callers use
// find() at once.
JsonPtr metadata_detail::item_metadata_from_body(const QByteArray& body) {
    try {
        const auto text = json_text(body);
        if (!text) return empty_object();
        Json doc = parse_json_document(*text);
        if (!doc.is_object()) return empty_object();
        return std::make_shared<const Json>(std::move(doc));
    } catch (const std::exception&) {
        // Text that is no JSON: nothing is known of the item.
        return empty_object();
    }
}

std::optional<ArchiveRef> TamselExtractor::_archive_download_ref(const QString& url) {
    const auto parts = split_url(strip_blanks(url));
    if (!parts) return std::nullopt;
    if (!vocabulary_contains(PUBARCHIVE_HOSTS, parts->netloc.toLower())) return std::nullopt;
    QList<QStringView> segments;
    // The path is split before decoding, so an encoded slash stays inside its segment. Empty
    // segments are dropped, which makes doubled slashes harmless. The views point into
    // parts->path, so `parts` must outlive them.
    for (const QStringView s : QStringView(parts->path).split(u'/'))
        if (!s.isEmpty()) segments.append(s);
    if (segments.size() < 3 || segments[0].compare(u"download", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    ArchiveRef ref;
    ref.identifier = strip_blanks(unquote(segments[1]));
    QStringList rest;
    for (qsizetype i = 2; i < segments.size(); ++i) rest.append(segments[i].toString());
    ref.file_name = strip_blanks(unquote(rest.join(u'/')));
    // Tested after decoding and trimming, because a segment such as "%20" is not empty as written
    // but leaves nothing.
    if (ref.identifier.isEmpty() || ref.file_name.isEmpty()) return std::nullopt;
    return ref;
}

// The key is the identifier as passed in; trimming happens inside the computation. A blank
// identifier gives the empty object without a request.
JsonPtr TamselExtractor::_archive_item_metadata(const QString& identifier) {
    return metadata_memo().get_or_compute(identifier, [&identifier] {
        const QString id = strip_blanks(identifier);
        return id.isEmpty() ? empty_object() : fetch_item_metadata(id);
    });
}

// Returns the entry that describes the linked file, or the empty object when the link is no
// archive link, the document has no file list or no name matches.
JsonPtr TamselExtractor::_archive_file_metadata(const QString& url) const {
    const auto ref = _archive_download_ref(url);
    if (!ref) return empty_object();
    const JsonPtr doc = _archive_item_metadata(ref->identifier);
    const auto files = doc->find("files");
    if (files == doc->end() || !files->is_array()) return empty_object();
    const QString wanted = ref->file_name.toLower();
    for (const Json& item : *files) {
        if (!item.is_object()) continue;
        const QString name = member_text(item, "name");
        // The first entry in document order that matches in one of three ways wins: exact,
        // ignoring case, or ignoring case after decoding the listed name. The last covers names
        // stored in encoded form, such as "a%20b.ogg" for the wanted "a b.ogg".
        if (name == ref->file_name || name.toLower() == wanted || unquote(name).toLower() == wanted)
            return JsonPtr(doc, &item);  // shares the memoised document
    }
    return empty_object();
}

// Overwrites a field only when the entry offers a usable value, so missing or unreadable members
// leave earlier knowledge in place. The result tells whether a field was taken from `meta`.
bool TamselExtractor::_apply_archive_metadata(MetadataEntry& e, const Json& meta) {
    if (!meta.is_object() || meta.empty()) return false;
    bool changed = false;
    const auto text_field = [&](QString& field, std::initializer_list<const char*> keys) {
        const QString t = first_str(meta, keys);
        if (t.isEmpty()) return;
        field = t;
        changed = true;
    };
    text_field(e.title, {"title"});
    text_field(e.artist, {"artist", "creator"});
    text_field(e.album, {"album"});

    // The length is taken as seconds: "215.5" becomes 215500 ms. A clock form such as "3:35" is no
    // decimal number and leaves the duration as it was.
    if (const auto v = decimal_number(first_str(meta, {"length"})); v && *v > 0) {
        if (const auto ms = truncated(*v * 1000.0)) {
            e.dur_ms = *ms;
            changed = true;
        }
    }
    const auto positive_whole = [&](std::int64_t& field, std::initializer_list<const char*> keys) {
        const auto v = decimal_number(first_str(meta, keys));
        if (!v) return;
        // Truncation comes before the test for positive, so "0.5" becomes 0 and is refused, while
        // "44100.0" gives 44100.
        const auto n = truncated(*v);
        if (!n || *n <= 0) return;
        field = *n;
        changed = true;
    };
    positive_whole(e.file_size, {"size"});
    {
        // A track may be given as number and total; of "3/12" the part before the slash is read.
        const QString track = first_str(meta, {"track"});
        if (!track.isEmpty()) {
            const qsizetype slash = track.indexOf(u'/');
            const auto n =
                parse_whole_number(slash < 0 ? QStringView(track) : QStringView(track).first(slash));
            if (n) {
                e.track_no = *n;
                changed = true;
            }
        }
    }
    positive_whole(e.channels, {"channels"});
    positive_whole(e.sample_rate, {"sample_rate", "samplerate", "sample rate"});
    {
        // Takes the first number found anywhere in the text, so a unit may follow it: "128 kbps"
        // yields 128.
        static const QRegularExpression number(QStringLiteral(R"(\d+(\.\d+)?)"));
        const auto m = number.match(first_str(meta, {"bitrate", "bit_rate", "bit rate"}));
        double v = m.hasMatch() ? m.captured(0).toDouble() : 0.0;
        // Values below 10000 are taken as kilobits per second and scaled, so 128 becomes 128000
        // while 320000 stays as it is.
        if (v > 0 && v < 10000) v *= 1000.0;
        if (v > 0 && std::isfinite(v) && v < 9.2e18) {
            e.bitrate = static_cast<std::int64_t>(round_half_even(v));
            changed = true;
        }
    }
    // Runs last so that it sees the duration, size and bit rate stored above. What it does is not
    // counted in the returned flag.
    _fill_average_bitrate(e);
    return changed;
}

// The facts belong to the item and not to a file: links to different files of one item get the
// same answer from a single probe.
ItemAudioFacts TamselExtractor::_archive_item_audio_facts(const QString& identifier) {
    return facts_memo().get_or_compute(identifier, [&identifier] { return probe_item(identifier); });
}

// Picks one audio file from the document, opens it with tight limits and keeps its sample rate and
// channel count. Call it through _archive_item_audio_facts, which memoises the result.
ItemAudioFacts TamselExtractor::probe_item(const QString& identifier) {
    const JsonPtr doc = _archive_item_metadata(identifier);
    const auto files = doc->find("files");
    if (files == doc->end() || !files->is_array()) return {};
    static const std::array<std::string_view, 10> kAudio = {"aac", "flac", "m4a", "m4b", "mp3",
                                                            "oga", "ogg", "opus", "wav", "wma"};
    QString chosen;
    for (const Json& item : *files) {
        if (!item.is_object()) continue;
        const QString name = member_text(item, "name");
        if (!vocabulary_contains(kAudio, describe_media_source(name).format_hint)) continue;
        // The first audio file marked as original ends the search; without one, the first audio
        // file in the list is used. With an mp3 marked as derivative followed by an original flac,
        // the flac is probed.
        if (member_text(item, "source", false).toLower() == u"original") {
            chosen = name;
            break;
        }
        if (chosen.isEmpty()) chosen = name;
    }
    ItemAudioFacts facts;
    if (!chosen.isEmpty()) {
        // Slashes in the file name are kept because it may lie in a subfolder, whereas the
        // identifier is a single segment.
        const QString address = archive_base() + QStringLiteral("/download/") +
                                quote(identifier) + u'/' + quote(chosen, "/");
        FfmpegOptionList options = _ffav_options_for_url(address);
        // Reconnecting would let an unresponsive host hold the probe well beyond the time limits
        // set below, so these options are taken out.
        std::erase_if(options, [](const auto& kv) {
            return kv.first == "reconnect" || kv.first == "reconnect_streamed" ||
                   kv.first == "reconnect_at_eof" || kv.first == "reconnect_delay_max";
        });
        // Replaces an option that is already present and appends it otherwise, so the values below
        // win over those chosen for the address.
        const auto set = [&](const char* key, const char* value) {
            for (auto& kv : options)
                if (kv.first == key) {
                    kv.second = value;
                    return;
                }
            options.emplace_back(key, value);
        };
        set("rw_timeout", "4000000");
        set("stimeout", "4000000");
        set("probesize", "32768");
        set("analyzeduration", "100000");
        // A throwaway entry that receives the probe's findings; nothing but the rate and the
        // channel count is taken from it.
        MetadataEntry scratch(0, address);
        _apply_ffav_audio_facts(scratch, address, options);
        // A probe cut short by the scanner's stop says nothing of the item: keep it unmemoised.
        if (current_scan_stop().cancelled()) throw InterruptedError("scan stopped");
        facts = {std::max<std::int64_t>(0, scratch.sample_rate),
                 std::max<std::int64_t>(0, scratch.channels)};
    }
    return facts;
}

// Decides by names alone, without looking at a channel count: the identifier must start with the
// given prefix, and either the extension or the entry's format must point to Ogg, Vorbis or Opus.
// With an empty `meta` the extension decides.
bool TamselExtractor::_looks_like_dunvik_archive_4ch(const QString& url, const Json& meta) {
    try {
        const auto ref = _archive_download_ref(url);
        if (!ref) return false;
        if (!ref->identifier.toLower().startsWith(
                QLatin1String(DUNVIK_ITEM_PREFIX.data(), qsizetype(DUNVIK_ITEM_PREFIX.size()))))
            return false;
        const QString ext = file_extension(ref->file_name);
        const QString format = member_text(meta, "format", false).toLower();
        return ext == u".ogg" || ext == u".oga" || ext == u".opus" ||
               format.contains(u"ogg") || format.contains(u"vorbis") || format.contains(u"opus");
    } catch (const std::exception&) {
        return false;
    }
}

// An empty string restores the normal host. Memoised answers from the previous base stay, so clear
// the memos as well when switching.
void TamselExtractor::_set_archive_base_for_tests(const QString& base) {
    std::lock_guard lock(g_base_lock);
    g_base_override = base;
}

// Both have to go: facts left behind would answer without looking at a newly fetched document.
void TamselExtractor::_clear_archive_memos_for_tests() {
    metadata_memo().clear();
    facts_memo().clear();
}

}  // namespace vantoli
