#pragma once

// Where Qt's file dialogs of the desktop window open: in the folder the listener's last file
// dialog ended in (kept in the window's settings), else in the home folder, never in the
// program's working folder, which means nothing to a listener.

#include <QString>

class QFileDialog;

namespace vantoli {

// The folder a file dialog opens in: `preferred` when it names something that exists (a folder,
// or a file the dialog then selects), else the folder the last file dialog ended in while it
// still exists, else the home folder.
QString file_dialog_start_folder(const QString& preferred = QString());

// Remembers `folder` as the one the next file dialog opens in; an empty text changes nothing.
void remember_file_dialog_folder(const QString& folder);

// Opens `dialog` in `file_dialog_start_folder(preferred)`, and remembers the folder it shows when
// the listener accepts it.
void open_in_last_folder(QFileDialog& dialog, const QString& preferred = QString());

}  // namespace vantoli
