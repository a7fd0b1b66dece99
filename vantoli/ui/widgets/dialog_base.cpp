#include "vantoli/ui/widgets/dialog_base.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>
#include <map>
#include <stdexcept>

#include "ui_base_sub_window.h"
#include "ui_input_text_dialog.h"

namespace vantoli {

// Every page form bears the class name Ui_DialogPage; the shell knows each by its own name.
using Ui_InputTextDialogWindow = Ui_DialogPage;

namespace {

using PageSetup = std::function<void(QWidget*)>;

const std::map<QString, PageSetup>& page_table() {
    static const std::map<QString, PageSetup> table{
        {QStringLiteral("input_text_dialog"),
         [](QWidget* w) {
             Ui_InputTextDialogWindow form;
             form.setupUi(w);
         }},
    };
    return table;
}

void bind_layout(QHash<QString, QObject*>& table, QLayout* layout) {
    if (!layout) return;
    if (!layout->objectName().isEmpty() && !table.contains(layout->objectName()))
        table.insert(layout->objectName(), layout);
    for (int i = 0; i < layout->count(); ++i)
        if (QLayout* inner = layout->itemAt(i)->layout()) bind_layout(table, inner);
}

}  // namespace

void configure_dialog_button(QPushButton* button, int min_width, int max_width) {
    button->setMinimumHeight(DIALOG_BUTTON_HEIGHT);
    button->setMaximumHeight(DIALOG_BUTTON_HEIGHT);
    button->setMinimumWidth(min_width);
    button->setMaximumWidth(max_width);
    button->setCursor(Qt::PointingHandCursor);
}

void bind_children_as_attrs(QHash<QString, QObject*>& table, QObject* root) {
    for (QObject* o : root->findChildren<QObject*>()) {
        if (o->objectName().isEmpty() || table.contains(o->objectName())) continue;
        table.insert(o->objectName(), o);
    }
    if (auto* w = qobject_cast<QWidget*>(root)) bind_layout(table, w->layout());
}

BaseDialog::BaseDialog(const QString& title, const QString& page_key, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("BaseDialog"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* frame = new QWidget(this);
    {
        Ui_BaseSubWindow form;
        form.setupUi(frame);
    }
    outer->addWidget(frame);
    bind_children_as_attrs(_named, frame);
    label_title = attr_as<QLabel>(QStringLiteral("label_title"));
    pushButton_close = attr_as<QPushButton>(QStringLiteral("pushButton_close"));
    vertical_layout = qobject_cast<QVBoxLayout*>(attr(QStringLiteral("vertical_layout")));

    if (!page_key.isEmpty()) {
        const auto& table = page_table();
        const auto it = table.find(page_key);
        if (it == table.end()) throw std::invalid_argument("unknown dialog page: " + page_key.toStdString());
        auto* page = new QWidget(frame);
        it->second(page);
        page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        vertical_layout->addWidget(page);
        bind_children_as_attrs(_named, page);
        if (!_named.contains(page->objectName())) _named.insert(page->objectName(), page);
    }
    lineEdit_name = attr_as<QLineEdit>(QStringLiteral("lineEdit_name"));
    pushButton_ok = attr_as<QPushButton>(QStringLiteral("pushButton_ok"));
    pushButton_cancel = attr_as<QPushButton>(QStringLiteral("pushButton_cancel"));

    if (pushButton_ok) connect(pushButton_ok, &QPushButton::clicked, this, &QDialog::accept);
    if (pushButton_cancel) connect(pushButton_cancel, &QPushButton::clicked, this, &QDialog::reject);
    if (pushButton_close) connect(pushButton_close, &QPushButton::clicked, this, &QDialog::reject);
    if (lineEdit_name) {
        lineEdit_name->setFocus();
        lineEdit_name->selectAll();
    }
    setMinimumSize(minimumSizeHint());
    set_title(title);
}

void BaseDialog::set_title(const QString& title) {
    setWindowTitle(QStringLiteral("Vantoli - ") + title);
    if (label_title) label_title->setText(title);
}

ChoiceDialog::ChoiceDialog(QWidget* parent, const QString& title, const QString& text,
                           const std::vector<std::pair<QString, QString>>& buttons, const QString& default_key)
    : BaseDialog(title, QString(), parent) {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("ChoicePage"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(12);
    text_label = new QLabel(text, page);
    text_label->setObjectName(QStringLiteral("choice_text_label"));
    text_label->setWordWrap(true);
    text_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(text_label);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addStretch(1);
    QPushButton* default_button = nullptr;
    for (const auto& [key, label] : buttons) {
        auto* b = new QPushButton(label, page);
        b->setObjectName(QStringLiteral("choice_") + key + QStringLiteral("_button"));
        b->setAutoDefault(false);
        configure_dialog_button(b);
        const QString k = key;
        connect(b, &QPushButton::clicked, this, [this, k] {
            _choice = k;
            accept();
        });
        row->addWidget(b);
        _named.insert(b->objectName(), b);
        if (key == default_key) default_button = b;
    }
    column->addLayout(row);
    vertical_layout->addWidget(page);
    setMinimumWidth(430);
    setMaximumWidth(760);
    if (default_button) {
        default_button->setDefault(true);
        default_button->setFocus();
    }
}

std::optional<QString> ChoiceDialog::exec_choice() {
    _choice.reset();
    exec();
    return _choice;
}

}  // namespace vantoli
