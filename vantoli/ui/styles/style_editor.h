#pragma once

// The style editor: a window for writing the Qt style sheets that skin the program. The sheet's
// text (with syntax colouring) on the left; on the right a live preview of one of eight of the
// program's forms above an inspector, the preview's widget tree and a description of the picked
// widget with selectors for it. Style files are opened, saved and saved under a new name; "Save"
// never writes the built-in default file, which serves as a template.
//
// Applying a sheet sets it on the preview's top widget only: the rest of the running program
// keeps its look. The previews are the program's real forms and widgets with none of their
// signals connected, so nothing they send reaches a service. GUI thread only, but for the reads of
// the files the listener opens, which run on a worker ("style-load"); no bus traffic, no settings
// of its own. A style file larger than MAX_STYLE_SHEET_BYTES, or a name that is no regular file,
// is refused with the reason.

#include <QByteArray>
#include <QMainWindow>
#include <QPalette>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vantoli/core/logger.h"
#include "vantoli/ui/background_load.h"

class QComboBox;
class QFrame;
class QScrollArea;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class QCloseEvent;
class QResizeEvent;

namespace vantoli {

class QssHighlighter;
class SelectionFrameOverlay;
class WidgetTree;

// ---- Style files

// A style file's bytes as text: strict UTF-8 (a leading byte-order mark dropped), CR LF and CR
// read as line breaks. None when the bytes are not UTF-8.
std::optional<QString> decode_style_text(const QByteArray& bytes);

struct StyleFileText {
    QString text;
    QString error;  // empty: read (a missing file reads as the empty text)
};
// Reads a whole style file; a folder (or anything else that is no regular file, never waited on),
// a file larger than MAX_STYLE_SHEET_BYTES, an unreadable file or bytes that are not UTF-8 give
// the reason in `error` (translated). Any thread.
StyleFileText read_style_file(const QString& path);
// Writes `text` as UTF-8 without byte-order mark, line breaks as LF, replacing the file whole or
// not at all: a failure part-way leaves the old file as it was. Returns the failure's
// description (with the path), empty on success. Creates no folder.
QString write_style_file(const QString& path, const QString& text);
// The absolute form of a path: against the working folder, "." and ".." taken out, symbolic
// links resolved as far as the path exists, in native separators. Two paths of one file compare
// equal as texts.
QString resolve_style_path(const QString& path);

// ---- The window's colours

QPalette dark_palette();

// ---- Previews: each builder makes a new top widget without parent

using PreviewBuilder = std::function<QWidget*()>;
QWidget* build_preview();
QWidget* build_preview_book_library();
QWidget* build_preview_vst();
QWidget* build_preview_about();
QWidget* build_preview_restart_dialog();
QWidget* build_preview_input_text_dialog();
QWidget* build_preview_progress_dialog();
QWidget* build_preview_base_sub_window();
// Builds a generated form into a new plain widget and clears the style sheets it set on its own
// widgets, so that they cannot override the sheet being edited.
QWidget* _wrap_generated_form(const std::function<void(QWidget*)>& setup_fn);
void _clear_inline_styles(QWidget* root);

// ---- Inspector helpers

QString best_selector_for(const QWidget* w);
QString scoped_selector_for(const QWidget* w, const QWidget* root);
void safe_repaint_widget(QWidget* w);
void mark_dev_selected(QWidget* w);
// Unmarks every marked widget beneath `root` and `root` itself.
void clear_dev_selected(QWidget* root);
// An object name as a quoted literal for the info pane: unprintable characters escaped.
QString quoted_name_literal(const QString& name);
// A literal text escaped for a regular expression, so that it matches exactly itself.
QString escape_pattern_text(const QString& text);

class StyleEditor : public QMainWindow {
    Q_OBJECT
public:
    StyleEditor(const QString& default_qss_path, const QString& user_styles_path, LoggerPtr logger = nullptr);
    ~StyleEditor() override;

    // ---- File workflow
    QString _display_name() const;
    void _update_title();
    void _on_modified_changed(bool _modified);
    bool _maybe_save_changes();
    // The file's text; none after a read failure, which has been shown.
    std::optional<QString> _read_text(const QString& path);
    void _load_into_editor(const QString& text);
    void open_default();
    // Asks for a file, then reads it off the GUI thread and loads it once read.
    void open_file();
    bool save();
    bool save_as();
    // The pane's text as it is written to a file.
    QString _editor_text() const;

    // ---- Preview
    void _on_preview_changed(int _index);
    void apply_styles();

    // ---- Highlights in the text
    void _set_editor_highlights(const QStringList& patterns);
    void _jump_to_first_match(const QString& pat);

    // ---- Widget tree and frame
    void _install_preview_event_filters(QWidget* root);
    void _remove_preview_event_filters(QWidget* root);
    QWidget* _current_selected_widget() const;
    void _update_selection_frame(QWidget* w);

    // ---- Inspector
    QString _widget_comment(const QWidget* w) const;
    void on_widget_selected(QWidget* w);
    void insert_selector();

    QString default_qss_path;
    QString _user_qss_path;
    std::optional<QString> current_path;
    bool _is_default_source = false;
    bool _loading = false;
    std::vector<std::pair<QString, PreviewBuilder>> _preview_builders;
    QPointer<QWidget> preview_root;
    QPlainTextEdit* editor = nullptr;
    QssHighlighter* _highlighter = nullptr;
    QComboBox* preview_selector = nullptr;
    QPushButton* btn_apply = nullptr;
    QPushButton* btn_open_default = nullptr;
    QPushButton* btn_open = nullptr;
    QPushButton* btn_save = nullptr;
    QPushButton* btn_save_as = nullptr;
    WidgetTree* tree = nullptr;
    QPlainTextEdit* info = nullptr;
    QPushButton* btn_insert_sel = nullptr;
    QFrame* preview_frame = nullptr;
    QVBoxLayout* _preview_layout = nullptr;
    // Holds the preview: a form of fixed size larger than the pane scrolls instead of being cut.
    QScrollArea* _preview_scroll = nullptr;
    SelectionFrameOverlay* _selection_frame = nullptr;
    LoggerPtr logger;
    // The reads of the files opened; the newest one alone is loaded.
    std::unique_ptr<BackgroundLoad> _file_loads;

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Runs a handler so that nothing it throws leaves it: logged and dropped.
    template <typename Fn>
    void _guarded(const char* what, Fn&& fn);
    QWidget* _build_guarded(const PreviewBuilder& builder);
    void _show_read_error(const QString& path, const QString& reason);
};

}  // namespace vantoli
