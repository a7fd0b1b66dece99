/*
 * Passes each waveform event to two views in a fixed order, with the arguments unchanged except
 * for errors, which are turned into text first. The views are looked up once, in the constructor,
 * and every method then walks the same list.
 */
#include "vantoli/ui/abstract/waveform_abstract_view.h"

#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

WaveFormAbstractView::WaveFormAbstractView(DesktopViewOwner& owner) : AbstractView(owner) {
    WaveWidget& main = need(owner.wave_widget(), "wave_widget");
    MiniPlayerWindow& mini = need(owner.tray_mini(), "tray.mini");
    // Plain pointers that are not owned here and not looked up again, so both widgets must outlive
    // this object.
    _views = {&main, &need(mini.wave_widget, "tray.mini.wave_widget")};
}

// A failing view ends the event there: the views after it get nothing of it.
void WaveFormAbstractView::set_state(const QVariant& state, const QVariant& reason) {
    for (WaveWidget* v : _views) v->set_state(state, reason);
}

void WaveFormAbstractView::begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points,
                                      const QVariant& duration_ms) {
    for (WaveWidget* v : _views) v->begin_wave(wave_id, path, points, duration_ms);
}

void WaveFormAbstractView::apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins,
                                       const QVariant& maxs) {
    for (WaveWidget* v : _views) v->apply_chunk(wave_id, start, mins, maxs);
}

void WaveFormAbstractView::finish_wave(const QVariant& wave_id) {
    for (WaveWidget* v : _views) v->finish_wave(wave_id);
}

void WaveFormAbstractView::show_error(const QVariant& message) {
    // A real string is taken as it is and any other value is rendered to text, once, so both views
    // get the same wording.
    const QString text = message.typeId() == QMetaType::QString ? message.toString() : ui_values::render(message);
    for (WaveWidget* v : _views) v->show_error(text);
}

}  // namespace vantoli
