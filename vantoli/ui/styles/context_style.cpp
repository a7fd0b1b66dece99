/*
 * Builds the widget row that heads a context menu and appends it as a menu action. The picture
 * passes through Qt's application-wide pixmap cache, so a second menu naming the same path skips
 * loading and scaling. The texts and controls hang from one widget, which the action then takes
 * over.
 */
#include "vantoli/ui/styles/context_style.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPixmapCache>
#include <QPushButton>
#include <QComboBox>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace vantoli {

namespace {

// The header's icon at its 20-pixel size. Every menu shows the same few pictures: scaled once,
// smoothly, and shared, rather than again for each menu (the window builds one per playlist tab).
QPixmap header_icon(const QString& icon_path) {
    const QString key = QStringLiteral("vantoli-menu-header:") + icon_path;
    QPixmap scaled;
    if (QPixmapCache::find(key, &scaled)) return scaled;
    const QPixmap pm(icon_path);
    // A picture that fails to load comes back null and is not cached, so the next call tries the
    // path again.
    if (pm.isNull()) return pm;
    scaled = pm.scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmapCache::insert(key, scaled);
    return scaled;
}

}  // namespace

QWidgetAction* context_menu_add_header(QMenu* menu, const QString& title, const QString& subtitle, const QString& icon_path,
                                       QComboBox* combobox, QPushButton* button) {
    auto* action = new QWidgetAction(menu);
    auto* row = new QWidget(menu);
    row->setObjectName(QStringLiteral("MenuHeader"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(6, 4, 4, 4);
    layout->setSpacing(4);
    if (!icon_path.isEmpty()) {
        auto* icon = new QLabel(row);
        icon->setFixedSize(20, 20);
        icon->setAlignment(Qt::AlignCenter);
        const QPixmap pm = header_icon(icon_path);
        // With a null picture the empty 20 x 20 label still goes in, so the title keeps its
        // indent.
        if (!pm.isNull()) icon->setPixmap(pm);
        layout->addWidget(icon);
    }
    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title_label = new QLabel(title, row);
    title_label->setObjectName(QStringLiteral("MenuHeaderTitle"));
    QFont bold = title_label->font();
    bold.setBold(true);
    title_label->setFont(bold);
    column->addWidget(title_label);
    if (!subtitle.isEmpty()) {
        auto* sub = new QLabel(subtitle, row);
        sub->setObjectName(QStringLiteral("MenuHeaderSubtitle"));
        column->addWidget(sub);
    }
    layout->addLayout(column, 1);
    layout->addSpacing(8);
    if (combobox) layout->addWidget(combobox);
    if (button) layout->addWidget(button);
    // The action takes ownership of the row. The layout has already made the combo box and button
    // children of the row, so they are deleted with it and must not be shared between menus.
    action->setDefaultWidget(row);
    menu->addAction(action);
    return action;
}

}  // namespace vantoli
