#include "vantoli/app/child_process.h"
#include "vantoli/app/entry.h"
#include "vantoli/app/version.h"
#include "vantoli/ui/resources/resource_icon_engine.h"

#include <QtGlobal>

int main(int argc, char** argv) {
    // A child start runs only its task, before anything of the program is set up.
    if (auto status = vantoli::run_child_task_if_requested(argc, argv)) return *status;
    // The icons and images, registered before any application object or window exists.
    Q_INIT_RESOURCE(main_rc);
    vantoli::install_resource_icon_engine();
    return vantoli::main_entry(argc, argv, VANTOLI_VERSION);
}
