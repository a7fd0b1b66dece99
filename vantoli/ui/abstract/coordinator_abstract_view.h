#pragma once

// The playback coordinator's facade. The coordinator reports a play it cannot start as an
// error; the facade shows it on both waveform views, so such a failure is not met with silence.

#include "vantoli/ui/abstract/abstract_view.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class CoordinatorAbstractView : public AbstractView, public CoordinatorView {
public:
    explicit CoordinatorAbstractView(DesktopViewOwner& owner) : AbstractView(owner) {}

    bool offers(Op op) const override { return op == Op::on_transport_error; }
    // "Playback error" for an empty message; main waveform view first, then the mini player's.
    void on_transport_error(const QString& message) override;
};

}  // namespace vantoli
