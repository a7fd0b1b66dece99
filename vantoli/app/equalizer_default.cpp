/*
 * Finds the default equalizer plug-in and, when none is installed, gets one by download or from a
 * file the user picks. The manager tries the marker file first, then searches the plug-ins folder
 * by name, then asks. A download runs in a worker on its own thread, which fetches a zip archive,
 * compares its digest, unpacks it in a temporary folder and copies the matching library into
 * place. The worker reports through queued signals; their handlers fill the result that the caller
 * reads once the progress dialog has closed. The marker remembers the choice for later lookups.
 */
#include "vantoli/app/equalizer_default.h"

#include <sys/stat.h>
#include <zip.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "vantoli/app/equalizer_dialogs.h"
#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/atomic_file.h"
#include "vantoli/core/errors.h"

#ifndef VANTOLI_EQ_URL
// The build can define this and the three settings below; default_equalizer_deployment() is where
// they enter the program.
#define VANTOLI_EQ_URL ""
#endif
#ifndef VANTOLI_EQ_REFERER
#define VANTOLI_EQ_REFERER ""
#endif
#ifndef VANTOLI_EQ_ARCHIVE_PASSWORD
#define VANTOLI_EQ_ARCHIVE_PASSWORD ""
#endif
#ifndef VANTOLI_EQ_ARCHIVE_SHA256
#define VANTOLI_EQ_ARCHIVE_SHA256 ""
#endif

namespace vantoli {

namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "[EQ-DEFAULT] ";
// Upper bound of one network read. Cancellation and progress are handled once per read, so a
// larger chunk makes both coarser.
constexpr qint64 kChunk = 8192;

// The context string is part of the lookup key: if it differs from the one in the translation
// files, Qt returns the source text untranslated.
QString tr_eq(const char* text) { return QCoreApplication::translate("EqualizerDefaultWindow", text); }

fs::path to_path(const QString& s) { return fs::path(s.toStdString()); }

// The kind of a failure, as the worker's failure line names it.
QString kind_of(const std::exception& e) {
    // The first match wins, so a type has to be tested before any base class of it. An exception
    // that matches none of these falls through to RuntimeError.
    if (dynamic_cast<const FileNotFoundError*>(&e)) return "FileNotFoundError";
    if (dynamic_cast<const HttpError*>(&e)) return "HTTPError";
    if (dynamic_cast<const IoError*>(&e)) return "OSError";
    if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
    if (dynamic_cast<const fs::filesystem_error*>(&e)) return "OSError";
    return "RuntimeError";
}

// Looks at the end of the name alone: "EQ.SO" passes, "libeq.so.1" does not.
bool has_so_extension(const QString& name) { return name.endsWith(".so", Qt::CaseInsensitive); }

// Copies the file's content, permissions and modification time to a new file beside `target` and
// puts it in place of `target` in one step (the atomic writer): a plug-in library that is loaded
// right now is never overwritten under the process that maps it.
void install_file(const QString& source, const QString& target) {
    // Tested apart from open() so that a missing source is reported as FileNotFoundError and not
    // as a general IoError. exists() follows links, so a dangling link counts as missing.
    const QFileInfo src(source);
    if (!src.exists()) throw FileNotFoundError("No such file or directory: " + quoted(source).toStdString());
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw IoError("cannot copy " + quoted(source).toStdString() + " to " + quoted(target).toStdString() + ": " +
                      in.errorString().toStdString());
    // `target` keeps its old content until commit(), so a throw from the copy loop leaves an
    // installed plug-in as it was.
    AtomicFileWriter out(to_path(target));
    char buf[65536];
    for (;;) {
        const qint64 got = in.read(buf, sizeof buf);
        if (got < 0) throw IoError("cannot read " + quoted(source).toStdString() + ": " + in.errorString().toStdString());
        if (got == 0) break;
        out.write(buf, static_cast<std::size_t>(got));
    }
    struct stat st {};
    // Asks the open handle and not the path, so mode and times belong to the very file that was
    // read. If this fails, the copy goes ahead without them.
    if (::fstat(in.handle(), &st) == 0) {
        ::fchmod(out.fd(), st.st_mode & 07777);
        // futimens() takes the access time first, then the modification time. It is called after
        // the last write because a later write would move the modification time again.
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.fd(), times);
    }
    out.commit();
}

