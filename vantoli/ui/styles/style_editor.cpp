/*
 * Edits a Qt style sheet beside a live preview of one of the program's forms, with an inspector
 * that links the two. File text comes in through read_style_file and _load_into_editor,
 * apply_styles sets the pane's text on preview_root, and save or save_as passes the raw text to
 * write_style_file. A mouse press in the preview goes through eventFilter to the widget tree,
 * whose selectedWidget signal runs on_widget_selected to mark the widget, describe it and
 * highlight its rules. The current path, the default-source flag and the document's modified flag
 * together decide whether a save writes in place or asks for a file. Switching the preview
 * replaces preview_root, so filters, mark, tree and frame must all move with it.
 */
#include "vantoli/ui/styles/style_editor.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QTableWidget>
#include <QStringDecoder>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "ui_about_window.h"
#include "ui_base_sub_window.h"
#include "ui_input_text_dialog.h"
#include "ui_progress_dialog.h"
#include "ui_restart_dialog.h"
#include "ui_vst_window.h"
#include "vantoli/core/atomic_file.h"
#include "vantoli/core/file_checks.h"
#include "vantoli/core/regular_file.h"
#include "vantoli/ui/styles/editor_main_sceleton.h"
#include "vantoli/ui/styles/qss_highlighter.h"
#include "vantoli/ui/styles/widget_tree.h"
#include "vantoli/ui/windows/book_library_window.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {

namespace {

// The generated forms under the names the editor gives them.
using Ui_VstForm = Ui_HostlingsWindow;
using Ui_RestartDialogPage = Ui_RestartDialogWindow;
using Ui_InputTextDialogPage = Ui_InputTextDialogWindow;
using UI_ProgressDialogForm = Ui_ProgressDialogWindow;

// Looks every text up in the one context "MyContext"; Qt hands back the source text itself where
// no translation is loaded.
QString editor_tr(const char* text) { return QCoreApplication::translate("MyContext", text); }

// Dynamic property that mark_dev_selected sets to "1" on the picked widget, so that a sheet can
// match it with [DEV_SELECTED="1"]; unmark removes it again.
const char* const DEV_SELECTED = "DEV_SELECTED";
// Property names are case-sensitive in Qt, so both spellings are asked for. This order is the one
// the info pane prints.
const char* const TELLING_INFO_ORDER[] = {"STATE", "state", "ROLE", "role"};
// Order in which the highlight patterns are added. It has no say in where the editor jumps, which
// depends on the object name alone.
const char* const TELLING_PATTERN_ORDER[] = {"ROLE", "role", "STATE", "state"};
// Written by on_widget_selected and searched for by insert_selector, so both must go on using this
// one constant.
const QString SCOPED_HEADING = QStringLiteral("SCOPED SELECTOR (preview-root \u2192 target):");
// What save_as suggests while the default source is open, in place of the default file's own name.
const QString DEFAULT_USER_STYLE_NAME = QStringLiteral("user_style.qss");

// Goes through QFile's own file-name encoding, so the path has the same bytes here as when Qt
// opens the file.
std::filesystem::path to_fs_path(const QString& p) { return std::filesystem::path(QFile::encodeName(p).toStdString()); }
// Takes the native string as it is, which compiles only where a path is stored as a std::string,
// as on Linux.
QString from_fs_path(const std::filesystem::path& p) {
    return QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(p.native())));
}

// A name made of blanks alone becomes empty here, so the selector helpers treat such a widget as
// unnamed.
QString trimmed_name(const QWidget* w) { return w->objectName().trimmed(); }

QString hex_escape(char32_t c) {
    if (c <= 0xff) return QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'));
    if (c <= 0xffff) return QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
    return QStringLiteral("\\U%1").arg(static_cast<uint>(c), 8, 16, QLatin1Char('0'));
}

// Unprintable for the info pane: control, format, surrogate, private-use and unassigned code
// points, and every separator but the plain blank.
bool printable(char32_t c) {
    // The plain blank is itself a Separator_Space, so it has to pass before the switch refuses
    // that category. A no-break space does not pass and is shown as \xa0.
    if (c == U' ') return true;
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph: return false;
        default: return true;
    }
}

// A search expression as the highlights use it: \w, \d, \s and \b of every script.
QRegularExpression search_expression(const QString& pattern) {
    // Without this option \b knows only ASCII word characters, and the whole-word pattern built in
    // on_widget_selected would miss names in other scripts.
    return QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption);
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Style files

std::optional<QString> decode_style_text(const QByteArray& bytes) {
    // The decoder drops one leading byte-order mark itself; a second one is text of the file.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder returns a lazy object, and storing it as a QString is what runs the conversion.
    // With auto here, hasError below would be asked before anything was decoded.
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) return std::nullopt;
    // Pairs go first: "a\r\nb" becomes "a\nb", while replacing single carriage returns first would
    // turn it into "a\n\nb".
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// Reports failure only through a non-empty error; callers test that and nothing else.
StyleFileText read_style_file(const QString& path) {
    StyleFileText out;
    const RegularFileRead read = read_regular_file(path, MAX_STYLE_SHEET_BYTES);
    switch (read.outcome) {
        case RegularFileRead::Outcome::Read: break;
        // A missing file sets no error, so callers go on with the text of the fresh result instead
        // of showing a warning.
        case RegularFileRead::Outcome::Missing: return out;
        case RegularFileRead::Outcome::NotRegular:
            // The outcome is already settled here; the path is looked at again only to choose the
            // wording.
            out.error = path_is_directory(path) ? editor_tr("It is a folder, not a file.")
                                                : editor_tr("It is not a regular file, so it is not read.");
            return out;
        case RegularFileRead::Outcome::TooLarge:
            out.error = editor_tr("It is larger than %1 MiB, the most a style sheet may be, so it is not read.")
                            .arg(MAX_STYLE_SHEET_BYTES / (1024 * 1024));
            return out;
        case RegularFileRead::Outcome::Failed: out.error = qt_error_string(read.error); return out;
    }
    std::optional<QString> text = decode_style_text(read.bytes);
    if (!text) {
        out.error = editor_tr("It is not UTF-8 text.");
        return out;
    }
    out.text = std::move(*text);
    return out;
}

