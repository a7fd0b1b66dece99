/*
 * Builds dialogs in layers: the base constructor sets up the frame, looks up a page builder by
 * key, and enters the named objects of both in one table from which the member pointers are then
 * taken. Subclasses either pass a page key and pick up further children by name, or pass an empty
 * key and fill the frame's layout themselves. Results travel through the accept and reject paths
 * of QDialog: a choice is stored before accepting, and a progress dialog turns rejection into its
 * cancel signal.
 */
#include "vantoli/ui/widgets/dialog_base.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <utility>

#include "ui_base_sub_window.h"
#include "ui_input_text_dialog.h"
#include "ui_progress_dialog.h"
#include "ui_restart_dialog.h"
#include "ui_text_question_dialog.h"
#include "ui_text_question_dialog_eq.h"

namespace vantoli {

namespace {

// The dialog pages' texts, for lupdate: the generated pages translate them through one helper in
// the context "DialogPage", which lupdate cannot see through.
[[maybe_unused]] const char* const kDialogPageTexts[] = {
    QT_TRANSLATE_NOOP("DialogPage", "Type name…"), QT_TRANSLATE_NOOP("DialogPage", "CENCEL"),
    QT_TRANSLATE_NOOP("DialogPage", "OK"),         QT_TRANSLATE_NOOP("DialogPage", "CANCEL"),
    QT_TRANSLATE_NOOP("DialogPage", "CHOOSE"),     QT_TRANSLATE_NOOP("DialogPage", "Form"),
};

using PageBuilder = std::function<QWidget*(QWidget*)>;

// UI_REGISTRY: page key to page builder, in the table's order.
const std::vector<std::pair<QString, PageBuilder>>& ui_registry() {
    // Built on the first call and constant from then on, so pointers into its entries stay valid
    // until the program ends; find_page() relies on that.
    static const std::vector<std::pair<QString, PageBuilder>> table{
        {QStringLiteral("input_text_dialog"), &build_widget_from_ui<Ui_InputTextDialogWindow>},
        {QStringLiteral("restart_dialog"), &build_widget_from_ui<Ui_RestartDialogWindow>},
        {QStringLiteral("question_dialog"), &build_widget_from_ui<Ui_TextQuestionDialogWindow>},
        {QStringLiteral("question_dialog_eq"), &build_widget_from_ui<Ui_TextQuestionDialogWindow_EQ>},
        {QStringLiteral("progress_dialog"), &build_widget_from_ui<Ui_ProgressDialogWindow>},
    };
    return table;
}

// The loop binds by reference, so the returned address is that of the builder inside the static
// table, not of a loop copy. An empty or unknown key gives null, which the dialog constructor
// takes as a frame without a page.
const PageBuilder* find_page(const QString& key) {
    for (const auto& [k, build] : ui_registry())
        if (k == key) return &build;
    return nullptr;
}

}  // namespace

QStringList dialog_page_keys() {
    QStringList keys;
    for (const auto& entry : ui_registry()) keys.append(entry.first);
    return keys;
}

// Equal minimum and maximum heights fix the height, while the width may follow the text between
// the two limits: 88 to 220 pixels with the defaults.
QPushButton* configure_dialog_button(QPushButton* button, int min_width, int max_width) {
    button->setMinimumSize(min_width, DIALOG_BUTTON_HEIGHT);
    button->setMaximumSize(max_width, DIALOG_BUTTON_HEIGHT);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// May be called repeatedly on one table. The base constructor enters the frame before the page, so
// when both use a name, the frame's object is the one found. The table is a snapshot: objects
// created or renamed later are not in it.
void bind_children_as_attrs(NamedChildren& table, QObject* root) {
    // findChildren lists each object before its own descendants, siblings in creation order; a
    // nested layout is its enclosing layout's child, so layouts come along.
    for (QObject* o : root->findChildren<QObject*>()) {
        const QString name = o->objectName();
        if (name.isEmpty() || table.contains(name)) continue;
        table.insert(name, o);
    }
}

BaseDialog::BaseDialog(const QString& title, const QString& page_key, QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::Dialog);
    QWidget* frame = build_widget_from_ui<Ui_BaseSubWindow>(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(frame);
    bind_children_as_attrs(_named, frame);
    setObjectName(QStringLiteral("BaseDialog"));
    label_title = child<QLabel>(QStringLiteral("label_title"));
    pushButton_close = child<QPushButton>(QStringLiteral("pushButton_close"));
    vertical_layout = child<QVBoxLayout>(QStringLiteral("vertical_layout"));

    // The page goes into the layout found in the frame, so the frame's names have to be entered
    // before this point.
    if (const PageBuilder* build = find_page(page_key); build && vertical_layout) {
        QWidget* page = (*build)(this);
        page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        vertical_layout->addWidget(page);
        bind_children_as_attrs(_named, page);
        setMinimumSize(page->minimumSize());
        // The forms fix their buttons at one width, too narrow for the longer translations: that
        // width stays each button's least, and its text widens it.
        for (QPushButton* button : page->findChildren<QPushButton*>())
            if (button->minimumWidth() == button->maximumWidth()) button->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    // Comes after the lookup of label_title; any earlier, only the window title would be set.
    set_title(title);
    // These lookups wait until the page's names are in the table. Without a page that has them,
    // the pointers stay null, hence the checks before each use.
    lineEdit_name = child<QLineEdit>(QStringLiteral("lineEdit_name"));
    pushButton_ok = child<QPushButton>(QStringLiteral("pushButton_ok"));
    pushButton_cancel = child<QPushButton>(QStringLiteral("pushButton_cancel"));
    if (pushButton_ok) connect(pushButton_ok, &QPushButton::clicked, this, &QDialog::accept);
    if (pushButton_cancel) connect(pushButton_cancel, &QPushButton::clicked, this, &QDialog::reject);
    if (pushButton_close) connect(pushButton_close, &QPushButton::clicked, this, &QDialog::reject);
    if (lineEdit_name) {
        // With the whole text selected, the first key typed replaces any preset name.
        lineEdit_name->setFocus();
        lineEdit_name->selectAll();
    }
}

void BaseDialog::set_title(const QString& title) {
    setWindowTitle(QStringLiteral("Vantoli - ") + title);
    if (label_title) label_title->setText(title);
}

// The empty page key leaves the frame's layout free for the column built here. These widgets are
// made after the base constructor has filled the name table, so child() does not find them;
// text_label is kept as a member instead.
ChoiceDialog::ChoiceDialog(QWidget* parent, const QString& title, const QString& text,
                           const std::vector<std::pair<QString, QString>>& buttons,
                           const std::optional<QString>& default_key)
    : BaseDialog(title, QString(), parent) {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("DialogPage"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(12);
    text_label = new QLabel(text, page);
    text_label->setObjectName(QStringLiteral("text_label"));
    text_label->setWordWrap(true);
    text_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(text_label);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addStretch(1);
    for (const auto& entry : buttons) {
        // A copy, because the click handler captures the key and runs long after the caller's
        // button list may be gone.
        const QString key = entry.first;
        auto* b = new QPushButton(entry.second, page);
        b->setObjectName(QStringLiteral("choice_") + key + QStringLiteral("_button"));
        // Enter always answers with the default key, not with whichever button last had the focus.
        b->setAutoDefault(false);
        configure_dialog_button(b);
        connect(b, &QPushButton::clicked, this, [this, key] { _select(key); });
        // With no default key, or one that matches no entry, no answer button is made the default
        // or given the focus here.
        if (default_key && *default_key == key) {
            b->setDefault(true);
            b->setFocus();
        }
        row->addWidget(b);
    }
    column->addLayout(row);
    vertical_layout->addWidget(page);
    setMinimumWidth(430);
    setMaximumWidth(760);
}

// The key is stored before accept(), which ends the exec() that exec_choice() is waiting in.
void ChoiceDialog::_select(const QString& key) {
    choice = key;
    accept();
}

// Clearing the earlier answer lets the same dialog run again: if it is then closed by Escape or
// the title bar, the result is empty rather than the previous key.
std::optional<QString> ChoiceDialog::exec_choice() {
    choice.reset();
    exec();
    return choice;
}

// The single button is also the default, so Enter closes the box; the returned key is not needed.
void show_vantoli_message(QWidget* parent, const QString& title, const QString& text, const QString& button_text) {
    ChoiceDialog dialog(parent, title, text, {{QStringLiteral("ok"), button_text}}, QStringLiteral("ok"));
    dialog.exec_choice();
}

// The bar starts with the range 0 to 0, Qt's busy indicator, until set_progress() brings a known
// total. The cancel button already leads to reject() through the base constructor, so linking
// rejected() to canceled() covers it along with the other ways of closing.
VantoliProgressDialog::VantoliProgressDialog(const QString& title, const QString& text, const QString& cancel_text,
                                             QWidget* parent)
    : BaseDialog(title, QStringLiteral("progress_dialog"), parent) {
    text_label = child<QLabel>(QStringLiteral("text_label"));
    progressBar = child<QProgressBar>(QStringLiteral("progressBar"));
    if (text_label) text_label->setText(text);
    if (pushButton_cancel) {
        pushButton_cancel->setText(cancel_text);
        configure_dialog_button(pushButton_cancel);
    }
    if (progressBar) progressBar->setRange(0, 0);
    setWindowModality(Qt::WindowModal);
    connect(this, &QDialog::rejected, this, &VantoliProgressDialog::canceled);
}

void VantoliProgressDialog::set_progress(qint64 done, qint64 total) {
    if (!progressBar) return;
    if (total <= 0) {
        progressBar->setRange(0, 0);
        return;
    }
    // The bar holds 32-bit values: larger byte counts are halved together until the total fits,
    // which keeps their ratio.
    constexpr qint64 kMax = 2147483647;
    // For example, 3,000,000,000 of 6,000,000,000 becomes 1,500,000,000 of 3,000,000,000, then
    // 750,000,000 of 1,500,000,000, which fits and still shows half.
    while (total > kMax) {
        total >>= 1;
        done >>= 1;
    }
    // The range is set first because QProgressBar ignores a value outside its current range.
    progressBar->setRange(0, static_cast<int>(total));
    // A count past the total shows as full: 150 of 100 gives 100. The lower bound only keeps a
    // negative count within the int cast.
    progressBar->setValue(static_cast<int>(std::clamp<qint64>(done, -kMax, total)));
}

void VantoliProgressDialog::finish() { done(QDialog::Accepted); }

}  // namespace vantoli
