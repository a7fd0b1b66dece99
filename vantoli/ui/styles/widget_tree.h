#pragma once

// The style editor's picking side: the preview's widgets as a tree (class name and object name),
// and the thin outline drawn over the preview around the picked widget. The tree's current item
// is the only record of the pick.

#include <QPen>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTreeWidget>
#include <QWidget>

class QPaintEvent;

namespace vantoli {

// The class name of the widget's meta-object: Qt's name for a plain Qt widget, the program's own
// for a class of the program that declares its own meta-object, its namespace joined with "--"
// as a style sheet's type selector writes it ("vantoli--MarqueeLabel").
QString widget_class_name(const QWidget* w);

class WidgetTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit WidgetTree(QWidget* parent = nullptr);

    // Replaces the whole content by the tree of `root`: every widget child, hidden ones and child
    // windows included; layouts, timers and models are not listed.
    void build(QWidget* root);
    // Makes the item of `w` current and scrolls to it; nothing when `w` is not listed.
    void select_widget(QWidget* w);
    // The widget an item stands for; none when it holds none or its widget is gone.
    static QWidget* widget_of(const QTreeWidgetItem* item);

Q_SIGNALS:
    void selectedWidget(QWidget* w);

private Q_SLOTS:
    void _emit_selection();

private:
    void add_node(QWidget* w, QTreeWidgetItem* parent_item);

    bool _building = false;
};

class SelectionFrameOverlay : public QWidget {
    Q_OBJECT
public:
    explicit SelectionFrameOverlay(QWidget* parent);

    // Frames a rectangle given in the parent's coordinates, grown by 2 pixels on every side.
    void set_frame_geometry(const QRect& rect_in_parent);
    void clear();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPen _pen;
};

}  // namespace vantoli

// Items hold guarded pointers: a widget destroyed while still listed reads as none.
Q_DECLARE_METATYPE(QPointer<QWidget>)
