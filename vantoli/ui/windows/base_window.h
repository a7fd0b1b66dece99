#pragma once

// The frameless secondary window of the desktop player: the sub-window frame (a title bar with
// the program's icon, a centred title and a close button, above an empty page slot), at most one
// page chosen by key from `UI_REGISTRY`, and every named child of frame and page reachable by its
// object name (the frame's first: a page name the frame already has stays the frame's). The
// window is dragged from any passive part of its surface; a window docked to the main window is
// held in place until one drag step pulls it 10 px (Manhattan) from where it sat.

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <optional>
#include <utility>
#include <vector>

#include "vantoli/ui/widgets/dialog_base.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vantoli {

class IconButtonBehavior;

// Builds one page form on a new plain widget, child of the given parent.
using PageFormBuilder = QWidget* (*)(QWidget* parent);

// Page key to page form: "vst_window" (the effects chain page), "about", "book_library".
extern const std::vector<std::pair<QString, PageFormBuilder>> UI_REGISTRY;

class BaseWindow : public QWidget {
    Q_OBJECT

public:
    // Height and width the frame adds around its page slot; a window sized from its content adds
    // them.
    static constexpr int HEADER_HEIGHT_CORRECT = 38;
    static constexpr int WIDTH_CORRECT = 4;

    // Builds the frame, then the page of `page_key` (none: the frame alone). A key that is not in
    // `UI_REGISTRY` throws `Error`. The window is not shown.
    explicit BaseWindow(const std::optional<QString>& page_key = std::nullopt, const QString& title = QString(),
                        QWidget* parent = nullptr);
    ~BaseWindow() override;

    // "Vantoli - " + text as the system's window title, the text alone in the title bar.
    void set_title(const QString& text);

    // A named object of the frame or the page, by the object name it had when the window was
    // built; null when there was none, it is of another type, or it is gone.
    template <typename T = QObject>
    T* child(const QString& name) const {
        return qobject_cast<T*>(_named.value(name).data());
    }
    QStringList child_names() const { return _named.keys(); }

    // The frame's named children.
    QVBoxLayout* verticalLayout = nullptr;
    QVBoxLayout* vertical_layout = nullptr;  // the page slot
    QWidget* title_widget = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;  // the title bar's layout
    QPushButton* main_menu_button = nullptr;
    QLabel* label_title = nullptr;
    QPushButton* pushButton_close = nullptr;
    // The page built from `UI_REGISTRY`; null without a page key.
    QWidget* page_widget = nullptr;

    // Dock state: written by the main window's docking and its restore of placements; the drag
    // below clears it when it pulls the window loose.
    bool _is_docked = false;
    std::optional<QString> _dock_side;
    std::optional<QPoint> _dock_pos;
    int _undock_threshold = 10;
    std::optional<QPoint> _drag_pos;
    bool _drag_started = false;
    IconButtonBehavior* close_btn_behavior = nullptr;

Q_SIGNALS:
    // Never emitted here: a subclass emits it from its close handler (the editor window with its
    // plug-in id).
    void close_event_signal(const QVariant& value);
    // After each drag step that moved the window.
    void move_event_signal();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    // Resets the close button's tint and accepts: the window hides and stays.
    void closeEvent(QCloseEvent* event) override;
    // A window shown for the first time that nothing has placed (no saved place, no drag) opens
    // centred over the window it belongs to, within that window's screen. Before, the page is
    // given the room its texts need (below).
    void showEvent(QShowEvent* event) override;
    // A new style sheet may change what the texts need.
    void changeEvent(QEvent* event) override;
    // The page keeps its form's size as its least, and grows (the window with it) to what its
    // layout needs for its texts in the language and style shown.
    void fit_page_to_content();

    NamedChildren _named;

private:
    QSize _page_form_minimum;
};

}  // namespace vantoli