// Returns an empty string on success and otherwise a message ready to show, so save and save_as
// need only test for emptiness.
QString write_style_file(const QString& path, const QString& text) {
    // Written beside the file and put in its place once whole: a write that fails part-way (a
    // full disk, a size limit) leaves the old file untouched. A folder that is gone is not made
    // again: the listener chose where the file goes.
    std::optional<AtomicFileWriter> out;
    try {
        // The writer is made inside the try, so an exception from opening it ends in the same
        // message as one from writing or committing.
        out.emplace(to_fs_path(path), MissingFolder::Fail);
        // toUtf8 adds no byte-order mark, so one that decode_style_text dropped is not written
        // back, and line breaks go out as plain line feeds.
        out->write(text.toUtf8());
        out->commit();
    } catch (const std::exception& e) {
        // Also when only the folder's sync failed: the file then holds the new text, and the
        // text says the change may not last a power cut, so a second save is asked for.
        const QString why = QString::fromLocal8Bit(e.what());
        // The colon keeps this text non-empty even if what() is empty, which callers rely on. Both
        // values go in with a single arg call, so a "%2" inside the path is not mistaken for a
        // placeholder.
        return QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), why);
    }
    return QString();
}

// Gives each file one spelling, because open_file and save_as compare the result with
// default_qss_path to recognise the default file. For example, /a/b/../c.qss becomes /a/c.qss when
// b is a plain folder.
QString resolve_style_path(const QString& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(to_fs_path(path), ec);
    if (ec) p = to_fs_path(QFileInfo(path).absoluteFilePath());
    // The weak form accepts a path whose last parts do not exist yet, which save_as needs for a
    // new file. It also clears ec on success, so an error left by absolute above does not count
    // again.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
    // This fallback only tidies the text of the path ("." and ".."); symbolic links stay
    // unresolved.
    if (ec) resolved = p.lexically_normal();
    return from_fs_path(resolved);
}

// -------------------------------------------------------------------------------------------------
// Colours

QPalette dark_palette() {
    QPalette pal;
    pal.setColor(QPalette::Window, QColor(57, 57, 58));
    pal.setColor(QPalette::WindowText, QColor(QStringLiteral("white")));
    pal.setColor(QPalette::Base, QColor(50, 50, 50));
    pal.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
    pal.setColor(QPalette::Text, QColor(QStringLiteral("white")));
    pal.setColor(QPalette::Button, QColor(45, 45, 48));
    pal.setColor(QPalette::ButtonText, QColor(QStringLiteral("white")));
    pal.setColor(QPalette::ToolTipBase, QColor(QStringLiteral("white")));
    pal.setColor(QPalette::ToolTipText, QColor(QStringLiteral("white")));
    pal.setColor(QPalette::Highlight, QColor(42, 130, 218));
    pal.setColor(QPalette::HighlightedText, QColor(QStringLiteral("black")));
    // Setting a role without a group sets it for all groups, so the disabled greys must come after
    // the whites above or they would be overwritten.
    const QColor grey(127, 127, 127);
    pal.setColor(QPalette::Disabled, QPalette::Text, grey);
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, grey);
    pal.setColor(QPalette::Disabled, QPalette::WindowText, grey);
    return pal;
}

// -------------------------------------------------------------------------------------------------
// Previews

QWidget* build_preview() { return construct_window(); }

namespace {

// Sample content for the previews, in the shapes the real windows get (invented names).
QVariantList sample_books() {
    struct Sample {
        const char* title;
        const char* author;
        const char* genre;
        const char* reader;
        const char* duration;
        int chapters;
    };
    const Sample samples[] = {
        {"The Lantern Keeper", "Mira Tallow", "Adventure", "Oren Vale", "07:42:10", 12},
        {"Salt and Cinder", "Mira Tallow", "Adventure", "Oren Vale", "05:15:03", 9},
        {"A Field Guide to Quiet Rivers", "Halden Brisk", "Nature", "Ines Marlow", "03:08:55", 6},
        {"The Clockmaker's Winter", "Halden Brisk", "Fantasy", "Ines Marlow", "09:30:41", 15},
        {"Letters from the Harbour", "Selka Norwin", "Drama", "Tamsin Ode", "04:02:17", 8},
    };
    QVariantList books;
    // The counter feeds both uid and id, so the first book is 1 and "sample-1", and it also keeps
    // the chapter addresses of different books apart.
    qint64 uid = 1;
    for (const Sample& s : samples) {
        QVariantList chapters;
        // Chapters count from 1, so a book with 12 chapters ends in "Chapter 12".
        for (int i = 1; i <= s.chapters; ++i)
            chapters << QVariantMap{{QStringLiteral("title"), QStringLiteral("Chapter %1").arg(i)},
                                    {QStringLiteral("url"), QStringLiteral("https://books.example/%1/%2.mp3").arg(uid).arg(i)}};
        books << QVariantMap{{QStringLiteral("uid"), uid},
                             {QStringLiteral("id"), QStringLiteral("sample-%1").arg(uid)},
                             {QStringLiteral("title"), QString::fromUtf8(s.title)},
                             {QStringLiteral("author"), QString::fromUtf8(s.author)},
                             {QStringLiteral("genres"), QVariantList{QString::fromUtf8(s.genre)}},
                             {QStringLiteral("reader"), QString::fromUtf8(s.reader)},
                             {QStringLiteral("duration"), QString::fromUtf8(s.duration)},
                             {QStringLiteral("description"),
                              QStringLiteral("A sample description, long enough to wrap over a few lines of the "
                                             "details pane as a real one does.")},
                             {QStringLiteral("chapters"), chapters}};
        ++uid;
    }
    return books;
}

// Replaces whatever rows the table has; a null table is ignored.
void fill_table(QTableWidget* table, const QStringList& rows) {
    if (!table) return;
    // setItem needs an existing column 0, and a form may leave its table without columns.
    if (table->columnCount() < 1) table->setColumnCount(1);
    table->setRowCount(0);
    for (const QString& text : rows) {
        const int row = table->rowCount();
        table->insertRow(row);
        // The table takes ownership of the item and deletes it with the row.
        table->setItem(row, 0, new QTableWidgetItem(text));
        table->setRowHeight(row, 20);
    }
}

}  // namespace

// Uses the real window class instead of a bare generated form, so it does not pass through
// _wrap_generated_form. The caller owns the window until a scroll area takes it.
QWidget* build_preview_book_library() {
    auto* window = new BookLibraryWindow({}, nullptr);
    window->set_books(sample_books());
    return window;
}

// Builds a form on a bare page without a parent, which the caller owns. setup_fn has to run first:
// the sheets that _clear_inline_styles removes are the ones the form's setup puts on its widgets.
QWidget* _wrap_generated_form(const std::function<void(QWidget*)>& setup_fn) {
    auto* w = new QWidget();
    setup_fn(w);
    // Has Qt draw the page's background from the style sheet, so background rules aimed at the
    // page itself show up.
    w->setAttribute(Qt::WA_StyledBackground, true);
    w->setAutoFillBackground(true);
    _clear_inline_styles(w);
    return w;
}

