/*
 * Shows a playback failure as a short error message on the main waveform view and then on the mini
 * player's. The text is chosen once, so both views say the same.
 */
#include "vantoli/ui/abstract/coordinator_abstract_view.h"

#include <QByteArray>
#include <QCoreApplication>

#include "vantoli/ui_bindings/core/ui_bus_router.h"

#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/widgets/wave_widget.h"

namespace vantoli {

void CoordinatorAbstractView::on_transport_error(const QString& message) {
    // The coordinator's own texts come in English; any other passes as it came.
    const QByteArray source = message.toUtf8();
    // translate gives back the source text when it has no translation, so an unknown message still
    // appears.
    const QString text = message.isEmpty() ? ui_values::PLAYBACK_ERROR
                                           : QCoreApplication::translate("CoordinatorService", source.constData());
    need(_owner.wave_widget(), "wave_widget").show_message(text, QStringLiteral("error"), 2500, false, false);
    // Looked up only after the main view has its message, so a missing mini player does not cost
    // the main one.
    MiniPlayerWindow& mini = need(_owner.tray_mini(), "tray.mini");
    need(mini.wave_widget, "tray.mini.wave_widget").show_message(text, QStringLiteral("error"), 2500, false, false);
}

}  // namespace vantoli
