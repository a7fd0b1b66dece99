#pragma once

// Finds VST2 plug-in files in a fixed list of folders, checks each by loading it in a child
// process of its own (a fresh start of the program in its probe mode), and keeps the files that
// loaded, with the identity each reports, in memory and in a cache file. A plug-in that crashes or
// hangs takes only its probe child down.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoli/core/json_text.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

struct VstScanConfig {
    // The folders scanned, in order; empty entries are skipped. Folders are walked at every depth,
    // symbolic links to folders are not entered.
    std::vector<std::string> folders;
    // The cache file; empty: none is read or written.
    std::string cache_path;
    // The program and leading arguments that start a probe child; the probe appends the
    // candidate's path, the sample rate, the block size and the number of the inherited pipe end.
    std::vector<std::string> probe_command;
};

class VstScanService {
public:
    using ProgressFn = std::function<void(const std::string&)>;
    using FinishedFn = std::function<void(const std::vector<OrderedJson>&)>;
    using ErrorFn = std::function<void(const std::string&)>;

    // The child task name of the probe, and the pipe end number a probe child writes to.
    static constexpr const char* PROBE_TASK = "vst-probe";

    // Reads the cache file before returning.
    explicit VstScanService(VstScanConfig config, int load_timeout = 10, int probe_sample_rate = 44100,
                            int probe_block_size = 1024, LoggerPtr logger = nullptr);
    // Stops a running scan and waits up to 1 s for it; one that takes longer goes on with the
    // state it shares.
    ~VstScanService();
    VstScanService(const VstScanService&) = delete;
    VstScanService& operator=(const VstScanService&) = delete;

    // Each probe gets max(1, load_timeout) seconds.
    int load_timeout() const;
    // The folders a scan looks in, in order, each once: the configured ones that are not empty,
    // whether or not they exist (the listener learns where plug-ins are looked for).
    std::vector<std::string> searched_folders() const;

    // Returns at once; starts a scan on the thread "VstScanService" unless one runs (then nothing
    // happens and these callbacks are never called). The callbacks run on the scan thread.
    void start(ProgressFn on_progress = {}, FinishedFn on_finished = {}, ErrorFn on_error = {});
    // The scan ends before its next candidate; does not wait.
    void stop();
    bool scanning() const;
    // Success records {"ok", "path", "unique_id", "name", "vendor", "product"}.
    std::vector<OrderedJson> get_cached() const;
    void try_load_cache();
    void try_save_cache();

    // The candidate files ("*.so", any letter case) of the folders, each once, sorted by their
    // lower-cased text.
    static std::vector<std::string> _discover_files(const std::vector<std::string>& folders);

    // The probe child's body: loads the plug-in, asks its identity, closes it, then writes one
    // record as one JSON line to `pipe_fd` and closes it. Returns the child's exit status.
    static int _probe_worker(const std::string& dll_path, int pipe_fd, int sample_rate, int block_size);
    // The child task: arguments path, sample rate, block size, pipe end.
    static int run_probe_task(const std::vector<std::string>& args);

    // How a probe child's start went, as its exec-status pipe tells it: the exec closed the pipe
    // (started), the child wrote why its exec failed (failed, with that errno), or neither by the
    // deadline (timed out: a child that never reaches its exec, or a process that holds the write
    // end). A child that did not start has been killed if need be and reaped by the return.
    struct ExecStart {
        enum Kind { Started, Failed, TimedOut } kind = Started;
        int error = 0;
    };
    static ExecStart await_exec(pid_t pid, int status_fd, std::chrono::steady_clock::time_point deadline);

    // What a probe child left in the pipe `fd`, read without waiting (the child, or a process it
    // left behind, may still hold the write end); it stops once a megabyte is in.
    static std::string drain_pipe(int fd);
    // The success record the child sent for `path` as the first line of `bytes`, rebuilt from its
    // fields; nothing for anything else. The child ran the plug-in's code, so what it wrote is
    // checked, not trusted.
    static std::optional<OrderedJson> success_record(const std::string& bytes, const std::string& path);

    struct State;

private:
    std::shared_ptr<State> _state;
    WorkerThread _thread;
};

}  // namespace vantoli
