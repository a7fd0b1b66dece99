// What the book library does with one book: file names, covers, book playlist files, adding a
// book to a playlist and downloading it.

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QVariantList>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/domain/book_download_progress.h"
#include "vantoli/services/book_library/book_library_core.h"
#include "vantoli/services/book_library/book_library_service.h"

namespace vantoli {

namespace book_library_detail {

// The scheme is compared exactly, in lower case, with nothing cut off first, so callers strip
// blanks before they ask. Everything the book library fetches passes this test, which keeps a
// local path in a catalogue from being read as a cover or a chapter.
bool is_http_address(QStringView text) {
    return text.startsWith(u"http://") || text.startsWith(u"https://");
}

// Covers the range below the space and the range 0x7F to 0x9F. The space at 0x20 and the no-break
// space at 0xA0 fall outside it.
bool is_control_char(QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

bool has_control_char(QStringView text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return is_control_char(c); });
}

// One character is swapped for one space, so the length stays the same. Playlist files hold one
// item per line, and a line break inside a title or path would otherwise start a line of its own.
QString control_to_space(QString text) {
    for (QChar& c : text)
        if (is_control_char(c)) c = u' ';
    return text;
}

// Works on the text alone. "/a/part.01.mp3;v=2?x=1" loses its query, then its folders, then the
// part from the semicolon, and "part.01.mp3" gives ".mp3". The dot is part of the answer, which is
// empty when there is no extension.
QString url_path_extension(const QString& url) {
    QString u = url;
    if (const qsizetype h = u.indexOf(u'#'); h >= 0) u.truncate(h);
    if (const qsizetype q = u.indexOf(u'?'); q >= 0) u.truncate(q);
    QString path = u;
    if (const qsizetype s = u.indexOf(QStringLiteral("://")); s >= 0) {
        const qsizetype p = u.indexOf(u'/', s + 3);
        // An address with a host but no path has no file name. Without this case the dot in the
        // host name would be taken for the start of an extension.
        path = p >= 0 ? u.mid(p) : QString();
    }
    QString segment = path.mid(path.lastIndexOf(u'/') + 1);
    if (const qsizetype sc = segment.indexOf(u';'); sc >= 0) segment.truncate(sc);
    const qsizetype dot = segment.lastIndexOf(u'.');
    // A leading dot (".hidden") and a trailing one ("name.") do not count as starting an
    // extension.
    if (dot > 0 && dot < segment.size() - 1) return segment.mid(dot);
    return QString();
}

// Accepts a dot and one to seven ASCII letters or digits. The text comes from a web address and
// ends up in a file name, so callers put an extension of their own in place of whatever fails
// here.
bool is_usable_extension(const QString& ext) {
    if (ext.size() < 2 || ext.size() > 8 || ext[0] != u'.') return false;
    for (qsizetype i = 1; i < ext.size(); ++i) {
        const char16_t c = ext[i].unicode();
        const bool alnum = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') ||
                           (c >= u'A' && c <= u'Z');
        if (!alnum) return false;
    }
    return true;
}

// Only the stem is shortened; the suffix is kept whole so that the file type or digest survives.
// With ".mp3" the stem may take 243 bytes of UTF-8: 180 letters of two bytes each are cut down to
// 121.
QString fit_name(const QString& stem, const QString& suffix) {
    // A name holds 255 bytes; eight stay free for the temporary a write goes through.
    constexpr qsizetype budget = 255 - 8;
    const qsizetype suffix_bytes = suffix.toUtf8().size();
    QString s = stem;
    while (!s.isEmpty() && s.toUtf8().size() + suffix_bytes > budget) {
        s.chop(1);
        // When the unit just dropped was the second half of a surrogate pair, its first half goes
        // too, so the name never ends in half a character.
        if (!s.isEmpty() && s.back().isHighSurrogate()) s.chop(1);
    }
    return s + suffix;
}

// The name must be a single path component. Appending an absolute path with the filesystem library
// replaces the folder altogether, and ".." would leave it, so such names throw before anything is
// joined.
fs::path join_inside(const fs::path& folder, const QString& name) {
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') ||
        name.contains(QChar(0)))
        throw ValueError("unusable file name: '" + name.toStdString() + "'");
    return folder / to_path(name);
}

// Answers 0 for a missing file, a folder, a failed query and an empty file alike. Callers
// therefore test for more than 0 when they ask whether a usable file is already there.
std::int64_t regular_file_size(const fs::path& path) noexcept {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return 0;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// The path need not exist: the existing leading part has its links followed and the rest is tidied
// as text. When the system reports an error, the best form reached so far is returned.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return p;
    fs::path canon = fs::weakly_canonical(abs, ec);
    return ec ? abs : canon;
}

