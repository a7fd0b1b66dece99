#include "vantoli/ui_bindings/core/state_notice_router.h"

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"

namespace vantoli {

StateNoticeUIRouter::StateNoticeUIRouter(std::shared_ptr<StateNoticeView> view) : _view(std::move(view)) {}

bool StateNoticeUIRouter::op_filter(std::int64_t op) const {
    return op == STE_SET_ASIDE || op == STE_SET_ASIDE_LIST || op == STE_NOT_SAVING;
}

void StateNoticeUIRouter::request_initial_state() {
    _publish_to(T_STORAGE, ST_REQUEST_SET_ASIDE, wire::RequestSetAside::encode(), 0);
}

void StateNoticeUIRouter::_note(const wire::SetAside& entry) {
    // The answer to the start's question and the announcement may both name a file.
    if (!_shown.emplace(entry.key, entry.path).second) return;
    if (ui_values::offers(_view, StateNoticeView::Op::show_set_aside))
        _view->show_set_aside(entry.key, entry.path, entry.lost.value_or(QVariantMap()));
}

void StateNoticeUIRouter::on_bus_msg(const BusMessage& msg) {
    switch (msg.opcode) {
        case STE_SET_ASIDE:
            _note(wire::SetAside::decode(msg.payload));
            return;
        case STE_SET_ASIDE_LIST:
            for (const wire::SetAside& entry : wire::SetAsideList::decode(msg.payload).entries) _note(entry);
            return;
        case STE_NOT_SAVING: {
            const wire::NotSaving n = wire::NotSaving::decode(msg.payload);
            // Told as it happens and again in the answer to the start's question: once.
            if (_told_not_saving) return;
            _told_not_saving = true;
            if (ui_values::offers(_view, StateNoticeView::Op::show_not_saving)) _view->show_not_saving(n.reason, n.path, n.detail);
            return;
        }
        default:
            return;
    }
}

}  // namespace vantoli
