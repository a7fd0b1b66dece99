/*
 * Finds the texts of a shown window that have too little room or too faint an ink.
 * text_room_faults gathers the window and its descendants and hands those that show to Walk, which
 * picks a handler by widget class. Labels, buttons, combo boxes and group boxes get a room and an
 * ink rectangle, compared first inside the widget and then with what its ancestors leave visible;
 * tabs, header sections and menus compare a needed width with the width they have. The faults and
 * one picture of the window are the state the handlers share.
 */
#include "support/text_room.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTextDocument>
#include <QTextOption>
#include <QToolButton>
#include <QWidgetAction>
#include <algorithm>
#include <cmath>
#include <optional>

#include "support/desktop_widgets.h"

namespace vantoli::test {

namespace {

// A pixel of slack sideways (rounding of advances), a little more up and down: a line box holds
// room for accents and descenders the ink rarely fills.
constexpr int kSideSlack = 1;
constexpr int kLineSlack = 3;

// Built from the inside out: the class name, with the object name after a #, then up to two named
// ancestors put in front. Unnamed ancestors are passed over without counting and the window is
// left out, so a QLabel "title" in a panel "side" gives side/QLabel#title.
QString widget_path(const QWidget* w, const QWidget* window) {
    QStringList parts;
    parts << QString::fromLatin1(w->metaObject()->className()) +
                 (w->objectName().isEmpty() ? QString() : QLatin1Char('#') + w->objectName());
    int named = 0;
    for (const QWidget* p = w->parentWidget(); p && p != window && named < 2; p = p->parentWidget()) {
        if (p->objectName().isEmpty()) continue;
        parts.prepend(p->objectName());
        ++named;
    }
    return parts.join(QLatin1Char('/'));
}

// The part of the window in which `w` can be seen, in window coordinates: its own rectangle cut
// by every widget around it. A scroll area's viewport cuts only in a direction it cannot scroll
// (what scrolls out of it is not lost). Empty when nothing of it shows.
QRect visible_area(const QWidget* w, const QWidget* window) {
    QRect area(w->mapTo(window, QPoint(0, 0)), w->size());
    const QWidget* child = w;
    for (const QWidget* p = w->parentWidget(); p; child = p, p = p->parentWidget()) {
        const QRect rect(p == window ? QPoint(0, 0) : p->mapTo(window, QPoint(0, 0)), p->size());
        auto* scroll = p->parentWidget() ? qobject_cast<const QAbstractScrollArea*>(p->parentWidget()) : nullptr;
        if (scroll && scroll->viewport() == p) {
            // Wholly scrolled out counts as not showing at all, even though the bars could bring
            // it back.
            if (!area.intersects(rect)) return {};
            const bool sideways = scroll->horizontalScrollBar()->maximum() > 0;
            const bool upwards = scroll->verticalScrollBar()->maximum() > 0;
            // A bar whose maximum is 0 cannot move, so what sticks out on that axis is out of
            // reach and is cut. With a viewport from x 0 to 99 and no sideways range, a label from
            // 60 to 139 keeps 60 to 99; with a range it keeps its full width.
            if (!sideways) area.setLeft(std::max(area.left(), rect.left())), area.setRight(std::min(area.right(), rect.right()));
            if (!upwards) area.setTop(std::max(area.top(), rect.top())), area.setBottom(std::min(area.bottom(), rect.bottom()));
        } else {
            area &= rect;
        }
        if (area.isEmpty()) return {};
        if (p == window) break;
    }
    (void)child;
    return area;
}

// Each edge of the ink may pass the room's by its slack. In a room from x 0 to 99, ink that ends
// at 100 passes and ink that ends at 101 does not.
bool holds(const QRect& room, const QRect& ink) {
    return ink.left() >= room.left() - kSideSlack && ink.right() <= room.right() + kSideSlack &&
           ink.top() >= room.top() - kLineSlack && ink.bottom() <= room.bottom() + kLineSlack;
}

// Words for a misfit that holds() found. Width is named first, then height; when the size alone
// would fit, the ink stands in the wrong place, so both rectangles are given.
QString room_text(const QRect& room, const QRect& ink) {
    if (ink.width() > room.width() + kSideSlack)
        return QStringLiteral("needs %1 px wide, has %2").arg(ink.width()).arg(room.width());
    if (ink.height() > room.height() + kLineSlack)
        return QStringLiteral("needs %1 px high, has %2").arg(ink.height()).arg(room.height());
    return QStringLiteral("drawn at %1,%2 %3x%4 outside %5,%6 %7x%8")
        .arg(ink.x()).arg(ink.y()).arg(ink.width()).arg(ink.height())
        .arg(room.x()).arg(room.y()).arg(room.width()).arg(room.height());
}

// Where a label draws its text, in its own coordinates, and the room it gives it: as QLabel lays
// the text out (its margin and indent, its document for rich or selectable text).
struct Placed {
    // Buttons, combo box entries and group titles use the same pair, also in their widget's own
    // coordinates.
    QRect room;
    QRect ink;
};

// Gives nothing for a blank text. Rich, Markdown and selectable texts are measured in a document
// set up like the label's, other texts with the font metrics.
std::optional<Placed> place_label_text(const QLabel* label) {
    const QString text = label->text();
    if (text.trimmed().isEmpty()) return std::nullopt;
    QRect room = label->contentsRect();
    const int margin = label->margin();
    room.adjust(margin, margin, -margin, -margin);
    const Qt::Alignment align = QStyle::visualAlignment(label->layoutDirection(), label->alignment());
    int indent = label->indent();
    // A negative indent means automatic: half an x less the margin, and only on a label with a
    // frame. An x 8 px wide and a margin of 1 give 3; a result of 0 or less moves nothing.
    if (indent < 0 && label->frameWidth()) indent = label->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - margin;
    // The indent pushes the text away from the edges it is aligned to, so centred text keeps the
    // whole room.
    if (indent > 0) {
        if (align & Qt::AlignLeft) room.setLeft(room.left() + indent);
        if (align & Qt::AlignRight) room.setRight(room.right() - indent);
        if (align & Qt::AlignTop) room.setTop(room.top() + indent);
        if (align & Qt::AlignBottom) room.setBottom(room.bottom() - indent);
    }
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    const bool selectable =
        label->textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (rich || selectable || label->textFormat() == Qt::MarkdownText) {
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        // The label's margin is already taken off the room; the document's default one would be
        // counted on top of it.
        doc.setDocumentMargin(0);
        QTextOption option = doc.defaultTextOption();
        option.setAlignment(label->alignment());
        // Without word wrap, lines break only where the text itself breaks them, so the ideal
        // width below is that of the longest line and can exceed the room.
        option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
        doc.setDefaultTextOption(option);
        if (label->textFormat() == Qt::MarkdownText)
            doc.setMarkdown(text);
        else if (rich)
            doc.setHtml(text);
        else
            doc.setPlainText(text);
        // The width has to be set before the size is read, as it decides where lines wrap and so
        // how high the text becomes.
        doc.setTextWidth(room.width());
        const QSize need(int(std::ceil(doc.idealWidth())), int(std::ceil(doc.size().height())));
        int top = room.top();
        // A text higher than the room starts at its top, so the whole excess lies below: 40 px in
        // a room of 20 ends 20 px too low, well past the slack.
        if (align & Qt::AlignVCenter) top += std::max(0, (room.height() - need.height()) / 2);
        else if (align & Qt::AlignBottom) top += std::max(0, room.height() - need.height());
        // Aligned with its width held to the room's, then widened again below, so that an excess
        // always runs out to the right. A text of 131 px in a room of 75 starts at the room's left
        // edge and passes the right one by 56.
        QRect ink = QStyle::alignedRect(label->layoutDirection(), align & Qt::AlignHorizontal_Mask,
                                        QSize(std::min(need.width(), room.width()), need.height()), room);
        ink.setTop(top);
        ink.setHeight(need.height());
        if (need.width() > room.width()) ink.setWidth(need.width());
        return Placed{room, ink};
    }
    int flags = int(align) | (label->wordWrap() ? Qt::TextWordWrap : 0);
    // With a buddy, an ampersand marks the shortcut key and is not drawn, so it must not add to
    // the width.
    if (label->buddy()) flags |= Qt::TextShowMnemonic;
    return Placed{room, label->fontMetrics().boundingRect(room, flags, text)};
}

// The style answers questions about a button's parts from this option, so it must match the
// button's real state. The feature flags come from push buttons only; other kinds keep the
// defaults.
QStyleOptionButton button_option(const QAbstractButton* b) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    opt.icon = b->icon();
    opt.iconSize = b->iconSize();
    if (auto* push = qobject_cast<const QPushButton*>(b)) {
        if (push->isFlat()) opt.features |= QStyleOptionButton::Flat;
        if (push->menu()) opt.features |= QStyleOptionButton::HasMenu;
        if (push->autoDefault()) opt.features |= QStyleOptionButton::AutoDefaultButton;
        if (push->isDefault()) opt.features |= QStyleOptionButton::DefaultButton;
    }
    if (b->isChecked()) opt.state |= QStyle::State_On;
    return opt;
}

// The text without its mnemonic ampersand, plus the icon and a gap of 4 px: a text of 60 px with a
// 16 px icon needs 80.
int button_text_width(const QAbstractButton* b) {
    int w = b->fontMetrics().size(Qt::TextShowMnemonic, b->text()).width();
    if (!b->icon().isNull()) w += b->iconSize().width() + 4;
    return w;
}

// Gives nothing where there is no text to judge: a blank text, a tool button set to show its icon
// only, or a button of a class not handled here.
std::optional<Placed> place_button_text(const QAbstractButton* b) {
    if (b->text().trimmed().isEmpty()) return std::nullopt;
    const QStyleOptionButton opt = button_option(b);
    const int height = b->fontMetrics().height();
    if (qobject_cast<const QCheckBox*>(b) || qobject_cast<const QRadioButton*>(b)) {
        const QRect room = b->style()->subElementRect(
            qobject_cast<const QCheckBox*>(b) ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents, &opt, b);
        // alignedRect keeps the size it is given even when the room is smaller, so a text that is
        // too long sticks out and the later comparison sees it.
        QRect ink = QStyle::alignedRect(b->layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter,
                                        QSize(button_text_width(b), height), room);
        return Placed{room, ink};
    }
    if (auto* tool = qobject_cast<const QToolButton*>(b)) {
        if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly) return std::nullopt;
        const QRect room = b->rect();
        // The size hint already counts the tool button's frame and icon, so it is set against the
        // whole button and not against an inner contents rectangle.
        return Placed{room, QStyle::alignedRect(b->layoutDirection(), Qt::AlignCenter,
                                                QSize(b->sizeHint().width(), height), room)};
    }
    if (!qobject_cast<const QPushButton*>(b)) return std::nullopt;
    const QRect room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
    int width = button_text_width(b);
    // The menu arrow shares the contents rectangle with the text, so its width is part of what
    // must fit.
    if (opt.features & QStyleOptionButton::HasMenu)
        width += b->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &opt, b);
    return Placed{room, QStyle::alignedRect(b->layoutDirection(), Qt::AlignCenter, QSize(width, height), room)};
}

