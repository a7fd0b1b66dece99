#pragma once

// The frameless dialog shell of the desktop window: the sub-window frame (title bar with its
// icon, title and close button) around at most one page taken from the page table by key, and
// the choice dialog built on it.

#include <QDialog>
#include <QHash>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vantoli {

inline constexpr int DIALOG_BUTTON_HEIGHT = 26;
inline constexpr int DIALOG_BUTTON_MIN_WIDTH = 88;

// The common size and cursor of a dialog's action buttons.
void configure_dialog_button(QPushButton* button, int min_width = DIALOG_BUTTON_MIN_WIDTH, int max_width = 220);

// Makes every named descendant of `root` (widgets and layouts) reachable by object name.
void bind_children_as_attrs(QHash<QString, QObject*>& table, QObject* root);

class BaseDialog : public QDialog {
    Q_OBJECT
public:
    // `page_key` names a page of the table ("input_text_dialog"); empty: no page, the slot stays
    // free for a subclass. An unknown key is an error (std::invalid_argument).
    explicit BaseDialog(const QString& title = QString(), const QString& page_key = QString(),
                        QWidget* parent = nullptr);

    void set_title(const QString& title);

    // An object of the frame or page by its object name; null when there is none.
    QObject* attr(const QString& name) const { return _named.value(name); }
    template <typename T>
    T* attr_as(const QString& name) const {
        return qobject_cast<T*>(attr(name));
    }

    QLabel* label_title = nullptr;
    QPushButton* pushButton_close = nullptr;
    QVBoxLayout* vertical_layout = nullptr;
    // Those of the page, null when the page has none.
    QLineEdit* lineEdit_name = nullptr;
    QPushButton* pushButton_ok = nullptr;
    QPushButton* pushButton_cancel = nullptr;

protected:
    QHash<QString, QObject*> _named;
};

// A question with one button per answer; the answer is the pressed button's key.
class ChoiceDialog : public BaseDialog {
    Q_OBJECT
public:
    ChoiceDialog(QWidget* parent, const QString& title, const QString& text,
                 const std::vector<std::pair<QString, QString>>& buttons, const QString& default_key);

    // Runs the dialog modally; the key of the pressed button, none when it was closed otherwise.
    std::optional<QString> exec_choice();

    QLabel* text_label = nullptr;

private:
    std::optional<QString> _choice;
};

}  // namespace vantoli
