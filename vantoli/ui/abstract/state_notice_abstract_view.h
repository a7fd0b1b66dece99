#pragma once

// Stored state that could not be read and was put aside, or a state that is not being saved: the
// desktop window says so in a dialog of its own that does not block (shown, never run, so no event
// loop is nested inside the delivery that brings the news); news that comes while it is open is
// added to it.

#include "vantoli/ui/abstract/abstract_view.h"
#include "vantoli/ui/widgets/notice_box.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class ChoiceDialog;

class StateNoticeAbstractView : public AbstractView, public StateNoticeView {
public:
    explicit StateNoticeAbstractView(DesktopViewOwner& owner) : AbstractView(owner) {}
    ~StateNoticeAbstractView() override;

    bool offers(Op) const override { return true; }
    void show_set_aside(std::int64_t key, const QString& path, const QVariantMap& lost) override;
    void show_not_saving(std::int64_t reason, const QString& path, const QString& detail) override;

    // The dialog while it is open; null once closed.
    ChoiceDialog* dialog() const;

private:
    void show_text(const QString& text);

    NoticeBox _box;
};

}  // namespace vantoli