// A tab's own size for its whole text, as the bar (or a subclass of it) reckons it; a protected
// member, reached through its pointer.
struct TabBarAccess : QTabBar {
    using QTabBar::tabSizeHint;
};
// The using-declaration leaves the function a member of QTabBar, so this pointer works on any tab
// bar, and the call through it is virtual: a subclass's override gives the answer.
auto tab_size_hint() { return &TabBarAccess::tabSizeHint; }

// The colour most of the rectangle has: what the text stands on.
QColor dominant_colour(const QImage& image, const QRect& area) {
    // Colours are counted exactly. The smoothed edges of letters scatter over many shades with
    // small counts, while a plain background gathers in one.
    QHash<QRgb, int> counts;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++counts[image.pixel(x, y)];
    // Stays 0, which is black, when the area lies wholly outside the image.
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), best = it.key();
    return QColor::fromRgb(best);
}

// The file dialog's "Look in" box shows the folder the dialog is in, whose path is as long as the
// file system makes it (a test's home lies under TMPDIR): none of the program's texts.
bool shows_a_folder_path(const QWidget* w) {
    // The name alone is not enough: a widget that bears it outside a file dialog is still
    // measured.
    if (w->objectName() != QLatin1String("lookInCombo")) return false;
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (qobject_cast<const QFileDialog*>(p)) return true;
    return false;
}

