/*
 * Looks for a newer release, offers it to the listener, downloads its installer and starts it.
 * Checks and downloads run on worker threads that hold copies of their input and a shared mailbox,
 * never the controller itself; their results come back as queued calls to `_on_check_finished`,
 * `_on_download_progress` and `_on_download_finished` on the controller's thread. One flag for
 * checks and one for downloads keep a second run of the same kind from starting, and the finishing
 * handlers clear them, so each run has to end in one. An automatic check stays silent unless it
 * finds a release that was not skipped, while a manual one reports its outcome.
 */
#include "vantoli/ui/update_controller.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QMetaObject>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#ifdef _WIN32
#include <QProcess>
#endif

#include <mutex>
#include <vector>

#include "vantoli/core/sanitizer_handoff.h"
#include "vantoli/core/user_dirs.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/ui/tray/tray_controller.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {

// The one way the workers reach the controller: a result is posted to the controller's thread
// under the lock while the controller is there, never after the destructor closed the box, and a
// post still queued when the controller goes is dropped with its events. The post is a hand-over
// (`post_handed_over`): the values a worker made reach the GUI thread in the order Qt's queue
// gives, which the thread sanitizer cannot see by itself. The lock is a leaf.
struct UpdateController::Mailbox {
    std::mutex lock;
    // Null before the constructor sets it and again after `close()`; a delivery that finds it null
    // drops its result.
    UpdateController* target = nullptr;

    template <typename Fn>
    void deliver(Fn run_on) {
        // Held until the call is queued, not just for the null test: otherwise the destructor
        // could close the box and the controller be gone between the test and the post.
        std::lock_guard guard(lock);
        if (!target) return;
        UpdateController* c = target;
        // `run_on` runs later, on the controller's thread and without this lock, so a handler may
        // take its time or open a dialog without holding up a worker.
        post_handed_over(c, [c, run_on = std::move(run_on)] { run_on(c); }, [c](auto task) {
            return QMetaObject::invokeMethod(c, std::move(task), Qt::QueuedConnection);
        });
    }
    // Waits for a delivery in progress to finish its post. After it returns, no worker can reach
    // the controller any more.
    void close() {
        std::lock_guard guard(lock);
        target = nullptr;
    }
};

namespace {

// The catalogue's context for these texts. Not QObject::tr: it would look them up under the
// class's full name, "vantoli::UpdateController", which no catalogue holds.
QString update_tr(const char* text) { return QCoreApplication::translate("UpdateController", text); }

// Replaces each `{name}` in the text: "Vantoli {new_version} is available." with name
// "new_version" and value "2.1" gives "Vantoli 2.1 is available." A name the translation lacks
// leaves the text as it is.
QString fill(QString text, const QString& name, const QString& value) {
    return text.replace(u'{' + name + u'}', value);
}

}  // namespace

UpdateController::InstallerLauncher UpdateController::default_installer_launcher() {
#ifdef _WIN32
    // Started detached, because the installer has to outlive the player, which quits right after.
    // True means only that the process was started, not that the installation worked.
    return [](const QString& path) { return QProcess::startDetached(QDir::toNativeSeparators(path), {}); };
#else
    // The installer is a Windows program: on this system there is none to run, and a release is
    // offered by its download page alone.
    return {};
#endif
}

// An empty version becomes "dev", which is then both compared by the check and shown in the
// messages. An empty launcher is allowed: releases are then offered by their page alone.
UpdateController::UpdateController(QWidget* parent, const QString& current_version, LoggerPtr logger,
                                   InstallerLauncher launcher)
    : QObject(parent),
      _parent(parent),
      _current_version(current_version.isEmpty() ? QStringLiteral("dev") : current_version),
      _logger(std::move(logger)),
      _download_cancel(std::make_shared<std::atomic<bool>>(false)),
      installer_launcher(std::move(launcher)),
      _mailbox(std::make_shared<Mailbox>()) {
    // Needs no lock, as no worker has a copy of the mailbox yet.
    _mailbox->target = this;
}

