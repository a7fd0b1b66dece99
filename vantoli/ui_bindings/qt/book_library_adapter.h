#pragma once

// The online book library's commands: open the window (asking for a fresh catalogue), a book's
// cover, adding a book to the current or a new playlist, downloading it into a chosen folder and
// cancelling the download. The folder chooser opens without a loop of its own, one at a time.

#include <memory>

#include "vantoli/ui/widgets/loopless_dialog.h"
#include "vantoli/ui_bindings/core/book_library_router.h"
#include "vantoli/ui_bindings/qt/base_adapter.h"

namespace vantoli {

class BookLibraryAbstractView;
class DesktopViewOwner;

class BookLibraryViewAdapter : public BaseAdapter {
    Q_OBJECT

public:
    BookLibraryViewAdapter(std::shared_ptr<BookLibraryAbstractView> abstract_view, DesktopViewOwner& owner);

    void open_book_library();

    DesktopViewOwner& _owner;
    std::shared_ptr<BookLibraryAbstractView> view;
    std::shared_ptr<BookLibraryUIRouter> router;

private:
    void _download_to_new(const QVariant& book_uid);
    std::int64_t _active_playlist_id();

    DialogKind _folder_chooser;
};

}  // namespace vantoli