// One walk over one window. The options are held by reference and must outlive it.
struct Walk {
    QWidget* window;
    QString name;
    const TextRoomOptions& options;
    std::vector<TextRoomFault> faults;
    QImage image;

    void fault(const QWidget* w, const QString& text, const QString& why) {
        faults.push_back({name, widget_path(w, window), text, why});
    }

    // The text's place against its widget's room and against what of the widget shows.
    bool check_placed(const QWidget* w, const QString& text, const Placed& placed) {
        if (!holds(placed.room, placed.ink)) {
            fault(w, text, room_text(placed.room, placed.ink));
            return false;
        }
        const QRect area = visible_area(w, window);
        // Moved to window coordinates, the ones visible_area answers in.
        const QRect ink = placed.ink.translated(w == window ? QPoint(0, 0) : w->mapTo(window, QPoint(0, 0)));
        // Reached only when the text fits its own widget, so this fault points at an ancestor as
        // the cause, and a text gets one room fault at most.
        if (!holds(area, ink)) {
            fault(w, text, QStringLiteral("cut by what holds it: ") + room_text(area, ink));
            return false;
        }
        return true;
    }

    void check_contrast(const QWidget* w, const QString& text, const QRect& ink_in_widget) {
        // Disabled widgets are left out, since styles draw their text faint to show the state.
        if (!options.contrast || !w->isEnabled()) return;
        // Grabbed at the first need, so a walk with the contrast check off takes no picture.
        if (image.isNull()) image = window->grab().toImage();
        const QPoint at = w == window ? QPoint(0, 0) : w->mapTo(window, QPoint(0, 0));
        const qreal ratio = image.devicePixelRatio();
        // The picture is in device pixels. At a ratio of 2, a rectangle at 10,5 of 40x12 becomes
        // one at 20,10 of 80x24.
        auto scaled = [&](const QRect& r) {
            return QRect(int(r.x() * ratio), int(r.y() * ratio), int(r.width() * ratio), int(r.height() * ratio));
        };
        // The background is looked for over the whole widget, because within the ink rectangle
        // alone heavy letters could outnumber it.
        const QColor back = dominant_colour(image, scaled(QRect(at, w->size())));
        // Cut to the widget, so that pixels of a neighbour do not count as ink where the slack let
        // the text stick out.
        const QRect ink = scaled(ink_in_widget.translated(at).intersected(QRect(at, w->size())));
        const double contrast = ink_contrast(image, ink, back);
        if (contrast < options.min_contrast)
            fault(w, text, QStringLiteral("ink contrast %1 on %2").arg(contrast, 0, 'f', 2).arg(back.name()));
    }

