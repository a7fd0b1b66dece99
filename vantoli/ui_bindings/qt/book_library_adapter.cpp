/*
 * Turns the book library's commands into router requests. The constructor fills a table from
 * command names to lambdas and wires it to the view's sources, so a command's arguments pass
 * through its table entry to the router. Two commands need more than the arguments: adding to the
 * current playlist asks the owner's tabs for the active id, and downloading opens a folder chooser
 * whose answer sends the request later.
 */
#include "vantoli/ui_bindings/qt/book_library_adapter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>

#include "vantoli/core/bus_payload.h"
#include "vantoli/ui/abstract/book_library_abstract_view.h"
#include "vantoli/ui/abstract/desktop_view_owner.h"
#include "vantoli/ui/widgets/playlists_widget.h"

namespace vantoli {

using namespace adapter_args;

BookLibraryViewAdapter::BookLibraryViewAdapter(std::shared_ptr<BookLibraryAbstractView> abstract_view,
                                               DesktopViewOwner& owner)
    : _owner(owner), view(std::move(abstract_view)) {
    name = QStringLiteral("BookLibraryViewAdapter");
    router = std::make_shared<BookLibraryUIRouter>(view);
    const QString ID = QStringLiteral("ID");
    // Cover and cancel pass 0 as the fallback for an id that does not convert; the add and
    // download entries convert without a fallback.
    _handlers = {
        {QStringLiteral("UI_OPEN_BOOK_LIBRARY"), [this](const QVariantMap&) { open_book_library(); }},
        {QStringLiteral("CMD_REQ_BOOK_COVER"),
         [this, ID](const QVariantMap& a) { router->request_cover(payload::to_int_or(need(a, ID), 0)); }},
        {QStringLiteral("CMD_BOOK_ADD_TO_CURRENT"),
         [this, ID](const QVariantMap& a) {
             router->request_add_to_playlist(payload::to_int(need(a, ID)), _active_playlist_id());
         }},
        {QStringLiteral("CMD_BOOK_ADD_TO_NEW"),
         [this, ID](const QVariantMap& a) { router->request_add_to_new_playlist(payload::to_int(need(a, ID))); }},
        {QStringLiteral("CMD_BOOK_DOWNLOAD_ADD_TO_NEW"), [this, ID](const QVariantMap& a) { _download_to_new(need(a, ID)); }},
        {QStringLiteral("CMD_BOOK_DOWNLOAD_CANCEL"),
         [this, ID](const QVariantMap& a) { router->request_cancel_download(payload::to_int_or(need(a, ID), 0)); }},
    };
    // Wired last, once the view, the router and the table that the handlers use are in place.
    _wire(view->sources);
}

void BookLibraryViewAdapter::open_book_library() {
    view->open_window();
    router->request_initial_state();
}

std::int64_t BookLibraryViewAdapter::_active_playlist_id() {
    MultiPlaylistsWidget* tabs = _owner.playlist_tabs();
    // No tabs widget or a blank id counts as playlist 0; " 12 " is trimmed and gives 12.
    const QString id = tabs ? tabs->get_active_playlist_id().trimmed() : QString();
    return id.isEmpty() ? 0 : payload::to_int(id);
}

void BookLibraryViewAdapter::_download_to_new(const QVariant& book_uid) {
    // An open chooser comes forward and keeps the book it was opened for; the new command's book
    // is dropped.
    if (_folder_chooser.raise_open()) return;
    const std::int64_t uid = payload::to_int(book_uid);
    QString start;
    try {
        // Its answer only refreshes the folder kept for later downloads.
        router->request_last_download_dir();
        start = router->get_last_download_dir();
        if (start.isEmpty()) start = QDir::homePath();
    } catch (...) {
        // A failure here costs only the suggested start folder; the chooser still opens.
        start.clear();
    }
    auto* chooser = new QFileDialog(
        _owner.owner_widget(),
        QCoreApplication::translate("BookLibraryViewAdapter",
                                    "Select folder to save book (it will be created a new folder 'Author - Book')"),
        start);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    // Runs after this method has returned, so the book id is captured by value.
    _folder_chooser.open(chooser, this, _logger, [this, uid, chooser](int result) {
        if (result != QDialog::Accepted) return;
        const QString folder = chooser->selectedFiles().value(0);
        if (folder.isEmpty()) return;
        router->request_download(uid, folder);
    });
}

}  // namespace vantoli