// An entry name of the archive as a path inside the extraction folder: drive letters, leading
// separators and empty, "." and ".." parts dropped, characters Windows forbids replaced by "_",
// trailing dots and spaces of each part removed. Empty when nothing is left.
QStringList safe_parts(const QString& entry_name) {
    // Example: "C:\eq\..\lib?.so. " is split into "C:", "eq", ".." and "lib?.so. ", and comes out
    // as "eq", "lib_.so". A ".." is dropped, not resolved, so "a/../b" gives "a/b" and not "b".
    QString name = entry_name;
    name.replace('\\', '/');
    QStringList out;
    const QStringList parts = name.split('/', Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size(); ++i) {
        QString part = parts[i];
        // Applies to a leading part that is just the drive. In "C:eq.so" the colon is replaced
        // instead, which gives "C_eq.so".
        if (i == 0 && part.size() == 2 && part[1] == ':' && part[0].isLetter()) continue;  // a drive
        if (part == "." || part == "..") continue;
        for (QChar& c : part)
            if (c.unicode() < 0x20 || QStringLiteral("<>:\"|?*").contains(c)) c = '_';
        while (!part.isEmpty() && (part.endsWith('.') || part.endsWith(' '))) part.chop(1);
        // A part such as "..." or ".. " passes the test for dots above but is trimmed to nothing,
        // so it goes here. As the trimming takes all trailing dots, it cannot turn a part into
        // "..".
        if (part.isEmpty()) continue;
        out.append(part);
    }
    return out;
}

// Returns a copy because libzip owns the text: the archive handle is closed while the exception
// that carries the message is still on its way.
std::string zip_message(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// zip_discard() closes without writing anything back, which suits archives opened read-only.
struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
// An entry handle has to be closed before its archive. _extract() gets this from the order of
// declaration, as locals are destroyed in reverse.
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

// Puts text in single quotes, or in double quotes if it holds a single quote and no double one:
// it's becomes "it's". With both kinds present, single quotes enclose it and the inner ones get a
// backslash. Line breaks and tabs are escaped, so a path containing them stays on one log line.
QString quoted(const QString& text) {
    const QChar q = text.contains('\'') && !text.contains('"') ? QChar('"') : QChar('\'');
    QString out(q);
    for (const QChar c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == q)
            out += QString("\\") + q;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out + q;
}

EqualizerDeployment default_equalizer_deployment() {
    return EqualizerDeployment{QString::fromLatin1(DefaultEQPluginManager::PLUGIN_NAME), VANTOLI_EQ_URL, VANTOLI_EQ_REFERER,
                               QByteArray(VANTOLI_EQ_ARCHIVE_PASSWORD), QByteArray(VANTOLI_EQ_ARCHIVE_SHA256)};
}

EqualizerHttpHeaders equalizer_download_headers(const EqualizerDeployment& deployment) {
    return {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}, {"Referer", deployment.referer}};
}

// ---------------------------------------------------------------------------------------------
// The download worker

PluginDownloadWorker::PluginDownloadWorker(QString url_, EqualizerHttpHeaders headers_, QString plugin_name_,
                                           QString plugins_dir_, QByteArray archive_password,
                                           QByteArray archive_sha256)
    : QObject(nullptr),
      url(std::move(url_)),
      headers(std::move(headers_)),
      plugin_name(std::move(plugin_name_)),
      plugins_dir(std::move(plugins_dir_)),
      _password(std::move(archive_password)),
      _sha256(archive_sha256.trimmed().toLower()) {}

// Emits on the calling thread and writes nothing itself; the manager's _log() slot turns the
// signal into a log line.
void PluginDownloadWorker::_log(const QString& level, const QString& message) {
    Q_EMIT log(level.isEmpty() ? QStringLiteral("info") : level, message);
}

// Called from the GUI thread while run() is busy on its own. It sets a flag that the download loop
// tests after a read returns, so a read that is waiting for data is not interrupted, and the steps
// after the loop do not look at the flag.
void PluginDownloadWorker::cancel() {
    _cancel.cancel();
    _log("info", "download cancellation requested");
}