    void label(QLabel* l) {
        // A label that shows a picture or a film has no text to place.
        if (!l->pixmap().isNull() || l->movie()) return;
        const std::optional<Placed> placed = place_label_text(l);
        if (!placed) return;
        // Contrast is read only where the text lies in its place; a cut text has its fault
        // already.
        if (check_placed(l, l->text(), *placed)) check_contrast(l, l->text(), placed->ink);
    }

    void button(QAbstractButton* b) {
        const std::optional<Placed> placed = place_button_text(b);
        if (!placed) return;
        // Push buttons and tool buttons are judged by room alone; only check boxes and radio
        // buttons go on to the contrast check.
        if (check_placed(b, b->text(), *placed) && (qobject_cast<QCheckBox*>(b) || qobject_cast<QRadioButton*>(b)))
            check_contrast(b, b->text(), placed->ink);
    }

    void combo(QComboBox* c) {
        // An editable box shows its text in a line edit, which scrolls, so length is no fault
        // there.
        if (c->isEditable() || c->count() == 0) return;
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        opt.editable = false;
        opt.frame = c->hasFrame();
        opt.currentText = c->currentText();
        opt.currentIcon = c->itemIcon(c->currentIndex());
        opt.iconSize = c->iconSize();
        opt.subControls = QStyle::SC_All;
        const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
        // The label is drawn a pixel in from each side of the field.
        const QRect room = field.adjusted(1, 0, -1, 0);
        // Each entry is measured, not just the current one, since any of them may come to stand in
        // the field.
        for (int i = 0; i < c->count(); ++i) {
            const QString text = c->itemText(i);
            int width = c->fontMetrics().horizontalAdvance(text);
            if (!c->itemIcon(i).isNull()) width += c->iconSize().width() + 4;
            const QRect ink = QStyle::alignedRect(c->layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter,
                                                  QSize(width, c->fontMetrics().height()), room);
            // The first entry that does not fit ends the check, so a box with many long entries
            // yields a single fault.
            if (!check_placed(c, text, Placed{room, ink})) return;
        }
    }

