#pragma once

// The frameless dialog shell of the desktop window: the sub-window frame (title bar with its
// icon, title and close button) around at most one page taken from the page table by key, and
// the choice, message and progress dialogs built on it.

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace vantoli {

inline constexpr int DIALOG_BUTTON_HEIGHT = 26;
inline constexpr int DIALOG_BUTTON_MIN_WIDTH = 88;

// The named-child table of a shell: object name to object, filled once, the first object of a name
// keeping it. A deleted object reads as absent.
using NamedChildren = QHash<QString, QPointer<QObject>>;

// The common size and cursor of a dialog's action buttons; returns `button`.
QPushButton* configure_dialog_button(QPushButton* button, int min_width = DIALOG_BUTTON_MIN_WIDTH, int max_width = 220);

// A plain widget (child of `parent`) with the form `Form` built on it; the form object is dropped.
template <typename Form>
QWidget* build_widget_from_ui(QWidget* parent = nullptr) {
    auto* w = new QWidget(parent);
    Form form;
    form.setupUi(w);
    return w;
}

// Enters every named descendant of `root` (widgets, layouts, any QObject; `root` itself excluded),
// each before its own descendants, into `table`; a name already there keeps its first object.
void bind_children_as_attrs(NamedChildren& table, QObject* root);

// The page keys of the shell's page table, in its order.
QStringList dialog_page_keys();

class BaseDialog : public QDialog {
    Q_OBJECT
public:
    // `page_key` names a page of the table ("input_text_dialog"), matched exactly; no key, an empty
    // or an unknown one builds the frame alone, whose slot `vertical_layout` a subclass then fills.
    explicit BaseDialog(const QString& title = QString(), const QString& page_key = QString(),
                        QWidget* parent = nullptr);

    void set_title(const QString& title);

    // An object of the frame or page by the object name it had when the dialog was built; null
    // when there was none, or it is gone.
    template <typename T = QObject>
    T* child(const QString& name) const {
        return qobject_cast<T*>(_named.value(name).data());
    }
    QObject* attr(const QString& name) const { return child<QObject>(name); }
    template <typename T>
    T* attr_as(const QString& name) const {
        return child<T>(name);
    }
    QStringList child_names() const { return _named.keys(); }

    QLabel* label_title = nullptr;
    QPushButton* pushButton_close = nullptr;
    QVBoxLayout* vertical_layout = nullptr;
    // Those of the page, null when the page has none.
    QLineEdit* lineEdit_name = nullptr;
    QPushButton* pushButton_ok = nullptr;
    QPushButton* pushButton_cancel = nullptr;

protected:
    NamedChildren _named;
};

// A question with one button per answer; the answer is the pressed button's key.
class ChoiceDialog : public BaseDialog {
    Q_OBJECT
public:
    ChoiceDialog(QWidget* parent, const QString& title, const QString& text,
                 const std::vector<std::pair<QString, QString>>& buttons,
                 const std::optional<QString>& default_key = std::nullopt);

    // Runs the dialog modally; the key of the pressed button, none when it was closed otherwise.
    std::optional<QString> exec_choice();

    std::optional<QString> choice;
    QLabel* text_label = nullptr;

private:
    void _select(const QString& key);
};

// A text with one button; returns once the dialog is gone, however it was closed.
void show_vantoli_message(QWidget* parent, const QString& title, const QString& text, const QString& button_text);

// A text, a progress bar and one cancel button while a background task runs, shown without a
// modal loop. Every rejection (the button, the title bar's close, Escape, close() while shown)
// emits canceled(); finish() ends it without.
class VantoliProgressDialog : public BaseDialog {
    Q_OBJECT
public:
    VantoliProgressDialog(const QString& title, const QString& text, const QString& cancel_text,
                          QWidget* parent = nullptr);

    // A total above 0 shows done of total (done bounded by total); otherwise the busy indicator.
    // Counts beyond the bar's 32-bit range are scaled down together.
    void set_progress(qint64 done, qint64 total);
    // Ends a job that completed or failed: the dialog is accepted, and canceled() is not emitted,
    // so a finished job is never taken for one the listener cancelled.
    void finish();

    QLabel* text_label = nullptr;
    QProgressBar* progressBar = nullptr;

Q_SIGNALS:
    void canceled();
};

}  // namespace vantoli
