/*
 * Assembles a frame and an optional page into one top-level window, then keeps that window's size,
 * place and dock state consistent while it is used. The constructor builds the frame, binds its
 * named children and adds the page, and the later handlers rely on those pointers. Press, move and
 * release share the drag anchor and the dock reference, so a move acts once a press has set the
 * anchor. Showing the window first fits the page to its layout, then picks a position from the
 * resulting size; a style change while visible repeats the fit alone.
 */
#include "vantoli/ui/windows/base_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "ui_about_window.h"
#include "ui_base_sub_window.h"
#include "ui_book_library_window.h"
#include "ui_vst_window.h"
#include "vantoli/core/errors.h"
#include "vantoli/ui/behaviors/button_behavior.h"

namespace vantoli {

// A page can be requested once it has a row here. The rows hold function pointers, so no form is
// built until a window asks for its key.
const std::vector<std::pair<QString, PageFormBuilder>> UI_REGISTRY{
    {QStringLiteral("vst_window"), &build_widget_from_ui<Ui_HostlingsWindow>},
    {QStringLiteral("about"), &build_widget_from_ui<Ui_AboutForm>},
    {QStringLiteral("book_library"), &build_widget_from_ui<Ui_BookLibraryWindow>},
};

namespace {

// Linear search where the first matching row wins; an unknown key gives null, which the
// constructor turns into an `Error`.
PageFormBuilder page_form(const QString& key) {
    for (const auto& [k, build] : UI_REGISTRY)
        if (k == key) return build;
    return nullptr;
}

}  // namespace

BaseWindow::BaseWindow(const std::optional<QString>& page_key, const QString& title, QWidget* parent)
    : QWidget(parent) {
    QWidget* frame = build_widget_from_ui<Ui_BaseSubWindow>(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(frame);
    bind_children_as_attrs(_named, frame);
    // These lookups need the binding above. The frame form must hold `label_title`,
    // `pushButton_close` and, for a page, `vertical_layout`, because the code below uses them
    // without a null test.
    verticalLayout = child<QVBoxLayout>(QStringLiteral("verticalLayout"));
    vertical_layout = child<QVBoxLayout>(QStringLiteral("vertical_layout"));
    title_widget = child<QWidget>(QStringLiteral("title_widget"));
    horizontalLayout = child<QHBoxLayout>(QStringLiteral("horizontalLayout"));
    main_menu_button = child<QPushButton>(QStringLiteral("main_menu_button"));
    label_title = child<QLabel>(QStringLiteral("label_title"));
    pushButton_close = child<QPushButton>(QStringLiteral("pushButton_close"));
    // Top-level without a system frame, also as a child of the main window.
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);

    if (page_key) {
        const PageFormBuilder build = page_form(*page_key);
        if (!build) throw Error("no page form for key '" + page_key->toStdString() + "'");
        page_widget = build(this);
        const QSize page_minimum = page_widget->minimumSize();
        page_widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        vertical_layout->addWidget(page_widget);
        bind_children_as_attrs(_named, page_widget);
        setMinimumSize(page_minimum);
        // Kept apart because `fit_page_to_content` overwrites the page's own minimum, and later
        // fits must still start from the form's value.
        _page_form_minimum = page_minimum;
    }
    set_title(title);
    close_btn_behavior = new IconButtonBehavior(pushButton_close, QStringLiteral("close"));
    connect(pushButton_close, &QPushButton::clicked, this, &QWidget::close);
}

BaseWindow::~BaseWindow() = default;

void BaseWindow::set_title(const QString& text) {
    setWindowTitle(QStringLiteral("Vantoli - ") + text);
    label_title->setText(text);
}

void BaseWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Global coordinates, since local ones would shift as the window moves under the pointer.
        _drag_pos = event->globalPosition().toPoint();
        _drag_started = false;
        // A window docked from the settings has no reference yet: the press gives it one.
        if (_is_docked) _dock_pos = pos();
    }
    QWidget::mousePressEvent(event);
}