    void tabs(QTabBar* bar) {
        for (int i = 0; i < bar->count(); ++i) {
            if (!bar->isTabVisible(i) || bar->tabText(i).trimmed().isEmpty()) continue;
            const QRect r = bar->tabRect(i);
            const QSize need = (bar->*tab_size_hint())(i);
            // The bar may have squeezed the tab below its own hint. A tab 80 px wide passes with a
            // need of 81 and fails with 82.
            if (r.width() + kSideSlack < need.width())
                fault(bar, bar->tabText(i), QStringLiteral("tab needs %1 px wide, has %2").arg(need.width()).arg(r.width()));
        }
    }

    void group(QGroupBox* g) {
        if (g->title().trimmed().isEmpty()) return;
        QStyleOptionGroupBox opt;
        opt.initFrom(g);
        opt.text = g->title();
        opt.lineWidth = 1;
        opt.textAlignment = g->alignment();
        opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        if (g->isCheckable()) opt.subControls |= QStyle::SC_GroupBoxCheckBox;
        if (g->isFlat()) opt.features |= QStyleOptionFrame::Flat;
        const QRect ink = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
        // The style has placed the title already, so the room is simply the whole box.
        if (check_placed(g, g->title(), Placed{g->rect(), ink})) check_contrast(g, g->title(), ink);
    }

    void header(QHeaderView* h) {
        // Only column headers are measured; the section texts of a vertical header are not.
        if (h->orientation() != Qt::Horizontal || !h->model()) return;
        for (int i = 0; i < h->count(); ++i) {
            if (h->isSectionHidden(i) || h->sectionSize(i) <= 0) continue;
            const QString text = h->model()->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
            if (text.trimmed().isEmpty()) continue;
            const int x = h->sectionViewportPosition(i);
            // Sections scrolled out of view are skipped: one at -120 that is 100 px wide ends at
            // -20, left of the viewport.
            if (x >= h->viewport()->width() || x + h->sectionSize(i) <= 0) continue;
            QStyleOptionHeader opt;
            opt.initFrom(h);
            opt.section = i;
            opt.text = text;
            opt.orientation = Qt::Horizontal;
            opt.textAlignment = h->defaultAlignment();
            // The sort arrow takes width beside the text, so the style has to know of it before it
            // reckons the size.
            if (h->isSortIndicatorShown() && h->sortIndicatorSection() == i)
                opt.sortIndicator = h->sortIndicatorOrder() == Qt::AscendingOrder ? QStyleOptionHeader::SortDown
                                                                                 : QStyleOptionHeader::SortUp;
            const int need = h->style()->sizeFromContents(QStyle::CT_HeaderSection, &opt, QSize(), h).width();
            if (h->sectionSize(i) + kSideSlack < need)
                fault(h, text, QStringLiteral("section needs %1 px wide, has %2").arg(need).arg(h->sectionSize(i)));
        }
    }

