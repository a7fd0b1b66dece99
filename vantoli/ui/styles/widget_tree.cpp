#include "vantoli/ui/styles/widget_tree.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QMetaObject>
#include <QPainter>
#include <QVariant>

namespace vantoli {

QString widget_class_name(const QWidget* w) {
    // Style sheets name a class of a namespace with "--" for "::" (Qt's own reading of type
    // selectors): so written, the name shown is a selector that works.
    return QString::fromLatin1(w->metaObject()->className()).replace(QLatin1String("::"), QLatin1String("--"));
}

WidgetTree::WidgetTree(QWidget* parent) : QTreeWidget(parent) {
    setHeaderLabels({QCoreApplication::translate("MyContext", "Widget"),
                     QCoreApplication::translate("MyContext", "objectName")});
    setColumnWidth(0, 260);
    connect(this, &QTreeWidget::itemSelectionChanged, this, &WidgetTree::_emit_selection);
}

void WidgetTree::build(QWidget* root) {
    // Clearing drops the current item, which Qt reports as a change of selection while the old
    // item still stands: that is no pick, and the old form must not be marked again by it.
    _building = true;
    clear();
    if (root) add_node(root, nullptr);
    expandToDepth(2);
    _building = false;
}

void WidgetTree::add_node(QWidget* w, QTreeWidgetItem* parent_item) {
    auto* item = new QTreeWidgetItem(QStringList{widget_class_name(w), w->objectName()});
    item->setData(0, Qt::UserRole, QVariant::fromValue(QPointer<QWidget>(w)));
    if (parent_item)
        parent_item->addChild(item);
    else
        addTopLevelItem(item);
    const QList<QWidget*> children = w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) add_node(child, item);
}

QWidget* WidgetTree::widget_of(const QTreeWidgetItem* item) {
    if (!item) return nullptr;
    return item->data(0, Qt::UserRole).value<QPointer<QWidget>>().data();
}

void WidgetTree::select_widget(QWidget* w) {
    if (!w) return;
    // Depth first over the items: a pick is rare, the tree is rebuilt whole with each preview.
    const auto walk = [w](auto&& self, QTreeWidgetItem* item) -> QTreeWidgetItem* {
        if (widget_of(item) == w) return item;
        for (int i = 0; i < item->childCount(); ++i)
            if (QTreeWidgetItem* found = self(self, item->child(i))) return found;
        return nullptr;
    };
    for (int i = 0; i < topLevelItemCount(); ++i) {
        if (QTreeWidgetItem* found = walk(walk, topLevelItem(i))) {
            setCurrentItem(found);
            scrollToItem(found);
            return;
        }
    }
}

void WidgetTree::_emit_selection() {
    if (_building) return;
    if (QWidget* w = widget_of(currentItem())) Q_EMIT selectedWidget(w);
}

SelectionFrameOverlay::SelectionFrameOverlay(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_NoSystemBackground, true);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setAutoFillBackground(false);
    _pen = QPen(QColor(192, 192, 255, 192), 1);
    hide();
}

void SelectionFrameOverlay::set_frame_geometry(const QRect& rect_in_parent) {
    setGeometry(rect_in_parent.adjusted(-2, -2, 2, 2));
    show();
    raise();
    update();
}

void SelectionFrameOverlay::clear() { hide(); }

void SelectionFrameOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(_pen);
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(1, 1, -1, -1));
}

}  // namespace vantoli
