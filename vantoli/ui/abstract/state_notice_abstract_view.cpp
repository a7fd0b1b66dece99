#include "vantoli/ui/abstract/state_notice_abstract_view.h"

#include "vantoli/ui/state_notice.h"

namespace vantoli {

StateNoticeAbstractView::~StateNoticeAbstractView() = default;

ChoiceDialog* StateNoticeAbstractView::dialog() const { return _box.dialog(); }

void StateNoticeAbstractView::show_set_aside(std::int64_t key, const QString& path, const QVariantMap& lost) {
    show_text(state_notice_text(key, path, lost));
}

void StateNoticeAbstractView::show_not_saving(std::int64_t reason, const QString& path, const QString& detail) {
    show_text(not_saving_text(reason, path, detail));
}

void StateNoticeAbstractView::show_text(const QString& text) {
    _box.show(_owner.owner_widget(), state_notice_title(), text, state_notice_ok());
}

}  // namespace vantoli
