/*
 * Passes the waveform menu's three sizes and its cache clearing to the router, each command
 * through one handler that reads at most a single value.
 */
#include "vantoli/ui_bindings/qt/waveform_adapter.h"

#include "vantoli/core/bus_payload.h"
#include "vantoli/ui/abstract/waveform_abstract_view.h"

namespace vantoli {

using namespace adapter_args;

// The parameter has been moved from once the body runs, so the router and the wiring use the
// member `abstract_view`.
WaveFormViewAdapter::WaveFormViewAdapter(std::shared_ptr<WaveFormAbstractView> view) : abstract_view(std::move(view)) {
    name = QStringLiteral("WaveFormViewAdapter");
    router = std::make_shared<WaveFormUIRouter>(abstract_view);
    // A value that does not convert fails the handler (nothing sent); 0 or less the router drops.
    auto size = [](const QVariantMap& a) { return payload::to_int_or(get(a, QStringLiteral("VALUE"), 0), 0); };
    // A command without VALUE reads as 0. `size` is copied into each handler because it is local
    // to the constructor.
    _handlers = {
        {QStringLiteral("CMD_WAVEFORM_CACHE_SIZE"), [this, size](const QVariantMap& a) { router->request_cache_size(size(a)); }},
        {QStringLiteral("CMD_WAVEFORM_WAVE_SIZE"), [this, size](const QVariantMap& a) { router->request_wave_size(size(a)); }},
        {QStringLiteral("CMD_WAVEFORM_CHUNK_SIZE"), [this, size](const QVariantMap& a) { router->request_chunk_size(size(a)); }},
        {QStringLiteral("CMD_WAVEFORM_CACHE_CLEAR"), [this](const QVariantMap&) { router->request_cache_clear(); }},
    };
    _wire(abstract_view->sources);
}

}  // namespace vantoli
