#pragma once

// The waveform service's facade: settings, waves, chunks and errors go on to both waveform
// views, the main window's first and then the mini player's, so both show the same.

#include <QVariant>
#include <vector>

#include "vantoli/ui/abstract/abstract_view.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class WaveWidget;

class WaveFormAbstractView : public AbstractView, public WaveFormView {
public:
    // TypeError when the window lacks either waveform view.
    explicit WaveFormAbstractView(DesktopViewOwner& owner);

    // No stream-mode query: wave errors are shown in stream mode too.
    bool offers(Op op) const override { return op != Op::is_stream_mode; }

    void set_state(const QVariant& state, const QVariant& reason) override;
    void begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points,
                    const QVariant& duration_ms) override;
    void apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins,
                     const QVariant& maxs) override;
    void finish_wave(const QVariant& wave_id) override;
    void show_error(const QVariant& message) override;

    const std::vector<WaveWidget*>& views() const { return _views; }

private:
    std::vector<WaveWidget*> _views;
};

}  // namespace vantoli
