#pragma once

// The desktop window's side of application updates: a release check shortly after start and
// from the main menu, the offer of a newer release, the installer's download under a progress
// dialog, and the installer's start before the program quits.
//
// GUI thread only. The check runs on the thread "VantoliUpdateCheck", a download on
// "VantoliUpdateDownload"; neither is joined. Each owns what it touches (the release record, the
// cancel flag, its cancel token and the mailbox) and reaches the controller only through the
// mailbox, which posts their results to the controller while it lives: the destructor
// cancels both workers' HTTP requests and closes the mailbox, so a late result is dropped. A
// download's cancel sets the flag and cancels that download's own token, so it ends at once even
// while its read waits on the network.
//
// Only a release whose installer comes over https with a SHA-256 digest from the manifest can be
// downloaded and installed, and only where an installer can run (Windows); any other is offered
// with its download page alone.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "vantoli/core/cancel_token.h"
#include "vantoli/core/logger.h"
#include "vantoli/services/updates/update_checker.h"

class QSettings;
class QWidget;

namespace vantoli {

class VantoliProgressDialog;

// How a download ended when it did not give an installer.
struct UpdateDownloadError {
    bool cancelled = false;
    QString text;
};

class UpdateController : public QObject {
    Q_OBJECT

public:
    // Starts the downloaded installer; true when it started. On Windows a detached process
    // without arguments. Elsewhere there is none (the installer is a Windows program): without a
    // launcher a release is offered with its download page only, and nothing is downloaded.
    using InstallerLauncher = std::function<bool(const QString& installer_path)>;
    static InstallerLauncher default_installer_launcher();

    explicit UpdateController(QWidget* parent, const QString& current_version, LoggerPtr logger = nullptr,
                              InstallerLauncher launcher = default_installer_launcher());
    ~UpdateController() override;

    // Checks once, `delay_ms` from now, unless "updates/check_on_startup" is false.
    void schedule_startup_check(int delay_ms = 3500);
    // Starts a release check on its own thread and returns at once; refused while one runs
    // (with a message when the listener asked).
    void check_now(bool manual = false);

    // `no_address`: the build names no update address, so nothing was asked (not a failure).
    void _on_check_finished(const QVariant& update, const QVariant& error, bool manual, bool no_address = false);
    void _prompt_update(const UpdateInfo& update, bool manual);
    void _start_download(const UpdateInfo& update);
    void _on_download_progress(qint64 done, qint64 total);
    void _on_download_finished(const QVariant& path, const QVariant& error);
    void _run_installer_and_quit(const QString& installer_path);
    // Opens an http or https address with the desktop's handler; anything else is not opened.
    void _open_url(const QString& url);
    std::unique_ptr<QSettings> _settings() const;
    bool _startup_check_enabled() const;
    void _remember_check_time();
    void _skip_version(const QString& version);
    bool _is_version_skipped(const QString& version) const;
    void _log_debug(const QString& message) const;

    // Where installers are downloaded: the "updates" folder of the per-user cache.
    static QString download_folder();

    QWidget* _parent = nullptr;
    QString _current_version;
    LoggerPtr _logger;
    bool _check_running = false;
    bool _download_running = false;
    std::shared_ptr<std::atomic<bool>> _download_cancel;
    QPointer<VantoliProgressDialog> _check_dialog;
    QPointer<VantoliProgressDialog> _progress_dialog;
    // What "Install" starts the verified installer with (a test's stub may take its place).
    InstallerLauncher installer_launcher;

private:
    struct Mailbox;
    std::shared_ptr<Mailbox> _mailbox;
    CancelToken _workers_cancel;  // every worker's HTTP requests hang on it
};

}  // namespace vantoli

Q_DECLARE_METATYPE(vantoli::UpdateDownloadError)