// Turns a std::exception from the installation into an error signal, since nothing above this call
// on the worker thread would report it to the user.
void PluginDownloadWorker::run() {
    _log("info", "worker started url=" + quoted(url) + " target_dir=" + quoted(plugins_dir));
    try {
        _download_and_install();
    } catch (const std::exception& e) {
        const QString message = QString::fromStdString(e.what());
        _log("error", "worker failed: " + kind_of(e) + ": " + message);
        Q_EMIT error(message);
    }
    // Reached after success, failure and cancellation alike. A cancelled run emits neither success
    // nor error, so finished is the one signal common to all three.
    _log("debug", "worker finished");
    Q_EMIT finished();
}

// Returns the first library whose name contains plugin_name, ignoring case: "Foo" matches
// "libfoo-x64.so". The folder part of the path is not compared.
std::optional<QString> PluginDownloadWorker::_find_plugin(const QString& directory, const QString& plugin_name) {
    QStringList found;
    QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) found.append(it.next());
    // QDirIterator promises no order. Sorting makes the choice repeatable when several libraries
    // match: "a/eq.so" is taken before "b/eq.so".
    found.sort();
    const QString want = plugin_name.toLower();
    for (const QString& path : found) {
        const QFileInfo info(path);
        if (has_so_extension(info.fileName()) && info.completeBaseName().toLower().contains(want)) return path;
    }
    return std::nullopt;
}

// Unpacks into extract_dir, which the first usable entry creates. For an archive without one the
// folder does not come into being, and the search that follows finds nothing.
void PluginDownloadWorker::_extract(const QString& zip_path, const QString& extract_dir) {
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> za(zip_open(zip_path.toStdString().c_str(), ZIP_RDONLY, &err));
    if (!za) {
        // Without an archive handle the message has to be built from the bare code. It is copied
        // into a std::string before zip_error_fini() releases it.
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        const std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw IoError(why);
    }
    if (!_password.isEmpty() && zip_set_default_password(za.get(), _password.constData()) != 0)
        throw IoError(zip_message(za.get()));
    const zip_int64_t n = zip_get_num_entries(za.get(), 0);
    qint64 unpacked = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        // With this flag libzip guesses the encoding of the stored name and hands it back as
        // UTF-8, which fromUtf8() below relies on.
        const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!raw) throw IoError(zip_message(za.get()));
        const QString name = QString::fromUtf8(raw);
        const QStringList parts = safe_parts(name);
        // Nothing is left of a name such as "/" or "../", so there is nothing to create for it.
        if (parts.isEmpty()) continue;
        const QString target = extract_dir + "/" + parts.join('/');
        // The raw name is tested because safe_parts() drops the trailing separator, the one mark
        // that tells a folder entry from a file.
        if (name.endsWith('/') || name.endsWith('\\')) {
            if (!QDir().mkpath(target)) throw IoError("cannot create " + quoted(target).toStdString());
            continue;
        }
        // An archive need not list its folders, or may list them after their files, so the parent
        // is made for each file entry; mkpath() succeeds if it already exists.
        if (!QDir().mkpath(QFileInfo(target).absolutePath()))
            throw IoError("cannot create " + quoted(QFileInfo(target).absolutePath()).toStdString());
        // Whatever the entry says it is (a link, a device), it becomes a plain file here.
        std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
        if (!in) throw IoError(zip_message(za.get()));
        QFile out(target);
        // Two entries can end up with the same cleaned path, as "a?.so" and "a*.so" both become
        // "a_.so". Truncate then lets the later one replace the earlier.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw IoError(out.errorString().toStdString());
        char buf[65536];
        for (;;) {
            const zip_int64_t got = zip_fread(in.get(), buf, sizeof buf);
            if (got < 0) throw IoError(zip_error_strerror(zip_file_get_error(in.get())));
            if (got == 0) break;
            unpacked += got;
            // Counts the bytes that really come out, summed over all entries, and does not rely on
            // the sizes the archive declares. The test stands before the write, so no more than
            // MAX_UNPACKED_BYTES are handed to the files; exactly that many still pass.
            if (unpacked > MAX_UNPACKED_BYTES) throw IoError("the archive unpacks to more than it may");
            if (out.write(buf, got) != got) throw IoError(out.errorString().toStdString());
        }
    }
}