    void menu(QMenu* m) {
        // The menu is as wide as its widest entry needs unless something holds it narrower.
        const QSize need = m->sizeHint();
        if (m->width() + kSideSlack < need.width()) {
            QStringList texts;
            for (QAction* a : m->actions())
                if (!a->isSeparator() && a->isVisible() && !a->text().isEmpty()) texts << a->text();
            // The width belongs to the menu as a whole, so the fault lists all its visible entries
            // rather than one culprit.
            fault(m, texts.join(QStringLiteral(" | ")),
                  QStringLiteral("menu needs %1 px wide, has %2").arg(need.width()).arg(m->width()));
        }
        // A row of widgets in the menu (a header with its title and subtitle) laid out in less
        // than its layout needs: its texts may still fit their labels while the row's far end, its
        // margin and what stands there, lies past the menu's edge.
        for (QAction* a : m->actions()) {
            auto* wa = qobject_cast<QWidgetAction*>(a);
            QWidget* row = wa ? wa->defaultWidget() : nullptr;
            if (!row || !row->isVisibleTo(m) || !row->layout()) continue;
            // The layout's minimum with its margins, which the texts' own sizes would not show.
            const int least = row->layout()->totalMinimumSize().width();
            // Only the part of the row inside the menu counts. A row of 300 px at the left edge of
            // a menu 250 px wide shows 250, a fault if its layout needs 260.
            const QRect shown = QRect(row->mapTo(m, QPoint(0, 0)), row->size()).intersected(m->rect());
            if (shown.width() + kSideSlack < least) {
                QStringList texts;
                for (QLabel* l : row->findChildren<QLabel*>())
                    if (!l->text().isEmpty()) texts << l->text();
                fault(row, texts.join(QStringLiteral(" | ")),
                      QStringLiteral("menu row needs %1 px wide, has %2").arg(least).arg(shown.width()));
            }
        }
    }

    void widget(QWidget* w) {
        const QString cls = QString::fromLatin1(w->metaObject()->className());
        // The class name must match exactly, namespace included, so a subclass with a meta-object
        // of its own has to be listed itself.
        if (options.elided_on_purpose.contains(cls) || options.elided_widgets.contains(w)) return;
        if (shows_a_folder_path(w)) return;
        // Widgets of none of these classes are passed over in silence; their children still come
        // up on their own.
        if (auto* l = qobject_cast<QLabel*>(w)) return label(l);
        if (auto* b = qobject_cast<QAbstractButton*>(w)) return button(b);
        if (auto* c = qobject_cast<QComboBox*>(w)) return combo(c);
        if (auto* t = qobject_cast<QTabBar*>(w)) return tabs(t);
        if (auto* g = qobject_cast<QGroupBox*>(w)) return group(g);
        if (auto* h = qobject_cast<QHeaderView*>(w)) return header(h);
        if (auto* m = qobject_cast<QMenu*>(w)) return menu(m);
    }
};

}  // namespace

std::vector<TextRoomFault> text_room_faults(QWidget* window, const QString& name, const TextRoomOptions& options) {
    Walk walk{window, name, options, {}, {}};
    // Style sheets and style fonts have to be in place before anything is measured.
    window->ensurePolished();
    // The window comes first in its own list, because it can itself be a menu with entries to
    // measure.
    QList<QWidget*> widgets{window};
    widgets += window->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        // Dialogs and popups that belong to the window have coordinates of their own and need a
        // call of their own.
        if (w != window && (w->isWindow() || !w->isVisibleTo(window))) continue;
        if (w->width() <= 0 || w->height() <= 0) continue;
        // What is wholly scrolled away or covered by its ancestors' edges is not a fault.
        if (w != window && visible_area(w, window).isEmpty()) continue;
        walk.widget(w);
    }
    return walk.faults;
}

QString describe_text_room_faults(const std::vector<TextRoomFault>& faults) {
    QStringList lines;
    for (const TextRoomFault& f : faults)
        lines << QStringLiteral("%1: %2 \"%3\": %4").arg(f.window, f.widget, f.text.left(80), f.why);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace vantoli::test
