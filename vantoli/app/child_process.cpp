#include "vantoli/app/child_process.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vantoli/app/app_paths.h"
#include "vantoli/services/vst/vst_scan.h"

namespace vantoli {

namespace {

using ChildTask = std::function<int(const std::vector<std::string>& args)>;

const std::map<std::string, ChildTask>& child_tasks() {
    static const std::map<std::string, ChildTask> tasks = {
        {VstScanService::PROBE_TASK, &VstScanService::run_probe_task},
    };
    return tasks;
}

}  // namespace

std::vector<std::string> child_task_command(const std::string& task) {
    std::error_code ec;
    const Path exe = std::filesystem::canonical("/proc/self/exe", ec);
    return {ec ? std::string("/proc/self/exe") : exe.string(), CHILD_TASK_MARKER, task};
}

std::optional<int> run_child_task_if_requested(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], CHILD_TASK_MARKER) != 0) return std::nullopt;
    const std::string name = argc > 2 ? argv[2] : "";
    const auto& tasks = child_tasks();
    auto it = tasks.find(name);
    if (it == tasks.end()) {
        std::fprintf(stderr, "vantoli: unknown child task '%s'\n", name.c_str());
        return 2;
    }
    std::vector<std::string> args(argv + std::min(argc, 3), argv + argc);
    try {
        return it->second(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantoli: child task '%s' failed: %s\n", name.c_str(), e.what());
        return 1;
    }
}

}  // namespace vantoli
