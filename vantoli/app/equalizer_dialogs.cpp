#include "vantoli/app/equalizer_dialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "vantoli/ui/file_dialog_folder.h"
#include "vantoli/ui/widgets/dialog_base.h"

namespace vantoli {

ShellEqualizerProgress::ShellEqualizerProgress(const QString& title, QWidget* parent)
    : _dialog(new BaseDialog(title, QStringLiteral("progress_dialog"), parent)) {
    _dialog->setWindowModality(Qt::ApplicationModal);
    if (auto* bar = _dialog->child<QProgressBar>(QStringLiteral("progressBar"))) {
        bar->setMinimum(0);
        bar->setValue(0);
    }
    // The page's three text lines stay empty here (the title says what runs): hidden, with the
    // page no taller than the bar and the button, they leave no empty band above the bar.
    for (const char* line : {"text_label", "label_download_line1", "label_download_line2"})
        if (auto* label = _dialog->child<QLabel>(QString::fromLatin1(line))) {
            label->clear();
            label->hide();
        }
    auto* bar = _dialog->child<QProgressBar>(QStringLiteral("progressBar"));
    if (QWidget* page = bar ? bar->parentWidget() : nullptr; page && page->layout()) {
        page->setMinimumHeight(0);
        page->setFixedHeight(page->layout()->minimumSize().height());
        _dialog->setMinimumSize(0, 0);
        _dialog->adjustSize();
    }
    // Only the Cancel button cancels the download; the title bar's close and Escape only close the
    // dialog, and the download goes on. The shell rejects the dialog for all three.
    QObject::connect(_dialog, &QDialog::finished, this, [this] { _closed = true; });
    if (_dialog->pushButton_cancel)
        QObject::connect(_dialog->pushButton_cancel, &QPushButton::clicked, this,
                         &EqualizerProgressDialog::cancel_clicked);
}

ShellEqualizerProgress::~ShellEqualizerProgress() { delete _dialog.data(); }

void ShellEqualizerProgress::set_value(int value) {
    if (!_dialog) return;
    if (auto* bar = _dialog->child<QProgressBar>(QStringLiteral("progressBar"))) bar->setValue(value);
}

void ShellEqualizerProgress::close() {
    _closed = true;
    if (_dialog && _dialog->isVisible()) _dialog->done(QDialog::Accepted);
}

void ShellEqualizerProgress::exec() {
    if (_closed || !_dialog) return;
    _dialog->exec();
}

int ShellEqualizerDialogs::ask(const QString& title, const QString& text, const QString& ok, const QString& cancel,
                               const QString& choose, int custom_code) {
    BaseDialog dialog(title, QStringLiteral("question_dialog_eq"), _parent);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (auto* label = dialog.child<QLabel>(QStringLiteral("text_label"))) {
        label->setText(text);
        label->setWordWrap(true);
    }
    // Answers of any length: each button takes the dialogs' common size, at least wide enough for
    // its text.
    auto fit = [](QPushButton* button, const QString& text) {
        button->setText(text);
        configure_dialog_button(button, std::max(DIALOG_BUTTON_MIN_WIDTH, button->fontMetrics().horizontalAdvance(text) + 24));
    };
    if (dialog.pushButton_ok) fit(dialog.pushButton_ok, ok);
    if (dialog.pushButton_cancel) fit(dialog.pushButton_cancel, cancel);
    if (auto* pick = dialog.child<QPushButton>(QStringLiteral("pushButton_choose"))) {
        fit(pick, choose);
        QObject::connect(pick, &QPushButton::clicked, &dialog, [&dialog, custom_code] { dialog.done(custom_code); });
    }
    return dialog.exec();
}

std::unique_ptr<EqualizerProgressDialog> ShellEqualizerDialogs::progress_dialog(const QString& title) {
    return std::make_unique<ShellEqualizerProgress>(title, _parent);
}

QString ShellEqualizerDialogs::choose_file(const QString& title, const QString& filter) {
    const QString chosen = QFileDialog::getOpenFileName(_parent, title, file_dialog_start_folder(), filter);
    if (!chosen.isEmpty()) remember_file_dialog_folder(QFileInfo(chosen).absolutePath());
    return chosen;
}

void ShellEqualizerDialogs::warn(const QString& title, const QString& text) {
    show_vantoli_message(_parent, title, text, QCoreApplication::translate("EqualizerDefaultWindow", "OK"));
}

}  // namespace vantoli
