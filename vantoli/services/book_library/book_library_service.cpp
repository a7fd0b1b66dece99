#include "vantoli/services/book_library/book_library_service.h"

#include <QCryptographicHash>
#include <QFile>
#include <QUrl>
#include <QVariantList>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>
#include <tuple>
#include <utility>

#include "vantoli/backend/cache/http_client.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/regular_file.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/book_library/book_library_core.h"

// Where the catalogue is published is decided when the program is built (CMake cache
// variables of the same names).
#if !defined(VANTOLI_BOOKS_DB_URL) || !defined(VANTOLI_CODEHOST_PAGE_HOST) || \
    !defined(VANTOLI_CODEHOST_RAW_BASE)
#error "the book catalogue's deployment settings are missing"
#endif

namespace vantoli {

using json = nlohmann::ordered_json;
using namespace book_library_detail;

namespace {

const char* const DEFAULT_HEADERS[][2] = {
    {"User-Agent",
     "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/121.0.0.0 Safari/537.36"},
    {"Accept", "*/*"},
    {"Accept-Language", "en-US,en;q=0.9,ru;q=0.8"},
    {"Connection", "keep-alive"},
};

bool json_is_empty(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return true;
        case json::value_t::boolean:
            return !v.get<bool>();
        case json::value_t::number_integer:
            return v.get<std::int64_t>() == 0;
        case json::value_t::number_unsigned:
            return v.get<std::uint64_t>() == 0;
        case json::value_t::number_float:
            return v.get<double>() == 0.0;
        case json::value_t::string:
            return v.get_ref<const std::string&>().empty();
        default:
            return v.empty();
    }
}

const json& member(const json& obj, const char* key) {
    static const json none;
    const auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

// The stored text of a metadata value: texts as they are, other values in their text form.
QString meta_text(const json& v) {
    if (json_is_empty(v)) return QString("");
    switch (v.type()) {
        case json::value_t::string:
            return QString::fromStdString(v.get<std::string>());
        case json::value_t::boolean:
            return QStringLiteral("True");
        case json::value_t::number_integer:
            return QString::number(v.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return QString::number(v.get<std::uint64_t>());
        case json::value_t::number_float:
            return QString::fromStdString(format_float_repr(v.get<double>()));
        default:
            return QString::fromStdString(v.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

double meta_time(const json& v) {
    if (json_is_empty(v)) return 0.0;
    double out = 0.0;
    switch (v.type()) {
        case json::value_t::boolean:
            return 1.0;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            out = v.get<double>();
            break;
        case json::value_t::string: {
            const std::string text = strip_blanks(QString::fromStdString(v.get<std::string>()))
                                         .toStdString();
            if (text.empty() || text.find_first_of("xX") != std::string::npos)
                throw ValueError("could not convert string to float: '" + text + "'");
            char* end = nullptr;
            out = std::strtod(text.c_str(), &end);
            if (end != text.c_str() + text.size())
                throw ValueError("could not convert string to float: '" + text + "'");
            break;
        }
        default:
            throw TypeError("updated_at_utc must be a number");
    }
    if (!std::isfinite(out)) throw ValueError("updated_at_utc must be a finite number");
    return out;
}

// Parses stored JSON text. A leading byte-order mark is refused, as are invalid UTF-8 and invalid
// JSON: the result is then discarded.
json parse_stored_json(const QByteArray& bytes) {
    try {
        return parse_json_text(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                               JsonSyntax::Standard);
    } catch (const ValueError&) {
        return json(json::value_t::discarded);
    }
}

// Ends a catalogue's read once the service goes: nothing would use what it reads.
struct CatalogueReadCancelled : std::exception {
    const char* what() const noexcept override { return "the catalogue's read was cancelled"; }
};

std::optional<QByteArray> read_whole_file(const std::filesystem::path& path) {
    QFile f(path_text(path));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

json example_catalogue() {
    json genres = json::array({"Demo"});
    json ch1 = json::object();
    ch1["title"] = "Chapter 01";
    ch1["url"] = "https://example.com/ch01";
    json ch2 = json::object();
    ch2["title"] = "Chapter 02";
    ch2["url"] = "https://example.com/ch02";
    json book = json::object();
    book["id"] = "example-1";
    book["title"] = "Example Book";
    book["author"] = "Unknown";
    book["genres"] = genres;
    book["description"] =
        "This is an example entry for the Book Library.\n\n"
        "Edit books_db.json in your user data folder to add real books.";
    book["cover"] = ":/images/images/no_album_art_light.png";
    book["page_url"] = "";
    book["chapters"] = json::array({ch1, ch2});
    json root = json::object();
    root["books"] = json::array({book});
    return root;
}

struct SortKey {
    std::string author, title, id;
    auto operator<=>(const SortKey&) const = default;
};

std::string lower_utf8(const QString& s) { return s.toLower().toStdString(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module functions.

QString codehost_page_host() { return QStringLiteral(VANTOLI_CODEHOST_PAGE_HOST); }
QString codehost_raw_base() { return QStringLiteral(VANTOLI_CODEHOST_RAW_BASE); }
QString BookLibraryService::DEFAULT_REMOTE_DB_URL() { return QStringLiteral(VANTOLI_BOOKS_DB_URL); }

bool BookLibraryService::is_catalogue_configured(const QString& url) {
    const QString u = strip_blanks(url);
    if (u.isEmpty()) return false;
    const QString host = QUrl(u).host().toLower();
    return !(host == u"invalid" || host.endsWith(u".invalid") || host.endsWith(u".invalid."));
}

QString _github_blob_to_raw(const QString& url) {
    const QString u = strip_blanks(url);
    const QString page = codehost_page_host();
    if (page.isEmpty() || !u.contains(page) || !u.contains(QStringLiteral("/blob/"))) return u;
    const QString rest = u.mid(u.indexOf(page) + page.size());
    const qsizetype at = rest.indexOf(QStringLiteral("/blob/"));
    if (at < 0) return u;
    return codehost_raw_base() + rest.left(at) + u'/' + rest.mid(at + 6);
}

QString _sha1_bytes(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

std::int64_t book_uid_base(const QString& book_id) {
    const QByteArray d = QCryptographicHash::hash(book_id.toUtf8(), QCryptographicHash::Sha1);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(d[i]);
    const std::int64_t uid = v & 0x7FFFFFFFu;
    return uid == 0 ? 1 : uid;
}

bool ProgressPacer::allow(std::int64_t done, std::int64_t total, double now_sec) {
    const bool edge = _fresh || (total > 0 && done >= total);
    if (!edge && _have_last && now_sec - _last < _interval) return false;
    _fresh = false;
    _have_last = true;
    _last = now_sec;
    return true;
}

// ---------------------------------------------------------------------------------------------
// BooksDbMeta.

json BooksDbMeta::to_dict() const {
    json d = json::object();
    d["etag"] = etag.toStdString();
    d["last_modified"] = last_modified.toStdString();
    d["sha1"] = sha1.toStdString();
    d["url"] = url.toStdString();
    d["updated_at_utc"] = updated_at_utc;
    d["last_download_dir"] = last_download_dir.toStdString();
    return d;
}

QVariantMap BooksDbMeta::to_variant_map() const {
    return QVariantMap{{"etag", etag},
                       {"last_modified", last_modified},
                       {"sha1", sha1},
                       {"url", url},
                       {"updated_at_utc", updated_at_utc},
                       {"last_download_dir", last_download_dir}};
}

BooksDbMeta BooksDbMeta::from_dict(const json& d) {
    if (json_is_empty(d)) return BooksDbMeta{"", "", "", "", 0.0, ""};
    if (!d.is_object()) throw TypeError("catalogue metadata is not an object");
    BooksDbMeta m;
    m.etag = meta_text(member(d, "etag"));
    m.last_modified = meta_text(member(d, "last_modified"));
    m.sha1 = meta_text(member(d, "sha1"));
    m.url = meta_text(member(d, "url"));
    m.updated_at_utc = meta_time(member(d, "updated_at_utc"));
    m.last_download_dir = meta_text(member(d, "last_download_dir"));
    return m;
}

// ---------------------------------------------------------------------------------------------
// Events.

std::shared_ptr<const PublishFn> BookLibraryService::Core::publish_copy() const {
    std::lock_guard g(publish_lock);
    return publish;
}

bool BookLibraryService::Core::stopped() const {
    std::lock_guard g(publish_lock);
    return run_token.cancelled();
}

void BookLibraryService::Core::send(std::int64_t target, std::int64_t opcode,
                                    const QVariant& payload) const {
    const auto fn = publish_copy();
    if (!fn || !*fn) return;
    try {
        (*fn)(target, opcode, payload, 0);
    } catch (...) {
        // A failed send is dropped: the senders of this service report nothing of their own.
        log_current_error(logger, LogLevel::Warning, "[BOOKLIB] ",
                          "a message (target=" + std::to_string(target) + " opcode=" + std::to_string(opcode) +
                              ") could not be sent");
    }
}

void BookLibraryService::Core::emit_state(const QString& reason) const {
    // A state told before the catalogue is read would name no books: it is told once it is.
    when_loaded([self = shared_from_this(), reason] { self->send_state(reason); });
}

void BookLibraryService::Core::send_state(const QString& reason) const {
    if (stopped()) return;
    const auto fn = publish_copy();
    if (!fn || !*fn) return;
    try {
        (*fn)(T_UI, BLE_STATE, QVariantList{snapshot_state(), reason}, 0);
    } catch (...) {
        // As above: nothing is retried.
        log_current_error(logger, LogLevel::Warning, "[BOOKLIB] ", "the library's state could not be sent");
    }
}

void BookLibraryService::Core::emit_error(const QString& msg) const {
    if (stopped()) return;
    send(T_UI, BLE_ERROR, QVariantList{msg});
}

void BookLibraryService::Core::emit_import_playlist(const QString& name, const QString& path,
                                                    const QString& last_dir) const {
    send(T_PLAYLISTS_SERVICE, PL_IMPORT_PLAYLIST_FILE,
         QVariantList{QString(name), QString(path), QString(last_dir)});
}

void BookLibraryService::Core::emit_add_tracks(std::int64_t playlist_id, const QString& path,
                                               const QString& last_dir) const {
    send(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS,
         QVariantList{QVariant::fromValue<qlonglong>(playlist_id), QVariantList{QString(path)},
                      QString(last_dir)});
}

void BookLibraryService::Core::emit_playlists_snapshot_request() const {
    send(T_PLAYLISTS_SERVICE, PL_GET_SNAPSHOT, QVariantList{});
}

void BookLibraryService::Core::emit_cover_ready(std::int64_t uid, const QString& cache_path) const {
    send(T_UI, BLE_COVER_READY, QVariantList{QVariant::fromValue<qlonglong>(uid), cache_path});
}

void BookLibraryService::Core::emit_book_dl_started(std::int64_t uid, std::int64_t total) const {
    send(T_UI, BLE_BOOK_DOWNLOAD_STARTED,
         QVariantList{QVariant::fromValue<qlonglong>(uid), QVariant::fromValue<qlonglong>(total)});
}

void BookLibraryService::Core::emit_book_dl_progress(std::int64_t uid, std::int64_t done,
                                                     std::int64_t total, const QString& phase,
                                                     const QVariantMap& details) const {
    send(T_UI, BLE_BOOK_DOWNLOAD_PROGRESS,
         QVariantList{QVariant::fromValue<qlonglong>(uid), QVariant::fromValue<qlonglong>(done),
                      QVariant::fromValue<qlonglong>(total), QString(phase), details});
}

void BookLibraryService::Core::emit_book_dl_done(std::int64_t uid,
                                                 const QString& playlist_name) const {
    send(T_UI, BLE_BOOK_DOWNLOAD_DONE,
         QVariantList{QVariant::fromValue<qlonglong>(uid), QString(playlist_name)});
}

void BookLibraryService::Core::emit_book_dl_failed(std::int64_t uid, const QString& msg) const {
    send(T_UI, BLE_BOOK_DOWNLOAD_FAILED,
         QVariantList{QVariant::fromValue<qlonglong>(uid), QString(msg)});
}

void BookLibraryService::Core::emit_book_dl_canceled(std::int64_t uid) const {
    send(T_UI, BLE_BOOK_DOWNLOAD_CANCELED, QVariantList{QVariant::fromValue<qlonglong>(uid)});
}

void BookLibraryService::Core::start_worker(const std::string& name, std::function<void()> body) {
    if (!workers.start(name, [body = std::move(body)](const CancelToken&) { body(); }))
        throw Error("cannot start the thread " + name);
}

void BookLibraryService::Core::when_loaded(std::function<void()> fn) const {
    {
        std::lock_guard g(load_lock);
        if (!loaded) {
            after_load.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void BookLibraryService::Core::start_load() {
    auto self = shared_from_this();
    if (!workers.start("booklib-load", [self](const CancelToken&) { self->load_in_background(); })) load_in_background();
}

void BookLibraryService::Core::load_in_background() {
    try {
        // A refresh that comes meanwhile waits: the file, its metadata and the catalogue in
        // memory stay of one piece.
        std::lock_guard one_at_a_time(refresh_lock);
        load_local_db();
    } catch (const CatalogueReadCancelled&) {
        // The service went while it read: the quit does not wait for the catalogue.
    } catch (...) {
        log_current_error(logger, LogLevel::Error, "[BOOKLIB] ", "the book catalogue could not be read");
    }
    finish_loading();
}

void BookLibraryService::Core::finish_loading() {
    // What waited runs in arrival order; what comes while it runs joins the end of the line, so
    // nothing overtakes what came before it.
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard g(load_lock);
            if (after_load.empty()) {
                loaded = true;
                break;
            }
            batch.swap(after_load);
        }
        for (auto& fn : batch) {
            try {
                fn();
            } catch (...) {
                log_current_error(logger, LogLevel::Warning, "[BOOKLIB] ", "a request held for the catalogue failed");
            }
        }
    }
    loaded_event.set();
}

void BookLibraryService::Core::startup_refresh_worker(const CancelToken& stop) {
    // A stop during the wait ends it: the refresh would not run anyway.
    if (stop.wait_for(startup_delay_sec)) return;
    try {
        if (refresh_remote_db(true, 6.0)) emit_state(QStringLiteral("remote_updated"));
    } catch (const std::exception& e) {
        emit_error(QStringLiteral("Book library refresh failed: ") + QString::fromUtf8(e.what()));
    }
}

// ---------------------------------------------------------------------------------------------
// Snapshot, metadata and catalogue.

QVariantMap BookLibraryService::Core::snapshot_state() const {
    BookCatalogueRef catalogue;
    QVariantMap meta_map;
    QVariantMap refused;
    {
        std::lock_guard g(lock);
        catalogue = books;  // shared: the catalogue is only ever replaced
        meta_map = meta.to_variant_map();
        refused = refusal;
    }
    // The books travel as the one catalogue every holder shares; its plain list of maps is made
    // only where one is asked for (QVariant::toList).
    QVariantMap snap{{"books", catalogue_variant(std::move(catalogue))}, {"meta", meta_map}};
    // Only while a refusal stands, so that the window can say why the books are not those.
    if (!refused.isEmpty()) snap.insert(QStringLiteral("catalogue_refused"), refused);
    return snap;
}

void BookLibraryService::Core::load_meta() {
    std::lock_guard g(lock);
    if (!std::filesystem::exists(meta_path)) return;
    try {
        const auto bytes = read_whole_file(meta_path);
        if (!bytes) throw IoError("cannot read the catalogue metadata");
        const json doc = parse_stored_json(*bytes);
        if (doc.is_discarded()) throw ValueError("the catalogue metadata is not JSON");
        BooksDbMeta m = BooksDbMeta::from_dict(doc);
        if (m.url.isEmpty()) m.url = remote_url;
        meta = m;
    } catch (const std::exception&) {
        meta = BooksDbMeta{};
        meta.url = remote_url;
    }
}

void BookLibraryService::Core::save_meta() {
    {
        std::lock_guard g(lock);
        ++meta_version;
    }
    queue_save([self = shared_from_this()] { self->write_meta(); });
}

void BookLibraryService::Core::write_meta() {
    std::string text;
    std::uint64_t version = 0;
    {
        std::lock_guard g(lock);
        if (meta_written == meta_version) return;
        text = meta.to_dict().dump(2, ' ', false, json::error_handler_t::replace);
        version = meta_version;
    }
    // Written without the lock: the sync must hold up no snapshot, import or export.
    try {
        std::filesystem::create_directories(meta_path.parent_path());
        write_file_atomic(meta_path, text);
        std::lock_guard g(lock);
        meta_written = version;
    } catch (const std::exception& e) {
        log_line(logger, LogLevel::Warning, "[BOOKLIB] ",
                 std::string("cannot save the catalogue metadata: ") + e.what());
    }
}

void BookLibraryService::Core::queue_save(std::function<void()> job) {
    {
        std::lock_guard g(save_lock);
        save_queue.push_back(std::move(job));
        if (saving) return;
        saving = true;
    }
    if (workers.start("booklib-save", [self = shared_from_this()](const CancelToken&) { self->run_saves(); })) return;
    log_line(logger, LogLevel::Warning, "[BOOKLIB] ", "cannot start the thread booklib-save; the book library saves here");
    run_saves();
}

void BookLibraryService::Core::run_saves() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard g(save_lock);
            if (save_queue.empty()) {
                saving = false;
                saves_done.notify_all();
                return;
            }
            job = std::move(save_queue.front());
            save_queue.pop_front();
        }
        try {
            job();
        } catch (...) {
            log_current_error(logger, LogLevel::Warning, "[BOOKLIB] ", "a book library save failed");
        }
    }
}

bool BookLibraryService::Core::wait_saved(double seconds) {
    std::unique_lock g(save_lock);
    return saves_done.wait_for(g, std::chrono::duration<double>(seconds), [this] { return !saving; });
}

void BookLibraryService::Core::write_default_db(const QByteArray& text) {
    try {
        std::filesystem::create_directories(db_path.parent_path());
        if (std::filesystem::exists(db_path)) return;
        // Only into a free name: a refresh may have put the remote catalogue there since.
        AtomicFileWriter out(db_path);
        out.write(text);
        out.commit_new();
    } catch (const FileExistsError&) {
        // The refresh's file stays.
    } catch (const std::exception& e) {
        log_line(logger, LogLevel::Warning, "[BOOKLIB] ",
                 std::string("cannot write the example catalogue: ") + e.what());
    }
}

QString BookLibraryService::Core::compute_local_sha1() const {
    try {
        // A piece at a time: the file may be larger than any catalogue that is read.
        const RegularFileOpen f =
            open_regular_file(path_text(db_path), std::numeric_limits<qint64>::max(), &downloads_root);
        if (f.outcome != RegularFileRead::Outcome::Read) return QString("");
        QCryptographicHash digest(QCryptographicHash::Sha1);
        std::vector<char> piece(256 * 1024);
        for (;;) {
            const ssize_t n = ::read(f.fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return QString("");
            }
            if (n == 0) break;
            digest.addData(QByteArrayView(piece.data(), static_cast<qsizetype>(n)));
        }
        return QString::fromLatin1(digest.result().toHex());
    } catch (...) {
        return QString("");  // an unreadable file has no digest
    }
}

std::optional<QByteArray> BookLibraryService::Core::read_catalogue_file(bool& missing) {
    using O = RegularFileRead::Outcome;
    constexpr std::int64_t max = BookLibraryService::MAX_CATALOGUE_BYTES;
    // Where another program holds a lease on the file, the read waits until it lets go, as any
    // reader's does, unless the service goes meanwhile.
    RegularFileRead r = read_regular_file(path_text(db_path), max, &downloads_root);
    missing = r.outcome == O::Missing;
    const auto unreadable = [this](const std::string& why) {
        log_line(logger, LogLevel::Warning, "[BOOKLIB] ",
                 "the catalogue file cannot be read (" + why + "); the library is empty");
        return std::nullopt;
    };
    switch (r.outcome) {
        case O::Read:
            return std::move(r.bytes);
        case O::Missing:
            return std::nullopt;
        case O::NotRegular:
            return unreadable("it is no regular file");
        case O::TooLarge:
            file_refusal = refuse(QStringLiteral("file"), QStringLiteral("size"), double(max),
                                  "the catalogue file holds more than " + std::to_string(max) +
                                      " bytes; it was not read, and the library is empty");
            return std::nullopt;
        case O::Failed:
            if (r.error == ECANCELED && downloads_root.cancelled()) throw CatalogueReadCancelled();
            return unreadable(std::strerror(r.error));
    }
    return std::nullopt;
}

void BookLibraryService::Core::stand_refusal(QVariantMap refused) {
    {
        std::lock_guard g(lock);
        refusal = std::move(refused);
    }
    emit_state(QStringLiteral("catalogue_refused"));
}

QVariantMap BookLibraryService::Core::refuse(const QString& source, const QString& reason, double limit,
                                             const std::string& why) const {
    log_line(logger, LogLevel::Warning, "[BOOKLIB] ", "book catalogue refused: " + why);
    return QVariantMap{{QStringLiteral("source"), source}, {QStringLiteral("reason"), reason},
                       {QStringLiteral("limit"), limit}};
}

void BookLibraryService::Core::load_local_db() {
    // A first start reads the example catalogue from memory; the file and the metadata that
    // records its digest are written after, on a worker.
    bool missing = false;
    std::optional<QByteArray> bytes = read_catalogue_file(missing);
    std::optional<QByteArray> example;
    if (missing) {
        example = QByteArray::fromStdString(example_catalogue().dump(2));
        bytes = example;
    }
    bool wants_digest = false;
    {
        std::lock_guard g(lock);
        wants_digest = meta.sha1.isEmpty();
    }
    // Hashed without the lock: up to the limit of bytes must not hold up the state's export.
    // The text's digest is the file's (no refresh writes it while this holds refresh_lock),
    // except for the example text, which no file holds yet.
    QString text_sha1;
    std::optional<QString> file_sha1;
    if (wants_digest) {
        if (bytes) text_sha1 = _sha1_bytes(*bytes);
        file_sha1 = example ? QString("") : bytes ? text_sha1 : compute_local_sha1();
    }
    bool save = false;
    if (bytes) {
        std::lock_guard g(lock);
        // An import that came first set the digest it stored, empty or not, as it would have
        // after a load at construction.
        if (wants_digest && meta.sha1.isEmpty() && imports == 0) {
            meta.sha1 = text_sha1;
            save = true;
        }
    }
    // The example file first, then the metadata that records its digest; the start waits for
    // neither sync.
    if (example || save)
        queue_save([self = shared_from_this(), example] {
            if (self->before_start_save) self->before_start_save();
            if (example) self->write_default_db(*example);
        });
    if (save) save_meta();
    const std::int64_t text_bytes = bytes ? std::int64_t(bytes->size()) : 0;
    install_catalogue(std::move(bytes), std::move(file_sha1));
    {
        std::lock_guard g(lock);
        log_line(logger, LogLevel::Info, "[BOOKLIB] ",
                 "book catalogue loaded: " + std::to_string(books->size()) + " books from " +
                     std::to_string(text_bytes) + " bytes");
    }
}

namespace {

// Gives the pages freed since back to the system: reading a large catalogue leaves megabytes of
// small freed blocks (its entries' documents and texts) in the heap, which the allocator would
// otherwise keep resident for the life of the program.
void release_freed_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

std::optional<BookCatalogueRef> BookLibraryService::Core::prepare_catalogue(QByteArray text, const QString& source,
                                                                            QVariantMap& refusal) {
    // The entries are read one at a time straight into the compact catalogue, in the
    // catalogue's order: no document of the whole catalogue is built, and no book keeps texts of
    // its own.
    BookCatalogue::Builder builder(static_cast<std::size_t>(text.size()));
    struct Read {
        SortKey key;
        std::int64_t uid_base = 0;
    };
    std::vector<Read> read;
    const json empty_entry = json::object();
    try {
        const bool found = read_json_list(
            std::string_view(text.constData(), static_cast<std::size_t>(text.size())), JsonSyntax::Standard, "books",
            [&builder, &read] {
                builder.clear();
                read.clear();
            },
            [this, &builder, &read, &empty_entry](const json& e) {
                if (downloads_root.cancelled()) throw CatalogueReadCancelled();
                BookItem b;
                try {
                    b = book_from_dict(json_is_empty(e) ? empty_entry : e);
                } catch (const std::exception&) {
                    return;  // an entry that cannot be read is left out; the others still load
                }
                read.push_back({{lower_utf8(b.author), lower_utf8(b.title), lower_utf8(b.book_id)},
                                book_uid_base(b.book_id)});
                try {
                    builder.add(b);
                } catch (...) {
                    read.pop_back();
                    throw;
                }
            });
        if (!found) return std::nullopt;
        // The text goes before the catalogue is finished, where nobody else holds it.
        text = QByteArray();
    } catch (const JsonDepthError&) {
        refusal = refuse(source, QStringLiteral("depth"), double(JSON_MAX_DEPTH),
                         std::string(source == QLatin1String("file") ? "the catalogue file" : "the downloaded catalogue") +
                             " nests deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
        return std::nullopt;
    } catch (const ValueError&) {
        return std::nullopt;  // no JSON: no list of books
    }

    std::vector<std::size_t> order(read.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&read](std::size_t a, std::size_t b) { return read[a].key < read[b].key; });
    builder.reorder(order);
    std::set<std::int64_t> used;
    for (std::size_t k = 0; k < order.size(); ++k) {
        std::int64_t uid = read[order[k]].uid_base;
        while (used.count(uid)) {
            uid = (uid + 1) & 0x7FFFFFFF;
            if (uid == 0) uid = 1;
        }
        used.insert(uid);
        builder.set_uid(k, uid);
    }
    return builder.finish();
}

void BookLibraryService::Core::install_prepared(BookCatalogueRef prepared, QVariantMap refused,
                                                std::optional<QString> file_sha1) {
    if (!file_sha1) {
        bool wanted = false;
        {
            std::lock_guard g(lock);
            wanted = meta.sha1.isEmpty();
        }
        // The whole file is hashed without the lock, which snapshots, imports and exports take
        // on the bus thread; the file stays as it is meanwhile (its writers hold refresh_lock,
        // as the callers here do).
        if (wanted) file_sha1 = compute_local_sha1();
    }
    BookCatalogueRef replaced;
    {
        std::lock_guard g(lock);
        replaced = std::exchange(books, prepared ? std::move(prepared) : BookCatalogue::empty());
        refusal = std::move(refused);
        if (meta.sha1.isEmpty() && file_sha1) {
            meta.sha1 = std::move(*file_sha1);
            save_meta();
        }
    }
    // The replaced catalogue goes once its last snapshot does, after the lock is let go here;
    // what reading the new one left freed is handed back either way.
    replaced.reset();
    release_freed_memory();
}

void BookLibraryService::Core::install_catalogue(std::optional<QByteArray> text, std::optional<QString> file_sha1) {
    QVariantMap refused = std::exchange(file_refusal, QVariantMap());
    std::optional<BookCatalogueRef> prepared;
    if (text) prepared = prepare_catalogue(std::move(*text), QStringLiteral("file"), refused);
    install_prepared(prepared ? std::move(*prepared) : BookCatalogue::empty(), std::move(refused),
                     std::move(file_sha1));
}

std::optional<BookItem> BookLibraryService::Core::find_book_by_uid(std::int64_t uid) const {
    BookCatalogueRef catalogue;
    {
        std::lock_guard g(lock);
        catalogue = books;
    }
    const std::optional<std::size_t> at = catalogue->index_of(uid);
    if (!at) return std::nullopt;
    return catalogue->book(*at);
}

namespace {

// The body of a catalogue being stored beside its parse: the bytes go to the atomic writer's
// temporary and to the disk on the thread "booklib-store", which owns this, so a store left
// behind by its wait touches nothing of the refresh.
struct CatalogueStore {
    QByteArray body;
    std::filesystem::path path;
    std::unique_ptr<AtomicFileWriter> out;
    std::exception_ptr error;
};

}  // namespace

bool BookLibraryService::Core::refresh_remote_db(bool force, double timeout_sec) {
    QString url;
    {
        std::lock_guard g(lock);
        url = remote_url;
    }
    if (!is_catalogue_configured(url)) {
        if (!told_unconfigured.exchange(true))
            log_line(logger, LogLevel::Info, "[BOOKLIB] ",
                     "no book catalogue is configured; the library keeps its local catalogue");
        return false;
    }
    // One refresh at a time: the file, its metadata and the catalogue in memory come from the
    // same answer.
    std::lock_guard one_at_a_time(refresh_lock);
    HttpRequest req = make_request(url);
    {
        std::lock_guard g(lock);
        // A stored validator that a request line cannot carry is left out, like any header the
        // request would refuse.
        if (!force && !meta.etag.isEmpty() && !has_control_char(meta.etag))
            req.add_header("If-None-Match", meta.etag.toStdString());
        if (!force && !meta.last_modified.isEmpty() && !has_control_char(meta.last_modified))
            req.add_header("If-Modified-Since", meta.last_modified.toStdString());
    }
    req.set_timeout(timeout_sec);
    req.fail_on_error_status = false;

    auto response = HttpResponse::open(req);
    const int status = response->status();
    if (status == 304) {
        response->close();
        return false;
    }
    if (status < 200 || status > 299) {
        response->close();
        throw HttpStatusError(status, response->reason(), response->url());
    }
    // The digest is taken as the body arrives, a piece at a time, while the server sends on.
    QByteArray body;
    QCryptographicHash digest(QCryptographicHash::Sha1);
    {
        const auto refused = [this](const char* reason, double limit, const std::string& why) {
            stand_refusal(refuse(QStringLiteral("download"), QString::fromLatin1(reason), limit, why));
        };
        constexpr std::int64_t max = BookLibraryService::MAX_CATALOGUE_BYTES;
        const std::string too_large = "HTTP response body exceeds " + std::to_string(max) + " bytes";
        const std::int64_t announced = response->content_length().value_or(0);
        if (announced > max) {
            response->close();
            refused("size", double(max), "the downloaded catalogue announces more than " + std::to_string(max) + " bytes");
            throw HttpError(too_large);
        }
        body.reserve(static_cast<qsizetype>(announced > 0 ? announced : 0));
        std::vector<char> piece(256 * 1024);
        for (;;) {
            std::size_t n = 0;
            try {
                n = response->read(piece.data(), piece.size());
            } catch (const HttpTimeoutError&) {
                response->close();
                refused("stalled", timeout_sec,
                        "the downloaded catalogue sent nothing for " + format_float_repr(timeout_sec) +
                            " s after " + std::to_string(body.size()) + " bytes");
                throw;
            }
            if (n == 0) break;
            if (std::int64_t(body.size()) + std::int64_t(n) > max) {
                response->close();
                refused("size", double(max), "the downloaded catalogue holds more than " + std::to_string(max) + " bytes");
                throw HttpError(too_large);
            }
            body.append(piece.data(), static_cast<qsizetype>(n));
            digest.addData(QByteArrayView(piece.data(), static_cast<qsizetype>(n)));
        }
    }
    response->close();
    const QString etag = strip_blanks(QString::fromStdString(response->headers().value_or("etag")));
    const QString last_mod =
        strip_blanks(QString::fromStdString(response->headers().value_or("last-modified")));
    if (body.isEmpty()) return false;
    const QString new_sha = QString::fromLatin1(digest.result().toHex());
    if (!force) {
        QString old_sha;
        {
            std::lock_guard g(lock);
            old_sha = meta.sha1;
        }
        // Hashed without the lock; the file cannot change meanwhile (this holds refresh_lock).
        if (old_sha.isEmpty()) old_sha = compute_local_sha1();
        std::lock_guard g(lock);
        if (!old_sha.isEmpty() && new_sha == old_sha) {
            // The same catalogue: nothing to parse or store.
            if (!etag.isEmpty()) meta.etag = etag;
            if (!last_mod.isEmpty()) meta.last_modified = last_mod;
            meta.url = url;
            meta.updated_at_utc = wall_clock_now();
            save_meta();
            return false;
        }
    }

    // The body goes to the disk on a thread of its own while this one parses it and builds the
    // books; it replaces the file only once the parse has shown a catalogue.
    auto store = std::make_shared<CatalogueStore>();
    store->body = body;
    store->path = db_path;
    WorkerThread storer;
    storer.start("booklib-store", [store] {
        try {
            std::filesystem::create_directories(store->path.parent_path());
            store->out = std::make_unique<AtomicFileWriter>(store->path);
            store->out->write(store->body);
            // The commit's own sync then finds nothing left to wait for.
            if (::fsync(store->out->fd()) != 0) throw IoError("cannot sync '" + store->path.string() + "': " + std::strerror(errno));
        } catch (...) {
            store->error = std::current_exception();
        }
    });
    // Parsed without the lock: a large catalogue must not hold up snapshots.
    QVariantMap too_deep;
    std::optional<BookCatalogueRef> prepared = prepare_catalogue(std::move(body), QStringLiteral("download"), too_deep);
    if (!storer.join_for(CATALOGUE_STORE_WAIT_SEC)) throw IoError("the catalogue could not be stored in time");
    if (!too_deep.isEmpty()) {
        stand_refusal(std::move(too_deep));
        throw ValueError("the remote catalogue nests deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
    }
    if (!prepared) throw ValueError("the remote catalogue is not a list of books");
    if (store->error) std::rethrow_exception(store->error);
    store->out->commit();
    {
        std::lock_guard g(lock);
        meta.etag = etag;
        meta.last_modified = last_mod;
        meta.sha1 = new_sha;
        meta.url = url;
        meta.updated_at_utc = wall_clock_now();
        save_meta();
    }
    // The file now holds exactly these bytes: the catalogue built above is its content.
    install_prepared(std::move(*prepared), {}, new_sha);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The service object.

BookLibraryService::BookLibraryService(std::shared_ptr<MediaCacheService> media_cache,
                                       BookLibraryServiceOptions options)
    : _core(std::make_shared<Core>()) {
    Core& c = *_core;
    c.logger = options.logger;
    c.media_cache = std::move(media_cache);
    c.db_path = options.books_db_file;
    c.meta_path = c.db_path;
    c.meta_path += ".meta.json";
    const QString given = strip_blanks(options.remote_db_url);
    c.remote_url = _github_blob_to_raw(given.isEmpty() ? DEFAULT_REMOTE_DB_URL() : given);
    std::filesystem::create_directories(options.book_covers_dir);
    c.cover_cache_dir = options.book_covers_dir;
    c.playlists_dir = options.book_playlists_dir;
    c.meta = BooksDbMeta{};
    c.meta.url = c.remote_url;
    for (const auto& h : DEFAULT_HEADERS) c.http_headers.emplace_back(h[0], h[1]);
    c.sleeper = std::move(options.sleeper);
    c.startup_delay_sec = std::max(0.0, options.startup_refresh_delay_sec);
    c.before_start_save = std::move(options.before_start_save);
    c.load_meta();
    // A folder that cannot be made fails the construction, as before the catalogue is read.
    std::filesystem::create_directories(c.db_path.parent_path());
    c.start_load();
}

BookLibraryService::~BookLibraryService() {
    _core->downloads_root.cancel();
    // A catalogue still being read stops at its next entry; the wait keeps that read from
    // running on into the program's exit, past the static objects it reads.
    _core->loaded_event.wait_for(CATALOGUE_READ_STOP_WAIT_SEC);
    // What was asked to be saved reaches the disk before the program ends: the metadata holds
    // the folder of the last download, which no other file keeps.
    if (!_core->wait_saved(SAVE_WAIT_SEC))
        log_line(_core->logger, LogLevel::Error, "[BOOKLIB] ",
                 "the book library's metadata was not saved in time; the last changes may be lost");
}

void BookLibraryService::start(PublishFn publish) {
    CancelToken token;
    {
        std::lock_guard g(_core->publish_lock);
        _core->publish = std::make_shared<const PublishFn>(std::move(publish));
        _core->run_token = _core->downloads_root.child();
        token = _core->run_token;
    }
    auto self = _core;
    _core->start_worker("booklib-refresh", [self, token] { self->startup_refresh_worker(token); });
}

void BookLibraryService::stop() noexcept {
    std::lock_guard g(_core->publish_lock);
    _core->run_token.cancel();
    _core->publish.reset();
}

QVariantMap BookLibraryService::snapshot_state() const { return _core->snapshot_state(); }

QByteArray BookLibraryService::export_state_bytes() const {
    std::lock_guard g(_core->lock);
    json root = json::object();
    root["meta"] = _core->meta.to_dict();
    return QByteArray::fromStdString(dump_spaced(root));
}

bool BookLibraryService::import_state_bytes(const QByteArray& blob) {
    BooksDbMeta imported;
    try {
        const QByteArray bytes = blob.isEmpty() ? QByteArray("{}") : blob;
        // A byte-order mark is no JSON; the decoding below would drop it silently.
        if (bytes.startsWith("\xEF\xBB\xBF")) return false;
        // Invalid sequences become U+FFFD rather than failing the import.
        const QByteArray text = QString::fromUtf8(bytes).toUtf8();
        const json doc = parse_stored_json(text);
        if (doc.is_discarded()) return false;
        const json root = json_is_empty(doc) ? json::object() : doc;
        if (!root.is_object()) return false;
        const json& m = member(root, "meta");
        imported = BooksDbMeta::from_dict(json_is_empty(m) ? json::object() : m);
    } catch (const std::exception& e) {
        if (is_resource_failure(e)) throw;
        return false;
    }
    {
        std::lock_guard g(_core->lock);
        Core& c = *_core;
        ++c.imports;
        // A build without a catalogue takes none from a stored state either: the address there
        // is an earlier build's, which this build does not vouch for.
        if (!imported.url.isEmpty() && is_catalogue_configured(c.remote_url))
            c.remote_url = _github_blob_to_raw(imported.url);
        c.meta.etag = imported.etag;
        c.meta.last_modified = imported.last_modified;
        c.meta.sha1 = imported.sha1;
        c.meta.url = c.remote_url;
        c.meta.updated_at_utc = imported.updated_at_utc;
        c.save_meta();
    }
    _core->emit_state(QStringLiteral("import"));
    return true;
}

namespace {

// Whether a stored blob is the writer's: a JSON object whose "meta" is an object of the catalogue
// metadata's texts and its finite time (keys it does not know are passed over, as the import
// passes over them). A value the writer never writes is damage: nothing is taken from such a blob.
bool stored_state_as_written(const QByteArray& blob, std::string& why) {
    const json doc = parse_stored_json(blob);
    if (doc.is_discarded()) {
        why = "not JSON";
        return false;
    }
    const json* meta = doc.is_object() ? &member(doc, "meta") : nullptr;
    if (!meta || !meta->is_object()) {
        why = "no catalogue metadata";
        return false;
    }
    for (const char* key : {"etag", "last_modified", "sha1", "url", "last_download_dir"}) {
        if (!member(*meta, key).is_string()) {
            why = std::string("\"") + key + "\" is missing or no text";
            return false;
        }
    }
    const json& time = member(*meta, "updated_at_utc");
    if (!time.is_number() || !std::isfinite(time.get<double>())) {
        why = "\"updated_at_utc\" is missing or no finite number";
        return false;
    }
    return true;
}

}  // namespace

BlobRead BookLibraryService::import_stored_state(const QByteArray& blob) {
    try {
        std::string why;
        if (!blob.isEmpty() && !stored_state_as_written(blob, why))
            return BlobRead::damaged("the book library state cannot be read: " + why);
        if (import_state_bytes(blob)) return BlobRead::read();
        return BlobRead::damaged("the book library state cannot be read");
    } catch (const std::exception& e) {
        if (!is_resource_failure(e)) throw;
        _core->stored_state_withheld = true;
        return BlobRead::unavailable(e.what());
    }
}

bool BookLibraryService::stored_state_withheld() const { return _core->stored_state_withheld.load(); }

bool BookLibraryService::refresh_remote_db(bool force, double timeout_sec) {
    return _core->refresh_remote_db(force, timeout_sec);
}

QString BookLibraryService::get_last_download_dir() const {
    std::lock_guard g(_core->lock);
    return _core->meta.last_download_dir.isEmpty() ? QString("") : _core->meta.last_download_dir;
}

std::optional<BookItem> BookLibraryService::find_book_by_uid(std::int64_t uid) const {
    return _core->find_book_by_uid(uid);
}

bool BookLibraryService::wait_idle(double seconds) { return _core->workers.join_for(seconds); }

void BookLibraryService::when_catalogue_loaded(std::function<void()> fn) { _core->when_loaded(std::move(fn)); }

bool BookLibraryService::wait_catalogue_loaded(double seconds) { return _core->loaded_event.wait_for(seconds); }

const std::filesystem::path& BookLibraryService::db_path() const { return _core->db_path; }
const std::filesystem::path& BookLibraryService::meta_path() const { return _core->meta_path; }

QString BookLibraryService::remote_url() const {
    std::lock_guard g(_core->lock);
    return _core->remote_url;
}

BooksDbMeta BookLibraryService::meta() const {
    std::lock_guard g(_core->lock);
    return _core->meta;
}

std::vector<std::pair<std::string, std::string>> BookLibraryService::_http_headers() const {
    return _core->http_headers;
}

}  // namespace vantoli
