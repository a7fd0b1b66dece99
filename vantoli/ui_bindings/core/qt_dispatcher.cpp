#include "vantoli/ui_bindings/core/qt_dispatcher.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <utility>

#include "vantoli/core/errors.h"
#include "vantoli/core/sanitizer_handoff.h"

namespace vantoli {

GuiDispatcher qt_gui_dispatcher(QObject* gui_context) {
    if (!gui_context) throw TypeError("qt_gui_dispatcher needs a GUI context object");
    QPointer<QObject> context(gui_context);
    return [context](GuiTask task) {
        if (!task) throw TypeError("GUI task must be callable");
        QObject* target = context.data();
        if (!target) throw ClosedError("GUI context is gone");
        // Queued: posted to the context's thread as an event. An event still queued when the
        // context is destroyed is discarded with it, so the task never runs against a dead context.
        const bool posted = post_handed_over(target, std::move(task), [target](auto run) {
            return QMetaObject::invokeMethod(target, std::move(run), Qt::QueuedConnection);
        });
        if (!posted)
            throw Error("GUI context refused the task");
    };
}

}  // namespace vantoli
