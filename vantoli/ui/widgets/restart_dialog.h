#pragma once

// Offers a restart after the interface language was changed (a language applies only at start):
// "Restart" (the default, so Enter) accepts, "Later", Escape and the close button reject.

#include "vantoli/ui/widgets/dialog_base.h"

namespace vantoli {

class RestartLanguageDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit RestartLanguageDialog(QWidget* parent = nullptr);
};

}  // namespace vantoli