// Joins no worker. The cancel asks them to end early, and the closed box discards whatever they
// still report; the mailbox itself lives on until the last worker drops its share.
UpdateController::~UpdateController() {
    _workers_cancel.cancel();
    _mailbox->close();
    if (_check_dialog) _check_dialog->deleteLater();
    if (_progress_dialog) _progress_dialog->deleteLater();
}

void UpdateController::schedule_startup_check(int delay_ms) {
    // The setting is read now, not when the timer fires: switching the check off during the delay
    // does not stop this one.
    if (!_startup_check_enabled()) return;
    // The controller's own timer: it cannot fire once the controller is gone.
    QTimer::singleShot(delay_ms, this, [this] { check_now(false); });
}

void UpdateController::check_now(bool manual) {
    if (_check_running) {
        if (manual) show_vantoli_message(_parent, update_tr("Updates"), update_tr("Update check is already running."), update_tr("OK"));
        return;
    }
    // Set before anything else and cleared in `_on_check_finished`, which both the worker's report
    // and a failed start reach.
    _check_running = true;
    // The time noted is that of the attempt, so a check that fails counts as well.
    _remember_check_time();
    if (manual) {
        // "Hide" is not a cancel: no signal of this dialog is connected here, and the check goes
        // on to report its result.
        _check_dialog = new VantoliProgressDialog(update_tr("Updates"), update_tr("Checking for updates..."), update_tr("Hide"), _parent);
        _check_dialog->show();
    }
    try {
        WorkerThread thread;
        thread.start("VantoliUpdateCheck",
                     [mailbox = _mailbox, token = _workers_cancel, version = _current_version, manual] {
                         // Two empty variants mean that the check worked and found nothing newer;
                         // at most one of the two is filled.
                         QVariant update;
                         QVariant error;
                         bool no_address = false;
                         try {
                             if (auto found = check_for_update(version, std::nullopt,
                                                               QString::fromUtf8(DEFAULT_RELEASES_PAGE_URL), 6.0, token))
                                 update = QVariant::fromValue(*found);
                         } catch (const UpdateAddressMissing& e) {
                             error = QString::fromUtf8(e.what());
                             no_address = true;
                         } catch (const std::exception& e) {
                             error = QString::fromUtf8(e.what());
                         } catch (...) {
                             // Nothing thrown may skip the delivery below: without a report
                             // `_check_running` would stay set and every later check would be
                             // turned away.
                             error = QStringLiteral("Update check failed.");
                         }
                         mailbox->deliver([update = std::move(update), error = std::move(error), manual,
                                           no_address](UpdateController* c) {
                             c->_on_check_finished(update, error, manual, no_address);
                         });
                     });
        // Not joined: it ends on its own, at the latest at its time-outs or the destructor's cancel.
    } catch (const std::exception& e) {
        log_line(_logger, LogLevel::Warning, "updates: ", std::string("the check could not start: ") + e.what());
        // No worker will report, so the finish is called directly. It clears the flag, closes the
        // dialog and, for a manual check, shows the reason.
        _on_check_finished(QVariant(), QString::fromUtf8(e.what()), manual);
    }
}

