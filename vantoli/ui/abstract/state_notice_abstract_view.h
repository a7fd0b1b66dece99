#pragma once

// Stored state that could not be read and was put aside, or a state that is not being saved: the
// desktop window says so in a dialog of its own that does not block (shown, never run, so no event
// loop is nested inside the delivery that brings the news); news that comes while it is open is
// added to it, and the news that the state is not saved is taken out of it once it is again.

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
    void show_set_aside(const wire::SetAside& entry) override;
    void show_not_saving(std::int64_t reason, const QString& path, const QString& detail) override;
    void hide_not_saving() override;
    void show_key_not_saved(std::int64_t key) override;

    // The dialog while it is open; null once closed.
    ChoiceDialog* dialog() const;

private:
    void show_text(const QString& text);

    NoticeBox _box;
    QString _not_saving;  // the text that says the state is not being saved, while it holds
};

}  // namespace vantoli
