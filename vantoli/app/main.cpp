#include "vantoli/app/child_process.h"
#include "vantoli/app/entry.h"
#include "vantoli/app/version.h"

int main(int argc, char** argv) {
    // A child start runs only its task, before anything of the program is set up.
    if (auto status = vantoli::run_child_task_if_requested(argc, argv)) return *status;
    return vantoli::main_entry(argc, argv, VANTOLI_VERSION);
}
