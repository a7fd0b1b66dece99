#pragma once

// The default equaliser on demand. Asked for it, the manager looks in the default equaliser folder
// for the plug-in chosen earlier (named by a marker file there); if there is none it asks the
// listener whether to download the default equaliser, to pick a plug-in file of their own, or to
// do nothing. A download runs on a thread of its own behind a modal progress dialog; a picked file
// is copied into the folder. Either way the plug-in is remembered in the marker file.
//
// The equaliser is downloaded code: the archive must match the SHA-256 digest of the deployment
// record before anything of it is unpacked, and with no digest configured nothing is installed.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "vantoli/backend/vst/hostling_info.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/domain/default_equalizer.h"
#include "vantoli/ui/windows/default_equalizer_source.h"

namespace vantoli {

// What is downloaded, from where, and how it is checked: one record, set by the build and given
// in full by tests.
struct EqualizerDeployment {
    QString plugin_name;          // five upper-case letters that the plug-in file's stem contains
    QString url;                  // the archive's address
    QString referer;              // the page the archive comes from
    QByteArray archive_password;  // the password the published archive is encrypted with
    QByteArray archive_sha256;    // its SHA-256 in hexadecimal; empty: nothing is installed
};

// The record the build was configured with.
EqualizerDeployment default_equalizer_deployment();

using EqualizerHttpHeaders = QList<QPair<QString, QString>>;

// The request headers of the download.
EqualizerHttpHeaders equalizer_download_headers(const EqualizerDeployment& deployment);

// The one-shot job that installs the default equaliser: downloads the archive into a private
// temporary folder, checks its digest, unpacks it, finds the plug-in file by its name and installs
// that one file into the folder. Runs on a thread of its own and reports only through signals;
// `finished` is always the last one. `success` and `error` exclude each other; after a cancel
// neither comes.
class PluginDownloadWorker : public QObject {
    Q_OBJECT
public:
    PluginDownloadWorker(QString url, EqualizerHttpHeaders headers, QString plugin_name, QString plugins_dir,
                         QByteArray archive_password, QByteArray archive_sha256);

    const QString url;
    const EqualizerHttpHeaders headers;
    const QString plugin_name;
    const QString plugins_dir;

    // The first ".so" under `directory` whose stem, lower-cased, contains the name lower-cased.
    static std::optional<QString> _find_plugin(const QString& directory, const QString& plugin_name);

    // Limits of what an archive may unpack to.
    static constexpr int MAX_ENTRIES = 10000;
    static constexpr qint64 MAX_UNPACKED_BYTES = 512LL * 1024 * 1024;

public Q_SLOTS:
    void run();
    // From any thread while run works: the download stops at its next chunk.
    void cancel();

Q_SIGNALS:
    void progress(int percent);
    void success(const QString& path);
    void error(const QString& message);
    void log(const QString& level, const QString& message);
    void finished();

private:
    void _log(const QString& level, const QString& message);
    // Returns without a result on a cancel; throws on a failure.
    void _download_and_install();
    void _extract(const QString& zip_path, const QString& extract_dir);

    const QByteArray _password;
    const QByteArray _sha256;
    CancelToken _cancel;
};

// The progress dialog the manager shows during a download.
class EqualizerProgressDialog : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void set_value(int value) = 0;
    // No effect when it is closed already.
    virtual void close() = 0;
    // Modal; returns when the dialog closes (by close(), its Cancel button, its close button or
    // Escape).
    virtual void exec() = 0;

Q_SIGNALS:
    // Its Cancel button; the dialog closes as well.
    void cancel_clicked();
};

// The dialogs of the manager, supplied by the desktop's dialog shell.
class EqualizerDialogs {
public:
    static constexpr int REJECTED = 0;
    static constexpr int ACCEPTED = 1;

    virtual ~EqualizerDialogs() = default;
    // The question, modal: ACCEPTED (ok), REJECTED (cancel, close button, Escape) or custom_code
    // (choose).
    virtual int ask(const QString& title, const QString& text, const QString& ok, const QString& cancel,
                    const QString& choose, int custom_code) = 0;
    virtual std::unique_ptr<EqualizerProgressDialog> progress_dialog(const QString& title) = 0;
    // The picked file, or an empty text.
    virtual QString choose_file(const QString& title, const QString& filter) = 0;
    // A modal warning box; returns once dismissed.
    virtual void warn(const QString& title, const QString& text) = 0;
};

// The main window's equaliser button asks it through `DefaultEqualizerSource`.
class DefaultEQPluginManager : public QObject, public DefaultEqualizerSource {
    Q_OBJECT
public:
    static constexpr const char* DEFAULT_MARKER_NAME = "default_eq_plugin.txt";
    static constexpr int CUSTOM_DIALOG_CODE = 1001;
    // The name the build gives the default equaliser, shared with the chain window.
    static constexpr const char* PLUGIN_NAME = DEFAULT_EQ_PLUGIN_NAME;

    // Without `dialogs` the manager asks through the desktop's dialog shell (its question page with
    // the Choose button, its progress page), parented to `dialog_parent`.
    DefaultEQPluginManager(QString plugins_dir, EqualizerDialogs* dialogs, EqualizerDeployment deployment,
                           LoggerPtr logger = nullptr, QObject* parent = nullptr, QWidget* dialog_parent = nullptr);
    ~DefaultEQPluginManager() override;

    const QString plugins_dir;
    const QString default_marker;

    // The search, the question, the download or the choice; the record is also kept as
    // eq_default. Nothing when the listener declined, cancelled, or closed the progress dialog.
    std::optional<HostlingInfo> get_default_plugin() override;
    std::optional<HostlingInfo> ensure_default_plugin();
    std::optional<HostlingInfo> eq_default;

    // Public for tests.
    std::optional<QString> _find_installed();
    std::optional<QString> _read_default_marker();
    void _write_default_marker(const QString& path);
    static bool _is_supported_plugin(const QString& path);
    HostlingInfo _info_from_file(const QString& path) const;
    // The latest download's worker; null once its thread is done with it and it is deleted.
    QPointer<PluginDownloadWorker> _download_worker() const { return _worker; }

Q_SIGNALS:
    // Once for every download that succeeds, also after its dialog was closed.
    void done(const vantoli::HostlingInfo& info);

private:
    void _log(const QString& level, const QString& message);
    std::optional<HostlingInfo> _ask_user();
    std::optional<HostlingInfo> _download_with_gui();
    std::optional<HostlingInfo> _choose_custom();
    void _on_success(const QString& path);
    void _on_error(const QString& message);
    void _on_progress(int percent);
    void _cancel_download();

    std::unique_ptr<EqualizerDialogs> _own_dialogs;
    EqualizerDialogs* _dialogs;
    const EqualizerDeployment _deployment;
    LoggerPtr _logger;
    std::optional<HostlingInfo> _result;
    std::unique_ptr<EqualizerProgressDialog> _dl_dlg;
    // The latest download's worker, until its thread is done with it.
    QPointer<PluginDownloadWorker> _worker;
    WorkerThread _download;
};

// A text as a quoted literal in log lines: in single quotes (double when it holds a single quote
// and no double one), backslashes doubled.
QString quoted(const QString& text);

}  // namespace vantoli
