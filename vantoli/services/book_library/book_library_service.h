#pragma once

// The online book library: the catalogue kept on disk and refreshed from its remote copy, the
// library snapshot and persisted metadata, book covers, book playlist files, adding a book to a
// playlist and downloading a book chapter by chapter. It knows nothing of the bus: its gateway
// calls it and hands it the one function through which everything it sends leaves.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantoli/core/blob_read.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/logger.h"
#include "vantoli/domain/book_library_models.h"

namespace vantoli {

class MediaCacheService;

// (target, opcode, payload, corr_id): every message the service sends is one call of it.
using PublishFn = std::function<void(std::int64_t, std::int64_t, const QVariant&, std::int64_t)>;

// Ends a book download worker whose cancel token was set.
class DownloadCanceled : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

// Sleeps `seconds` between two attempts of a transfer; returns early once `cancel` is set.
using BackoffSleeper = std::function<void(double seconds, const CancelToken& cancel)>;

// (bytes received so far, total bytes or 0 when unknown)
using TransferProgress = std::function<void(std::int64_t, std::int64_t)>;

// What the last look at the remote catalogue found, and the folder of the last book download.
struct BooksDbMeta {
    QString etag;
    QString last_modified;
    QString sha1;
    QString url;
    double updated_at_utc = 0.0;
    QString last_download_dir;

    // The six keys "etag", "last_modified", "sha1", "url", "updated_at_utc",
    // "last_download_dir", in this order.
    nlohmann::ordered_json to_dict() const;
    QVariantMap to_variant_map() const;
    // Missing, null, false, zero and empty members take their defaults; texts are kept as they
    // are. Throws TypeError when `d` is not an object and ValueError when "updated_at_utc" is not
    // a finite number (or a text holding one).
    static BooksDbMeta from_dict(const nlohmann::ordered_json& d);

    bool operator==(const BooksDbMeta&) const = default;
};

// Where the published catalogue's page address points, and where its raw content lives. Both are
// deployment settings.
QString codehost_page_host();
QString codehost_raw_base();

// The page address of a file on the code-hosting service turned into the address of its raw
// content; any other address only loses its surrounding white space.
QString _github_blob_to_raw(const QString& url);

// SHA-1 as 40 lower-case hexadecimal digits.
QString _sha1_bytes(const QByteArray& bytes);

// The uid of a book with this id when no other book claims it: the first four bytes of the
// id's SHA-1, read big-endian, with the top bit cleared; 0 becomes 1.
std::int64_t book_uid_base(const QString& book_id);

// Lets through the first and last report of each chapter and otherwise at most one report per
// `interval_sec`, so a fast transfer does not flood the bus with progress events.
class ProgressPacer {
public:
    explicit ProgressPacer(double interval_sec = 0.1) : _interval(interval_sec) {}
    // Starts a new chapter: its next report passes.
    void next_chapter() { _fresh = true; }
    // Whether a report of `done` of `total` bytes at monotonic time `now_sec` is to be sent.
    bool allow(std::int64_t done, std::int64_t total, double now_sec);

private:
    double _interval;
    bool _fresh = true;
    bool _have_last = false;
    double _last = 0.0;
};

struct BookLibraryServiceOptions {
    std::filesystem::path books_db_file;       // the catalogue file books_db.json
    std::filesystem::path book_covers_dir;     // the cover cache folder
    std::filesystem::path book_playlists_dir;  // the cached book playlists folder
    QString remote_db_url;                     // empty: DEFAULT_REMOTE_DB_URL
    BackoffSleeper sleeper;                    // empty: waits on the cancel token
    LoggerPtr logger;
    double startup_refresh_delay_sec = 1.0;
    // Runs on the start's save worker before it writes anything; a test holds the worker there
    // to let other saves come first. Empty: nothing.
    std::function<void()> before_start_save;
};

class BookLibraryService {
public:
    // The published catalogue's page address; a deployment setting. A default build has none:
    // its address lies under the reserved domain ".invalid".
    static QString DEFAULT_REMOTE_DB_URL();
    // Whether the address names a catalogue at all: one under ".invalid" (or none) does not, and
    // no refresh ever sends a request for it.
    static bool is_catalogue_configured(const QString& url);

    // The largest catalogue taken, on disk or downloaded. A catalogue is published as a file of a
    // code-hosting site, which warns of files above 50 MB: a real one stays below that (it holds
    // some 20,000 books there). While it is read the text and the catalogue built from it are
    // held side by side, and a refresh holds the catalogue it replaces beside them, so a larger
    // limit would let one file take far more than a listener's machine should give it.
    static constexpr std::int64_t MAX_CATALOGUE_BYTES = 64LL * 1024 * 1024;
    static constexpr std::int64_t MAX_COVER_BYTES = 16LL * 1024 * 1024;
    static constexpr std::size_t CHUNK_BYTES = 65536;
    // How long the service's end waits for a catalogue read it cancelled to stop.
    static constexpr double CATALOGUE_READ_STOP_WAIT_SEC = 2.0;
    // How long the service's end waits for the saves asked for before it.
    static constexpr double SAVE_WAIT_SEC = 10.0;

