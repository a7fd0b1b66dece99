// The effects commands of the transport: the chain and its editors, the presets, the plug-in
// scan. Work that reaches into a plug-in runs as a task on the effects control thread (the
// desktop window's GUI thread); each task finds its plug-in when it runs, so it sees every chain
// change submitted before it.

#include <QVariantList>

#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_internal.h"
#include "vantoli/services/transport/transport_service.h"
#include "vantoli/services/vst/vst_service.h"

namespace vantoli {

void TransportService::_run_on_gui(ControlTask task) { _vst_control->submit(std::move(task)); }

void TransportService::cmd_vst_request_state() {
    const QVariantList views = _vst->list_views();
    QVariantList items;
    for (const QVariant& v : views) {
        if (v.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap m = v.toMap();
        items << QVariant(QVariantList{m.value("id").toString(), m.value("name").toString(), m.value("path").toString()});
    }
    _publish(T_UI, VST_EV_STATE_CHANGED, QVariantList{QVariant(items)});
}

void TransportService::_vst_publish_state() { cmd_vst_request_state(); }

}  // namespace vantoli
