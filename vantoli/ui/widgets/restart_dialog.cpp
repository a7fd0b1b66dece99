#include "vantoli/ui/widgets/restart_dialog.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

namespace vantoli {

namespace {

QString restart_tr(const char* text) { return QCoreApplication::translate("RestartLanguageDialog", text); }

}  // namespace

RestartLanguageDialog::RestartLanguageDialog(QWidget* parent)
    : BaseDialog(restart_tr("Restart"), QStringLiteral("restart_dialog"), parent) {
    if (auto* label = child<QLabel>(QStringLiteral("label"))) {
        label->setText(restart_tr("Language changes will take effect after restarting the application.\n\nRestart now?"));
        label->setWordWrap(true);
        // The page's form is of one fixed size; a translation that wraps to more lines makes it
        // taller, at the form's width.
        if (QWidget* page = label->parentWidget()) page->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    // The shell's connections hold on to the buttons themselves; the table keeps the old names.
    if (pushButton_ok) {
        pushButton_ok->setObjectName(QStringLiteral("restart_ok_button"));
        pushButton_ok->setText(restart_tr("Restart"));
    }
    if (pushButton_cancel) {
        pushButton_cancel->setObjectName(QStringLiteral("restart_cancel_button"));
        pushButton_cancel->setText(restart_tr("Later"));
    }
}

}  // namespace vantoli
