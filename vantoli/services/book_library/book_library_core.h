#pragma once

// The state that the book library service shares with its worker threads, and the helpers its
// sources share. Private to the service's sources.

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QVariantList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/atomic_file.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event.h"
#include "vantoli/core/task_group.h"
#include "vantoli/domain/book_catalogue.h"
#include "vantoli/services/book_library/book_library_service.h"

namespace vantoli {

namespace book_library_detail {

namespace fs = std::filesystem;

// Text and path conversions: paths are built from and shown as UTF-8.
inline fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }
inline QString path_text(const fs::path& p) { return QString::fromStdString(p.string()); }

// Exactly "http://" or "https://" at the start, lower case.
bool is_http_address(QStringView text);
// C0 and C1 control characters (U+0000..U+001F, U+007F..U+009F).
bool is_control_char(QChar c);
bool has_control_char(QStringView text);
QString control_to_space(QString text);

// The final path segment's extension of an address (from the segment's last dot, dot
// included, case kept; none for a segment that begins with its only dot or ends with a dot),
// after query, fragment and ";" parameters are cut away.
QString url_path_extension(const QString& url);
// ".xyz" with 1 to 7 ASCII letters or digits after the dot.
bool is_usable_extension(const QString& ext);

// A file name of `stem` followed by `suffix` that fits a file system name with room left for a
// temporary suffix: the stem is cut at code-point boundaries as far as needed.
QString fit_name(const QString& stem, const QString& suffix);
// `folder` joined with one file name that cannot leave the folder; throws ValueError for an
// empty name, "." or "..", or a name holding a slash.
fs::path join_inside(const fs::path& folder, const QString& name);

// The file's size when it is a regular file, else 0; never throws.
std::int64_t regular_file_size(const fs::path& path) noexcept;
// Absolute, with symbolic links resolved as far as they exist.
fs::path resolved(const fs::path& p);

// Author trimmed; title (or the book id when the title is empty) trimmed.
QString book_author(const BookItem& book);
QString book_title(const BookItem& book);
// Author, " - " and title with leading and trailing spaces and hyphens removed.
QString joined_author_title(const QString& author, const QString& title);
// The playlist name of a book: the joined author and title, else "New playlist".
QString book_playlist_name(const BookItem& book);

double monotonic_seconds();

}  // namespace book_library_detail

// One registered book download: its cancel token, and the moment its worker has left the
// chapter loop (a replacing download waits for it before it touches the same files).
struct DownloadSlot {
    CancelToken token;
    Event loop_left;
};

struct BookLibraryService::Core : std::enable_shared_from_this<BookLibraryService::Core> {
    LoggerPtr logger;
    std::shared_ptr<MediaCacheService> media_cache;
    std::filesystem::path db_path;
    std::filesystem::path meta_path;
    std::filesystem::path cover_cache_dir;
    std::filesystem::path playlists_dir;
    BackoffSleeper sleeper;
    double startup_delay_sec = 1.0;
    std::function<void()> before_start_save;

    // Guards remote_url, books, meta and cover_inflight. Re-entrant: a state event sent while it
    // is held builds its snapshot under it again.
    mutable std::recursive_mutex lock;
    QString remote_url;
    // Set once the missing catalogue has been logged, so it is logged once per service.
    std::atomic<bool> told_unconfigured{false};
    // The stored state could not be read for want of memory: nothing is exported over it.
    std::atomic<bool> stored_state_withheld{false};
    // The catalogue in use, shared as it stands with every snapshot; replaced whole, never
    // changed.
    BookCatalogueRef books = BookCatalogue::empty();
    // The last catalogue refused for its size, its nesting or a stalled download, as the
    // snapshot names it (empty once a catalogue was taken since): kept with `books`.
    QVariantMap refusal;
    // A refusal of the catalogue file found by its read, for the load that follows (start only).
    QVariantMap file_refusal;
    BooksDbMeta meta;
    // The metadata's version, moved on by every change that is to reach its file, and the version
    // the file was last written with: a save that finds them equal has nothing to write, as a
    // later change's save wrote the metadata as it then stood, which holds everything the earlier
    // one had to write.
    std::uint64_t meta_version = 0;
    std::uint64_t meta_written = 0;
    // How many state imports have been taken. The catalogue is loaded after construction, while
    // an import may already have come: what the import set stands, as it would after a load
    // that came first.
    std::uint64_t imports = 0;
    std::set<std::int64_t> cover_inflight;

