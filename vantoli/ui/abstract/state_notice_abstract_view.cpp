/*
 * Puts news about stored state into one shared notice box, with the window as parent. The text
 * about unsaved state is also remembered, because withdrawing it later needs the same wording.
 */
#include "vantoli/ui/abstract/state_notice_abstract_view.h"

#include "vantoli/ui/state_notice.h"

namespace vantoli {

StateNoticeAbstractView::~StateNoticeAbstractView() = default;

ChoiceDialog* StateNoticeAbstractView::dialog() const { return _box.dialog(); }

void StateNoticeAbstractView::show_set_aside(const wire::SetAside& entry) { show_text(state_notice_text(entry)); }

void StateNoticeAbstractView::show_not_saving(std::int64_t reason, const QString& path, const QString& detail) {
    _not_saving = not_saving_text(reason, path, detail);
    show_text(_not_saving);
}

void StateNoticeAbstractView::hide_not_saving() {
    // The box is given the stored text to take out, so clearing it has to come second.
    _box.withdraw(_not_saving);
    _not_saving.clear();
}

void StateNoticeAbstractView::show_key_not_saved(std::int64_t key) { show_text(key_not_saved_text(key)); }

void StateNoticeAbstractView::show_text(const QString& text) {
    _box.show(_owner.owner_widget(), state_notice_title(), text, state_notice_ok());
}

}  // namespace vantoli