// A sheet set on a widget itself wins over one inherited from an ancestor. Any left in the form
// would therefore hide the rules being edited, which are set on the preview's root. findChildren
// searches at every depth.
void _clear_inline_styles(QWidget* root) {
    if (!root->styleSheet().isEmpty()) root->setStyleSheet(QString());
    for (QWidget* w : root->findChildren<QWidget*>())
        if (!w->styleSheet().isEmpty()) w->setStyleSheet(QString());
}

namespace {
// The form object only holds pointers to the widgets. They are children of the returned page, so
// the form may end with this call while the page lives on.
template <typename Form>
QWidget* wrap_form() {
    Form form;
    return _wrap_generated_form([&form](QWidget* w) { form.setupUi(w); });
}
}  // namespace

// Keeps the form object after wrapping, since its pointers are needed to fill in the sample
// content.
QWidget* build_preview_vst() {
    Ui_VstForm form;
    QWidget* page = _wrap_generated_form([&form](QWidget* w) { form.setupUi(w); });
    fill_table(form.table_widget_plugins,
               {QStringLiteral("Northwind Audio \u2014 Room Reverb"), QStringLiteral("Northwind Audio \u2014 Tape Delay"),
                QStringLiteral("Quillfield \u2014 Soft Compressor"), QStringLiteral("Quillfield \u2014 Eight-Band EQ")});
    fill_table(form.table_widget_processes,
               {QStringLiteral("Soft Compressor"), QStringLiteral("Eight-Band EQ"), QStringLiteral("Room Reverb")});
    // Row 1 is the second process, "Eight-Band EQ". The row must exist already, so the table is
    // filled first; it lets the preview show how the sheet draws a current row.
    form.table_widget_processes->setCurrentCell(1, 0);
    form.labelScanStatus->setText(QStringLiteral("Scan complete: 4 plugins"));
    return page;
}
QWidget* build_preview_about() { return wrap_form<Ui_AboutForm>(); }
QWidget* build_preview_restart_dialog() {
    Ui_RestartDialogPage form;
    QWidget* page = _wrap_generated_form([&form](QWidget* w) { form.setupUi(w); });
    // The texts the restart dialog puts on its page.
    form.label->setText(QCoreApplication::translate(
        "RestartLanguageDialog", "Language changes will take effect after restarting the application.\n\nRestart now?"));
    form.label->setWordWrap(true);
    // These texts are looked up under "RestartLanguageDialog", not under the context editor_tr
    // uses.
    form.pushButton_ok->setText(QCoreApplication::translate("RestartLanguageDialog", "Restart"));
    form.pushButton_cancel->setText(QCoreApplication::translate("RestartLanguageDialog", "Later"));
    return page;
}
QWidget* build_preview_input_text_dialog() { return wrap_form<Ui_InputTextDialogPage>(); }
QWidget* build_preview_progress_dialog() {
    UI_ProgressDialogForm form;
    QWidget* page = _wrap_generated_form([&form](QWidget* w) { form.setupUi(w); });
    // A download under way, as the book library's progress shows one.
    form.text_label->setText(QStringLiteral("Chapter 3"));
    form.label_download_line1->setText(QStringLiteral("3/12 - 1.4 MB/5.0 MB - 310.0 KB/s"));
    form.label_download_line2->setText(QStringLiteral("28% - 0:04/0:15"));
    // A value outside the range is ignored, so the range comes first. The 28 agrees with the
    // labels: 1.4 MB of 5.0 MB is 28%.
    form.progressBar->setRange(0, 100);
    form.progressBar->setValue(28);
    return page;
}
QWidget* build_preview_base_sub_window() { return wrap_form<Ui_BaseSubWindow>(); }

// -------------------------------------------------------------------------------------------------
// Inspector helpers

QString best_selector_for(const QWidget* w) {
    // A label named "title" gives "#title"; an unnamed widget falls back to its class name, which
    // matches more than this one widget. The widget must not be null.
    const QString name = trimmed_name(w);
    return name.isEmpty() ? widget_class_name(w) : QLatin1Char('#') + name;
}

// Collects names from the target upwards and then reverses them. With a root "Main", an unnamed
// box and a button "ok", the parts are "#ok", "#Main" and the result is "#Main #ok". The blank in
// a selector matches at any depth, so skipping the unnamed box does no harm.
QString scoped_selector_for(const QWidget* w, const QWidget* root) {
    QStringList parts;
    // Also ends at the topmost parent if root is not above the widget.
    for (const QWidget* cur = w; cur && cur != root; cur = cur->parentWidget()) {
        const QString name = trimmed_name(cur);
        if (!name.isEmpty()) parts << QLatin1Char('#') + name;
    }
    // The loop stops before the root, so its name is added here; for the root itself this is the
    // only part.
    if (root) {
        const QString name = trimmed_name(root);
        if (!name.isEmpty()) parts << QLatin1Char('#') + name;
    }
    // Reached when neither the widget nor anything up to the root has a name. The result is
    // therefore never empty.
    if (parts.isEmpty()) return QStringLiteral("QWidget");
    std::reverse(parts.begin(), parts.end());
    return parts.join(QLatin1Char(' '));
}

void safe_repaint_widget(QWidget* w) {
    if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
        // An item view draws its rows on the viewport, so updating the view itself would not
        // repaint them.
        if (QWidget* vp = view->viewport()) {
            vp->update();
            return;
        }
    }
    w->update();
}

namespace {
// Qt does not look at property selectors again when a dynamic property changes; unpolishing and
// polishing makes the style match the sheet's rules anew.
void restyle(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
    safe_repaint_widget(w);
}
void unmark(QWidget* w) {
    // Widgets that were never marked are left alone, which spares a full restyle of each widget in
    // the preview on every pick.
    if (!w->property(DEV_SELECTED).isValid()) return;
    // Setting an invalid QVariant removes a dynamic property altogether, which is what the check
    // above tests for.
    w->setProperty(DEV_SELECTED, QVariant());
    restyle(w);
}
}  // namespace

// The property is set before the restyle, because polishing is when the sheet's rules are matched
// against it.
void mark_dev_selected(QWidget* w) {
    w->setProperty(DEV_SELECTED, QStringLiteral("1"));
    restyle(w);
}

// Searches the whole preview instead of remembering the last pick, so no pointer to a deleted
// widget has to be kept.
void clear_dev_selected(QWidget* root) {
    if (!root) return;
    // The root too: only the widget picked last stays marked.
    unmark(root);
    for (QWidget* w : root->findChildren<QWidget*>()) unmark(w);
}