    // The files the service writes of its own accord (the metadata, the example catalogue) are
    // written on the thread "booklib-save", one at a time in the order they were asked for: a
    // synced write costs tens of milliseconds, and no caller waits for one (the bus thread least
    // of all, where an import or a download's start asks for it). `save_lock` is a leaf.
    std::mutex save_lock;
    std::condition_variable saves_done;
    std::deque<std::function<void()>> save_queue;
    bool saving = false;  // a thread is taking up the queue

    // The catalogue file is read on the thread "booklib-load" once the service is built, so that
    // no start waits for it. Until it has been read the state is not told (a snapshot would name
    // no books), and what asks for the catalogue waits in `after_load`, in arrival order.
    mutable std::mutex load_lock;
    mutable bool loaded = false;
    mutable std::vector<std::function<void()>> after_load;
    Event loaded_event;

    // Parent of every download's token and of each start's, cancelled when the service goes.
    CancelToken downloads_root;

    mutable std::mutex publish_lock;
    std::shared_ptr<const PublishFn> publish;
    // The token of the last start, under publish_lock: stop() cancels it. Each start takes a
    // fresh child of downloads_root, so a start after a stop is not stopped already.
    CancelToken run_token;

    std::recursive_mutex dl_lock;
    std::map<std::int64_t, std::shared_ptr<DownloadSlot>> download_tokens;

    std::vector<std::pair<std::string, std::string>> http_headers;
    TaskGroup workers;

    // Lifecycle and events.
    std::shared_ptr<const PublishFn> publish_copy() const;
    bool stopped() const;
    void send(std::int64_t target, std::int64_t opcode, const QVariant& payload) const;
    // Sends the state once the catalogue has been read (at once when it has).
    void emit_state(const QString& reason) const;
    void send_state(const QString& reason) const;
    void emit_error(const QString& msg) const;
    void emit_import_playlist(const QString& name, const QString& path,
                              const QString& last_dir = {}) const;
    void emit_add_tracks(std::int64_t playlist_id, const QString& path,
                         const QString& last_dir = {}) const;
    void emit_playlists_snapshot_request() const;
    void emit_cover_ready(std::int64_t uid, const QString& cache_path) const;
    void emit_book_dl_started(std::int64_t uid, std::int64_t total) const;
    void emit_book_dl_progress(std::int64_t uid, std::int64_t done, std::int64_t total,
                               const QString& phase, const QVariantMap& details) const;
    void emit_book_dl_done(std::int64_t uid, const QString& playlist_name) const;
    void emit_book_dl_failed(std::int64_t uid, const QString& msg) const;
    void emit_book_dl_canceled(std::int64_t uid) const;
    void start_worker(const std::string& name, std::function<void()> body);
    void startup_refresh_worker(const CancelToken& stop);
    // Runs `fn` now once the catalogue has been read, else right after it has been, in order.
    void when_loaded(std::function<void()> fn) const;
    // Reads the catalogue file (on the thread "booklib-load", or here where none can start),
    // then runs what waited for it.
    void start_load();
    void load_in_background();
    void finish_loading();