void BaseWindow::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() == Qt::LeftButton && _drag_pos) {
        const QPoint current = event->globalPosition().toPoint();
        const QPoint delta = current - *_drag_pos;
        // A click without movement leaves the cursor alone, and the flag keeps a drag from pushing
        // the override at every step.
        if (!_drag_started && delta.manhattanLength() > 0) {
            _drag_started = true;
            QApplication::setOverrideCursor(Qt::SizeAllCursor);
        }
        const QPoint target = pos() + delta;
        if (_is_docked && _dock_pos) {
            // With the threshold at 10, a step of (4, 3) measures 7 and is held, while (6, 5)
            // measures 11 and frees the window. The anchor stays unchanged when held, so small
            // steps do not add up.
            if ((target - *_dock_pos).manhattanLength() < _undock_threshold) {
                // Held: the pointer goes back to the anchor, so only one step of the threshold's
                // length pulls the window loose.
                QCursor::setPos(*_drag_pos);
                return;
            }
            // Cleared before the move, so listeners of `move_event_signal` already see the window
            // undocked and the rest of the drag runs free.
            _is_docked = false;
            _dock_side.reset();
            _dock_pos.reset();
        }
        move(target);
        _drag_pos = current;
        Q_EMIT move_event_signal();
    }
    QWidget::mouseMoveEvent(event);
}

void BaseWindow::mouseReleaseEvent(QMouseEvent* event) {
    _drag_started = false;
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    QWidget::mouseReleaseEvent(event);
}

void BaseWindow::fit_page_to_content() {
    if (!page_widget || !page_widget->layout()) return;
    // Takes the larger value per axis: a 400x300 form whose layout needs 460x280 gives 460x300.
    // Starting from the form's minimum lets the page's minimum drop again when a new style needs
    // less room.
    const QSize least = _page_form_minimum.expandedTo(page_widget->layout()->totalMinimumSize());
    if (least == page_widget->minimumSize()) return;
    page_widget->setMinimumSize(least);
    // The maximum is raised along with the minimum, otherwise a fixed-size form would end up with
    // a maximum below its minimum.
    page_widget->setMaximumSize(page_widget->maximumSize().expandedTo(least));
    setMinimumSize(minimumSize().expandedTo(least));
    setMaximumSize(maximumSize().expandedTo(minimumSize()));
    // The window's own layout counts the frame around the page as well; the size grows if needed
    // and never shrinks here.
    if (layout()) resize(size().expandedTo(layout()->totalMinimumSize()));
}

void BaseWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A hidden window can skip this, as its next show fits the page anyway.
    if (event->type() == QEvent::StyleChange && isVisible()) fit_page_to_content();
}

void BaseWindow::showEvent(QShowEvent* event) {
    // Done before the placement below, which centres and clamps using the final size. Spontaneous
    // shows come from the window system, such as a restore from minimised, and change nothing.
    if (!event->spontaneous()) fit_page_to_content();
    // Left to the window system, a new window lands wherever it puts new windows (a screen
    // corner); a window moved once (by its owner from a saved place, or by a drag) keeps its place.
    if (!event->spontaneous() && !testAttribute(Qt::WA_Moved)) {
        QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
        QScreen* screen = owner ? owner->screen() : this->screen();
        if (screen) {
            const QRect over = owner && owner->isVisible() ? owner->frameGeometry() : screen->availableGeometry();
            QRect placed(QPoint(0, 0), frameGeometry().size());
            placed.moveCenter(over.center());
            const QRect room = screen->availableGeometry();
            // `right()` is the last pixel inside, hence the + 1: in a room from 0 to 1919, a 400
            // wide window can start at 1520 at most. For one 2000 wide that limit would be -80, so
            // the inner max lifts it to 0, which keeps the clamp's bounds in order and the left
            // edge visible.
            placed.moveLeft(std::clamp(placed.left(), room.left(), std::max(room.left(), room.right() + 1 - placed.width())));
            placed.moveTop(std::clamp(placed.top(), room.top(), std::max(room.top(), room.bottom() + 1 - placed.height())));
            // Moving also sets `WA_Moved`, so later shows skip this block and keep the place.
            move(placed.topLeft());
        }
    }
    QWidget::showEvent(event);
}

void BaseWindow::closeEvent(QCloseEvent* event) {
    // A window shown again must not keep the hover or pressed tint of the click that closed it.
    close_btn_behavior->reset_to_default(true);
    event->accept();
}

}  // namespace vantoli
