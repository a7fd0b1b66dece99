#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vantoli {

// The program starts itself again, as a fresh process, for work that must not run inside the
// listener's instance. Such a child is started as: vantoli --vantoli-child-task <task> [args].
inline constexpr const char* CHILD_TASK_MARKER = "--vantoli-child-task";

// The task that brings the program back after a language change: its arguments are the
// executable to start, then the arguments to pass on to it, each byte for byte.
inline constexpr const char* RESTART_HELPER_TASK = "restart-helper";
// How long the restart helper waits for the quitting instance to free the single-instance lock.
// The quit itself may take 10 s for the save reports plus 10 s of storage writes; a helper that
// gave up before that would start a second instance, which hands over to the dying one and ends,
// and the player would silently not come back.
inline constexpr std::chrono::milliseconds RESTART_LOCK_WAIT{60000};
// A command line can hold bytes that are no UTF-8, and Qt's process start carries only text. The
// restart helper then gets this first, and every argument after it (the executable included) as
// two lower-case hexadecimal digits per byte.
inline constexpr const char* RESTART_HEX_ARGUMENTS = "--hex";

// The command that starts `task` in a fresh process of this executable; the task's own arguments
// follow. Tasks: "vst-probe" (path, sample rate, block size, pipe end): loads one plug-in and
// reports what it is; "restart-helper" (see above).
std::vector<std::string> child_task_command(const std::string& task);

// The exit status of a child start, which runs only its task; nothing for an ordinary start.
std::optional<int> run_child_task_if_requested(int argc, char** argv);

// A program and its arguments for Qt's detached process start.
struct DetachedCommand {
    QString program;
    QStringList arguments;
};

// The start of the restart helper from this executable, which then starts `executable` with
// `arguments` (the command line as the program received it, after its own path). Arguments that
// are not UTF-8 make the hexadecimal form.
DetachedCommand restart_helper_command(const std::string& executable, const std::vector<std::string>& arguments);

// The restart helper's arguments as bytes: the hexadecimal form decoded, any other taken as it
// is; nothing when the hexadecimal form is malformed (not two digits per byte, or a NUL byte).
std::optional<std::vector<std::string>> decode_restart_helper_arguments(const std::vector<std::string>& args);

// The restart helper's work on its arguments (as the task gets them): without an executable it
// ends at once with 0; otherwise it waits, for at most `lock_wait`, until the single-instance lock
// "vantoli" is free, then starts the executable with the passed-on arguments as a process of its
// own (no shell; environment and working folder inherited) and does not wait for it. 1 when that
// start fails or the hexadecimal form is malformed. The task itself first closes every descriptor
// it inherited beyond the three standard streams.
int run_restart_helper(const std::vector<std::string>& args, std::chrono::milliseconds lock_wait);

}  // namespace vantoli
