#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantoli {

// The program starts itself again, as a fresh process, for work that must not run inside the
// listener's instance. Such a child is started as: vantoli --vantoli-child-task <task> [args].
inline constexpr const char* CHILD_TASK_MARKER = "--vantoli-child-task";

// The command that starts `task` in a fresh process of this executable; the task's own arguments
// follow. Tasks: "vst-probe" (path, sample rate, block size, pipe end): loads one plug-in and
// reports what it is.
std::vector<std::string> child_task_command(const std::string& task);

// The exit status of a child start, which runs only its task; nothing for an ordinary start.
std::optional<int> run_child_task_if_requested(int argc, char** argv);

}  // namespace vantoli