QString book_author(const BookItem& book) { return strip_blanks(book.author); }

// The choice is made before blanks are stripped, so a title of blanks alone gives an empty text
// here and not the book's id. The code that builds file names has further choices for that case.
QString book_title(const BookItem& book) {
    return strip_blanks(book.title.isEmpty() ? book.book_id : book.title);
}

namespace {

// Strips any mix of the given characters from both ends and leaves those in the middle alone.
QString strip_chars(const QString& text, QStringView chars) {
    qsizetype b = 0, e = text.size();
    while (b < e && chars.contains(text[b])) ++b;
    while (e > b && chars.contains(text[e - 1])) --e;
    return text.mid(b, e - b);
}

}  // namespace

// Stripping the ends removes the separator when one side is missing: an empty author and "Dune"
// give " - Dune" and then "Dune", and two empty texts give an empty one. Dashes at the outer ends
// of the names themselves go as well.
QString joined_author_title(const QString& author, const QString& title) {
    return strip_chars(author + QStringLiteral(" - ") + title, u" -");
}

QString book_playlist_name(const BookItem& book) {
    const QString name = joined_author_title(book_author(book), book_title(book));
    return name.isEmpty() ? QStringLiteral("New playlist") : name;
}

// Only the difference between two readings means anything. The steady clock is used because a
// change of the system time would make the elapsed time of a download jump.
double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace book_library_detail

using namespace book_library_detail;
namespace fs = std::filesystem;

