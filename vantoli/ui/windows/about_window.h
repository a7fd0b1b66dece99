#pragma once

// The about window: a sub-window shell on the about page that shows the program's version and
// build date, with a section below the page through which listeners can support the project (a
// web page that opens in the browser, and payment details copied to the clipboard by a click).
// The same module makes the presentation token, which lets the main window show the about window
// once after each new version, build or installation.

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

#include "vantoli/core/logger.h"
#include "vantoli/ui/windows/base_window.h"

class QLabel;

namespace vantoli {

// The optional build-information file written beside the program by the build; only its
// "build_date" is read, and at most its first MiB.
inline constexpr const char* BUILD_INFO_NAME = "vantoli_build_info.json";
inline constexpr qint64 BUILD_INFO_MAX_BYTES = 1024 * 1024;

// Each takes the path the program was started by and the running executable's path; the forms
// without them take this process's own.
//
// Where the build-information file may lie, in order, without duplicates: beside the path the
// program was started by, beside the executable, and in "build" under the repository root (the
// executable's folder).
QStringList _candidate_build_info_paths(const QString& started_as, const QString& executable);
QStringList _candidate_build_info_paths();
// The first candidate's "build_date" (trimmed, not empty); else, on Windows only, the local
// modification date of a started path or executable that ends in ".exe"; else "unknown".
QString _read_build_date(const QString& started_as, const QString& executable);
QString _read_build_date();
// The first candidate that exists, else the started path or the executable; none without either.
std::optional<QString> _install_marker_path(const QString& started_as, const QString& executable);
std::optional<QString> _install_marker_path();
// "version|build date|marker", the marker being "path|ctime|mtime" (whole seconds), the path
// alone when it cannot be examined, or "unknown" without one. Changes with every new version,
// build or installation; the same from run to run otherwise.
QString build_presentation_token(const QString& version, const QString& started_as, const QString& executable);
QString build_presentation_token(const QString& version);

// One row of the support section: the caption, the value shown, and the link a click follows
// (a web address, or "copy:" and a key of the copy table).
struct SupportRow {
    QString caption;
    QString value;
    QString target;
};
// The shipped build's rows: the web page first, then the five copy rows.
const QList<SupportRow>& support_rows();

class AboutWindow : public BaseWindow {
    Q_OBJECT

public:
    // Built, not shown.
    explicit AboutWindow(const QString& version, QWidget* parent = nullptr);

    // Where a refused link is reported.
    void set_logger(LoggerPtr logger) { _logger = std::move(logger); }

    // A click on a support link: "copy:" + key puts that key's value on the clipboard and says
    // so in a tooltip; a web address opens in the browser (nothing else opens); an unknown key
    // does nothing.
    void _handle_support_link(const QString& target);

    QLabel* label_version = nullptr;
    QLabel* label_build = nullptr;
    QWidget* int_widget_bg = nullptr;
    QWidget* int_widget = nullptr;
    QHash<QString, QString> _support_copy_values;

    // True while the page is drawn for a light background: its texts, links and wordmark, made
    // for the dark styles, are then turned dark.
    bool _on_light_background = false;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _build_support_section();
    // Reads the tone of the background the style gives the window (by its text colour: a dark
    // text means a light page) and fits the page's own colours to it.
    void _follow_background_tone();
    void _apply_tone(bool light);

    // Every label's own style sheet and text as the page made them, for the dark styles.
    struct LabelLook {
        QPointer<QLabel> label;
        QString sheet;
        QString text;
        bool rich = false;
    };
    QList<LabelLook> _dark_looks;
    bool _tone_pending = false;
    LoggerPtr _logger;
};

}  // namespace vantoli
