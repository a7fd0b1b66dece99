#pragma once

// Files and folders an add could not open: the desktop window says so in a dialog of its own that
// does not block (shown, never run, so no event loop is nested inside the delivery that brings
// the news); a second add's notice while it is open is added to it. The window's own adds (its
// dialogs and drops) and the command line's come here alike.

#include "vantoli/ui/abstract/abstract_view.h"
#include "vantoli/ui/widgets/notice_box.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class ChoiceDialog;

class AddNoticeAbstractView : public AbstractView, public AddNoticeView {
public:
    explicit AddNoticeAbstractView(DesktopViewOwner& owner) : AbstractView(owner) {}
    ~AddNoticeAbstractView() override;

    bool offers(Op) const override { return true; }
    void show_left_out(std::int64_t count, const QStringList& names, const std::vector<LeftOutWhy>& whys) override;

    // The dialog while it is open; null once closed.
    ChoiceDialog* dialog() const;

private:
    NoticeBox _box;
};

}  // namespace vantoli
