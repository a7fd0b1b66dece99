#pragma once

// The default equaliser's dialogs on the desktop's dialog shell: its question on the page with a
// third button ("question_dialog_eq", Choose ending the dialog with the manager's custom code), its
// download on the progress page, a file chooser and a one-button warning.

#include <QPointer>
#include <QWidget>

#include "vantoli/app/equalizer_default.h"
#include "vantoli/ui/widgets/dialog_base.h"

namespace vantoli {

class ShellEqualizerProgress : public EqualizerProgressDialog {
    Q_OBJECT
public:
    ShellEqualizerProgress(const QString& title, QWidget* parent);
    ~ShellEqualizerProgress() override;

    void set_value(int value) override;
    // Ends the dialog as accepted: only the Cancel button cancels the download.
    void close() override;
    void exec() override;

    BaseDialog* dialog() const { return _dialog; }

private:
    QPointer<BaseDialog> _dialog;
    bool _closed = false;
};

class ShellEqualizerDialogs : public EqualizerDialogs {
public:
    explicit ShellEqualizerDialogs(QWidget* parent = nullptr) : _parent(parent) {}

    int ask(const QString& title, const QString& text, const QString& ok, const QString& cancel, const QString& choose,
            int custom_code) override;
    std::unique_ptr<EqualizerProgressDialog> progress_dialog(const QString& title) override;
    QString choose_file(const QString& title, const QString& filter) override;
    void warn(const QString& title, const QString& text) override;

private:
    QPointer<QWidget> _parent;
};

}  // namespace vantoli