// The order of the stages matters: the digest is compared before the archive is opened, the entry
// count before anything is unpacked, and the plug-ins folder is touched last. A failure leaves by
// exception and run() reports it; a cancellation leaves by a plain return.
void PluginDownloadWorker::_download_and_install() {
    QTemporaryDir tmp(QDir::tempPath() + "/vantoli-eq-XXXXXX");
    if (!tmp.isValid()) throw IoError("cannot create a temporary folder: " + tmp.errorString().toStdString());
    // Leaves the removal to Cleanup below, which can log a failure. Cleanup is declared after
    // `tmp` and so runs while `tmp` still exists.
    tmp.setAutoRemove(false);
    // The temporary folder goes in every outcome; a folder that cannot be removed is only logged.
    struct Cleanup {
        PluginDownloadWorker* w;
        QTemporaryDir& dir;
        ~Cleanup() {
            if (!dir.remove()) w->_log("error", "temporary folder not removed: " + quoted(dir.path()));
        }
    } cleanup{this, tmp};

    const QString archive = tmp.path() + "/plugin.zip";
    _log("info", "requesting plugin archive");
    HttpRequest request(url.toStdString());
    for (const auto& [name, value] : headers) request.add_header(name.toStdString(), value.toStdString());
    request.connect_timeout_sec = 5.0;
    request.read_timeout_sec = 30.0;
    // Lets a response such as 404 come back as an ordinary object, so its status and headers are
    // logged before the check below throws.
    request.fail_on_error_status = false;
    const std::shared_ptr<HttpResponse> response = HttpResponse::open(request);

    const QString content_type = QString::fromStdString(response->headers().value_or("Content-Type"));
    const std::optional<std::string> length_header = response->header("Content-Length");
    _log("info", "download response status=" + QString::number(response->status()) + " content_type=" +
                     quoted(content_type) + " content_length=" + quoted(QString::fromStdString(length_header.value_or(""))));
    const int status = response->status();
    // A 404 gives "404 Client Error: ..." and a 503 gives "503 Server Error: ...". Other statuses
    // go on to the download, where the digest decides whether the body is accepted.
    if (status >= 400 && status <= 599) {
        throw HttpError(std::to_string(status) + (status < 500 ? " Client Error: " : " Server Error: ") +
                        response->reason() + " for url: " + response->url());
    }
    // Zero stands for an unknown length: the loop then downloads as usual but sends no progress. A
    // header that is present but not a number ends the download before the body is read.
    qint64 total = 0;
    if (length_header) {
        bool ok = false;
        total = QString::fromStdString(*length_header).trimmed().toLongLong(&ok);
        if (!ok) throw ValueError("invalid literal for int() with base 10: " + quoted(QString::fromStdString(*length_header)).toStdString());
    }

    qint64 received = 0;
    int last_logged = -1;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    {
        // The enclosing block closes the file before its size is logged and libzip opens it;
        // otherwise the last bytes could still sit in the write buffer.
        QFile out(archive);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw IoError(out.errorString().toStdString());
        char buf[kChunk];
        for (;;) {
            const std::size_t got = response->read(buf, sizeof buf);
            // Zero ends the loop. The count is not compared with `total`; a body that was cut
            // short shows up as a digest mismatch.
            if (got == 0) break;
            // Tested before the write, so the chunk just read is dropped and the logged count
            // covers what was written. The return still runs Cleanup, which removes the partial
            // archive.
            if (_cancel.cancelled()) {
                _log("info", "download cancelled after " + QString::number(received) + " byte(s)");
                return;
            }
            if (out.write(buf, static_cast<qint64>(got)) != static_cast<qint64>(got))
                throw IoError(out.errorString().toStdString());
            // Hashes the same buffer that was written, so the file need not be read again for the
            // comparison.
            digest.addData(QByteArrayView(buf, static_cast<qsizetype>(got)));
            received += static_cast<qint64>(got);
            if (total != 0) {
                // Multiplies first, in 64 bits, and rounds down: 8192 of 40000 bytes is 819200 /
                // 40000, so 20. The value reaches 100 no sooner than the declared length has
                // arrived.
                const int percent = static_cast<int>(received * 100 / total);
                Q_EMIT progress(percent);
                // Starting from -1, the first line comes at 24 percent or more. If the percentage
                // rises one by one, the lines appear at 24, 49, 74, 99 and 100.
                if (percent >= last_logged + 25 || percent >= 100) {
                    _log("debug", "download progress=" + QString::number(percent) + "% bytes=" + QString::number(received) +
                                      "/" + QString::number(total));
                    last_logged = percent;
                }
            }
        }
    }
    _log("info", "archive downloaded path=" + quoted(archive) + " size=" + QString::number(QFileInfo(archive).size()) +
                     " byte(s)");

    // Downloaded code runs in the player: nothing of it is unpacked unless it is the archive the
    // deployment names.
    if (_sha256.isEmpty()) throw ValueError("no archive digest is configured; the download is not installed");
    // toHex() writes lower-case digits. The constructor trims and lower-cases the configured
    // digest for this reason, so capitals or a stray line end in it do not cause a mismatch.
    const QByteArray actual = digest.result().toHex();
    if (actual != _sha256)
        throw ValueError("archive digest mismatch: expected " + _sha256.toStdString() + ", got " + actual.toStdString());

    const QString extracted = tmp.path() + "/extracted";
    {
        // A first pass over the directory of the archive, for the entry limit and the log. The
        // block closes this handle before _extract() opens the file again.
        int err = 0;
        std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.toStdString().c_str(), ZIP_RDONLY, &err));
        if (!za) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            const std::string why = zip_error_strerror(&ze);
            zip_error_fini(&ze);
            throw IoError(why);
        }
        const zip_int64_t n = zip_get_num_entries(za.get(), 0);
        if (n > MAX_ENTRIES) throw IoError("the archive has more entries than it may");
        int encrypted = 0, aes = 0;
        QStringList names;
        for (zip_int64_t i = 0; i < n; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0)
                throw IoError(zip_message(za.get()));
            // libzip marks in `valid` which fields it filled in, so the method is read only when
            // its bit is set. AES entries are counted in both totals.
            if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
                ++encrypted;
                if (st.encryption_method == ZIP_EM_AES_128 || st.encryption_method == ZIP_EM_AES_192 ||
                    st.encryption_method == ZIP_EM_AES_256)
                    ++aes;
            }
            if (names.size() < 5) names.append(QString::fromUtf8(st.name ? st.name : ""));
        }
        _log("info", "archive opened entries=" + QString::number(n) + " encrypted=" + QString::number(encrypted));
        if (n > 0) _log("debug", "archive entries preview=" + quoted(names.join(", ")));
        if (aes > 0)
            _log("info", "archive uses AES compression/encryption entries=" + QString::number(aes) + "; using libzip");
        else
            _log("info", "extracting archive with libzip");
    }
    _extract(archive, extracted);
    _log("info", "archive extracted to=" + quoted(extracted));

    const std::optional<QString> found = _find_plugin(extracted, plugin_name);
    if (!found) {
        // Lists what was unpacked, relative to the extraction folder: the log gets the full count
        // but at most ten names.
        QStringList files;
        QDirIterator it(extracted, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) files.append(QDir(extracted).relativeFilePath(it.next()));
        files.sort();
        _log("error", "plugin not found after extraction files=" + QString::number(files.size()) + " preview=" +
                          quoted(files.mid(0, 10).join(", ")));
        throw FileNotFoundError("VST-плагин не найден в архиве");
    }
    if (!QDir().mkpath(plugins_dir)) throw IoError("cannot create " + quoted(plugins_dir).toStdString());
    // Keeps the file name and drops the archive's folders: "extracted/x64/eq.so" is installed as
    // "eq.so". No other file of the archive is copied, and a plug-in of the same name is replaced.
    const QString target = QDir(plugins_dir).filePath(QFileInfo(*found).fileName());
    _log("info", "copying plugin source=" + quoted(*found) + " target=" + quoted(target));
    install_file(*found, target);
    _log("info", "plugin installed target=" + quoted(target) + " size=" + QString::number(QFileInfo(target).size()) +
                     " byte(s)");
    // Emitted after the copy is in place. The receiver gets the installed path, as the temporary
    // folder goes when this function returns.
    Q_EMIT success(target);
}

