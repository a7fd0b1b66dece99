#pragma once

// Handing work to one thread that runs it later: the effects chain's control thread, which the
// desktop window keeps (`ControlTaskThread`). The desktop window makes the dispatcher and sends it
// to the transport in a bus payload; the transport's control executor hands its tasks to it.

#include <QMetaType>
#include <functional>

namespace vantoli {

// One piece of work for the control thread.
using ControlTask = std::function<void()>;
// Takes a task and returns at once; the task runs later on the control thread.
using ControlDispatcher = std::function<void(ControlTask)>;

}  // namespace vantoli

Q_DECLARE_METATYPE(vantoli::ControlDispatcher)
