#include "vantoli/ui/file_dialog_folder.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include "vantoli/ui/qsettings.h"

namespace vantoli {

namespace {

const char* const LAST_FOLDER_KEY = "ui/last_file_dialog_dir";

}  // namespace

QString file_dialog_start_folder(const QString& preferred) {
    const QString wanted = preferred.trimmed();
    if (!wanted.isEmpty() && QFileInfo::exists(wanted)) return wanted;
    // Read through the shared object: a dialog opens from a bus answer, which must not wait for
    // a settings object of its own to write out what another one holds.
    const QString last = shared_qsettings()->value(QString::fromLatin1(LAST_FOLDER_KEY)).toString();
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    return QDir::homePath();
}

void remember_file_dialog_folder(const QString& folder) {
    if (folder.trimmed().isEmpty()) return;
    const auto settings = qsettings();
    settings->setValue(QString::fromLatin1(LAST_FOLDER_KEY), QDir::cleanPath(folder));
    settings->sync();
}

void open_in_last_folder(QFileDialog& dialog, const QString& preferred) {
    const QFileInfo start(file_dialog_start_folder(preferred));
    if (start.isDir()) {
        dialog.setDirectory(start.absoluteFilePath());
    } else {
        dialog.setDirectory(start.absolutePath());
        dialog.selectFile(start.fileName());
    }
    QObject::connect(&dialog, &QDialog::accepted, &dialog, [&dialog] {
        // A file's own folder (its name may have been typed with a path); a chosen folder is
        // remembered as the folder the dialog was showing.
        const QString first = dialog.selectedFiles().value(0);
        if (dialog.fileMode() == QFileDialog::Directory || first.isEmpty())
            remember_file_dialog_folder(dialog.directory().absolutePath());
        else
            remember_file_dialog_folder(QFileInfo(first).absolutePath());
    });
}

}  // namespace vantoli
