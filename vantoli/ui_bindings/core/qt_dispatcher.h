#pragma once

// Hands work from any thread to the GUI thread of the desktop window.

#include "vantoli/core/control_dispatch.h"

class QObject;

namespace vantoli {

// One piece of work for the GUI thread.
using GuiTask = ControlTask;
// Takes a task and returns at once; the task runs later on the GUI thread. The same type the
// transport takes for its effects-chain work (whose control thread is one of its own).
using GuiDispatcher = ControlDispatcher;

// A dispatcher that queues each task as an event of `gui_context`, an object living on the GUI
// thread: the task runs later on that thread, in the order of hand-over, and never inside the
// call, even when the call is made on the GUI thread itself. The caller never waits for the GUI
// thread. Throws ClosedError when the context is gone and Error when Qt refuses the task; the
// task then never runs.
GuiDispatcher qt_gui_dispatcher(QObject* gui_context);

}  // namespace vantoli
