#pragma once

// The chooser of the default cover, the picture the main window shows while a track has none:
// a right-click menu on the cover with one row per choice (its title and a thumbnail; the current
// one ticked) and a last entry that takes any picture file from disk. The menu is built anew for
// each request and deleted once it has closed. GUI thread only.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QMenu;
class QMouseEvent;
class QWidgetAction;

namespace vantoli {

// One choice: the row's title and its picture (a resource path or a file path), which is also
// what is handed to the owner when the row is chosen.
struct CoverItem {
    QString title;
    QString path;
    bool operator==(const CoverItem&) const = default;
};

// The window that owns a cover chooser: its current default cover, the setter it is handed a
// choice through, and the folder the file chooser starts in (remembered for the window's life,
// never saved).
class CoverMenuOwner {
public:
    virtual ~CoverMenuOwner() = default;
    virtual QString default_cover_res_path_text() const = 0;
    virtual void set_default_cover_res_path(const QString& path) = 0;
    QString last_cover_dir;
};

// The content of one choice row: the title (with "✓ " in front when checked) beside the picture
// scaled into the thumbnail box. A left press reports `clicked` at once. Look and hover belong to
// the style sheet ("CoverMenuItemWidget", "CoverMenuItemText").
class CoverMenuItemWidget : public QWidget {
    Q_OBJECT

public:
    CoverMenuItemWidget(const QString& text, const QString& thumb_path, bool checked = false, QWidget* parent = nullptr,
                        int row_width = 138, int row_height = 20, QSize thumb_size = QSize(64, 30),
                        const QMargins& row_margins = QMargins(10, 0, 10, 0), int spacing = 10);

    QWidget* back = nullptr;
    QLabel* text_lbl = nullptr;
    QLabel* thumb_lbl = nullptr;
    bool _checked = false;
    int _row_width = 0;
    int _row_height = 0;
    QSize _thumb_size;

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    // The title takes the highlighted row's text colour through its "hovered" property: a style
    // sheet cannot ask for a parent's hover in a descendant selector (Qt matched such a rule on
    // every row, hovered or not).
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void _set_hovered(bool hovered);
};

class CoverContextMenu : public QObject {
    Q_OBJECT

public:
    // A child of `cover_widget`. `covers` must hold at least one choice (std::invalid_argument);
    // the first is the default. A title or subtitle of none gives the translated default text;
    // an empty one is shown empty.
    CoverContextMenu(CoverMenuOwner* owner, QWidget* cover_widget, std::vector<CoverItem> covers,
                     const std::optional<QString>& title = std::nullopt,
                     const std::optional<QString>& subtitle = std::nullopt, const QString& icon_path = QString());

    // Each context-menu request on the cover widget opens a new menu there. Every call connects
    // once more; `detach` undoes them all and gives the widget its default handling back.
    void attach();
    void detach();

    // A new, filled menu for the owner's current default (the caller runs and deletes it).
    QMenu* build_menu();
    // Builds the menu, runs it at `pos` (the cover widget's coordinates) and deletes it.
    void _on_context_menu_requested(const QPoint& pos);
    // One choice row, not yet added to `menu`: a left press calls `on_trigger`, then closes the
    // menu.
    QWidgetAction* _make_row_action(QMenu* menu, const QString& text, const QString& thumb_path, bool checked,
                                    const std::function<void()>& on_trigger);
    void _set_owner_cover(const QString& path);
    void _pick_cover_from_disk(QMenu* menu);

    CoverMenuOwner* owner;
    QPointer<QWidget> cover_widget;
    QString title;
    QString subtitle;
    QString icon_path;
    std::vector<CoverItem> covers;

private:
    std::vector<QMetaObject::Connection> _connections;
};

}  // namespace vantoli