// ---------------------------------------------------------------------------------------------
// The manager

DefaultEQPluginManager::DefaultEQPluginManager(QString plugins_dir_, EqualizerDialogs* dialogs,
                                               EqualizerDeployment deployment, LoggerPtr logger, QObject* parent,
                                               QWidget* dialog_parent)
    : QObject(parent),
      plugins_dir(std::move(plugins_dir_)),
      default_marker(QDir(plugins_dir).filePath(DEFAULT_MARKER_NAME)),
      _own_dialogs(dialogs ? nullptr : std::make_unique<ShellEqualizerDialogs>(dialog_parent)),
      _dialogs(dialogs ? dialogs : _own_dialogs.get()),
      _deployment(std::move(deployment)),
      _logger(std::move(logger)) {}

DefaultEQPluginManager::~DefaultEQPluginManager() {
    // The window is going: a download still running stops at its next chunk. One that does not
    // end in time (a stalled server) goes on detached, owning its worker, and reaches nothing here.
    _cancel_download();
    _download.join_for(1.0);
}

// Also the slot for the worker's log signal, hence levels as text. Case does not matter, an empty
// level means info, and a message with an unknown level is dropped.
void DefaultEQPluginManager::_log(const QString& level, const QString& message) {
    const QString l = level.isEmpty() ? QStringLiteral("info") : level.toLower();
    LogLevel lv = LogLevel::Info;
    if (l == "debug")
        lv = LogLevel::Debug;
    else if (l == "error")
        lv = LogLevel::Error;
    else if (l == "warning")
        lv = LogLevel::Warning;
    else if (l != "info")
        return;
    log_line(_logger, lv, TAG, message.toStdString());
}

