#pragma once

// The bookmarks panel: the pinned row of where listening last stopped, above the listener's
// bookmarks, narrowed by the search text. A double click on a bookmark plays it; its remove
// button removes it; both leave as commands on `bookmark_action_signal`.

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>

class QLabel;
class QListWidget;
class QListWidgetItem;

namespace vantoli {

class BookmarksMainWidget : public QWidget {
    Q_OBJECT
public:
    explicit BookmarksMainWidget(QWidget* parent = nullptr);

    // Keeps a map as the state; anything else counts as no bookmarks and no last-playing one.
    void set_state(const QVariant& state);
    // A warning box titled "Bookmarks"; an empty text shows nothing.
    void show_error(const QString& msg);
    // Trimmed and lower-cased; matched against title, artist, album and path.
    void set_filter_text(const QString& text);

    QVariantMap state() const { return _state; }
    QString filter_text() const { return _filter; }
    QLabel* last_playing_label() const { return _last_playing; }
    QListWidget* list() const { return _list; }

Q_SIGNALS:
    void bookmark_action_signal(const QString& cmd, const QVariantMap& args);

private:
    void _redraw();
    void _add_row(const QVariantMap& bookmark);

    QVariantMap _state;
    QString _filter;
    QLabel* _last_playing;
    QListWidget* _list;
};

}  // namespace vantoli
