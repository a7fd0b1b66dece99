/*
 * Handles the bookmark commands and the storing of the last playing position. Creating a bookmark
 * and updating the resume point both have the view build a snapshot and send it through the router
 * only when there is one. Removing and clearing go straight to the router, while searching stays
 * within the view.
 */
#include "vantoli/ui_bindings/qt/bookmarks_adapter.h"

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/ui/abstract/bookmarks_abstract_view.h"

namespace vantoli {

using namespace adapter_args;

BookmarksViewAdapter::BookmarksViewAdapter(std::shared_ptr<BookmarksAbstractView> abstract_view)
    : _abstract_view(std::move(abstract_view)) {
    name = QStringLiteral("BookmarksViewAdapter");
    router = std::make_shared<BookmarksUIRouter>(_abstract_view);
    _handlers = {
        {QStringLiteral("CMD_NEW"), [this](const QVariantMap&) { _cmd_track_add_bookmark(); }},
        {QStringLiteral("CMD_REMOVE"),
         [this](const QVariantMap& a) {
             // A missing or empty id becomes an empty text; the delete request is still sent.
             const QVariant id = get(a, QStringLiteral("ID"), QString());
             router->request_delete(counts_as_empty(id) ? QString() : payload::to_text(id));
         }},
        {QStringLiteral("CMD_CLEAR"), [this](const QVariantMap&) { router->request_clear(); }},
        {QStringLiteral("CMD_SEARCH"),
         [this](const QVariantMap& a) {
             const QVariant v = get(a, QStringLiteral("VALUE"), QString());
             // An empty search value sets an empty filter text.
             _abstract_view->set_filter_text(counts_as_empty(v) ? QString() : payload::to_text(v));
         }},
        // The menu's selection is not used: the snapshot rules pick the track, as for the button.
        {QStringLiteral("CMD_TRACK_ADD_BOOKMARK"), [this](const QVariantMap&) { _cmd_track_add_bookmark(); }},
    };
    _wire(_abstract_view->sources);
}

void BookmarksViewAdapter::_cmd_track_add_bookmark() {
    // The flag false asks for the selected track; request_update_last_playing passes true for the
    // playing one.
    const auto snapshot = _abstract_view->build_snapshot_from_active_playlist_selection(false);
    if (!snapshot || snapshot->isEmpty()) return;
    router->request_create(*snapshot);
}

void BookmarksViewAdapter::request_update_last_playing() {
    const auto snapshot = _abstract_view->build_snapshot_from_active_playlist_selection(true);
    if (!snapshot || snapshot->isEmpty()) return;
    router->request_update_last_playing(*snapshot);
}

}  // namespace vantoli