// Makes invisible characters and blanks at the ends of a name visible in the info pane.
QString quoted_name_literal(const QString& name) {
    // Single quotes are the rule; double quotes are used only if that saves escaping. So it's
    // becomes "it's", while a name holding both kinds stays in single quotes with its ' escaped.
    const bool use_double = name.contains(QLatin1Char('\'')) && !name.contains(QLatin1Char('"'));
    const QChar quote = use_double ? QLatin1Char('"') : QLatin1Char('\'');
    QString out(quote);
    for (qsizetype i = 0; i < name.size(); ++i) {
        // By code point; a lone surrogate stands for itself (and is escaped).
        char32_t c = name.at(i).unicode();
        // Joins a surrogate pair into one code point and steps over its second half; otherwise
        // each half would be escaped by itself as unprintable.
        if (name.at(i).isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(name.at(i), name.at(i + 1));
            ++i;
        }
        // Backslash and the chosen quote are printable, so they must be caught before the last
        // branch copies them unescaped. Tab and the line breaks come before the printable test to
        // get their short forms instead of hex_escape.
        if (c == U'\\') out += QStringLiteral("\\\\");
        else if (c == quote.unicode()) out += QLatin1Char('\\') + quote;
        else if (c == U'\t') out += QStringLiteral("\\t");
        else if (c == U'\n') out += QStringLiteral("\\n");
        else if (c == U'\r') out += QStringLiteral("\\r");
        else if (!printable(c)) out += hex_escape(c);
        else out += QString::fromUcs4(&c, 1);
    }
    out += quote;
    return out;
}

