/*
 * Maps the playback commands onto the coordinator's router, one request for each command. The
 * constructor makes the router over the facade, fills the table and then wires the facade's
 * sources, so those sources must be set before the adapter is built.
 */
#include "vantoli/ui_bindings/qt/coordinator_adapter.h"

#include "vantoli/ui/abstract/coordinator_abstract_view.h"

namespace vantoli {

using namespace adapter_args;

CoordinatorViewAdapter::CoordinatorViewAdapter(std::shared_ptr<CoordinatorAbstractView> view)
    : abstract_view(std::move(view)) {
    name = QStringLiteral("CoordinatorViewAdapter");
    router = std::make_shared<CoordinatorUIRouter>(abstract_view);
    _handlers = {
        {QStringLiteral("CMD_PLAY"), [this](const QVariantMap&) { router->request_play(); }},
        // A selection of several tracks plays its first.
        {QStringLiteral("CMD_TRACK_PLAY"),
         [this](const QVariantMap& a) {
             // Playlist and track are each taken from the head of their list, so the two lists
             // must be in matching order. The ids go on as variants, unconverted here.
             const QVariant pid = first(need(a, QStringLiteral("PIDS")));
             const QVariant tid = first(need(a, QStringLiteral("TIDS")));
             router->request_play_track(pid, tid);
         }},
        {QStringLiteral("CMD_BOOKMARK_PLAY"),
         [this](const QVariantMap& a) { router->request_play_bookmark(need(a, QStringLiteral("ID"))); }},
        {QStringLiteral("CMD_PAUSE"), [this](const QVariantMap&) { router->request_pause(); }},
        {QStringLiteral("CMD_STOP"), [this](const QVariantMap&) { router->request_stop(); }},
        {QStringLiteral("CMD_NEXT"), [this](const QVariantMap&) { router->request_next(); }},
        {QStringLiteral("CMD_PREV"), [this](const QVariantMap&) { router->request_prev(); }},
        {QStringLiteral("CMD_SEEK"),
         [this](const QVariantMap& a) { router->request_seek(need(a, QStringLiteral("position"))); }},
    };
    // Comes after the table is filled, since the wired commands are looked up there.
    _wire(abstract_view->sources);
}

}  // namespace vantoli
