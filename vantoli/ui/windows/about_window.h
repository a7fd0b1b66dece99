#pragma once

// The about window: a frameless window showing the program's version and build date. The same
// module makes the presentation token, which lets the main window show the about window once
// after each new version, build or installation.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>

class QLabel;
class QPushButton;

namespace vantoli {

// The optional build-information file shipped with a build; only its "build_date" is read.
inline constexpr const char* BUILD_INFO_NAME = "vantoli_build_info.json";

// Where the build-information file may lie, in order, without duplicates: beside the path the
// program was started by, beside the running executable, and in "build" beside the executable.
QStringList _candidate_build_info_paths();
// The first candidate's "build_date" (trimmed, not empty), else "unknown".
QString _read_build_date();
// The first candidate that exists, else the executable; none when there is neither.
std::optional<QString> _install_marker_path();
// "version|build date|marker", the marker being "path|ctime|mtime" (whole seconds), the path
// alone when it cannot be examined, or "unknown" without one. Changes with every new version,
// build or installation; the same from run to run otherwise.
QString build_presentation_token(const QString& version);

class AboutWindow : public QWidget {
    Q_OBJECT

public:
    explicit AboutWindow(const QString& version, QWidget* parent = nullptr);

    QLabel* label_version = nullptr;
    QLabel* label_build = nullptr;
    QPushButton* pushButton_close = nullptr;
};

}  // namespace vantoli