void UpdateController::_on_check_finished(const QVariant& update, const QVariant& error, bool manual,
                                          bool no_address) {
    // Cleared ahead of all the early returns below, so that every outcome allows another check.
    _check_running = false;
    if (VantoliProgressDialog* dialog = _check_dialog.data()) {
        _check_dialog.clear();
        dialog->finish();
        dialog->deleteLater();
    }
    // Must come before the error test: a missing address also fills `error`, and would otherwise
    // be reported as a failed check.
    if (no_address) {
        // Not a failure to report with the build's placeholder addresses: there is nowhere to look.
        if (manual)
            show_vantoli_message(_parent, update_tr("Updates"),
                                 update_tr("This build of Vantoli has no update address, so it cannot look for new versions."),
                                 update_tr("OK"));
        else
            _log_debug(QStringLiteral("Update check skipped: this build has no update address"));
        return;
    }
    if (error.isValid()) {
        const QString text = error.toString();
        if (manual)
            show_vantoli_message(_parent, update_tr("Updates"), fill(update_tr("Failed to check for updates:\n{err}"), QStringLiteral("err"), text),
                                 update_tr("OK"));
        else
            _log_debug(QStringLiteral("Update check failed: ") + text);
        return;
    }
    if (!update.isValid()) {
        if (manual)
            show_vantoli_message(_parent, update_tr("Updates"),
                                 fill(update_tr("You already have the latest version ({version})."), QStringLiteral("version"),
                                      _current_version),
                                 update_tr("OK"));
        return;
    }
    if (!update.canConvert<UpdateInfo>()) return;
    const UpdateInfo info = update.value<UpdateInfo>();
    // A skip silences automatic checks only; a listener who asks is offered the skipped version
    // again.
    if (!manual && _is_version_skipped(info.version)) return;
    _prompt_update(info, manual);
}

void UpdateController::_prompt_update(const UpdateInfo& update, bool manual) {
    const QString first = fill(update_tr("Vantoli {new_version} is available."), QStringLiteral("new_version"), update.version);
    QString details = fill(update_tr("Installed version: {current_version}"), QStringLiteral("current_version"), _current_version);
    if (!update.build_date.isEmpty())
        details += u'\n' + fill(update_tr("Build: {build_date}"), QStringLiteral("build_date"), update.build_date);
    // Trimmed first, so that notes made of blanks alone do not leave a "What's new:" heading with
    // nothing under it.
    const QString notes = update.description.trimmed();
    if (!notes.isEmpty()) details += QStringLiteral("\n\n") + update_tr("What's new:") + u'\n' + notes;
    const QString text = first + QStringLiteral("\n\n") + details;

    // Only a verifiable installer that this system can run may be downloaded; any other release
    // is offered by its page.
    const bool installable = is_installable(update) && installer_launcher;
    // The keys, not the translated labels, decide what happens below. An automatic check with a
    // usable installer offers install, page, skip, later; a manual one without an installer offers
    // just page and later.
    std::vector<std::pair<QString, QString>> buttons;
    if (installable) buttons.emplace_back(QStringLiteral("install"), update_tr("Download and install"));
    buttons.emplace_back(QStringLiteral("page"), update_tr("Open download page"));
    if (!manual) buttons.emplace_back(QStringLiteral("skip"), update_tr("Skip this version"));
    buttons.emplace_back(QStringLiteral("later"), update_tr("Later"));

    ChoiceDialog dialog(_parent, update_tr("Update available"), text, buttons,
                        installable ? QStringLiteral("install") : QStringLiteral("page"));
    const std::optional<QString> key = dialog.exec_choice();
    // Closing the dialog counts as "later", which has no branch below either: nothing is stored,
    // and the next check offers the release again.
    if (!key) return;
    if (*key == QLatin1String("install")) {
        _start_download(update);
    } else if (*key == QLatin1String("page")) {
        // With both addresses empty `_open_url` returns without doing anything.
        _open_url(update.page_url.isEmpty() ? update.download_url : update.page_url);
    } else if (*key == QLatin1String("skip")) {
        _skip_version(update.version);
    }
}

