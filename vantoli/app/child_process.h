#pragma once

#include <optional>

namespace vantoli {

// The program starts itself again, as a fresh process, for work that must not run inside the
// listener's instance. Such a child is started as: vantoli --vantoli-child-task <task> [args].
inline constexpr const char* CHILD_TASK_MARKER = "--vantoli-child-task";

// The exit status of a child start, which runs only its task; nothing for an ordinary start.
std::optional<int> run_child_task_if_requested(int argc, char** argv);

}  // namespace vantoli