    // Loads the metadata and starts reading the catalogue (the example catalogue when there is
    // none, written to the file after). Throws when the cover folder or the catalogue's folder
    // cannot be created.
    BookLibraryService(std::shared_ptr<MediaCacheService> media_cache,
                       BookLibraryServiceOptions options);
    // Cancels the running downloads and a catalogue still being read, and waits a moment for
    // that read to stop and for the saves asked for to be written; other workers finish on
    // their own.
    ~BookLibraryService();
    BookLibraryService(const BookLibraryService&) = delete;
    BookLibraryService& operator=(const BookLibraryService&) = delete;

    // Installs the publish function and starts the start-up refresh, which runs once after the
    // start-up delay. Throws only when its thread cannot be started.
    void start(PublishFn publish);
    // Sends nothing from now on; running work goes on to its end.
    void stop() noexcept;

    // {"books": [...], "meta": {...}}
    QVariantMap snapshot_state() const;
    QByteArray export_state_bytes() const;
    // False, with nothing changed, for a blob that cannot be read. A failure of memory is passed
    // on, nothing changed either. The metadata file is written after, on the save thread, in the
    // order of every save asked for: the import waits neither for that write nor for the
    // catalogue's read.
    bool import_state_bytes(const QByteArray& blob);
    // The blob storage read from the state file, read as the writer writes it: read, damaged (a
    // blob that is not a JSON object whose "meta" holds the metadata's texts and finite time, of
    // which nothing is taken), or unavailable when memory failed, which says nothing of the blob:
    // the state is then withheld, nothing written over the stored one this session.
    BlobRead import_stored_state(const QByteArray& blob);
    bool stored_state_withheld() const;
    // True when the local catalogue file was replaced and reloaded.
    bool refresh_remote_db(bool force = false, double timeout_sec = 6.0);

    QString get_last_download_dir() const;
    std::optional<BookItem> find_book_by_uid(std::int64_t uid) const;
    std::filesystem::path cover_cache_path_for_url(const QString& url) const;
    void request_cover(std::int64_t book_uid, double timeout_sec = 10.0);
    void add_book_to_new_playlist(std::int64_t book_uid, double timeout_sec = 10.0);
    void add_book_to_playlist(std::int64_t book_uid, std::int64_t playlist_id,
                              double timeout_sec = 10.0);
    void download_book_to_folder(std::int64_t book_uid, const QString& dest_dir,
                                 double timeout_sec = 20.0);
    void cancel_download(std::int64_t book_uid);

    // Waits up to `seconds` for every worker thread started so far to end.
    bool wait_idle(double seconds);
    // The catalogue file is read after construction, off the constructing thread. `fn` runs at
    // once when it has been read, else on the reading thread as soon as it has been, after what
    // asked before it.
    void when_catalogue_loaded(std::function<void()> fn);
    // Waits up to `seconds` for the catalogue file to have been read.
    bool wait_catalogue_loaded(double seconds);
    const std::filesystem::path& db_path() const;
    const std::filesystem::path& meta_path() const;
    QString remote_url() const;
    BooksDbMeta meta() const;

    // Pieces of the workflows, public for tests.
    static QString _sanitize_filename(const QString& name, const QString& fallback = "file");
    std::vector<std::pair<std::string, std::string>> _http_headers() const;
    QByteArray _download_bytes_with_retry(const QString& url, double timeout_sec,
                                          int attempts = 3);
    void _download_file_with_retry(const QString& url, const std::filesystem::path& out_path,
                                   double timeout_sec, int attempts = 3,
                                   const CancelToken* cancel = nullptr,
                                   TransferProgress progress = {}, std::int64_t expected_size = 0);
    std::int64_t _content_length_for_url(const QString& url, double timeout_sec);
    std::vector<std::int64_t> _estimate_chapter_sizes(const QList<BookChapter>& chapters,
                                                      double timeout_sec,
                                                      const CancelToken* cancel = nullptr);
    static std::int64_t _file_size(const QString& path);
    QString _write_cached_m3u8(const BookItem& book, const QList<BookChapter>& chapters,
                               const QString& cover_ref = {});
    QString _write_local_m3u8(const std::filesystem::path& dest_dir, const BookItem& book,
                              const QList<BookChapter>& chapters_local,
                              const QString& cover_override = {});
    QString _ensure_cover_cached(const BookItem& book, double timeout_sec);
    QString _resolve_cached_cover_path(const BookItem& book);
    QString _ensure_cover_in_book_folder(const BookItem& book,
                                         const std::filesystem::path& book_dir,
                                         double timeout_sec);

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

}  // namespace vantoli