// Searches anew on each call; eq_default just keeps the latest outcome, so a call that the user
// cancels empties it.
std::optional<HostlingInfo> DefaultEQPluginManager::get_default_plugin() {
    eq_default = ensure_default_plugin();
    return eq_default;
}

// An empty result means that no plug-in was chosen or the download was given up. A failed download
// or a refused file comes back as an entry with an empty path and an error text, so callers have
// to look at the entry before loading it.
std::optional<HostlingInfo> DefaultEQPluginManager::ensure_default_plugin() {
    _log("debug", "ensure default plugin dir=" + quoted(plugins_dir));
    if (const auto found = _find_installed()) {
        _log("info", "default plugin found path=" + quoted(*found));
        return _info_from_file(*found);
    }
    _log("info", "default plugin is missing; asking user");
    return _ask_user();
}

// isFile() follows links, so a link to a library is accepted while a folder named "x.so" is not.
bool DefaultEQPluginManager::_is_supported_plugin(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && has_so_extension(info.fileName());
}

// The marker holds one path as UTF-8 text. An unreadable, badly encoded, empty or outdated marker
// counts as none, which sends _find_installed() on to its search by name.
std::optional<QString> DefaultEQPluginManager::_read_default_marker() {
    QFile f(default_marker);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.readAll();
    // A byte-order mark stays part of the text, so a marker that starts with one names no file.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decode(bytes);
    if (decode.hasError()) return std::nullopt;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    // A relative path is taken from the plug-ins folder and not from the working directory. An
    // absolute one may lead outside that folder.
    QString path = QDir::isRelativePath(trimmed) ? QDir(plugins_dir).filePath(trimmed) : trimmed;
    // Empty when the file does not exist; the path then stays as it was and the check below
    // refuses it.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (!resolved.isEmpty()) path = resolved;
    if (!_is_supported_plugin(path)) return std::nullopt;
    return path;
}

// Stores the path with links resolved. A failure is only logged, as the plug-in itself is
// installed by then. The cost comes later: a custom plug-in whose name lacks the default's name
// can be found through the marker alone.
void DefaultEQPluginManager::_write_default_marker(const QString& path) {
    QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty()) resolved = QFileInfo(path).absoluteFilePath();
    try {
        write_file_atomic(to_path(default_marker), resolved.toUtf8());
    } catch (const std::exception& e) {
        _log("warning", "marker not written: " + QString::fromStdString(e.what()));
    }
}

