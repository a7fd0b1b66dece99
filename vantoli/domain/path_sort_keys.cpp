/*
 * Builds sort keys from paths and compares them. A path is cut into folder and file name, each
 * part becomes a key whose plain code unit order is the natural order, and the comparison then
 * works on those keys without parsing again. The maker remembers the last folder, so tracks keyed
 * one after another from the same folder share one key text, which the comparison recognises by
 * its address.
 */
#include "vantoli/domain/path_sort_keys.h"

#include <algorithm>
#include <vector>

#include "vantoli/core/media_ref.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

struct CodePoint {
    char32_t u;
    qsizetype width;
};

CodePoint code_point_at(QStringView s, qsizetype i) {
    const char16_t c = s[i].unicode();
    // A surrogate without its partner is taken as a single unit, so malformed text still moves the
    // caller's loop forward.
    if (QChar::isHighSurrogate(c) && i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode()))
        return {QChar::surrogateToUcs4(c, s[i + 1].unicode()), 2};
    return {c, 1};
}

int digit_of(char32_t u) {
    if (u < 0x80) return u >= u'0' && u <= u'9' ? static_cast<int>(u - u'0') : -1;
    return QChar::digitValue(u);
}

char32_t folded(char32_t u) {
    if (u < 0x80) return u >= u'A' && u <= u'Z' ? u + 32 : u;
    return QChar::toCaseFolded(u);
}

}  // namespace

QString natural_sort_key(QStringView text) {
    const qsizetype n = text.size();
    // Built in a scratch buffer and copied out at its length: the key is kept for the track's
    // life, so it gets no room for the worst case.
    thread_local std::vector<char16_t> scratch;
    scratch.resize(3 * static_cast<std::size_t>(n));  // a one-digit run takes three units; nothing more
    char16_t* const begin = scratch.data();
    char16_t* w = begin;
    for (qsizetype i = 0; i < n;) {
        CodePoint cp = code_point_at(text, i);
        if (digit_of(cp.u) < 0) {
            const char32_t f = folded(cp.u);
            if (QChar::requiresSurrogates(f)) {
                *w++ = QChar::highSurrogate(f);
                *w++ = QChar::lowSurrogate(f);
            } else {
                *w++ = static_cast<char16_t>(f);
            }
            i += cp.width;
            continue;
        }
        char16_t* const marker = w;
        // Room for the marker and the count, which is known only once the whole run has been read.
        w += 2;
        qsizetype count = 0;
        bool leading = true;
        while (i < n) {
            cp = code_point_at(text, i);
            const int d = digit_of(cp.u);
            if (d < 0) break;
            i += cp.width;
            // Leading zeros are read but neither written nor counted: "007" and "7" give the same
            // key, and "000" leaves a count of 0 with no digits.
            if (leading && d == 0) continue;
            leading = false;
            *w++ = static_cast<char16_t>(u'0' + d);
            ++count;
        }
        marker[0] = u'0';
        // The count sits before the digits, so a shorter number sorts first: "2" becomes '0', 1,
        // '2' and "10" becomes '0', 2, '1', '0', and 1 against 2 decides. Runs beyond 65535 digits
        // share the capped count.
        marker[1] = static_cast<char16_t>(std::min<qsizetype>(count, 0xFFFF));
    }
    return QString(reinterpret_cast<const QChar*>(begin), w - begin);
}

QString PathSortKeys::text(bool with_folder) const {
    if (!with_folder) return name;
    QString out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    out += QChar(u'\0');
    out += name;
    return out;
}

PathSortKeys PathSortKeyMaker::make(const QString& path) {
    PathSortKeys k;
    QStringView base = strip_blanks_view(path);
    QString parsed;
    if (base.contains(u'#') && base.contains(QLatin1String("#t="))) {
        const MediaRef ref = parse_media_ref(path);
        parsed = ref.base_path;
        // The view now points into `parsed`, which is declared outside this block so that it lives
        // as long as the view.
        base = parsed;
        k.start = ref.start_sec;
    }
    const bool windows = base.contains(u'\\') || (base.size() >= 2 && base[1] == u':');
    qsizetype sep = base.lastIndexOf(u'/');
    // A backslash separates only in a path that looks like a Windows one; whichever separator
    // comes last makes the cut.
    if (windows) sep = std::max(sep, base.lastIndexOf(u'\\'));
    // A bare name (sep is -1) and a file directly under "/" (sep is 0) both get the empty folder.
    const QStringView folder = sep > 0 ? base.first(sep) : QStringView();
    if (!_set || folder != _folder) {
        _set = true;
        _folder = folder.toString();
        _folder_key = natural_sort_key(folder);
    }
    // This copy shares its characters with the maker's own, which lets compare_path_sort_keys skip
    // the folders of neighbouring tracks.
    k.folder = _folder_key;
    k.name = natural_sort_key(base.sliced(sep + 1));
    return k;
}

namespace {

QString whole_key(PathSortKeyView k) {
    QString out;
    out.reserve(k.folder.size() + 1 + k.name.size());
    out += k.folder;
    out += QChar(u'\0');
    out += k.name;
    return out;
}

}  // namespace

int compare_path_sort_keys(PathSortKeyView a, PathSortKeyView b, bool with_folder) {
    // The tracks of one folder share its key: the same text, not compared.
    if (with_folder && (a.folder.utf16() != b.folder.utf16() || a.folder.size() != b.folder.size())) {
        const qsizetype m = std::min(a.folder.size(), b.folder.size());
        if (const int c = a.folder.first(m).compare(b.folder.first(m)); c != 0) return c;
        if (a.folder.size() != b.folder.size()) {
            // One folder's key begins the other's: the shorter one's '\0' comes next, below every
            // character but another '\0', which only the whole texts can settle.
            const bool a_shorter = a.folder.size() < b.folder.size();
            // With folder keys "a" and "ab", the '\0' after "a" meets 'b', so "a" comes first
            // whatever the file names are.
            const char16_t next = a_shorter ? b.folder[m].unicode() : a.folder[m].unicode();
            if (next != u'\0') return a_shorter ? -1 : 1;
            return QStringView(whole_key(a)).compare(QStringView(whole_key(b)));
        }
    }
    return a.name.compare(b.name);
}

}  // namespace vantoli