QString escape_pattern_text(const QString& text) {
    static const QString special = QStringLiteral("()[]{}?*+-|^$.&~# \t\n\r\v\f\\");
    QString out;
    // The worst case, where each character needs a backslash, doubles the length.
    out.reserve(text.size() * 2);
    for (const QChar c : text) {
        if (special.contains(c)) out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

// -------------------------------------------------------------------------------------------------
// The window

template <typename Fn>
void StyleEditor::_guarded(const char* what, Fn&& fn) {
    // Qt does not support exceptions passing through its event loop, so slots and handlers run
    // their work in here. A failure is logged under the given name and the window stays usable.
    try {
        fn();
    } catch (const std::exception& e) {
        log_line(logger, LogLevel::Warning, "StyleEditor: ", std::string(what) + ": " + e.what());
    } catch (...) {
        log_line(logger, LogLevel::Warning, "StyleEditor: ", std::string(what) + ": unknown failure");
    }
}

// Never returns null: a builder that throws or gives back nothing is logged and replaced by a
// blank widget, so callers can use the result unchecked.
QWidget* StyleEditor::_build_guarded(const PreviewBuilder& builder) {
    // A form that cannot be built leaves an empty preview, never the form it replaces.
    try {
        if (QWidget* w = builder()) return w;
        log_line(logger, LogLevel::Warning, "StyleEditor: ", "a preview form came back empty");
    } catch (const std::exception& e) {
        log_line(logger, LogLevel::Warning, "StyleEditor: ", std::string("a preview form failed: ") + e.what());
    } catch (...) {
        log_line(logger, LogLevel::Warning, "StyleEditor: ", "a preview form failed");
    }
    return new QWidget();
}

// The order of the steps matters: the panes are built first, then the signals are connected, then
// the colours are set, and open_default comes last because it uses nearly all of them.
StyleEditor::StyleEditor(const QString& default_path, const QString& user_styles_path, LoggerPtr log)
    : QMainWindow(nullptr), logger(std::move(log)) {
    // Must exist before open_default at the end of the constructor, which calls supersede on it.
    _file_loads = std::make_unique<BackgroundLoad>(this, "style-load", logger);
    setWindowTitle(editor_tr("Qt Style Editor + Preview + Inspector"));
    resize(1300, 800);
    const QPalette pal = dark_palette();
    setPalette(pal);
    setStyleSheet(QString());

    // Resolved once, so later comparisons with a chosen path see the same spelling on both sides.
    default_qss_path = resolve_style_path(default_path);
    _user_qss_path = user_styles_path;
    // Stays empty until the first load. open_default and _show_read_error take that as the sign
    // that the window is still being built.
    current_path.reset();
    _is_default_source = false;
    _loading = false;

    // The selector is filled in this order and _on_preview_changed looks entries up by their
    // label, so labels must be unique. The first entry has to match the form built for
    // preview_root just below.
    _preview_builders = {
        {QStringLiteral("Main window"), build_preview},
        {QStringLiteral("Book library window"), build_preview_book_library},
        {QStringLiteral("VST plugins window"), build_preview_vst},
        {QStringLiteral("About window"), build_preview_about},
        {QStringLiteral("Restart dialog"), build_preview_restart_dialog},
        {QStringLiteral("Input text dialog"), build_preview_input_text_dialog},
        {QStringLiteral("Progress dialog"), build_preview_progress_dialog},
        {QStringLiteral("Base sub window"), build_preview_base_sub_window},
    };

    preview_root = _build_guarded(build_preview);

    editor = new QPlainTextEdit();
    editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Four blanks wide in the editor's present font; the distance is a number in pixels and does
    // not follow a later change of font.
    editor->setTabStopDistance(4 * QFontMetrics(editor->font()).horizontalAdvance(QLatin1Char(' ')));

    _highlighter = new QssHighlighter(editor->document());

    preview_selector = new QComboBox();
    preview_selector->setMinimumWidth(230);
    for (const auto& entry : _preview_builders) preview_selector->addItem(entry.first);
    // Runs before currentIndexChanged is connected, so it does not rebuild the form made above.
    preview_selector->setCurrentIndex(0);

    btn_apply = new QPushButton(editor_tr("Apply"));
    btn_open_default = new QPushButton(editor_tr("Open default"));
    btn_open = new QPushButton(editor_tr("Open..."));
    btn_save = new QPushButton(editor_tr("Save"));
    btn_save_as = new QPushButton(editor_tr("Save as..."));

    auto* topbar = new QHBoxLayout();
    topbar->addWidget(new QLabel(editor_tr("Preview:")));
    topbar->addWidget(preview_selector);
    topbar->addSpacing(14);
    topbar->addWidget(btn_apply);
    topbar->addSpacing(14);
    topbar->addWidget(btn_open_default);
    topbar->addWidget(btn_open);
    topbar->addWidget(btn_save);
    topbar->addWidget(btn_save_as);
    topbar->addStretch();

    tree = new WidgetTree();

    info = new QPlainTextEdit();
    info->setReadOnly(true);
    info->setMaximumBlockCount(500);

    btn_insert_sel = new QPushButton(editor_tr("Insert selector"));
    btn_insert_sel->setToolTip(editor_tr("Insert scoped selector for the selected widget"));

    auto* tree_header = new QHBoxLayout();
    tree_header->addWidget(new QLabel(editor_tr("Widget tree")));
    tree_header->addStretch();
    tree_header->addWidget(btn_insert_sel);
    auto* insp_box = new QVBoxLayout();
    insp_box->addLayout(tree_header);
    insp_box->addWidget(tree, 2);
    insp_box->addWidget(new QLabel(editor_tr("Selection info / selector")));
    insp_box->addWidget(info, 1);
    auto* inspector = new QWidget();
    inspector->setLayout(insp_box);

    auto* left = new QWidget();
    auto* left_l = new QVBoxLayout(left);
    left_l->setContentsMargins(0, 0, 0, 0);
    left_l->addLayout(topbar);
    left_l->addWidget(editor, 1);

    preview_frame = new QFrame();
    preview_frame->setObjectName(QStringLiteral("PreviewFrame"));
    preview_frame->setFrameShape(QFrame::StyledPanel);
    preview_frame->setFrameShadow(QFrame::Plain);
    // Selecting by name keeps the border and background on this frame alone. A bare declaration
    // would be inherited by the previewed form, which lies inside it.
    preview_frame->setStyleSheet(QStringLiteral("\n        #PreviewFrame {\n"
                                                "            background: rgba(0, 0, 0, 20);\n"
                                                "            border: 1px solid rgba(255, 255, 255, 192);\n"
                                                "        }\n        "));

    _preview_layout = new QVBoxLayout(preview_frame);
    _preview_layout->setContentsMargins(12, 12, 12, 12);
    _preview_layout->setSpacing(0);
    _preview_scroll = new QScrollArea();
    _preview_scroll->setFrameShape(QFrame::NoFrame);
    _preview_scroll->setWidgetResizable(true);
    _preview_scroll->setAlignment(Qt::AlignCenter);
    // The scroll area now owns the form, so _on_preview_changed has to take it out again before
    // replacing it.
    _preview_scroll->setWidget(preview_root);
    _preview_layout->addWidget(_preview_scroll, 1);

    auto* preview_container = new QWidget();
    auto* pr_l = new QVBoxLayout(preview_container);
    pr_l->setContentsMargins(0, 0, 0, 0);
    pr_l->addWidget(preview_frame, 1);

    auto* right_split = new QSplitter(Qt::Vertical);
    right_split->addWidget(preview_container);
    right_split->addWidget(inspector);
    right_split->setStretchFactor(0, 3);
    right_split->setStretchFactor(1, 2);

    auto* main_split = new QSplitter();
    main_split->addWidget(left);
    main_split->addWidget(right_split);
    main_split->setStretchFactor(0, 3);
    main_split->setStretchFactor(1, 4);
    auto* central = new QWidget();
    auto* c_l = new QVBoxLayout(central);
    c_l->setContentsMargins(10, 10, 10, 10);
    c_l->addWidget(main_split);
    setCentralWidget(central);

    // Done before the tree's signal is connected: on_widget_selected needs _selection_frame, which
    // is only made further down.
    tree->build(preview_root);
    connect(btn_apply, &QPushButton::clicked, this, [this] { _guarded("apply", [this] { apply_styles(); }); });
    connect(preview_selector, &QComboBox::currentIndexChanged, this,
            [this](int index) { _guarded("preview switch", [this, index] { _on_preview_changed(index); }); });
    connect(btn_open_default, &QPushButton::clicked, this,
            [this] { _guarded("open default", [this] { open_default(); }); });
    connect(btn_open, &QPushButton::clicked, this, [this] { _guarded("open", [this] { open_file(); }); });
    connect(btn_save, &QPushButton::clicked, this, [this] { _guarded("save", [this] { save(); }); });
    connect(btn_save_as, &QPushButton::clicked, this, [this] { _guarded("save as", [this] { save_as(); }); });
    connect(btn_insert_sel, &QPushButton::clicked, this,
            [this] { _guarded("insert selector", [this] { insert_selector(); }); });
    connect(tree, &WidgetTree::selectedWidget, this,
            [this](QWidget* w) { _guarded("widget pick", [this, w] { on_widget_selected(w); }); });

    // A child of preview_frame, so the rectangles it is given must be in that frame's coordinates,
    // as _update_selection_frame makes them.
    _selection_frame = new SelectionFrameOverlay(preview_frame);

    connect(editor->document(), &QTextDocument::modificationChanged, this,
            [this](bool modified) { _on_modified_changed(modified); });

    _install_preview_event_filters(preview_root);

    // The program's sheet colours every widget's text, the editor's too: under the light style its
    // labels, text and tree were dark on the editor's dark panes. The editor's own panes (not the
    // preview, which shows the sheet being edited) keep the editor's colours. Set before the palettes:
    // a sheet set later makes the combo boxes build their popups anew, without the palette.
    const QString own_colours = QStringLiteral(
        "QLabel { color: #FFFFFF; }\n"
        "QPlainTextEdit, QTreeView { background-color: #323232; color: #FFFFFF; }\n"
        "QHeaderView::section { background-color: #2D2D30; color: #FFFFFF; border: none; padding: 2px 4px; }\n");
    left->setStyleSheet(own_colours);
    inspector->setStyleSheet(own_colours);
    for (QWidget* w : findChildren<QWidget*>())
        if (w != preview_root) w->setPalette(pal);

    const std::pair<const char*, std::function<void()>> shortcuts[] = {
        {"Ctrl+O", [this] { open_file(); }},
        {"Ctrl+S", [this] { save(); }},
        {"Ctrl+Shift+S", [this] { save_as(); }},
        {"Ctrl+D", [this] { open_default(); }},
    };
    // The array ends with the constructor, so each slot keeps its own copy of op.
    for (const auto& [keys, op] : shortcuts) {
        auto* sc = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        connect(sc, &QShortcut::activated, this, [this, op = op] { _guarded("shortcut", op); });
    }

    // With current_path still empty, a default file that cannot be read leaves an empty editor,
    // and the warning waits until the window is up.
    open_default();
}

StyleEditor::~StyleEditor() {
    // The preview's widgets go with the window; they stop reporting to it first.
    if (preview_root) _remove_preview_event_filters(preview_root);
}

// ---- File workflow --------------------------------------------------------------------------

QString StyleEditor::_display_name() const {
    // The prefix gives a title such as "Default: name.qss", which tells the default source apart
    // from a user file of the same name.
    if (_is_default_source) return editor_tr("Default") + QStringLiteral(": ") + QFileInfo(default_qss_path).fileName();
    return QFileInfo(current_path.value_or(QString())).fileName();
}

// Also called directly after loading and saving, since the path can change while the modified flag
// does not, and then no signal would refresh the title.
void StyleEditor::_update_title() {
    QString title = editor_tr("Qt Style Editor") + QStringLiteral(" \u2014 ") + _display_name();
    if (editor->document()->isModified()) title += QLatin1Char('*');
    setWindowTitle(title);
}

void StyleEditor::_on_modified_changed(bool) { _update_title(); }

// Answers whether the caller may go on and drop the present text: true if nothing was changed, the
// save succeeded or the changes were declined. False means stop, and open, close and open_default
// then leave everything as it was.
bool StyleEditor::_maybe_save_changes() {
    if (!editor->document()->isModified()) return true;
    QMessageBox box(this);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(editor_tr("Unsaved changes"));
    QPushButton* saving = nullptr;
    if (_is_default_source) {
        box.setText(editor_tr("The default style has unsaved changes.\nThe default file must not be overwritten.\n\n"
                              "Do you want to save changes to a user file?"));
        saving = box.addButton(editor_tr("Save as..."), QMessageBox::AcceptRole);
    } else {
        box.setText(editor_tr("Do you want to save your changes?"));
        saving = box.addButton(editor_tr("Save"), QMessageBox::AcceptRole);
    }
    QPushButton* discard = box.addButton(editor_tr("Don't save"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(editor_tr("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(saving);
    // Pressing Escape or closing the box counts as Cancel, so neither can lose the text.
    box.setEscapeButton(cancel);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    // The result of the save is passed on, so a failed write or a cancelled file dialog stops the
    // operation as Cancel does.
    if (clicked == saving) return _is_default_source ? save_as() : save();
    return clicked == discard;
}

// No value means the error has already been shown, so the caller needs no message of its own. An
// empty text is a valid result.
std::optional<QString> StyleEditor::_read_text(const QString& path) {
    StyleFileText read = read_style_file(path);
    if (!read.error.isEmpty()) {
        _show_read_error(path, read.error);
        return std::nullopt;
    }
    return std::move(read.text);
}

void StyleEditor::_show_read_error(const QString& path, const QString& reason) {
    log_line(logger, LogLevel::Warning, "StyleEditor: ",
             "cannot open " + path.toStdString() + ": " + reason.toStdString());
    const QString text = editor_tr("The style file could not be opened:\n%1\n\n%2")
                             .arg(QDir::toNativeSeparators(path), reason);
    if (!current_path) {
        // Still being built: the window shows first, then the warning over it.
        QTimer::singleShot(0, this, [this, text] { QMessageBox::warning(this, editor_tr("Open error"), text); });
        return;
    }
    QMessageBox::warning(this, editor_tr("Open error"), text);
}

// While _loading is set, _on_preview_changed does nothing. The flag must be cleared on the failing
// path as well, or the preview selector would stop working.
void StyleEditor::_load_into_editor(const QString& text) {
    _loading = true;
    try {
        // Also clears the undo history, so undoing cannot bring back the text of the file open
        // before.
        editor->setPlainText(text);
        // Loading is not an edit; without this a following open or close could ask about changes
        // nobody made.
        editor->document()->setModified(false);
    } catch (...) {
        _loading = false;
        throw;
    }
    _loading = false;
    _update_title();
}

void StyleEditor::open_default() {
    if (!_maybe_save_changes()) return;
    // A file still being read is no longer wanted.
    _file_loads->supersede();
    std::optional<QString> text = _read_text(default_qss_path);
    if (!text) {
        // Once open, a failed read changes nothing; the first loading still opens the editor,
        // empty, on the default source.
        if (current_path) return;
        text = QString();
    }
    // Path and flag come before the text, because _load_into_editor builds the title from them.
    current_path = default_qss_path;
    _is_default_source = true;
    _load_into_editor(*text);
    apply_styles();
}

// Returns before the file is loaded. Until the callback below runs, the editor keeps its text,
// path and title, and editing can go on.
void StyleEditor::open_file() {
    if (!_maybe_save_changes()) return;
    const QString start = QFileInfo(current_path.value_or(default_qss_path)).absolutePath();
    const QString chosen = QFileDialog::getOpenFileName(this, editor_tr("Open style"), start,
                                                        editor_tr("QSS/CSS (*.qss *.css);;All files (*)"));
    if (chosen.isEmpty()) return;
    const QString path = resolve_style_path(chosen);
    // The file may lie anywhere, on a slow disk too: it is read on a worker and loaded once read.
    // Edits made while it was read are asked about again before it replaces them.
    const int revision = editor->document()->revision();
    // Runs away from the window's thread, so it holds its own copy of the path and touches no
    // widget.
    const auto read_file = [path] { return read_style_file(path); };
    // path and revision are captured by value, since open_file has returned by the time this runs.
    _file_loads->start<StyleFileText>(read_file, [this, path, revision](StyleFileText read) {
        // Needs a guard of its own: the one around open_file ended when that call returned.
        _guarded("open", [&] {
            if (!read.error.isEmpty()) {
                _show_read_error(path, read.error);
                return;
            }
            // The document's revision grows with each edit. If it was 12 when reading began and is
            // still 12, the text is replaced without a second question, even if earlier edits were
            // declined; at 13 the new edits are asked about first.
            if (editor->document()->revision() != revision && !_maybe_save_changes()) return;
            current_path = path;
            // The default file picked through the dialog still counts as the default source, so
            // save goes on asking for another file.
            _is_default_source = path == default_qss_path;
            _load_into_editor(read.text);
            apply_styles();
        });
    });
}

QString StyleEditor::_editor_text() const {
    // The plain text of the pane turns no-break spaces into spaces and line separators into
    // breaks: a save would change characters the listener never touched. The raw text keeps
    // them; only the breaks between the pane's blocks become line feeds.
    QString text = editor->document()->toRawText();
    // Raw text separates blocks with U+2029, so two lines "a" and "b" come as one string around
    // that character and leave as "a\nb".
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}

// True means the text is on disk or there was nothing to write; _maybe_save_changes relies on
// this.
bool StyleEditor::save() {
    if (!editor->document()->isModified()) return true;
    if (_is_default_source) return save_as();
    // current_path has a value here: the constructor ends with open_default, which sets it, and
    // nothing empties it afterwards.
    const QString error = write_style_file(*current_path, _editor_text());
    if (!error.isEmpty()) {
        log_line(logger, LogLevel::Warning, "StyleEditor: ", "save failed: " + error.toStdString());
        QMessageBox::critical(this, editor_tr("Save error"), error);
        return false;
    }
    // Cleared only after a successful write, so a failed save keeps the star in the title and the
    // question on closing.
    editor->document()->setModified(false);
    _update_title();
    return true;
}

// Writes even an unmodified text, which allows a plain copy under a new name. The chosen file
// becomes the current one only once it is written, so a failure leaves path, flag and title as
// they were.
bool StyleEditor::save_as() {
    const QString start = QFileInfo(default_qss_path).absolutePath();
    const QString suggested =
        _is_default_source ? DEFAULT_USER_STYLE_NAME : QFileInfo(current_path.value_or(QString())).fileName();
    const QString chosen = QFileDialog::getSaveFileName(this, editor_tr("Save style as..."),
                                                        QDir(start).filePath(suggested),
                                                        editor_tr("QSS (*.qss);;CSS (*.css);;All files (*)"));
    // Cancelling counts as not saved, which also stops an open or close that led here.
    if (chosen.isEmpty()) return false;
    const QString path = resolve_style_path(chosen);
    const QString error = write_style_file(path, _editor_text());
    if (!error.isEmpty()) {
        log_line(logger, LogLevel::Warning, "StyleEditor: ", "save failed: " + error.toStdString());
        QMessageBox::critical(this, editor_tr("Save error"), error);
        return false;
    }
    current_path = path;
    _is_default_source = path == default_qss_path;
    editor->document()->setModified(false);
    _update_title();
    return true;
}

// close starts as false, so if the question itself throws, the window stays open and the edits are
// kept.
void StyleEditor::closeEvent(QCloseEvent* event) {
    bool close = false;
    _guarded("close", [&] { close = _maybe_save_changes(); });
    if (close) event->accept();
    else event->ignore();
}

// ---- Preview --------------------------------------------------------------------------------

void StyleEditor::_on_preview_changed(int) {
    // The selector may change while text is being loaded; the load's callers apply the styles
    // themselves afterwards.
    if (_loading) return;
    const QString key = preview_selector->currentText();
    const auto it = std::find_if(_preview_builders.begin(), _preview_builders.end(),
                                 [&key](const auto& entry) { return entry.first == key; });
    if (it == _preview_builders.end()) return;
    // Taken from the pane, not the file, so the new form shows unsaved edits too.
    const QString text = editor->toPlainText();
    QWidget* old = preview_root;
    if (old) {
        // Filters come off first, so nothing that happens to the old form while it is taken apart
        // is treated as a pick.
        _remove_preview_event_filters(old);
        clear_dev_selected(old);
        // setWidget deletes the form it replaces at once. Taking the old one out first gives
        // ownership back here, and it can be deleted later instead.
        if (_preview_scroll->widget() == old) _preview_scroll->takeWidget();
        old->setParent(nullptr);
        // Deleted only when control is back in the event loop, so the old widgets still exist
        // while the tree built for them is replaced below.
        old->deleteLater();
    }
    preview_root = _build_guarded(it->second);
    _preview_scroll->setWidget(preview_root);
    preview_root->setStyleSheet(text);
    preview_root->style()->unpolish(preview_root);
    preview_root->style()->polish(preview_root);
    preview_root->update();
    // Replaces the items made for the old form, after which the tree lists widgets of the new one.
    tree->build(preview_root);
    // Nothing is picked in the new form yet, and the old rectangle would surround an arbitrary
    // spot.
    _selection_frame->clear();
    _install_preview_event_filters(preview_root);
}

// Sets the sheet on the preview's root only: it reaches each widget of the form by inheritance and
// leaves the editor's own panes alone. The file on disk plays no part.
void StyleEditor::apply_styles() {
    if (!preview_root) return;
    preview_root->setStyleSheet(editor->toPlainText());
    preview_root->style()->unpolish(preview_root);
    preview_root->style()->polish(preview_root);
    preview_root->update();
}

// ---- Highlights in the text -----------------------------------------------------------------

void StyleEditor::_set_editor_highlights(const QStringList& patterns) {
    // Extra selections are painted over the text and do not belong to the document, so
    // highlighting neither sets the modified flag nor adds undo steps. Each call replaces the
    // former set, and no patterns clears it.
    QList<QTextEdit::ExtraSelection> selections;
    QTextCharFormat mark;
    mark.setBackground(QColor(255, 200, 0, 90));
    mark.setForeground(QColor(0, 0, 0));
    QTextDocument* doc = editor->document();
    // Counts the final block separator too, so the last valid cursor position is end - 1. For
    // "abc" it is 4: after an empty match at 2 the search moves to 3, and after one at 3 it stops.
    const int end = doc->characterCount();
    for (const QString& pattern : patterns) {
        if (pattern.isEmpty()) continue;
        const QRegularExpression re = search_expression(pattern);
        if (!re.isValid()) continue;
        QTextCursor cursor(doc);
        while (true) {
            // A cursor with a selection makes find start behind that selection. Case is taken from
            // find's flags, not from the expression, so without FindCaseSensitively "#OK" also
            // finds "#ok".
            const QTextCursor found = doc->find(re, cursor);
            if (found.isNull()) break;
            if (!found.hasSelection()) {
                // An empty match would be found again at the same place: move on by one.
                if (found.position() + 1 >= end) break;
                cursor = QTextCursor(doc);
                cursor.setPosition(found.position() + 1);
                continue;
            }
            QTextEdit::ExtraSelection sel;
            sel.cursor = found;
            sel.format = mark;
            selections << sel;
            // Carries the match as its selection, so the next round continues after it and the
            // loop always moves forward.
            cursor = found;
        }
    }
    editor->setExtraSelections(selections);
}

// Searches from the start of the text, selects the match and scrolls it to the middle. An empty,
// invalid or unmatched pattern leaves cursor and view alone.
void StyleEditor::_jump_to_first_match(const QString& pat) {
    if (pat.isEmpty()) return;
    const QRegularExpression re = search_expression(pat);
    if (!re.isValid()) return;
    const QTextCursor found = editor->document()->find(re, 0);
    if (found.isNull()) return;
    editor->setTextCursor(found);
    editor->centerCursor();
}

// ---- Widget tree and frame ------------------------------------------------------------------

void StyleEditor::_install_preview_event_filters(QWidget* root) {
    if (!root) return;
    // A filter sees only events delivered to the object it sits on, so each widget needs one.
    // Widgets added to the form later are not covered.
    root->installEventFilter(this);
    for (QWidget* w : root->findChildren<QWidget*>()) w->installEventFilter(this);
}

void StyleEditor::_remove_preview_event_filters(QWidget* root) {
    if (!root) return;
    root->removeEventFilter(this);
    for (QWidget* w : root->findChildren<QWidget*>()) w->removeEventFilter(this);
}

// Watches mouse presses without using them up, so a previewed button still reacts to its click.
bool StyleEditor::eventFilter(QObject* obj, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && obj->isWidgetType() && preview_root) {
        auto* w = static_cast<QWidget*>(obj);
        // Only widgets of the current form count; one from a replaced form that still waits for
        // deletion is ignored.
        if (w == preview_root || preview_root->isAncestorOf(w)) {
            _guarded("preview pick", [this, w] { tree->select_widget(w); });
            return false;
        }
    }
    return QMainWindow::eventFilter(obj, event);
}

void StyleEditor::resizeEvent(QResizeEvent* event) {
    // The base class goes first, so the frame is measured afterwards.
    QMainWindow::resizeEvent(event);
    _update_selection_frame(_current_selected_widget());
}

// The tree's current item is the only record of the selection, so there is no second pointer to
// keep in step when the form changes.
QWidget* StyleEditor::_current_selected_widget() const { return WidgetTree::widget_of(tree->currentItem()); }

// Hides the frame if nothing is picked or the widget is not on screen, for example on a hidden
// page of the form.
void StyleEditor::_update_selection_frame(QWidget* w) {
    if (!w || !w->isVisible()) {
        _selection_frame->clear();
        return;
    }
    // mapTo needs preview_frame to be an ancestor of the widget, which holds for the form inside
    // the scroll area. The result includes the current scroll offset.
    const QPoint at = w->mapTo(preview_frame, QPoint(0, 0));
    _selection_frame->set_frame_geometry(QRect(at, w->size()));
}

// ---- Inspector ------------------------------------------------------------------------------

QString StyleEditor::_widget_comment(const QWidget* w) const {
    if (!w) return QStringLiteral("/* Widget */");
    const QString name = trimmed_name(w);
    return QStringLiteral("/* ") + (name.isEmpty() ? widget_class_name(w) : name) + QStringLiteral(" Widget */");
}

void StyleEditor::on_widget_selected(QWidget* w) {
    if (!w) return;
    // The old mark goes before the new one is set, which keeps at most one marked widget even if
    // the same one is picked again.
    clear_dev_selected(preview_root);
    mark_dev_selected(w);

    QStringList props;
    for (const char* key : TELLING_INFO_ORDER) {
        const QVariant v = w->property(key);
        // A property the widget does not have comes back invalid and is left out; one that is set
        // but empty is still listed.
        if (v.isValid()) props << QString::fromLatin1(key) + QLatin1Char('=') + v.toString();
    }
    QStringList lines;
    lines << QStringLiteral("CLASS: ") + widget_class_name(w);
    // Shows the name untrimmed and escaped, since blanks around it are invisible in the selectors
    // below.
    lines << QStringLiteral("OBJECTNAME: ") + quoted_name_literal(w->objectName());
    if (!props.isEmpty()) lines << QStringLiteral("PROPERTIES: ") + props.join(QStringLiteral(", "));
    lines << QString() << QStringLiteral("SUGGESTED SELECTOR:") << best_selector_for(w);
    // The selector must follow directly on the heading, because insert_selector reads the first
    // line after it.
    lines << QString() << SCOPED_HEADING << scoped_selector_for(w, preview_root);
    lines << QString() << QStringLiteral("TIP: Prefer scoped selectors for safety (avoid global conflicts).");
    info->setPlainText(lines.join(QLatin1Char('\n')));

    const QString name = trimmed_name(w);
    QStringList patterns;
    if (!name.isEmpty()) {
        patterns << escape_pattern_text(QLatin1Char('#') + name);
        // Finds the name as a whole word wherever it stands, so "title" is marked in a comment
        // too, but not inside "subtitle".
        patterns << QStringLiteral("\\b") + escape_pattern_text(name) + QStringLiteral("\\b");
    }
    for (const char* key : TELLING_PATTERN_ORDER) {
        const QVariant v = w->property(key);
        if (!v.isValid()) continue;
        const QString k = QString::fromLatin1(key);
        const QString value = v.toString();
        const auto attribute = [&value](const QString& key_text) {
            return QLatin1Char('[') + key_text + QStringLiteral("=\"") + value + QStringLiteral("\"]");
        };
        // A property role with the value "main" is looked for as [ROLE="main"] and as
        // [role="main"]. The text is escaped because square brackets would otherwise form a
        // character class.
        patterns << escape_pattern_text(attribute(k.toUpper()));
        patterns << escape_pattern_text(attribute(k));
    }
    _set_editor_highlights(patterns);
    _update_selection_frame(w);
    // Jumps only to the "#name" form, so a mere mention of the word is highlighted but does not
    // move the view.
    if (!name.isEmpty()) _jump_to_first_match(escape_pattern_text(QLatin1Char('#') + name));
}

void StyleEditor::insert_selector() {
    QWidget* w = _current_selected_widget();
    QString selector;
    // scoped_selector_for never returns an empty text, so the search in the info pane below
    // happens only when the tree has no current widget.
    if (w) selector = scoped_selector_for(w, preview_root);
    if (selector.isEmpty()) {
        const QString described = info->toPlainText();
        const qsizetype at = described.indexOf(SCOPED_HEADING);
        if (at >= 0) {
            // The heading is followed by a line break, then the selector, a blank line and the
            // tip. Trimming removes the first break, and the section up to the next one is the
            // selector alone.
            const QString rest = described.mid(at + SCOPED_HEADING.size()).trimmed();
            selector = rest.section(QLatin1Char('\n'), 0, 0).trimmed();
        }
    }
    // The last resort if the info pane has no description either, as before the first pick.
    if (selector.isEmpty()) selector = QStringLiteral("QWidget");
    const QString comment = _widget_comment(w);

    QTextCursor cursor = editor->textCursor();
    if (cursor.positionInBlock() != 0) cursor.insertText(QStringLiteral("\n"));
    cursor.insertText(comment + QLatin1Char('\n') + selector + QStringLiteral(" {\n    \n}\n"));
    editor->setTextCursor(cursor);
    _jump_to_first_match(escape_pattern_text(selector));
}

}  // namespace vantoli