    // Catalogue and metadata.
    QVariantMap snapshot_state() const;
    void load_meta();
    // Asks for the metadata to be written as it will stand then (after the saves asked for
    // before it); the caller has changed `meta` under `lock`. Never waits for the write.
    void save_meta();
    // The write save_meta asked for, on the save thread; a failure is logged, and the next save
    // tries again.
    void write_meta();
    // Runs `job` on the save thread after the saves asked for before it (here, when no thread
    // can be started).
    void queue_save(std::function<void()> job);
    void run_saves();
    // Waits up to `seconds` for every save asked for so far to be done.
    bool wait_saved(double seconds);
    // Writes the example catalogue's text as the catalogue file, unless a file is there by then
    // (a refresh's, which stays); a failure is logged.
    void write_default_db(const QByteArray& text);
    QString compute_local_sha1() const;
    // Reads the catalogue file (writing nothing yet: a missing one is read as the example
    // catalogue) into the catalogue, holding refresh_lock, and asks for the saves it owes (the
    // example file, the digest in the metadata).
    void load_local_db();
    // The catalogue file's bytes; none when there is none (`missing`), when it cannot be read
    // (logged), or when it holds more than MAX_CATALOGUE_BYTES (it is then refused: logged, and
    // kept in `file_refusal`).
    std::optional<QByteArray> read_catalogue_file(bool& missing);
    // Reads the catalogue text (none: no books) into the catalogue. `file_sha1`: the digest of
    // the file as it stands, where it is known.
    void install_catalogue(std::optional<QByteArray> text, std::optional<QString> file_sha1 = std::nullopt);
    // The two halves of install_catalogue: the books read straight from the text, entry by
    // entry, sorted and numbered into their compact catalogue (no lock), then put in place of
    // the catalogue with the refusal that stands beside it (under the lock). None when the text
    // holds no list of books; one nested too deep is refused as well (logged, and named in
    // `refusal`). The text is let go once its entries are read.
    std::optional<BookCatalogueRef> prepare_catalogue(QByteArray text, const QString& source, QVariantMap& refusal);
    // Where the metadata has no digest, it takes `file_sha1`, or the file's as read now.
    void install_prepared(BookCatalogueRef prepared, QVariantMap refusal = {},
                          std::optional<QString> file_sha1 = std::nullopt);
    // Logs a refused catalogue once and answers how the snapshot names it: `source` "file" or
    // "download", `reason` "size", "depth" or "stalled", with the limit it went past.
    QVariantMap refuse(const QString& source, const QString& reason, double limit, const std::string& why) const;
    // A downloaded catalogue refused: the one in use stays, the refusal stands beside it, and the
    // user interfaces get the state that says so.
    void stand_refusal(QVariantMap refused);
    bool refresh_remote_db(bool force, double timeout_sec);
    // Held by a refresh from its request to its end, before `lock`: one refresh at a time.
    std::mutex refresh_lock;
    // How long a refresh waits for its body to reach the disk.
    static constexpr double CATALOGUE_STORE_WAIT_SEC = 120.0;
    std::optional<BookItem> find_book_by_uid(std::int64_t uid) const;

    // Transfers.
    // A GET request for the address carrying the service's headers; a header the request
    // would refuse is left out.
    HttpRequest make_request(const QString& url) const;
    void backoff(double seconds, const CancelToken& cancel) const;
    QByteArray download_bytes_with_retry(const QString& url, double timeout_sec, int attempts);
    void download_file_with_retry(const QString& url, const std::filesystem::path& out_path,
                                  double timeout_sec, int attempts, const CancelToken* cancel,
                                  const TransferProgress& progress, std::int64_t expected_size);
    // `cancel` ends a query that waits on its server at once.
    std::int64_t content_length_for_url(const QString& url, double timeout_sec,
                                        const CancelToken& cancel = CancelToken());
    std::vector<std::int64_t> estimate_chapter_sizes(const QList<BookChapter>& chapters,
                                                     double timeout_sec,
                                                     const CancelToken* cancel);

    // Covers, playlists and books.
    std::filesystem::path cover_cache_path_for_url(const QString& url) const;
    bool cover_is_cached(const std::filesystem::path& cache_path) const;
    bool fetch_cover_into_cache(const QString& url, const std::filesystem::path& cache_path,
                                double timeout_sec);
    void request_cover(std::int64_t uid, double timeout_sec);
    QString ensure_cover_cached(const BookItem& book, double timeout_sec);
    QString resolve_cached_cover_path(const BookItem& book) const;
    QString ensure_cover_in_book_folder(const BookItem& book,
                                        const std::filesystem::path& book_dir,
                                        double timeout_sec);
    QString write_cached_m3u8(const BookItem& book, const QList<BookChapter>& chapters,
                              const QString& cover_ref);
    QString write_local_m3u8(const std::filesystem::path& dest_dir, const BookItem& book,
                             const QList<BookChapter>& chapters_local,
                             const QString& cover_override);
    void add_book_to_new_playlist(std::int64_t uid, double timeout_sec);
    void add_book_to_playlist(std::int64_t uid, std::int64_t playlist_id, double timeout_sec);
    void download_book_to_folder(std::int64_t uid, const QString& dest_dir, double timeout_sec);
    void download_worker(const BookItem& book, const std::filesystem::path& book_dir,
                         const std::shared_ptr<DownloadSlot>& slot,
                         const std::shared_ptr<DownloadSlot>& superseded, double timeout_sec);
    void cancel_download(std::int64_t uid);
};

}  // namespace vantoli
