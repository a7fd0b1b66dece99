/*
 * Builds and runs a right-click menu that lets the listener pick a default cover picture. A
 * context-menu request on the cover widget builds a fresh menu, runs it and deletes it. A chosen
 * row or a picture picked from disk ends in the owner's setter, and the owner's current value
 * decides at the next build which row is ticked. The owner is optional: without one the menu still
 * opens, but a choice has no effect.
 */
#include "vantoli/ui/menus/cover_context_menu.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QStyle>
#include <QWidgetAction>
#include <memory>
#include <stdexcept>

#include "vantoli/ui/styles/context_style.h"

namespace vantoli {

namespace {

QString cover_menu_tr(const char* text) { return QCoreApplication::translate("CoverMenuItem", text); }

// The rows of the cover menu: 42 px high, the 63 x 36 thumbnail right beside the title.
constexpr int MENU_ROW_HEIGHT = 42;
const QSize MENU_THUMB_SIZE(63, 36);

}  // namespace

CoverMenuItemWidget::CoverMenuItemWidget(const QString& text, const QString& thumb_path, bool checked, QWidget* parent,
                                         int row_width, int row_height, QSize thumb_size, const QMargins& row_margins,
                                         int spacing)
    : QWidget(parent), _checked(checked), _row_width(row_width), _row_height(row_height), _thumb_size(thumb_size) {
    setObjectName(QStringLiteral("CoverMenuItemWidget"));
    setFixedHeight(row_height);
    setMouseTracking(true);
    // A subclass of QWidget does not paint a style sheet background by itself; this attribute
    // makes it do so.
    setAttribute(Qt::WA_StyledBackground, true);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    back = new QWidget(this);
    back->setAttribute(Qt::WA_StyledBackground, true);
    back->setMouseTracking(true);
    back->setFixedHeight(row_height);
    auto* layout = new QHBoxLayout(back);
    layout->setContentsMargins(row_margins);
    layout->setSpacing(spacing);

    text_lbl = new QLabel(back);
    text_lbl->setObjectName(QStringLiteral("CoverMenuItemText"));
    text_lbl->setFixedSize(row_width, row_height);
    // Titles may come from the caller's outside sources: shown as they are.
    text_lbl->setTextFormat(Qt::PlainText);
    text_lbl->setText(checked ? QStringLiteral("✓ ") + text : text);

    thumb_lbl = new QLabel(back);
    thumb_lbl->setFixedSize(thumb_size);
    thumb_lbl->setAlignment(Qt::AlignCenter);
    thumb_lbl->setAttribute(Qt::WA_StyledBackground, true);
    // An unreadable or missing picture leaves the box empty but at its full size, so the titles
    // stay in line. The scaling keeps the proportions: in a 63 x 36 box a square picture becomes
    // 36 x 36, centred.
    const QPixmap picture(thumb_path);
    if (!picture.isNull())
        thumb_lbl->setPixmap(picture.scaled(thumb_size, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    layout->addWidget(text_lbl, 1);
    layout->addWidget(thumb_lbl, 0);
    outer->addWidget(back);
}

void CoverMenuItemWidget::enterEvent(QEnterEvent* event) {
    _set_hovered(true);
    QWidget::enterEvent(event);
}

void CoverMenuItemWidget::leaveEvent(QEvent* event) {
    _set_hovered(false);
    QWidget::leaveEvent(event);
}

// Qt does not re-evaluate property selectors when a dynamic property changes, hence the unpolish
// and polish. The early return saves that work when nothing changed; a property not yet set reads
// as false.
void CoverMenuItemWidget::_set_hovered(bool hovered) {
    if (!text_lbl || text_lbl->property("hovered").toBool() == hovered) return;
    text_lbl->setProperty("hovered", hovered);
    text_lbl->style()->unpolish(text_lbl);
    text_lbl->style()->polish(text_lbl);
    text_lbl->update();
}

void CoverMenuItemWidget::mousePressEvent(QMouseEvent* event) {
    // On the press, not the release: the owner has the choice and the menu closes before the
    // press goes on.
    if (event->button() == Qt::LeftButton) Q_EMIT clicked();
    QWidget::mousePressEvent(event);
}

CoverContextMenu::CoverContextMenu(CoverMenuOwner* owner_, QWidget* cover_widget_, std::vector<CoverItem> covers_,
                                   const std::optional<QString>& title_, const std::optional<QString>& subtitle_,
                                   const QString& icon_path_)
    : QObject(cover_widget_),
      owner(owner_),
      cover_widget(cover_widget_),
      title(title_ ? *title_ : cover_menu_tr("COVER")),
      subtitle(subtitle_ ? *subtitle_ : cover_menu_tr("default cover when metadata is missing")),
      icon_path(icon_path_),
      covers(std::move(covers_)) {
    // Tests the member, since the parameter has already been moved from. build_menu relies on this
    // check when it takes the first choice.
    if (covers.empty())
        throw std::invalid_argument("covers must contain at least one item (first item is the default).");
}

void CoverContextMenu::attach() {
    if (!cover_widget) return;
    // With this policy Qt emits customContextMenuRequested instead of calling the widget's own
    // context-menu handler; without it the connection below would never fire.
    cover_widget->setContextMenuPolicy(Qt::CustomContextMenu);
    _connections.push_back(connect(cover_widget, &QWidget::customContextMenuRequested, this,
                                   &CoverContextMenu::_on_context_menu_requested));
}

void CoverContextMenu::detach() {
    for (const QMetaObject::Connection& c : _connections) disconnect(c);
    _connections.clear();
    if (cover_widget) cover_widget->setContextMenuPolicy(Qt::DefaultContextMenu);
}

void CoverContextMenu::_on_context_menu_requested(const QPoint& pos) {
    if (!cover_widget) return;
    const QPoint at = cover_widget->mapToGlobal(pos);
    // Built for this request only: deleted, with its rows and entries, once it has closed.
    std::unique_ptr<QMenu> menu(build_menu());
    menu->exec(at);
}

QMenu* CoverContextMenu::build_menu() {
    auto* menu = new QMenu(cover_widget ? cover_widget->window() : nullptr);
    menu->setMouseTracking(true);
    context_menu_add_header(menu, title, subtitle, icon_path);
    menu->addSeparator();
    // An owner that is null or answers with blanks counts as using the first choice. The path is
    // compared as exact text, so a picture taken from disk that is not among the choices leaves
    // every row without a tick.
    QString current = owner ? owner->default_cover_res_path_text().trimmed() : QString();
    if (current.isEmpty()) current = covers.front().path;
    for (const CoverItem& item : covers) {
        const QString path = item.path;
        menu->addAction(_make_row_action(menu, item.title, path, path == current, [this, path] { _set_owner_cover(path); }));
    }
    menu->addSeparator();
    auto* choose = new QAction(cover_menu_tr("Choose cover from disk…"), menu);
    connect(choose, &QAction::triggered, this, [this, menu] { _pick_cover_from_disk(menu); });
    menu->addAction(choose);
    menu->addSeparator();
    return menu;
}

QWidgetAction* CoverContextMenu::_make_row_action(QMenu* menu, const QString& text, const QString& thumb_path,
                                                  bool checked, const std::function<void()>& on_trigger) {
    // The row asks for 221 px of width: margins of 10 on both sides, 138 for the title, 63 for the
    // thumbnail and no spacing.
    auto* row = new CoverMenuItemWidget(text, thumb_path, checked, menu, 138, MENU_ROW_HEIGHT, MENU_THUMB_SIZE,
                                        QMargins(10, 0, 10, 0), 0);
    auto* action = new QWidgetAction(menu);
    // The action takes ownership of the row, so both go when the menu is deleted.
    action->setDefaultWidget(row);
    // The callback runs the owner's code, which may destroy the menu; the guard then reads null
    // and the close is skipped.
    const QPointer<QMenu> guard(menu);
    connect(row, &CoverMenuItemWidget::clicked, menu, [on_trigger, guard] {
        on_trigger();
        if (guard) guard->close();
    });
    return action;
}

void CoverContextMenu::_set_owner_cover(const QString& path) {
    if (owner) owner->set_default_cover_res_path(path);
}

void CoverContextMenu::_pick_cover_from_disk(QMenu* menu) {
    const QString start = owner && !owner->last_cover_dir.isEmpty() ? owner->last_cover_dir : QDir::homePath();
    // The file dialog runs an event loop of its own, in which the menu may be deleted before the
    // listener has chosen.
    const QPointer<QMenu> guard(menu);
    const QString file = QFileDialog::getOpenFileName(cover_widget, cover_menu_tr("Choose cover from disk…"), start,
                                                      QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.gif);;All files (*)"));
    // Cancelling gives an empty name: the cover and the remembered folder both stay as they were.
    if (file.isEmpty()) return;
    if (owner) owner->last_cover_dir = QFileInfo(file).absolutePath();
    _set_owner_cover(file);
    if (guard) guard->close();
}

}  // namespace vantoli