void UpdateController::_start_download(const UpdateInfo& update) {
    if (_download_running) return;
    _download_running = true;
    // All downloads share this one flag, so a cancel left from the last would end the new one at
    // once. The reset cannot undo a cancel still in use: `_download_running` falls only after the
    // earlier worker has made its last report.
    _download_cancel->store(false);
    try {
        auto* dialog = new VantoliProgressDialog(
            update_tr("Updates"), fill(update_tr("Downloading Vantoli {version}..."), QStringLiteral("version"), update.version), update_tr("Cancel"),
            _parent);
        // Stored before the thread starts, so that a failure further down still finds the dialog
        // and closes it through `_on_download_finished`.
        _progress_dialog = dialog;
        // The flag first, then the token: the token ends a read that waits on a silent server at
        // once, and the download then finds the flag set and ends as cancelled.
        const CancelToken token = _workers_cancel.child();
        // The cancel goes to a child token made for this download, not to `_workers_cancel`
        // itself, which every check is handed. The connection holds its own copies of flag and
        // token.
        connect(dialog, &VantoliProgressDialog::canceled, this, [flag = _download_cancel, token] {
            flag->store(true);
            token.cancel();
        });
        dialog->show();

        WorkerThread thread;
        // The folder is worked out here, on the controller's thread, and the release is copied, so
        // the worker reads no member of the controller.
        thread.start("VantoliUpdateDownload", [mailbox = _mailbox, token, flag = _download_cancel, update,
                                               folder = download_folder()] {
            QVariant path;
            QVariant error;
            try {
                path = download_installer(
                    update, folder,
                    [&mailbox](std::int64_t done, std::int64_t total) {
                        // Posted to the same receiver as the final result and before it, so the
                        // progress reports are handled before `_on_download_finished`.
                        mailbox->deliver([done, total](UpdateController* c) { c->_on_download_progress(done, total); });
                    },
                    [&flag] { return flag->load(); }, 15.0, token);
            } catch (const DownloadCancelled& e) {
                // True marks a cancel, which ends without a message; the two clauses below pass
                // false and lead to one.
                error = QVariant::fromValue(UpdateDownloadError{true, QString::fromUtf8(e.what())});
            } catch (const std::exception& e) {
                error = QVariant::fromValue(UpdateDownloadError{false, QString::fromUtf8(e.what())});
            } catch (...) {
                error = QVariant::fromValue(UpdateDownloadError{false, QStringLiteral("Unknown failure.")});
            }
            mailbox->deliver([path = std::move(path), error = std::move(error)](UpdateController* c) {
                c->_on_download_finished(path, error);
            });
        });
    } catch (const std::exception& e) {
        // No dialog or no thread: nothing will report, so the download is over here.
        log_line(_logger, LogLevel::Warning, "updates: ", std::string("the download could not start: ") + e.what());
        _on_download_finished(QVariant(), QVariant::fromValue(UpdateDownloadError{false, QString::fromUtf8(e.what())}));
    }
}

void UpdateController::_on_download_progress(qint64 done, qint64 total) {
    // Without a dialog the report is dropped.
    if (_progress_dialog) _progress_dialog->set_progress(done, total);
}

void UpdateController::_on_download_finished(const QVariant& path, const QVariant& error) {
    _download_running = false;
    if (VantoliProgressDialog* dialog = _progress_dialog.data()) {
        _progress_dialog.clear();
        // By now the member is already empty, so the dialog is reached through the local pointer
        // alone.
        dialog->finish();  // no late cancel from closing it
        dialog->deleteLater();
    }
    if (error.isValid()) {
        const UpdateDownloadError failure = error.value<UpdateDownloadError>();
        if (failure.cancelled) return;
        log_line(_logger, LogLevel::Warning, "updates: ", "download failed: " + failure.text.toStdString());
        show_vantoli_message(_parent, update_tr("Updates"), fill(update_tr("Failed to download the update:\n{err}"), QStringLiteral("err"), failure.text),
                             update_tr("OK"));
        return;
    }
    const QString installer_path = path.toString();
    ChoiceDialog question(_parent, update_tr("Install update"),
                          update_tr("The installer has been downloaded. Run it now? Vantoli will close before installation."),
                          {{QStringLiteral("later"), update_tr("Later")}, {QStringLiteral("install"), update_tr("Install")}},
                          QStringLiteral("install"));
    // A dismissed question returns no key and so counts as "later". Nothing here deletes the
    // downloaded file in that case.
    if (question.exec_choice() == QStringLiteral("install")) _run_installer_and_quit(installer_path);
}

