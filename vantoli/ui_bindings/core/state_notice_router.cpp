#include "vantoli/ui_bindings/core/state_notice_router.h"

#include <QVariantList>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

using namespace payload;

StateNoticeUIRouter::StateNoticeUIRouter(std::shared_ptr<StateNoticeView> view) : _view(std::move(view)) {}

bool StateNoticeUIRouter::op_filter(std::int64_t op) const {
    return op == STE_SET_ASIDE || op == STE_SET_ASIDE_LIST || op == STE_NOT_SAVING;
}

void StateNoticeUIRouter::request_initial_state() { _publish_to(T_STORAGE, ST_REQUEST_SET_ASIDE, QVariantList{}, 0); }

void StateNoticeUIRouter::_note(const QVariant& entry) {
    // (key, path), or (key, path, what was left out of a blob read in part).
    const QVariantList t = exactly(entry, ui_values::to_list(entry).size() == 3 ? 3 : 2);
    const std::int64_t key = to_int(t.at(0));
    const QString path = ui_values::render(t.at(1));
    const QVariantMap lost = t.size() == 3 && is_map(t.at(2)) ? t.at(2).toMap() : QVariantMap();
    // The answer to the start's question and the announcement may both name a file.
    if (!_shown.emplace(key, path).second) return;
    if (ui_values::offers(_view, StateNoticeView::Op::show_set_aside)) _view->show_set_aside(key, path, lost);
}

void StateNoticeUIRouter::on_bus_msg(const BusMessage& msg) {
    switch (msg.opcode) {
        case STE_SET_ASIDE:
            _note(msg.payload);
            return;
        case STE_SET_ASIDE_LIST: {
            const QVariant list = exactly(msg.payload, 1).at(0);
            if (counts_as_empty(list)) return;
            for (const QVariant& entry : ui_values::to_list(list)) _note(entry);
            return;
        }
        case STE_NOT_SAVING: {
            const QVariantList t = exactly(msg.payload, 3);
            const std::int64_t reason = to_int(t.at(0));
            const QString path = ui_values::render(t.at(1));
            const QString detail = ui_values::render(t.at(2));
            // Told as it happens and again in the answer to the start's question: once.
            if (_told_not_saving) return;
            _told_not_saving = true;
            if (ui_values::offers(_view, StateNoticeView::Op::show_not_saving)) _view->show_not_saving(reason, path, detail);
            return;
        }
        default:
            return;
    }
}

}  // namespace vantoli
