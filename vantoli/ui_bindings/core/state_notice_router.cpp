/*
 * Turns storage's announcements into notices on the view and drops the repeats. Opcodes pass
 * op_filter, and on_bus_msg decodes each payload and checks it against the router's own memory of
 * what was told: files by key and path, unsaved keys by number, the saving trouble by a flag and a
 * round mark. That memory is updated before the view is asked whether it offers the call, so a
 * notice the view does not offer still counts as told.
 */
#include "vantoli/ui_bindings/core/state_notice_router.h"

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"

#include <algorithm>

namespace vantoli {

StateNoticeUIRouter::StateNoticeUIRouter(std::shared_ptr<StateNoticeView> view) : _view(std::move(view)) {}

bool StateNoticeUIRouter::op_filter(std::int64_t op) const {
    return op == STE_SET_ASIDE || op == STE_SET_ASIDE_LIST || op == STE_NOT_SAVING || op == STE_SAVING_AGAIN ||
           op == STE_KEY_NOT_SAVED;
}

void StateNoticeUIRouter::request_initial_state() {
    _publish_to(T_STORAGE, ST_REQUEST_SET_ASIDE, wire::RequestSetAside::encode(), 0);
}

void StateNoticeUIRouter::_note(const wire::SetAside& entry) {
    // The answer to the start's question and the announcement may both name a file.
    if (!_shown.emplace(entry.key, entry.path).second) return;
    // The pair is already recorded here, so the same key with another path is a new notice, while
    // an exact repeat ended above.
    if (ui_values::offers(_view, StateNoticeView::Op::show_set_aside))
        _view->show_set_aside(entry);
}

void StateNoticeUIRouter::on_bus_msg(const BusMessage& msg) {
    switch (msg.opcode) {
        case STE_SET_ASIDE:
            _note(wire::SetAside::decode(msg.payload));
            return;
        case STE_SET_ASIDE_LIST:
            for (const wire::SetAside& entry : wire::SetAsideList::decode(msg.payload).entries) _note(entry);
            return;
        // Round 0 skips the round comparison and is held back by the flag alone. With
        // _saving_again_from at 3, a late notice of round 3 is dropped and one of round 4 is
        // shown.
        case STE_NOT_SAVING: {
            const wire::NotSaving n = wire::NotSaving::decode(msg.payload);
            // Told as it happens and again in the answer to the start's question: once, and not
            // after the news that it has ended, whichever came first.
            if (_told_not_saving || (n.round != 0 && n.round <= _saving_again_from)) return;
            _told_not_saving = true;
            if (ui_values::offers(_view, StateNoticeView::Op::show_not_saving)) _view->show_not_saving(n.reason, n.path, n.detail);
            return;
        }
        case STE_SAVING_AGAIN: {
            const wire::SavingAgain again = wire::SavingAgain::decode(msg.payload);
            // Recorded even when no trouble was told, so a notice overtaken by its own ending
            // stays silent. The maximum keeps a late, older round from lowering the mark: 5
            // followed by 4 stays 5.
            _saving_again_from = std::max(_saving_again_from, again.round);
            if (!_told_not_saving) return;
            // Clearing the flag lets a later round be told again.
            _told_not_saving = false;
            if (ui_values::offers(_view, StateNoticeView::Op::hide_not_saving)) _view->hide_not_saving();
            return;
        }
        case STE_KEY_NOT_SAVED: {
            const std::int64_t key = wire::KeyNotSaved::decode(msg.payload).key;
            if (!_told_not_saved_keys.insert(key).second) return;
            if (ui_values::offers(_view, StateNoticeView::Op::show_key_not_saved)) _view->show_key_not_saved(key);
            return;
        }
        default:
            return;
    }
}

}  // namespace vantoli
