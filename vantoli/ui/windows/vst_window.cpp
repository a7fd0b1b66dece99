/*
 * Shows two lists, the plug-ins found by a scan and the effects chain, and turns clicks into
 * commands on one signal. Reports arrive through the set_ and on_ methods: set_scan_items and
 * set_chain_items store what they are given and then rebuild their tables, and later actions read
 * the stored lists by row number, so list and table must stay in step. Removing a plug-in whose
 * editor window is open takes two steps: the window is asked to close, then the removal goes out
 * on the close report or on a short timer. Clearing the chain repeats that for one plug-in at a
 * time, driven by the next chain report. Editor windows are reached through the parent widget,
 * which may not offer them.
 */
#include "vantoli/ui/windows/vst_window.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/domain/default_equalizer.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/file_dialog_folder.h"
#include "vantoli/ui/windows/hostling_window.h"

namespace vantoli {

namespace {

// Translations are looked up under the context "VstWindow", so the texts passed here must be filed
// under that name to be found.
QString vst_tr(const char* text) { return QCoreApplication::translate("VstWindow", text); }

const QString PLUGIN_ID_KEY = QStringLiteral("plugin_id");

// A value as text the way the chain and the scan records are read: a value that counts as
// empty gives the empty text; a list or a map gives a readable form rather than failing.
QString text_of(const QVariant& v) {
    if (counts_as_empty(v)) return QString();
    // Nested values go through the same function, so a sequence of "a" and "b" reads "(a, b)" and
    // a map from "x" to "b" reads "{x: b}". An element that counts as empty leaves nothing between
    // its commas.
    if (auto t = payload::as_tuple(v)) {
        QStringList parts;
        for (const QVariant& e : *t) parts << text_of(e);
        return QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    if (payload::is_map(v)) {
        QStringList parts;
        const QVariantMap m = v.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it) parts << it.key() + QStringLiteral(": ") + text_of(it.value());
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    // A value the converter refuses by throwing falls back to Qt's own conversion, so that one odd
    // value does not stop a whole list from being shown.
    try {
        return payload::to_text(v);
    } catch (...) {
        return v.toString();
    }
}

// A chain item's (id, name, path) when it is a sequence of exactly three values.
std::optional<std::array<QVariant, 3>> triple(const QVariant& item) {
    const auto t = payload::as_tuple(item);
    if (!t || t->size() != 3) return std::nullopt;
    return std::array<QVariant, 3>{t->at(0), t->at(1), t->at(2)};
}

// The file name of a path: after a drive prefix, the text after its last slash or backslash.
QString file_name_of(const QString& path) {
    QString p = path;
    // The drive prefix goes first so that "C:eq.so", which has no slash, still gives "eq.so".
    if (p.size() >= 2 && p.at(1) == QLatin1Char(':') && p.at(0).isLetter()) p = p.mid(2);
    // lastIndexOf gives -1 when there is no separator, so the cut at -1 + 1 = 0 keeps the whole
    // text. For "C:\plugins\eq.dll" the text is "\plugins\eq.dll" by now, the last backslash is at
    // 8 and the result is "eq.dll". A path ending in a slash gives an empty name.
    const qsizetype cut = std::max(p.lastIndexOf(QLatin1Char('/')), p.lastIndexOf(QLatin1Char('\\')));
    return p.mid(cut + 1);
}

QString first_non_empty(std::initializer_list<QString> candidates) {
    for (const QString& c : candidates)
        if (!c.isEmpty()) return c;
    return QString();
}

void append_row(QTableWidget* table, const QString& text) {
    const int row = table->rowCount();
    table->insertRow(row);
    // The table takes ownership of the item in setItem and deletes it when the row is dropped, so
    // callers may clear the table with setRowCount(0).
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignVCenter);
    table->setItem(row, 0, item);
    table->setRowHeight(row, 20);
}

// Moves the current cell as well as the selection. The rest of the window reads currentRow, so a
// highlighted row alone would not be enough.
void make_current(QTableWidget* table, int row) { table->setCurrentCell(row, 0, QItemSelectionModel::SelectCurrent); }

}  // namespace

// Lower case, because on_editor_rect looks for it inside a lower-cased plug-in name.
QString VSTWindow::default_equalizer_name() { return QString::fromLatin1(DEFAULT_EQ_PLUGIN_NAME).toLower(); }

VSTWindow::VSTWindow(QWidget* parent) : BaseWindow(QStringLiteral("vst_window"), QStringLiteral("VST2 PLUGINS CHAIN"), parent) {
    setObjectName(QStringLiteral("VSTWindow"));
    // A QWidget subclass paints a style sheet background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground, true);
    // Plug-in names and the service's texts are shown as they are, never as markup.
    if (auto* status = child<QLabel>(QStringLiteral("labelScanStatus"))) {
        status->setTextFormat(Qt::PlainText);
        // It takes the room its row leaves, whatever its text: a longer text is shortened to fit.
        status->setSizePolicy(QSizePolicy::Ignored, status->sizePolicy().verticalPolicy());
        // The room is not known yet at this point; the filter lays the text out again when the
        // label is shown or resized.
        status->installEventFilter(this);
    }
    if (auto* scan = child<QTableWidget>(QStringLiteral("table_widget_plugins"))) {
        // A child of the viewport, so it lies over the empty list and is deleted with it.
        // eventFilter also recognises the viewport as this label's parent, so the parent must not
        // change.
        _scan_notice = new QLabel(scan->viewport());
        _scan_notice->setObjectName(QStringLiteral("scan_list_notice"));
        _scan_notice->setTextFormat(Qt::PlainText);
        _scan_notice->setWordWrap(true);
        _scan_notice->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        _scan_notice->setFont(scan->font());
        // Lets clicks and the wheel through to the list underneath.
        _scan_notice->setAttribute(Qt::WA_TransparentForMouseEvents, true);
        _scan_notice->hide();
        scan->viewport()->installEventFilter(this);
    }
    _wire_ui();
    // The page's minimum leaves out the frame's title bar and margins: at that size the bottom
    // row (rescan, status, add, remove, move, clear) lay below the window's edge.
    resize(sizeHint().expandedTo(minimumSize()));
}

// Looks the page's widgets up by name and connects them. A widget the page lacks comes back null
// and is skipped, so every use here is guarded.
void VSTWindow::_wire_ui() {
    auto* rescan = child<QPushButton>(QStringLiteral("button_rescan_vst"));
    auto* add = child<QPushButton>(QStringLiteral("button_add_vst"));
    auto* up = child<QPushButton>(QStringLiteral("button_vst_up_in_chain"));
    auto* down = child<QPushButton>(QStringLiteral("button_vst_down_in_chain"));
    auto* remove_all = child<QPushButton>(QStringLiteral("button_remove_all_vst"));
    auto* remove_selected = child<QPushButton>(QStringLiteral("button_remove_selected_vst"));
    auto* chain = child<QTableWidget>(QStringLiteral("table_widget_processes"));
    auto* scan = child<QTableWidget>(QStringLiteral("table_widget_plugins"));
    // Rescan and the two moves need no arguments, so a fixed command name on the button is enough.
    // Adding needs a path and removing needs an id, so those buttons call methods that build the
    // command themselves.
    if (rescan) rescan->setProperty("payload", QStringLiteral("CMD_VST_RESCAN"));
    if (add) connect(add, &QPushButton::clicked, this, [this] { ui_add_from_dialog(); });
    if (up) up->setProperty("payload", QStringLiteral("CMD_VST_MOVE_UP"));
    if (down) down->setProperty("payload", QStringLiteral("CMD_VST_MOVE_DOWN"));
    // The moves travel as the buttons' payloads; the window still tells that the chain is asked to change.
    for (QPushButton* move : {up, down})
        if (move) connect(move, &QPushButton::clicked, this, [this] { Q_EMIT chain_edit_requested(); });
    if (remove_all) connect(remove_all, &QPushButton::clicked, this, [this] { _remove_all(); });
    if (remove_selected) connect(remove_selected, &QPushButton::clicked, this, [this] { _remove_selected(); });
    if (chain) connect(chain, &QTableWidget::itemDoubleClicked, this, [this](QTableWidgetItem* item) { _open_editor(item); });
    if (scan) connect(scan, &QTableWidget::itemDoubleClicked, this, [this] { ui_add_from_scan_selection(); });
    // The chain's icon buttons are tinted as the program's other icon buttons are, since their light
    // glyphs alone vanish on a light background; at rest in a grey that reads on the dark styles and
    // on the light one alike (the window takes either).
    const QColor rest(QStringLiteral("#808080"));
    const std::pair<QPushButton*, const char*> icon_buttons[] = {
        {add, "add"}, {remove_selected, "remove_base"}, {up, "up"}, {down, "down"}, {remove_all, "clear"}};
    for (const auto& [button, base] : icon_buttons)
        if (button) new IconButtonBehavior(button, QString::fromLatin1(base), rest);
    // One whole row at a time: the add, remove and editor actions all work on the single current
    // row.
    for (QTableWidget* table : {scan, chain}) {
        if (!table) continue;
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setSelectionMode(QAbstractItemView::SingleSelection);
    }
}

void VSTWindow::_emit(const QString& cmd, const QVariantMap& args) { Q_EMIT command(cmd, args); }

// A button missing from the page is left out. The signal is added in any case, since commands with
// arguments travel on it.
CommandSources VSTWindow::get_sources() {
    CommandSources out;
    for (const char* name : {"button_add_vst", "button_rescan_vst", "button_vst_up_in_chain", "button_vst_down_in_chain",
                             "button_remove_selected_vst", "button_remove_all_vst", "button_edit_scan_paths"})
        if (QObject* o = child<QObject>(QString::fromLatin1(name))) out.emplace_back(o);
    out.emplace_back(CommandSignalSource(this, &VSTWindow::command));
    return out;
}

int VSTWindow::get_selected_chain_index() const {
    auto* chain = child<QTableWidget>(QStringLiteral("table_widget_processes"));
    // A missing table reads like an empty selection: -1 gives an empty id in _plugin_id_at_index,
    // and the actions stop on an empty id.
    return chain ? chain->currentRow() : -1;
}

QString VSTWindow::get_selected_chain_plugin_id() const { return _plugin_id_at_index(get_selected_chain_index()); }

// winId makes Qt create the native window if the widget has none yet, so this call can have that
// side effect.
std::int64_t VSTWindow::get_editor_parent_hwnd() { return static_cast<std::int64_t>(winId()); }

void VSTWindow::show_error(const QString& msg) {
    const QString text = msg.trimmed();
    if (text.isEmpty()) return;
    Q_EMIT error_reported(text);
    show_warning_box(_error_box, this, this, QStringLiteral("VST"), text, _logger);
}

// Keeps a failure in the main window's code from ending the caller's work: set_chain_items still
// has further windows to close and its table to fill. Only std::exception is caught. The body is
// in this source file, so other source files cannot use the template.
template <typename Fn>
void VSTWindow::_host_call(const char* what, const QString& plugin_id, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log_line(_logger, LogLevel::Warning, "VSTWindow: ",
                 std::string(what) + (plugin_id.isEmpty() ? std::string() : " (" + plugin_id.toStdString() + ")") +
                     " failed: " + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Scan list and adding plug-ins

void VSTWindow::set_scan_status(const QString& text) {
    _scan_status = text.trimmed();
    _show_scan_status();
    _show_scan_notice();
}

QString VSTWindow::scan_status() const { return _scan_status; }

void VSTWindow::_show_scan_status() {
    auto* label = child<QLabel>(QStringLiteral("labelScanStatus"));
    if (!label) return;
    // The status line has the room of a few words; the whole text is on hover, and in the scan
    // list while that is empty.
    // Its room is known once it is shown; a resize lays the text out again.
    const int room = label->isVisible() ? label->contentsRect().width() : 0;
    // A room of 0 means the label is not visible yet, and the whole text is set until the show
    // event brings the real width.
    const QString shown =
        room > 0 ? label->fontMetrics().elidedText(_scan_status, Qt::ElideRight, room) : _scan_status;
    label->setText(shown);
    // The tooltip is cleared when nothing was cut, otherwise the one for an earlier, longer text
    // would stay.
    label->setToolTip(shown == _scan_status ? QString() : _scan_status);
}

void VSTWindow::_show_scan_notice() {
    if (!_scan_notice) return;
    auto* table = child<QTableWidget>(QStringLiteral("table_widget_plugins"));
    // The notice depends on both the row count and the status text, so it is worked out again
    // after a change to either.
    const bool show = table && table->rowCount() == 0 && !_scan_status.isEmpty();
    if (!show) {
        _scan_notice->hide();
        return;
    }
    const QRect room = table->viewport()->rect().adjusted(6, 6, -6, -6);
    // The lines break at blanks, so a folder path stays whole on its line (a word joiner after
    // each slash, where a line may break otherwise); only a path wider than the list breaks, after
    // one of its slashes.
    QStringList words = _scan_status.split(QLatin1Char(' '));
    // Measured with the notice's own font, which the constructor copied from the list, so the
    // widths match what is drawn.
    const QFontMetrics metrics(_scan_notice->font());
    for (QString& word : words) {
        if (metrics.horizontalAdvance(word) > room.width()) continue;
        // Runs from the end to the start because an insertion shifts what follows it: in "/a/b"
        // the joiner goes in after position 2 first, then after position 0, and no position still
        // to be visited has moved.
        for (qsizetype at = word.size() - 1; at >= 0; --at)
            if (word.at(at) == QLatin1Char('/')) word.insert(at + 1, QChar(0x2060));
    }
    _scan_notice->setText(words.join(QLatin1Char(' ')));
    _scan_notice->setGeometry(room);
    _scan_notice->show();
}

bool VSTWindow::eventFilter(QObject* watched, QEvent* event) {
    // Both layouts depend on a width that is settled only when the widget is shown or resized. The
    // event is still passed on, so the widgets handle it as usual.
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
        if (watched == child<QLabel>(QStringLiteral("labelScanStatus"))) _show_scan_status();
        else if (_scan_notice && watched == _scan_notice->parentWidget()) _show_scan_notice();
    }
    return BaseWindow::eventFilter(watched, event);
}

void VSTWindow::set_scan_items(const QVariantList& items) {
    // Other values are dropped before storing, not while filling the table, so that row i of the
    // table is always entry i of _scan_items. ui_add_from_scan_selection relies on that.
    QVariantList kept;
    for (const QVariant& v : items)
        if (payload::is_map(v)) kept << v;
    _scan_items = kept;
    QHash<QString, QString> names;
    for (const QVariant& v : std::as_const(_scan_items)) {
        const QVariantMap m = v.toMap();
        const QString key = text_of(m.value(QStringLiteral("path"))).trimmed();
        // A record without a path still gets a row below, but it cannot be looked up by path. When
        // two records share a path, the later one's name is kept.
        if (key.isEmpty()) continue;
        names.insert(key, first_non_empty({text_of(m.value(QStringLiteral("name"))),
                                           text_of(m.value(QStringLiteral("product"))), file_name_of(key),
                                           QStringLiteral("(unknown)")}));
    }
    // Read while set_chain_items builds its rows, so names from a new scan reach the chain list
    // with the next chain report.
    _scan_name_by_path = names;

    auto* table = child<QTableWidget>(QStringLiteral("table_widget_plugins"));
    if (!table) return;
    // Taken before the table is emptied, which loses the current row. The scan list keeps its
    // place by row number, whereas the chain list keeps it by plug-in id.
    const int remembered = table->currentRow();
    table->setRowCount(0);
    if (table->columnCount() < 1) table->setColumnCount(1);
    for (const QVariant& v : std::as_const(_scan_items)) {
        const QVariantMap m = v.toMap();
        const QString name =
            first_non_empty({text_of(m.value(QStringLiteral("name"))), text_of(m.value(QStringLiteral("product"))),
                             file_name_of(text_of(m.value(QStringLiteral("path")))), QStringLiteral("(unknown)")});
        const QString vendor = text_of(m.value(QStringLiteral("vendor"))).trimmed();
        append_row(table, vendor.isEmpty() ? name : vendor + QStringLiteral(" \u2014 ") + name);
    }
    // Comes after the rows are in, as it looks at the row count, and before the return for an
    // empty list, which is the case where the notice appears.
    _show_scan_notice();
    if (table->rowCount() == 0) return;
    // A remembered row past the new end falls back to the first: row 4 in a list of 3 becomes row
    // 0.
    make_current(table, remembered >= 0 && remembered < table->rowCount() ? remembered : 0);
}

void VSTWindow::ui_add_from_dialog() {
    // With a dialog already up there is nothing more to do, so a second click does not open
    // another.
    if (_add_file_dialog.raise_open()) return;
    auto* dialog = new QFileDialog(this);
    open_in_last_folder(*dialog);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(vst_tr("VST2 Plugin") + QStringLiteral(" (*.so);;") + vst_tr("All files") +
                          QStringLiteral(" (*)"));
    // The answer comes later through this callback, so nothing below the call may count on a file
    // having been chosen. Cancelling sends nothing.
    _add_file_dialog.open(dialog, this, _logger, [this, dialog](int result) {
        if (result != QDialog::Accepted) return;
        const QStringList files = dialog->selectedFiles();
        if (files.isEmpty()) return;
        // Announced before the command, so a listener knows an edit was asked for by the time its
        // effects can arrive.
        Q_EMIT chain_edit_requested();
        Q_EMIT command(QStringLiteral("CMD_VST_ADD_PLUGIN"), QVariantMap{{QStringLiteral("PATH"), files.first()}});
    });
}

void VSTWindow::ui_add_from_scan_selection() {
    auto* table = child<QTableWidget>(QStringLiteral("table_widget_plugins"));
    if (!table) return;
    const int i = table->currentRow();
    // The row is checked against the stored records rather than the table, since it is used as an
    // index into them.
    if (i < 0 || i >= _scan_items.size()) return;
    // Sent as the scan reported it: the effects service reads the path itself.
    const QString path = text_of(_scan_items.at(i).toMap().value(QStringLiteral("path")));
    if (path.isEmpty()) return;
    Q_EMIT chain_edit_requested();
    Q_EMIT command(QStringLiteral("CMD_VST_ADD_PLUGIN"), QVariantMap{{QStringLiteral("PATH"), path}});
}

// ---------------------------------------------------------------------------------------------
// Chain list

void VSTWindow::set_chain_items(const QVariantList& items) {
    auto* table = child<QTableWidget>(QStringLiteral("table_widget_processes"));
    QString remembered;
    // Must run before _chain_items is replaced: the row belongs to the old chain, and the id has
    // to be read from there.
    if (table && table->currentRow() >= 0) remembered = _plugin_id_at_index(table->currentRow());

    // Stored before the main window is told: it reads the chain from here.
    _chain_items = items;
    // Built anew for each report, so ids that left the chain disappear from it. Should an id occur
    // twice, the later position is kept.
    QHash<QString, int> index;
    for (int i = 0; i < _chain_items.size(); ++i)
        if (auto t = triple(_chain_items.at(i))) index.insert(text_of((*t)[0]), i);
    _plugin_index_by_id = index;

    if (VstWindowHost* mw = _main_window())
        _host_call("bringing the editor windows into line with the chain", QString(),
                   [mw] { mw->update_hostlings_windows_list(); });
    // An editor window whose plug-in left the chain closes here; one that would not stays open,
    // and the log says which.
    for (const QString& key : _windows_map()) {
        if (_plugin_index_by_id.contains(key)) continue;
        if (VstWindowHost* mw = _main_window())
            _host_call("closing the editor window of a plug-in no longer in the chain", key,
                       [mw, &key] { mw->close_plugin_window_by_id(key, 0); });
    }

    if (!table) {
        Q_EMIT chain_reported();
        return;
    }
    table->setRowCount(0);
    if (table->columnCount() < 1) table->setColumnCount(1);
    for (const QVariant& entry : std::as_const(_chain_items)) {
        QString name_text, path_text;
        if (auto t = triple(entry)) {
            name_text = text_of((*t)[1]);
            path_text = text_of((*t)[2]);
        } else {
            name_text = text_of(entry);
        }
        // Trimmed because set_scan_items stores its keys trimmed; an untrimmed path would miss its
        // entry.
        const QString key = path_text.trimmed();
        QString fallback = name_text.trimmed();
        if (fallback.isEmpty()) fallback = file_name_of(path_text);
        // The scan's name wins over the one in the chain item, and the file name is used when the
        // item has no name of its own.
        append_row(table, _scan_name_by_path.contains(key) ? _scan_name_by_path.value(key) : fallback);
    }
    // Selection follows the plug-in, not the row: with B selected in A, B, C, a report of B, A, C
    // selects row 0. This keeps repeated moves acting on the same plug-in.
    if (!remembered.isEmpty() && _plugin_index_by_id.contains(remembered)) {
        const int rr = _plugin_index_by_id.value(remembered);
        if (rr >= 0 && rr < table->rowCount()) make_current(table, rr);
    } else if (table->rowCount() > 0 && table->currentRow() < 0) {
        make_current(table, 0);
    }
    // The chain has just been replaced, so this is the moment to drop the plug-ins that are gone
    // from the queue and ask for the next removal.
    if (_remove_all_active) _process_remove_all_queue();
    Q_EMIT chain_reported();
}

QString VSTWindow::_plugin_id_at_index(int index) const {
    if (index < 0 || index >= _chain_items.size()) return QString();
    const auto t = triple(_chain_items.at(index));
    return t ? text_of((*t)[0]) : QString();
}

std::optional<QStringList> VSTWindow::_plugin_item_by_id(const QString& pid) const {
    const QString needle = pid.toLower();
    for (const QVariant& entry : _chain_items) {
        const auto t = triple(entry);
        if (!t) continue;
        // An empty text is contained in every id and would match the first well-formed item, so
        // callers check for an empty id beforehand.
        if (text_of((*t)[0]).toLower().contains(needle))
            return QStringList{text_of((*t)[0]), text_of((*t)[1]), text_of((*t)[2])};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Editors, presets and removal

VstWindowHost* VSTWindow::_main_window() const { return dynamic_cast<VstWindowHost*>(parentWidget()); }

// Without a main window the list is empty, which makes _request_remove send its command straight
// away.
QStringList VSTWindow::_windows_map() const {
    const VstWindowHost* mw = _main_window();
    return mw ? mw->hostling_window_ids() : QStringList();
}

void VSTWindow::on_presets(const QString& plugin_id, const QString& selected, const QStringList& presets) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty()) return;
    QStringList names;
    // Blank names go; the others pass as they came, the editor window trims what it shows.
    for (const QString& p : presets)
        if (!p.trimmed().isEmpty()) names << p;
    const QString sel = selected.trimmed();
    if (VstWindowHost* mw = _main_window())
        _host_call("showing the presets in the editor window", id, [&] {
            // A blank selection is passed as no selection at all, not as a preset with an empty
            // name.
            mw->update_plugin_window_presets(id, names, sel.isEmpty() ? std::nullopt : std::optional<QString>(sel));
        });
}

// The clicked item is not used: the id comes from the current row, which the double click has
// already moved to.
void VSTWindow::_open_editor(QTableWidgetItem*) {
    const QString id = _plugin_id_at_index(get_selected_chain_index());
    if (id.isEmpty()) return;
    if (VstWindowHost* mw = _main_window()) mw->show_plugin_window_by_id(id);
}

void VSTWindow::_close_editor(const QString& pid) {
    const QString id = pid.trimmed();
    if (id.isEmpty()) return;
    // The 0 marks a plain close. on_editor_closed takes it as a removal only if one is already
    // pending for that plug-in.
    if (VstWindowHost* mw = _main_window()) mw->close_plugin_window_by_id(id, 0);
}

std::int64_t VSTWindow::_next_corr_id(const QString& pid) {
    // The mask keeps the number within 31 bits. After 0x7FFFFFFF it wraps to 0, and 1 is handed
    // out instead because 0 stands for a plain close. The counter starts at 1, so the first number
    // given is 2.
    _corr_seq = (_corr_seq + 1) & 0x7FFFFFFF;
    const std::int64_t id = _corr_seq != 0 ? _corr_seq : 1;
    _pending_corr_to_pid.insert(id, pid);
    return id;
}

// Removes one plug-in, closing its editor first if needed. The command is sent at once when there
// is no open window or a removal is already waiting; otherwise it is left to on_editor_closed or
// _force.
void VSTWindow::_request_remove(const QString& pid) {
    const QString id = pid.trimmed();
    if (id.isEmpty()) return;
    VstWindowHost* mw = _main_window();
    if (mw && _windows_map().contains(id) && !_pending_remove.contains(id)) {
        // Marked as pending, and given its number, before the close is requested, so that an
        // answer arriving during that call finds both in place.
        _pending_remove.insert(id);
        const std::int64_t corr = _next_corr_id(id);
        try {
            mw->close_plugin_window_by_id(id, corr);
        } catch (const std::exception& e) {
            log_line(_logger, LogLevel::Warning, "VSTWindow: ",
                     "closing the editor window before a removal (" + id.toStdString() + ") failed: " + e.what() +
                         "; the editor is asked to close directly");
            // Carries the same number as the failed call, so the answer is matched to this removal
            // either way.
            _emit(QStringLiteral("CMD_VST_CLOSE_EDITOR"), QVariantMap{{PLUGIN_ID_KEY, id}, {QStringLiteral("corr_id"), payload::qint(corr)}});
        }
        // The native editor is given a moment to close; the removal goes ahead after it anyway.
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(FORCED_REMOVAL_MS);
        // The id is captured by value because the timer fires after this function has returned. If
        // the editor's answer came first, the id is no longer pending and _force does nothing.
        connect(timer, &QTimer::timeout, this, [this, id] { _force(id); });
        // One timer per plug-in: an earlier one still on record is stopped before it is replaced,
        // so it cannot cut the new wait short.
        if (QPointer<QTimer> earlier = _pending_remove_timers.value(id)) {
            earlier->stop();
            earlier->deleteLater();
        }
        _pending_remove_timers.insert(id, timer);
        timer->start();
        return;
    }
    _emit(QStringLiteral("CMD_VST_REMOVE_SELECTED"), QVariantMap{{PLUGIN_ID_KEY, id}});
}

void VSTWindow::_force(const QString& pid) {
    // Taking the id out of the set decides who sends the command: if on_editor_closed was first,
    // remove returns false and nothing is sent twice.
    if (!_pending_remove.remove(pid)) return;
    _emit(QStringLiteral("CMD_VST_REMOVE_SELECTED"), QVariantMap{{PLUGIN_ID_KEY, pid}});
}

void VSTWindow::on_editor_closed(const QString& plugin_id, std::int64_t corr_id) {
    QString id = plugin_id.trimmed();
    // A report may carry just the number; the id is then found from the request that handed it
    // out. An unknown number leaves the id empty and the report is ignored.
    if (id.isEmpty() && corr_id != 0) id = _pending_corr_to_pid.value(corr_id).trimmed();
    if (id.isEmpty()) return;
    if (corr_id != 0) _pending_corr_to_pid.remove(corr_id);
    // Correlation id 0 is a plain close of an editor window, the listener's own.
    if (!_pending_remove.contains(id) && corr_id == 0) return;
    // The forced removal is called off before the command goes out, since the editor has now
    // closed by itself.
    if (QPointer<QTimer> timer = _pending_remove_timers.take(id)) {
        timer->stop();
        timer->deleteLater();
    }
    _pending_remove.remove(id);
    _emit(QStringLiteral("CMD_VST_REMOVE_SELECTED"), QVariantMap{{PLUGIN_ID_KEY, id}});
}

void VSTWindow::_remove_selected() {
    Q_EMIT chain_edit_requested();
    _request_remove(get_selected_chain_plugin_id());
}

void VSTWindow::_remove_all() {
    Q_EMIT chain_edit_requested();
    // A copy of the ids as they are now. Plug-ins added while the clearing runs are not in it and
    // stay. Items that are not triples, or have no id, cannot be named in a removal and are left
    // out.
    QStringList ids;
    for (const QVariant& entry : std::as_const(_chain_items)) {
        const auto t = triple(entry);
        if (!t) continue;
        const QString id = text_of((*t)[0]);
        if (!id.isEmpty()) ids << id;
    }
    _remove_all_queue = ids;
    _remove_all_active = true;
    _process_remove_all_queue();
}

// Does one step of clearing the chain. With A, B, C queued, A is requested; when the next report
// holds B and C, A is dropped from the front and B is requested. Once no queued id is left in the
// chain the clearing ends, at once if the queue was empty to begin with.
void VSTWindow::_process_remove_all_queue() {
    if (!_remove_all_active) return;
    QSet<QString> live;
    // Entries of another shape are skipped here as when the queue was made.
    for (const QVariant& entry : std::as_const(_chain_items)) {
        const auto t = triple(entry);
        if (!t) continue;
        const QString id = text_of((*t)[0]);
        if (!id.isEmpty()) live.insert(id);
    }
    while (!_remove_all_queue.isEmpty() && !live.contains(_remove_all_queue.first())) _remove_all_queue.removeFirst();
    if (_remove_all_queue.isEmpty()) {
        _remove_all_active = false;
        return;
    }
    _request_remove(_remove_all_queue.first());
}

void VSTWindow::on_editor_rect(const QString& plugin_id, std::int64_t w, std::int64_t h) {
    const QString id = plugin_id.trimmed();
    VstWindowHost* mw = _main_window();
    HostlingWindow* window = mw && !id.isEmpty() ? mw->hostling_window(id) : nullptr;
    // A size can arrive for a plug-in whose window is gone or was never made, and there is then
    // nothing to resize.
    if (!window) return;
    // A plug-in may report any size; the window is held to what a screen can take.
    const int width = static_cast<int>(std::clamp<std::int64_t>(w, 0, HostlingWindow::MAX_EDITOR_SIDE));
    // Clamped as 64-bit values and narrowed afterwards, so a huge number cannot wrap round in the
    // cast. A negative size becomes 0.
    const int height = static_cast<int>(std::clamp<std::int64_t>(h, 0, HostlingWindow::MAX_EDITOR_SIDE));

    if (const auto item = _plugin_item_by_id(id)) {
        const QString eq = default_equalizer_name();
        // The name is tested for containing the equaliser's name, so extra words around it do no
        // harm. The check for an empty name matters because an empty text would match every
        // plug-in.
        if (!eq.isEmpty() && item->at(1).toLower().contains(eq))
            window->set_editor_size_by_main_window_width(width, height, parentWidget());
        else
            window->set_editor_size(width, height);
        if (!window->isVisible()) window->show();
        window->_editor_opened = true;
    }

    // Centring happens once per request, and after the sizing above, because it uses the window's
    // new width and height. Later size reports leave the window where the listener put it.
    if (!window->_auto_center_pending) return;
    window->_auto_center_pending = false;
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    // The cursor can be at a point that belongs to no screen, in which case the primary one is
    // used.
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect avail = screen->availableGeometry();
    // Centres within the area free of panels. With left 0, width 1920 and a window 801 wide this
    // is 559.5, cut to 559. The division is by 2.0 so that the half survives until after the
    // screen's offset is added.
    const auto x = static_cast<int>(std::trunc(avail.left() + (avail.width() - window->width()) / 2.0));
    const auto y = static_cast<int>(std::trunc(avail.top() + (avail.height() - window->height()) / 2.0));
    window->move(x, y);
}

}  // namespace vantoli