// The installer is started first and the player quits only if that worked; a failed start leaves
// it running with a message.
void UpdateController::_run_installer_and_quit(const QString& installer_path) {
    bool started = false;
    try {
        // An empty launcher counts as not started, and so does one that throws: `started` then
        // keeps its false.
        started = installer_launcher && installer_launcher(installer_path);
    } catch (const std::exception& e) {
        log_line(_logger, LogLevel::Warning, "updates: ", std::string("the installer could not start: ") + e.what());
    }
    if (!started) {
        log_line(_logger, LogLevel::Warning, "updates: ", "the installer was not started: " + installer_path.toStdString());
        show_vantoli_message(_parent, update_tr("Updates"), update_tr("Failed to start the installer."), update_tr("OK"));
        return;
    }
    // Null for a parent of another type or for none at all; the application is then quit directly.
    auto* window = dynamic_cast<VantoliWindow*>(_parent);
    if (window && window->tray) {
        // Set before the icon is hidden: hiding it can reach `TrayController::eventFilter`, which
        // brings a hidden main window back when no tray host is left, unless the program is
        // quitting.
        window->tray->is_quitting = true;
        window->tray->hide_icon();
    }
    if (!window) {
        QCoreApplication::quit();
        return;
    }
    try {
        window->quit_application();
    } catch (const std::exception& e) {
        // The application quits all the same; only the preparation failed.
        log_line(_logger, LogLevel::Warning, "updates: ", std::string("preparing the quit failed: ") + e.what());
    }
}

void UpdateController::_open_url(const QString& url) {
    if (url.trimmed().isEmpty()) return;
    const QUrl target(url.trimmed());
    // Only web addresses go on to the desktop, which would otherwise open a local file or start
    // the program registered for another scheme. An address without a scheme gives an empty string
    // here and is refused too.
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        log_line(_logger, LogLevel::Warning, "updates: ", "not opened, not an http or https address: " + url.toStdString());
        return;
    }
    try {
        if (!QDesktopServices::openUrl(target))
            log_line(_logger, LogLevel::Warning, "updates: ", "the desktop could not open " + url.toStdString());
    } catch (...) {
        log_line(_logger, LogLevel::Warning, "updates: ", "opening failed: " + url.toStdString());
    }
}

std::unique_ptr<QSettings> UpdateController::_settings() const {
    // Opened anew for each use, under the organization and application names set on
    // QCoreApplication; those must be set before the first call, or the values land elsewhere.
    return std::make_unique<QSettings>();
}

bool UpdateController::_startup_check_enabled() const {
    // Checks on startup are on until the setting is stored as false.
    return _settings()->value(QStringLiteral("updates/check_on_startup"), true).toBool();
}

void UpdateController::_remember_check_time() {
    auto s = _settings();
    // The offset is added as plain text, which holds because the time is already UTC: half past
    // nine ends in "T09:30:00+00:00".
    s->setValue(QStringLiteral("updates/last_check_utc"),
                QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + QStringLiteral("+00:00"));
    s->sync();
}

void UpdateController::_skip_version(const QString& version) {
    auto s = _settings();
    // One version is remembered at a time: skipping 2.2 after 2.1 replaces 2.1.
    s->setValue(QStringLiteral("updates/skipped_version"), version);
    s->sync();
}

bool UpdateController::_is_version_skipped(const QString& version) const {
    const QString stored = _settings()->value(QStringLiteral("updates/skipped_version")).toString().trimmed();
    if (stored.isEmpty()) return false;
    // Compares text, not version order: a stored "2.1" silences neither "2.1.0" nor "2.2", so a
    // later release is offered again.
    return stored == version.trimmed();
}

void UpdateController::_log_debug(const QString& message) const {
    log_line(_logger, LogLevel::Debug, "", message.toStdString());
}

QString UpdateController::download_folder() {
    // Only builds the path; the folder is not created here.
    return QString::fromStdString((USER_CACHE_DIR() / "updates").string());
}

}  // namespace vantoli
