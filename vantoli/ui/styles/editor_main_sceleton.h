#pragma once

// The style editor's main-window preview: the main window's form built on a plain widget and
// completed with what the form leaves out (the four scrolling now-playing labels, the bookmarks
// panel, the playlist tabs), filled with fixed sample content: five bookmarks and four playlists
// of 21 tracks. Nothing in it is wired to the program: whatever its widgets send reaches nothing.
// Its widgets carry the main window's object names, so a selector written against it addresses
// the same widget in the main window.

#include <QList>
#include <QString>
#include <QWidget>

#include "ui_MAIN.h"
#include "vantoli/domain/playlist_models.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/playlist_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"

namespace vantoli {

class MarqueeLabel;

// A preview tab: an ordinary track list.
class PlaylistWidgetEditor : public PlaylistWidget {
    Q_OBJECT
public:
    explicit PlaylistWidgetEditor(QWidget* parent = nullptr) : PlaylistWidget(parent) {}
};

// The tab container with an add of its own that wires nothing: no playlist id on the tab or the
// list, no filter, no forwarded signal, no event filter.
class MultiPlaylistWidgetEditor : public MultiPlaylistsWidget {
    Q_OBJECT
public:
    explicit MultiPlaylistWidgetEditor(QWidget* parent = nullptr) : MultiPlaylistsWidget(parent) {}

    PlaylistWidgetEditor* add_tab(const QString& name);
};

class EditorMainWindow : public QWidget, public Ui_MAIN {
    Q_OBJECT
public:
    explicit EditorMainWindow(QWidget* parent = nullptr);

    QList<MarqueeLabel*> m_track_labels;
    BookmarksMainWidget* bookmarks_widget = nullptr;
    MultiPlaylistWidgetEditor* playlist_tabs = nullptr;
};

// A new skeleton without parent, not shown; the caller owns it.
EditorMainWindow* construct_window();

// The sample contents.
BookmarkView sample_bookmark();
QList<TrackListItem> sample_tracks();

}  // namespace vantoli
