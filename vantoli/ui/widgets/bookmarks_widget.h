#pragma once

// The bookmarks panel: the pinned row of where listening last stopped, above the listener's
// bookmarks, narrowed by the search text. A double click on a row plays its bookmark and a row's
// remove button deletes it; both leave as commands on `bookmark_action_signal`. The panel holds no
// bookmark logic: it shows each whole state of the bookmarks service it is handed.

#include <QByteArray>
#include <QListWidget>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "vantoli/core/logger.h"
#include "vantoli/ui/widgets/loopless_dialog.h"

class QLabel;
class QPropertyAnimation;
class QPushButton;
class QVBoxLayout;

namespace vantoli {

class MarqueeLabel;

// The rows' clock: milliseconds since the Unix epoch, with the fraction, from the source a test
// may set (the system's by default). Its own namespace: the domain's _now_ms is a whole number.
namespace bookmarks_widget {
double _now_ms();
void set_now_ms_source(std::function<double()> source);
}  // namespace bookmarks_widget

// What one bookmark row shows.
struct BookmarkView {
    std::int64_t bookmark_id = -1;
    QString playlist_id;
    QString track_id;
    double position = 0.0;
    QString title;
    QString artist;
    QString album;
    QString info;
    QString duration;
    QString image_path;
    std::optional<QVariant> image_bytes;
    QString state = QStringLiteral("track_valid");
    QString invalid_reason;
    std::int64_t created_at = 0;

    bool operator==(const BookmarkView& o) const = default;
};

// One row: a state icon, the title line, an info line and a remove button.
class BookmarkItemWidget : public QWidget {
    Q_OBJECT
public:
    explicit BookmarkItemWidget(const std::optional<BookmarkView>& bookmark_view = std::nullopt, int height = 40,
                                QWidget* parent = nullptr);

    void set_bookmark(const BookmarkView& bm, bool removable = true);
    void set_state(bool valid = true);
    void update_display();
    const std::optional<BookmarkView>& bookmark_view() const { return _bookmark_view; }

    QLabel* cover = nullptr;
    MarqueeLabel* title = nullptr;
    MarqueeLabel* info = nullptr;
    QVBoxLayout* text_layout = nullptr;
    QPushButton* remove_btn = nullptr;

Q_SIGNALS:
    void bookmark_action_signal(const QString& cmd, const QVariant& args);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void _on_remove_clicked();

    std::optional<BookmarkView> _bookmark_view;
};

// The taller row of the last-playing bookmark, with its caption and no remove button.
class PinnedBookmarkItemWidget : public BookmarkItemWidget {
    Q_OBJECT
public:
    explicit PinnedBookmarkItemWidget(QWidget* parent = nullptr);

    MarqueeLabel* pinned_text_label = nullptr;
};

// The list of rows. A row's widget is made when the row first comes into view, so a long list
// costs its items, not thousands of widgets.
class BookmarksListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit BookmarksListWidget(QWidget* parent);

    void add_bookmark(const BookmarkView& bookmark_view);
    // Many rows at once, the same as adding each.
    void add_bookmarks(const std::vector<BookmarkView>& views);
    // The row widget of entry `row`, made now if it has none yet.
    BookmarkItemWidget* row_widget(int row);

    int _wheel_anim_step_mult = 3;
    QPropertyAnimation* _wheel_anim = nullptr;

Q_SIGNALS:
    void bookmark_action_signal(const QString& cmd, const QVariant& args);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void _materialize_visible();
    std::vector<BookmarkView> _views;
};

class BookmarksMainWidget : public QWidget {
    Q_OBJECT
public:
    explicit BookmarksMainWidget(QWidget* parent = nullptr);

    // Shows a bookmarks state; anything that is no mapping counts as the empty state.
    void set_state(const QVariant& state);
    // A warning box titled "Bookmarks", shown without a loop; an error that comes while it is up
    // joins its text. An empty text shows nothing.
    void show_error(const QString& text);
    void set_logger(LoggerPtr logger) { _logger = std::move(logger); }

    static BookmarkView _to_view(const QVariantMap& raw);
    static QString format_bookmark_title(const QVariantMap& meta, const QVariantMap& raw = QVariantMap());
    static QString _norm(const QVariant& v);

    QString filter_text() const { return _filter_text; }
    BookmarksListWidget* list() const { return bookmarks_list; }

    PinnedBookmarkItemWidget* pinned_item = nullptr;
    BookmarksListWidget* bookmarks_list = nullptr;

public Q_SLOTS:
    void set_filter_text(const QString& text);

Q_SIGNALS:
    void bookmark_action_signal(const QString& cmd, const QVariantMap& args);

private:
    void _render();
    // The views of the state's list entries; false when an entry cannot be read.
    bool _convert_entries();

    QVariantMap _raw_state;
    QString _filter_text;
    std::vector<BookmarkView> _views;
    bool _views_ok = true;
    LoggerPtr _logger;
    DialogKind _error_box;
};

}  // namespace vantoli