// The marker comes before the search, so a plug-in the user chose wins over a default one lying in
// the same folder.
std::optional<QString> DefaultEQPluginManager::_find_installed() {
    if (!QFileInfo(plugins_dir).exists()) return std::nullopt;
    if (const auto marked = _read_default_marker()) {
        _log("debug", "default marker points to=" + quoted(*marked));
        return marked;
    }
    QStringList candidates;
    QDirIterator it(plugins_dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) candidates.append(it.next());
    candidates.sort();
    const QString want = _deployment.plugin_name.toLower();
    for (const QString& path : candidates) {
        const QFileInfo info(path);
        if (!info.isFile() || !has_so_extension(info.fileName())) continue;
        // Every string contains the empty one, so without the first test an empty plug-in name
        // would select the first library in the folder, whatever it is.
        if (want.isEmpty() || !info.completeBaseName().toLower().contains(want)) continue;
        // Records the find, so the next call takes the marker and skips the search.
        _write_default_marker(path);
        _log("debug", "legacy " + _deployment.plugin_name + " detected path=" + quoted(path));
        return path;
    }
    return std::nullopt;
}

HostlingInfo DefaultEQPluginManager::_info_from_file(const QString& path) const {
    const QFileInfo info(path);
    if (!info.exists()) throw FileNotFoundError("No such file or directory: " + quoted(path).toStdString());
    // Seconds since the epoch with a fraction: 1500 ms becomes 1.5.
    const double mtime = static_cast<double>(info.lastModified().toMSecsSinceEpoch()) / 1000.0;
    return HostlingInfo(info.completeBaseName(), path, std::nullopt, std::nullopt, QStringLiteral("EQ"), false, mtime,
                        true);
}

std::optional<HostlingInfo> DefaultEQPluginManager::_ask_user() {
    const QString text = tr_eq("Default equalizer is missing.") + "\n" +
                         tr_eq("Download the free VST2 equalizer %1 from its maker's web site?").arg(_deployment.plugin_name) +
                         "\n" + tr_eq("You can also choose a VST2 plugin of your own.");
    // CUSTOM_DIALOG_CODE is handed in as the result for the third button and has to differ from
    // ACCEPTED. A result other than these two counts as cancelling.
    const int result = _dialogs->ask(tr_eq("Equalizer not found"), text, tr_eq("Download"), tr_eq("Cancel"),
                                     tr_eq("Choose plugin"), CUSTOM_DIALOG_CODE);
    if (result == EqualizerDialogs::ACCEPTED) {
        _log("info", "user selected " + _deployment.plugin_name + " download");
        return _download_with_gui();
    }
    if (result == CUSTOM_DIALOG_CODE) {
        _log("info", "user selected custom default plugin");
        return _choose_custom();
    }
    _log("info", "user cancelled default plugin selection");
    return std::nullopt;
}

// Blocks in exec(), whose event loop delivers the worker's queued signals. _on_success() or
// _on_error() fills _result and closes the dialog, which lets this function go on and return it.
std::optional<HostlingInfo> DefaultEQPluginManager::_download_with_gui() {
    _dl_dlg = _dialogs->progress_dialog(tr_eq("Downloading..."));
    EqualizerProgressDialog* dlg = _dl_dlg.get();
    dlg->set_value(0);
    // Cleared so that a dialog closed before the download ends yields an empty result and not the
    // one of an earlier call.
    _result.reset();

    // A download of an earlier call that still runs (its dialog was closed) goes on detached.
    _download.join_for(0.0);
    auto* worker = new PluginDownloadWorker(_deployment.url, equalizer_download_headers(_deployment),
                                            _deployment.plugin_name, plugins_dir, _deployment.archive_password,
                                            _deployment.archive_sha256);
    _worker = worker;
    // The worker reaches only this manager, and only through queued calls (it emits on its own
    // thread); nothing of it is connected to the dialog, which may go at any time. The cancel
    // goes the other way the same road: the dialog asks the manager, which asks the worker.
    connect(worker, &PluginDownloadWorker::progress, this, &DefaultEQPluginManager::_on_progress);
    connect(worker, &PluginDownloadWorker::log, this, &DefaultEQPluginManager::_log);
    connect(worker, &PluginDownloadWorker::success, this, &DefaultEQPluginManager::_on_success);
    connect(worker, &PluginDownloadWorker::error, this, &DefaultEQPluginManager::_on_error);
    connect(dlg, &EqualizerProgressDialog::cancel_clicked, this, &DefaultEQPluginManager::_cancel_download);
    try {
        // The body owns the worker: once the body is done the worker is deleted on the GUI thread,
        // the one it belongs to, whether or not this manager still exists.
        _download.start("EqDownload", [worker] {
            // A destructor does the release so that it happens however run() is left.
            // deleteLater() hands the deletion to the worker's own thread; a plain delete here
            // would destroy it on the wrong one.
            struct Release {
                PluginDownloadWorker* w;
                ~Release() { w->deleteLater(); }
            } release{worker};
            worker->run();
        }, _logger);
    } catch (const std::exception& e) {
        // The body has not run, so its Release cannot free the worker. Returning before exec()
        // matters too: no signal would come to close the dialog.
        delete worker;
        _on_error(QString::fromStdString(e.what()));
        return _result;
    }
    // If the user closes the dialog while the worker still completes, its success signal reaches
    // _on_success() later, which then writes the marker and emits done().
    dlg->exec();

    const bool valid = _result && _result->valid;
    const QString error = _result && _result->error ? quoted(*_result->error) : QStringLiteral("None");
    _log("debug", "download dialog finished result_valid=" + QString(valid ? "True" : "False") + " error=" + error);
    return _result;
}