namespace {

QString first_non_empty(std::initializer_list<QString> texts) {
    for (const QString& t : texts)
        if (!t.isEmpty()) return t;
    return QString();
}

// Pads and never cuts: 7 becomes "07" and 123 stays "123". Names sort in chapter order as text up
// to 99.
QString two_digits(std::int64_t n) { return QString::number(n).rightJustified(2, u'0'); }

// A chapter address the program may fetch: a web address without control characters.
// Anything else counts as no address at all.
QString usable_address(const BookChapter& c) {
    const QString address = strip_blanks(c.url);
    if (!is_http_address(address) || has_control_char(address)) return QString();
    return address;
}

// The location is a web address in a cached playlist and a file path in a downloaded one.
struct M3uEntry {
    QString title;
    QString location;
};

// Expects texts already free of line breaks, since each goes into a line unchanged. Author "Ann",
// title "Book" and chapter "One" give "#EXTINF:-1,Ann - Book / One", followed by the location on
// the next line. The -1 stands for an unknown length.
QByteArray render_m3u8(const QString& cover, const QString& author, const QString& title,
                       const std::vector<M3uEntry>& entries) {
    QStringList lines{QStringLiteral("#EXTM3U")};
    if (!cover.isEmpty()) lines << QStringLiteral("#VANTOLI_COVER:") + cover;
    for (const M3uEntry& e : entries) {
        QString entry_title = title + QStringLiteral(" / ") + e.title;
        // Takes off the separator left over when the book or the chapter has no title: " / One"
        // becomes "One". Slashes and spaces inside the text stay.
        qsizetype b = 0, end = entry_title.size();
        while (b < end && (entry_title[b] == u' ' || entry_title[b] == u'/')) ++b;
        while (end > b && (entry_title[end - 1] == u' ' || entry_title[end - 1] == u'/')) --end;
        entry_title = entry_title.mid(b, end - b);
        const QString display =
            author.isEmpty() ? entry_title : author + QStringLiteral(" - ") + entry_title;
        lines << QStringLiteral("#EXTINF:-1,") + display << e.location;
    }
    return (lines.join(u'\n') + u'\n').toUtf8();
}

// A chapter without a title is shown by its location. Control characters turn into spaces before
// the stripping, so those at the ends disappear too.
QString chapter_title_text(const BookChapter& c, const QString& location) {
    return strip_blanks(control_to_space(c.title.isEmpty() ? location : c.title));
}

// The name depends only on the number, title and address, so a repeated download looks for the
// same file and finds what it already has. Chapter 3, "Intro", with an address ending in ".ogg"
// gives "03 - Intro.ogg"; with neither title nor extension it gives "03 - chapter_03.mp3".
fs::path chapter_file_path(const fs::path& book_dir, std::int64_t n, const QString& title,
                           const QString& address) {
    const QString num = two_digits(n);
    QString ext = url_path_extension(address);
    if (!is_usable_extension(ext)) ext = QStringLiteral(".mp3");
    const QString stem = num + QStringLiteral(" - ") +
                         BookLibraryService::_sanitize_filename(title, QStringLiteral("chapter_") + num);
    return join_inside(book_dir, fit_name(stem, ext));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// File names.

QString BookLibraryService::_sanitize_filename(const QString& name, const QString& fallback) {
    // Forbidden characters are replaced before blanks are gathered, so a line break becomes an
    // underscore and does not count as a blank. "a/b", a line break, two spaces and "c" turn into
    // "a_b_ c": runs of blanks shrink to one space.
    const auto clean = [](QString s) {
        static const QString replaced = QStringLiteral("<>:/\\|?*\"\n\r\t");
        for (QChar& c : s)
            if (replaced.contains(c) || is_control_char(c)) c = u'_';
        QStringList pieces;
        QString piece;
        for (QChar c : s) {
            if (is_blank_char(c)) {
                if (!piece.isEmpty()) pieces << piece;
                piece.clear();
            } else {
                piece += c;
            }
        }
        if (!piece.isEmpty()) pieces << piece;
        QString out = pieces.join(u' ');
        // The limit counts whole code points, so the cut never splits a surrogate pair. 180 of
        // them can still take 720 bytes of UTF-8, which is why callers pass the result through
        // fit_name as well.
        const QList<uint> points = out.toUcs4();
        if (points.size() > 180) out = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 180);
        return out;
    };
    const auto only_dots_and_spaces = [](const QString& s) {
        return !s.isEmpty() &&
               std::all_of(s.begin(), s.end(), [](QChar c) { return c == u'.' || c == u' '; });
    };
    QString s = strip_blanks(name);
    if (s.isEmpty()) s = fallback.isEmpty() ? QStringLiteral("file") : fallback;
    s = clean(s);
    // "." and ".." name the folder itself or its parent; neither may ever become a file name.
    if (only_dots_and_spaces(s)) {
        // The fallback comes from the caller and gets the same cleaning and the same test. Only
        // when it too consists of dots and spaces does the fixed name step in.
        s = clean(fallback.isEmpty() ? QStringLiteral("file") : fallback);
        if (only_dots_and_spaces(s)) s = QStringLiteral("file");
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Covers.

fs::path BookLibraryService::Core::cover_cache_path_for_url(const QString& url) const {
    // The name is made from the address and not from the book, so books with the same cover share
    // one file and a changed address leads to a new one. The same stripped text must be used for
    // looking up and for fetching.
    const QString u = strip_blanks(url);
    QString ext = url_path_extension(u);
    if (!is_usable_extension(ext)) ext = QStringLiteral(".img");
    return cover_cache_dir / to_path(_sha1_bytes(u.toUtf8()) + ext);
}

bool BookLibraryService::Core::cover_is_cached(const fs::path& cache_path) const {
    return regular_file_size(cache_path) > 0;
}

// Blocks for the whole transfer, so it belongs on a worker thread. An empty body stores nothing
// and answers false, while a failed download or write throws, which each caller catches and logs.
bool BookLibraryService::Core::fetch_cover_into_cache(const QString& url,
                                                      const fs::path& cache_path,
                                                      double timeout_sec) {
    const QByteArray body = download_bytes_with_retry(url, timeout_sec, 3);
    if (body.isEmpty()) return false;
    fs::create_directories(cache_path.parent_path());
    write_file_atomic(cache_path, body);
    return true;
}

// A cover in the cache is announced at once on the calling thread; otherwise a worker fetches it
// and announces it later. An unknown book or a cover that is no web address is passed over
// silently, and a failed fetch is only logged.
void BookLibraryService::Core::request_cover(std::int64_t uid, double timeout_sec) {
    const auto book = find_book_by_uid(uid);
    if (!book) return;
    const QString cover = strip_blanks(book->cover);
    if (!is_http_address(cover)) return;
    const fs::path cache = cover_cache_path_for_url(cover);
    if (cover_is_cached(cache)) {
        emit_cover_ready(uid, path_text(cache));
        return;
    }
    {
        std::lock_guard g(lock);
        // A second request for the same book is dropped while one is running, because the running
        // one announces the cover under the same uid. The test and the insert share one lock, so
        // two callers cannot both start a worker.
        if (cover_inflight.count(uid)) return;
        cover_inflight.insert(uid);
    }
    // The worker holds this shared pointer, so the core stays alive until the fetch has ended.
    auto self = shared_from_this();
    try {
        start_worker("booklib-cover-" + std::to_string(uid), [self, uid, cover, cache, timeout_sec] {
            try {
                if (self->fetch_cover_into_cache(cover, cache, timeout_sec))
                    self->emit_cover_ready(uid, path_text(cache));
            } catch (const std::exception& e) {
                log_line(self->logger, LogLevel::Warning, "[BOOKLIB] ",
                         std::string("cover fetch failed: ") + e.what());
            }
            // Reached after a success and after a caught failure. The lock is taken only now, not
            // during the transfer. Without the erase, later requests for this book's cover would
            // be dropped.
            std::lock_guard g(self->lock);
            self->cover_inflight.erase(uid);
        });
    } catch (...) {
        // No worker runs when starting it threw, so the mark has to be removed here before the
        // error goes on to the caller.
        std::lock_guard g(lock);
        cover_inflight.erase(uid);
        throw;
    }
}

// Works on the calling thread and may wait for the network; the add methods call it from their
// workers. Every failure ends as an empty text, so a missing cover never stops a book from being
// added.
QString BookLibraryService::Core::ensure_cover_cached(const BookItem& book, double timeout_sec) {
    try {
        const QString cover = strip_blanks(book.cover);
        // Only web covers are used: a catalogue never makes the program read a local file.
        if (!is_http_address(cover)) return QString("");
        const fs::path cache = cover_cache_path_for_url(cover);
        if (!cover_is_cached(cache) && !fetch_cover_into_cache(cover, cache, timeout_sec))
            return QString("");
        emit_cover_ready(book.uid, path_text(cache));
        return path_text(resolved(cache));
    } catch (const std::exception& e) {
        log_line(logger, LogLevel::Warning, "[BOOKLIB] ", std::string("cover fetch failed: ") + e.what());
        return QString("");
    }
}

// Looks only at the cache and never fetches. The playlist writers use it when they were handed no
// cover.
QString BookLibraryService::Core::resolve_cached_cover_path(const BookItem& book) const {
    try {
        const QString cover = strip_blanks(book.cover);
        if (!is_http_address(cover)) return QString("");
        const fs::path cache = cover_cache_path_for_url(cover);
        return cover_is_cached(cache) ? path_text(resolved(cache)) : QString("");
    } catch (...) {
        return QString("");  // no cover is as good as a cover that cannot be checked
    }
}

// Puts a copy of the cached cover beside the chapters, so the downloaded book does not depend on
// the cache folder. The file is named after author and title, or after the next choice that is not
// empty.
QString BookLibraryService::Core::ensure_cover_in_book_folder(const BookItem& book,
                                                              const fs::path& book_dir,
                                                              double timeout_sec) {
    try {
        fs::create_directories(book_dir);
        const QString author = book_author(book);
        const QString title = book_title(book);
        const QString base = _sanitize_filename(first_non_empty(
            {joined_author_title(author, title), title, book.book_id, QStringLiteral("cover")}));
        const QString cover = strip_blanks(book.cover);
        if (!is_http_address(cover)) return QString("");
        const fs::path cache = cover_cache_path_for_url(cover);
        if (!cover_is_cached(cache)) {
            try {
                fetch_cover_into_cache(cover, cache, timeout_sec);
            } catch (const std::exception& e) {
                log_line(logger, LogLevel::Warning, "[BOOKLIB] ",
                         std::string("cover fetch failed: ") + e.what());
            }
        }
        // Asked again whatever the fetch reported: it may have thrown or received nothing, and
        // another worker may have stored the same cover in the meantime.
        if (!cover_is_cached(cache)) return QString("");
        QString ext = QString::fromStdString(cache.extension().string());
        if (!is_usable_extension(ext)) ext = QStringLiteral(".jpg");
        const fs::path dest = join_inside(resolved(book_dir), fit_name(base, ext));
        // A cover already in the folder is kept as it is, so downloading a book again does not
        // overwrite it.
        if (regular_file_size(dest) > 0) return path_text(dest);
        QFile src(path_text(cache));
        if (!src.open(QIODevice::ReadOnly)) return QString("");
        const QByteArray bytes = src.readAll();
        if (bytes.isEmpty()) return QString("");
        write_file_atomic(dest, bytes);
        return path_text(dest);
    } catch (const std::exception& e) {
        log_line(logger, LogLevel::Warning, "[BOOKLIB] ",
                 std::string("cover copy failed: ") + e.what());
        return QString("");
    }
}

// ---------------------------------------------------------------------------------------------
// Book playlist files.

QString BookLibraryService::Core::write_cached_m3u8(const BookItem& book,
                                                    const QList<BookChapter>& chapters,
                                                    const QString& cover_ref) {
    fs::create_directories(playlists_dir);
    // The digest covers the id and every chapter address in order. A book whose chapters changed
    // gets a new file, while a new title or cover rewrites the same one. The line break keeps
    // neighbouring addresses from running together.
    QString key = book.book_id;
    for (const BookChapter& c : chapters) key += u'\n' + c.url;
    const QString digest = _sha1_bytes(key.toUtf8());
    QString safe;
    // Walks code points, so a letter stored as two UTF-16 units is tested as one. The id "a/b:12"
    // becomes "ab12". Different ids may shrink to the same text; the digest in the suffix tells
    // them apart.
    for (char32_t cp : (book.book_id.isEmpty() ? QStringLiteral("book") : book.book_id).toUcs4()) {
        if (QChar::isLetterOrNumber(cp) || cp == U'-' || cp == U'_')
            safe += QString::fromUcs4(&cp, 1);
    }
    if (safe.isEmpty()) safe = QStringLiteral("book");
    const fs::path path = resolved(
        join_inside(playlists_dir, fit_name(safe, u'_' + digest + QStringLiteral(".m3u8"))));

    QString cover = control_to_space(strip_blanks(cover_ref));
    if (cover.isEmpty()) cover = control_to_space(resolve_cached_cover_path(book));
    std::vector<M3uEntry> entries;
    for (const BookChapter& c : chapters) {
        const QString address = usable_address(c);
        // Chapters without a usable address are left out, so the file may end up with no entries.
        // The add methods test for that before they call this.
        if (address.isEmpty()) continue;
        entries.push_back({chapter_title_text(c, address), address});
    }
    write_file_atomic(path, render_m3u8(cover, control_to_space(book_author(book)),
                                            control_to_space(book_title(book)), entries));
    return path_text(path);
}

// The name carries no digest, so writing the same book into the same folder again replaces its
// playlist file.
QString BookLibraryService::Core::write_local_m3u8(const fs::path& dest_dir, const BookItem& book,
                                                   const QList<BookChapter>& chapters_local,
                                                   const QString& cover_override) {
    fs::create_directories(dest_dir);
    const QString author = book_author(book);
    const QString title = book_title(book);
    const QString base = _sanitize_filename(first_non_empty(
        {joined_author_title(author, title), title, book.book_id, QStringLiteral("book")}));
    const fs::path path = resolved(join_inside(dest_dir, fit_name(base, QStringLiteral(".m3u8"))));
    QString cover = control_to_space(strip_blanks(cover_override));
    if (cover.isEmpty()) cover = control_to_space(resolve_cached_cover_path(book));
    std::vector<M3uEntry> entries;
    // The locations are paths of downloaded files, so they do not go through usable_address, which
    // would drop every one of them.
    for (const BookChapter& c : chapters_local)
        entries.push_back({chapter_title_text(c, c.url), control_to_space(c.url)});
    write_file_atomic(path,
                          render_m3u8(cover, control_to_space(author), control_to_space(title), entries));
    return path_text(path);
}

// ---------------------------------------------------------------------------------------------
// Adding a book to a playlist.

void BookLibraryService::Core::add_book_to_new_playlist(std::int64_t uid, double timeout_sec) {
    const auto book = find_book_by_uid(uid);
    if (!book) {
        emit_error(QStringLiteral("Book not found"));
        return;
    }
    auto self = shared_from_this();
    // The worker gets its own copy of the book, so it works on the book as it was when the add was
    // asked for.
    start_worker("booklib-add-new-" + std::to_string(uid), [self, b = *book, timeout_sec] {
        try {
            // The cover comes first because its path is written into the playlist file. When it
            // cannot be had, the text is empty and the add goes on.
            const QString cover = self->ensure_cover_cached(b, timeout_sec);
            const bool listed = std::any_of(b.chapters.begin(), b.chapters.end(), [](const BookChapter& c) {
                return !usable_address(c).isEmpty();
            });
            // A book without a single usable chapter becomes an empty playlist of its name: the
            // playlists service would otherwise add the empty playlist file as a track.
            const QString path = listed ? self->write_cached_m3u8(b, b.chapters, cover) : QString("");
            self->emit_import_playlist(book_playlist_name(b), path, QString(""));
            self->emit_playlists_snapshot_request();
            self->emit_state(QStringLiteral("book_added"));
        } catch (const std::exception& e) {
            self->emit_error(QStringLiteral("Failed to add book to playlist: ") + QString::fromUtf8(e.what()));
        }
    });
}

void BookLibraryService::Core::add_book_to_playlist(std::int64_t uid, std::int64_t playlist_id,
                                                    double timeout_sec) {
    // Refuses 0 along with negative ids. 0 is the id of the Default playlist, so that one cannot
    // be the target here.
    if (playlist_id <= 0) {
        emit_error(QStringLiteral("Invalid playlist id"));
        return;
    }
    const auto book = find_book_by_uid(uid);
    if (!book) {
        emit_error(QStringLiteral("Book not found"));
        return;
    }
    auto self = shared_from_this();
    start_worker("booklib-add-" + std::to_string(uid) + "-to-" + std::to_string(playlist_id),
                 [self, b = *book, playlist_id, timeout_sec] {
                     try {
                         const QString cover = self->ensure_cover_cached(b, timeout_sec);
                         const bool listed = std::any_of(b.chapters.begin(), b.chapters.end(), [](const BookChapter& c) {
                             return !usable_address(c).isEmpty();
                         });
                         // With no usable chapter there is nothing to add, and no add is sent. The
                         // snapshot request and the state message follow either way.
                         if (listed) {
                             const QString path = self->write_cached_m3u8(b, b.chapters, cover);
                             self->emit_add_tracks(playlist_id, path, QString(""));
                         }
                         self->emit_playlists_snapshot_request();
                         self->emit_state(QStringLiteral("book_added"));
                     } catch (const std::exception& e) {
                         self->emit_error(QStringLiteral("Failed to add book to playlist: ") +
                                          QString::fromUtf8(e.what()));
                     }
                 });
}

// ---------------------------------------------------------------------------------------------
// Book download.

void BookLibraryService::Core::download_book_to_folder(std::int64_t uid, const QString& dest_dir,
                                                       double timeout_sec) {
    const auto book = find_book_by_uid(uid);
    if (!book) {
        emit_book_dl_failed(uid, QStringLiteral("Book not found"));
        return;
    }
    QString dest = strip_blanks(dest_dir);
    if (dest.isEmpty() || has_control_char(dest)) {
        emit_book_dl_failed(uid, QStringLiteral("Invalid destination folder"));
        return;
    }
    // Only the listener's own home is expanded: "~/Books" becomes the home folder followed by
    // "/Books". A form such as "~name/Books" is left as it stands.
    if (dest == u"~" || dest.startsWith(u"~/")) dest = QDir::homePath() + dest.mid(1);
    const fs::path dest_path = resolved(to_path(dest));
    {
        // The lock covers the change of this one value; the saving comes after it is released.
        std::lock_guard g(lock);
        meta.last_download_dir = path_text(dest_path);
    }
    save_meta();

    const QString author = book_author(*book);
    const QString title = book_title(*book);
    // The last choice is built from the uid and is never empty, so every book gets a folder name.
    const QString folder = _sanitize_filename(
        first_non_empty({joined_author_title(author, title), title, book->book_id,
                         QStringLiteral("book_") + QString::number(uid)}));
    fs::path book_dir = join_inside(dest_path, fit_name(folder, QString()));
    fs::create_directories(book_dir);
    // Resolved a second time because the folder exists only now, so a link in its last part can be
    // followed too. The worker's file names are all joined to this form.
    book_dir = resolved(book_dir);

    // Sent before the worker starts, so it comes ahead of that worker's first progress message.
    emit_book_dl_started(uid, book->chapters.size());

    auto slot = std::make_shared<DownloadSlot>();
    slot->token = downloads_root.child();
    std::shared_ptr<DownloadSlot> superseded;
    {
        // Cancelling the old download and entering the new one happen under one lock, so a cancel
        // request meets either the old slot or the new one. The old slot is handed to the new
        // worker, which has to wait for it.
        std::lock_guard g(dl_lock);
        if (auto it = download_tokens.find(uid); it != download_tokens.end()) {
            superseded = it->second;
            superseded->token.cancel();
        }
        download_tokens[uid] = slot;
    }
    auto self = shared_from_this();
    try {
        start_worker("booklib-dl-" + std::to_string(uid),
                     [self, b = *book, book_dir, slot, superseded, timeout_sec] {
                         self->download_worker(b, book_dir, slot, superseded, timeout_sec);
                     });
    } catch (...) {
        std::lock_guard g(dl_lock);
        // The entry is removed only if it is still this call's slot; another call for the same
        // book may have put its own there since.
        if (auto it = download_tokens.find(uid); it != download_tokens.end() && it->second == slot)
            download_tokens.erase(it);
        throw;
    }
}

// Asks for the chapter sizes, waits for the download it replaces, fetches the chapters one after
// another, then writes the cover and the playlist file and announces the book. Cancelling and
// failing are thrown as exceptions, so both pass through the same closing steps at the end.
void BookLibraryService::Core::download_worker(const BookItem& book, const fs::path& book_dir,
                                               const std::shared_ptr<DownloadSlot>& slot,
                                               const std::shared_ptr<DownloadSlot>& superseded,
                                               double timeout_sec) {
    const std::int64_t uid = book.uid;
    const QList<BookChapter> chapters = book.chapters;
    const std::int64_t total = chapters.size();
    const CancelToken& token = slot->token;
    QList<BookChapter> chapters_local;
    // One size per chapter, at the chapter's own position, with 0 for a size not known yet.
    std::vector<std::int64_t> sizes;
    std::int64_t total_bytes = 0;
    bool total_known = false;
    // Bytes of the chapters already finished. The chapter being fetched is not included until its
    // file is complete on disk.
    std::int64_t before = 0;
    bool started = false;
    double started_at = 0.0;
    ProgressPacer pacer;

    const auto recompute = [&] {
        // Sizes of 100, 0 and 50 give a total of 150 that is marked as not known. Once the middle
        // one is learned as 80, the total becomes 230 and counts as known.
        total_bytes = 0;
        for (std::int64_t s : sizes)
            if (s > 0) total_bytes += s;
        total_known = !sizes.empty() &&
                      std::all_of(sizes.begin(), sizes.end(), [](std::int64_t s) { return s > 0; });
    };
    const auto emit_progress = [&](std::int64_t index, const QString& phase, std::int64_t bytes) {
        // `bytes` is the part of the current chapter, added to the finished ones: 300 before and
        // 50 now are reported as 350. The elapsed time stays 0 until the clock has been started.
        const double elapsed = started ? std::max(0.0, monotonic_seconds() - started_at) : 0.0;
        const BookDownloadProgress p(index, total, before + std::max<std::int64_t>(0, bytes),
                                     total_bytes, total_known, elapsed, phase);
        emit_book_dl_progress(uid, index, total, phase, p.to_payload());
    };
    const auto note_size = [&](std::size_t i, std::int64_t size) {
        // The first positive size for a chapter stands and later reports do not change it, so the
        // total does not waver while a file is coming in.
        if (size > 0 && i < sizes.size() && sizes[i] <= 0) {
            sizes[i] = size;
            recompute();
        }
    };

    try {
        // Gives the user interface something to show while the sizes are being asked for, which
        // can take a while.
        emit_progress(0, QString(""), 0);
        // The sizes only improve the progress display, so their timeout is held to two seconds
        // however long the download's own may be.
        sizes = estimate_chapter_sizes(chapters, std::min(timeout_sec, 2.0), &token);
        // Makes sure there is one place per chapter, as the loop below reads the sizes by chapter
        // position.
        sizes.resize(chapters.size(), 0);
        recompute();
        before = 0;
        // Started after the size requests so that they do not count as download time and lower the
        // measured speed.
        started_at = monotonic_seconds();
        started = true;
        emit_progress(0, QString(""), 0);

        // The download this one replaces may still be inside a chapter of the same folder.
        if (superseded) {
            // Waits in steps of 0.05 seconds and not in one go, so that a cancel of this download
            // is noticed while the earlier one is still finishing.
            while (!superseded->loop_left.wait_for(0.05))
                if (token.cancelled()) throw DownloadCanceled();
        }

        for (qsizetype i = 0; i < chapters.size(); ++i) {
            // Counts every chapter from 1, including those skipped below. If the second of three
            // has no address, the files are numbered 01 and 03, in step with the book's own list.
            const std::int64_t n = i + 1;
            if (token.cancelled()) throw DownloadCanceled();
            const BookChapter& c = chapters[i];
            const QString raw = strip_blanks(c.url);
            const QString phase = !c.title.isEmpty() ? c.title : raw;
            const QString address = usable_address(c);
            if (address.isEmpty()) continue;
            const fs::path path = chapter_file_path(book_dir, n, c.title, address);

            // A file with any content counts as a finished chapter. A download started again
            // therefore fetches only what is missing, and the bytes found count towards the
            // progress.
            if (const std::int64_t have = regular_file_size(path); have > 0) {
                chapters_local.append(BookChapter{c.title, path_text(path)});
                note_size(std::size_t(i), have);
                before += have;
                emit_progress(n, phase, 0);
                continue;
            }

            emit_progress(n, phase, 0);
            pacer.next_chapter();
            // Each report may teach the chapter's size, even when the pacer holds the message
            // back. The function refers to variables of this loop pass, so it must not be kept
            // beyond the call below.
            const TransferProgress on_file_progress = [&](std::int64_t done, std::int64_t file_total) {
                note_size(std::size_t(i), file_total);
                if (pacer.allow(done, file_total, monotonic_seconds())) emit_progress(n, phase, done);
            };
            download_file_with_retry(address, path, timeout_sec, 3, &token, on_file_progress,
                                     sizes[std::size_t(i)]);
            // The size on disk moves into the finished bytes and the message after it reports 0
            // for the current chapter. Passing the chapter's bytes there again would count them
            // twice.
            if (const std::int64_t got = regular_file_size(path); got > 0) {
                chapters_local.append(BookChapter{c.title, path_text(path)});
                note_size(std::size_t(i), got);
                before += got;
            }
            emit_progress(n, phase, 0);
        }
        // From here on no chapter is written, so a download that replaces this one may enter the
        // folder while the cover and the playlist are still being made.
        slot->loop_left.set();
        // Catches a cancel that arrived during the last chapter, before a playlist is written and
        // imported.
        if (token.cancelled()) throw DownloadCanceled();
        // Also the outcome for a book without chapters or without one usable address: it is
        // reported as failed and no empty playlist is imported.
        if (chapters_local.isEmpty()) throw Error("No chapters downloaded");

        // An empty answer is no obstacle: the playlist writer then looks for the cover in the
        // cache.
        const QString cover = ensure_cover_in_book_folder(book, book_dir, timeout_sec);
        const QString playlist = write_local_m3u8(book_dir, book, chapters_local, cover);
        const QString name = book_playlist_name(book);
        emit_book_dl_done(uid, name);
        // The folder goes along with the playlist file here, while adding a book without
        // downloading it passes an empty text in that place.
        emit_import_playlist(name, playlist, path_text(book_dir));
        emit_playlists_snapshot_request();
        emit_state(QStringLiteral("download_done"));
    } catch (const DownloadCanceled&) {
        emit_book_dl_canceled(uid);
    } catch (const std::exception& e) {
        emit_book_dl_failed(uid, QString::fromUtf8(e.what()));
    }
    // Marked only once the download before it has left its loop too, so a chain of replacements
    // never lets two workers into one folder.
    if (superseded) superseded->loop_left.wait();
    // Covers the ways out by exception, which skip the mark set after the loop. Without it a
    // replacing download would wait forever.
    slot->loop_left.set();
    std::lock_guard g(dl_lock);
    // A replaced worker finds its successor's slot under the uid and must leave it, or the running
    // download could no longer be cancelled.
    if (auto it = download_tokens.find(uid); it != download_tokens.end() && it->second == slot)
        download_tokens.erase(it);
}

// Only raises the signal. The worker notices it, reports the cancel and removes its own entry;
// when nothing is running for the book, the call does nothing.
void BookLibraryService::Core::cancel_download(std::int64_t uid) {
    std::lock_guard g(dl_lock);
    if (auto it = download_tokens.find(uid); it != download_tokens.end()) it->second->token.cancel();
}

// ---------------------------------------------------------------------------------------------

std::filesystem::path BookLibraryService::cover_cache_path_for_url(const QString& url) const {
    return _core->cover_cache_path_for_url(url);
}

// The requests from here to cancel_download report through messages from the core, not through a
// return value.
void BookLibraryService::request_cover(std::int64_t book_uid, double timeout_sec) {
    _core->request_cover(book_uid, timeout_sec);
}

void BookLibraryService::add_book_to_new_playlist(std::int64_t book_uid, double timeout_sec) {
    _core->add_book_to_new_playlist(book_uid, timeout_sec);
}

void BookLibraryService::add_book_to_playlist(std::int64_t book_uid, std::int64_t playlist_id,
                                              double timeout_sec) {
    _core->add_book_to_playlist(book_uid, playlist_id, timeout_sec);
}

void BookLibraryService::download_book_to_folder(std::int64_t book_uid, const QString& dest_dir,
                                                 double timeout_sec) {
    _core->download_book_to_folder(book_uid, dest_dir, timeout_sec);
}

void BookLibraryService::cancel_download(std::int64_t book_uid) { _core->cancel_download(book_uid); }

// Unlike the requests above, this and the methods after it do their work on the calling thread and
// return the path.
QString BookLibraryService::_write_cached_m3u8(const BookItem& book,
                                               const QList<BookChapter>& chapters,
                                               const QString& cover_ref) {
    return _core->write_cached_m3u8(book, chapters, cover_ref);
}

QString BookLibraryService::_write_local_m3u8(const fs::path& dest_dir, const BookItem& book,
                                              const QList<BookChapter>& chapters_local,
                                              const QString& cover_override) {
    return _core->write_local_m3u8(dest_dir, book, chapters_local, cover_override);
}

// May wait for the network up to the given timeout per attempt, whereas _resolve_cached_cover_path
// only looks at the disk.
QString BookLibraryService::_ensure_cover_cached(const BookItem& book, double timeout_sec) {
    return _core->ensure_cover_cached(book, timeout_sec);
}

QString BookLibraryService::_resolve_cached_cover_path(const BookItem& book) {
    return _core->resolve_cached_cover_path(book);
}

QString BookLibraryService::_ensure_cover_in_book_folder(const BookItem& book,
                                                         const fs::path& book_dir,
                                                         double timeout_sec) {
    return _core->ensure_cover_in_book_folder(book, book_dir, timeout_sec);
}

}  // namespace vantoli
