#pragma once

// The bookmarks service's facade: the whole bookmarks state, errors and the search text go on to
// the bookmarks panel; and it builds the bookmark snapshot, read afresh from the widgets each
// time: the active tab's selection, the playing track and the waveform view's position.

#include <QVariantMap>
#include <cstdint>
#include <optional>

#include "vantoli/ui/abstract/abstract_view.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class BookmarksMainWidget;

class BookmarksAbstractView : public AbstractView, public BookmarksView {
public:
    BookmarksAbstractView(DesktopViewOwner& owner, BookmarksMainWidget* base_view)
        : AbstractView(owner), base_view(base_view) {}

    bool offers(Op) const override { return true; }

    void set_state(const QVariant& state) override;
    void show_error(const QString& message) override;
    void set_filter_text(const QString& text);

    // The add variant: the selected track of the active tab (at the play position when it is
    // the playing one, else at 0), or without a selection the playing track. The last-playing
    // variant: the playing track at the play position. None when there is nothing to bookmark.
    std::optional<QVariantMap> build_snapshot_from_active_playlist_selection(bool last_playing = false) override;

    BookmarksMainWidget* base_view;
};

}  // namespace vantoli