void DefaultEQPluginManager::_on_progress(int percent) {
    // A progress call queued earlier can arrive when the dialog is already gone.
    if (_dl_dlg) _dl_dlg->set_value(percent);
}

void DefaultEQPluginManager::_cancel_download() {
    // The worker is deleted on this thread only, so it is either here or gone.
    if (_worker) _worker->cancel();
}

// _result has to be set before close(), because _download_with_gui() reads it as soon as exec()
// returns. Listeners of done() run inside this slot, so during a blocking download they are called
// before eq_default holds the new plug-in.
void DefaultEQPluginManager::_on_success(const QString& path) {
    _log("info", "download succeeded path=" + quoted(path));
    _write_default_marker(path);
    _result = _info_from_file(path);
    if (_dl_dlg) _dl_dlg->close();
    Q_EMIT done(*_result);
}

// Closes the progress dialog before showing the warning. An empty message is replaced by a general
// text in the warning, while _result keeps it as it came.
void DefaultEQPluginManager::_on_error(const QString& message) {
    _log("error", "download failed: " + message);
    _result = HostlingInfo(_deployment.plugin_name, QString(), std::nullopt, std::nullopt, QStringLiteral("EQ"), false,
                           0.0, false, message);
    if (_dl_dlg) _dl_dlg->close();
    _dialogs->warn(tr_eq("Download failed"), message.isEmpty() ? QStringLiteral("Download failed") : message);
}

// Copies the picked library into the plug-ins folder and marks the copy, so the original may be
// moved or deleted afterwards. Unlike a download, this path does not emit done().
std::optional<HostlingInfo> DefaultEQPluginManager::_choose_custom() {
    const QString picked = _dialogs->choose_file(tr_eq("Choose default equalizer"),
                                                 tr_eq("VST plugin (*.so);;All files (*)"));
    if (picked.isEmpty()) return std::nullopt;
    const QFileInfo info(picked);
    // A file called just ".so" has an empty base name; "VST" stands in for it.
    const QString name = info.completeBaseName().isEmpty() ? QStringLiteral("VST") : info.completeBaseName();
    // The dialog's "All files" filter lets the user pick anything, so the file is tested here
    // again.
    if (!_is_supported_plugin(picked))
        return HostlingInfo(name, QString(), std::nullopt, std::nullopt, QStringLiteral("EQ"), false, 0.0, false,
                            QStringLiteral("Unsupported VST plugin file"));
    try {
        if (!QDir().mkpath(plugins_dir)) throw IoError("cannot create " + quoted(plugins_dir).toStdString());
        const QString target = QDir(plugins_dir).filePath(info.fileName());
        const QString from = info.canonicalFilePath();
        const QString to = QFileInfo(target).canonicalFilePath();
        // Skips the copy when the user picked the file that is already installed, also when
        // reached through a link. If the target does not exist yet, `to` is empty and differs from
        // `from`, so the copy is made.
        if (from.isEmpty() || from != to) install_file(picked, target);
        _write_default_marker(target);
        return _info_from_file(target);
    } catch (const std::exception& e) {
        // Hands the reason back inside the entry, so a failed copy does not reach the caller as an
        // exception.
        return HostlingInfo(name, QString(), std::nullopt, std::nullopt, QStringLiteral("EQ"), false, 0.0, false,
                            QString::fromStdString(e.what()));
    }
}

}  // namespace vantoli
