#pragma once

// The bookmark commands of the desktop window: add (button or track menu), remove, clear and
// search; and the resume point the window stores when it quits.

#include <memory>

#include "vantoli/ui_bindings/core/bookmarks_router.h"
#include "vantoli/ui_bindings/qt/base_adapter.h"

namespace vantoli {

class BookmarksAbstractView;

class BookmarksViewAdapter : public BaseAdapter {
    Q_OBJECT

public:
    explicit BookmarksViewAdapter(std::shared_ptr<BookmarksAbstractView> abstract_view);

    // Posts where listening stopped: the playing track at its position; nothing when nothing
    // plays, so the resume point stored before stays.
    void request_update_last_playing();

    std::shared_ptr<BookmarksAbstractView> _abstract_view;
    std::shared_ptr<BookmarksUIRouter> router;

private:
    void _cmd_track_add_bookmark();
};

}  // namespace vantoli
