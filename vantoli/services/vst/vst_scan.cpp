/*
 * Finds plug-in files under the configured folders, has each one loaded in a child process of its
 * own, and keeps the identities of those that load. The start method runs State::run on a thread;
 * it lists the candidates, probes them one after another, replaces and saves the cache, then
 * reports. For each candidate, probe starts the configured program with a pipe on descriptor 3,
 * and run_probe_task is the matching far side, writing one line of JSON there. The service and its
 * scan thread share one State, so a scan can outlast the service. The running flag admits one scan
 * at a time, and a token asks it to end.
 */
#include "vantoli/services/vst/vst_scan.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "hostling/hostling.h"
#include "vantoli/core/atomic_file.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/errors.h"

namespace vantoli {

namespace fs = std::filesystem;

namespace {

constexpr const char* SCAN_TAG = "[VST-SCAN] ";
// A record is a few hundred bytes; anything far beyond that is not ours.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

// "Kind: message", the way failures are described in logs and to the scan's error callback.
std::string describe_scan_failure(const std::exception& e) {
    const char* kind = "RuntimeError";
    // The first match decides, so a derived type has to be tested before its base. A ValueError
    // saying "bad" gives "ValueError: bad"; a type that matches none of these is called
    // RuntimeError.
    if (dynamic_cast<const FileNotFoundError*>(&e))
        kind = "FileNotFoundError";
    else if (dynamic_cast<const IoError*>(&e))
        kind = "OSError";
    else if (dynamic_cast<const ValueError*>(&e))
        kind = "ValueError";
    else if (dynamic_cast<const TypeError*>(&e))
        kind = "TypeError";
    else if (dynamic_cast<const std::bad_alloc*>(&e))
        kind = "MemoryError";
    return std::string(kind) + ": " + e.what();
}

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// Walks to the end of one folder entry, best-effort.
void walk_folder(const fs::path& root, const std::string& root_text, std::set<std::string>& seen,
                 std::vector<std::string>& out) {
    // The error_code forms keep the walk from throwing. An error while opening or advancing ends
    // the walk of this folder only, and what was found before it stays in the list.
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        const bool is_dir = entry.is_directory(type_ec);
        const std::string name = entry.path().filename().string();
        // A directory called "x.so" is no candidate but is still walked into. The last three
        // characters are compared without regard to case, so "Reverb.SO" counts and "libfoo.so.1"
        // does not; the length test comes first because substr needs a valid start.
        if (!is_dir && name.size() >= 3 && QString::fromStdString(name.substr(name.size() - 3)).toLower() == ".so") {
            // The path keeps the folder's spelling from the configuration, with exactly one slash
            // added where it is lacking: "/a" and "/a/" both give "/a/b/c.so".
            std::string rel = entry.path().lexically_relative(root).generic_string();
            std::string text = root_text;
            if (!text.empty() && text.back() != '/') text += '/';
            text += rel;
            // The set is shared by all folders of one search, so with "/a" and "/a/b" both
            // configured, "/a/b/x.so" is listed once.
            if (seen.insert(text).second) out.push_back(std::move(text));
        }
        it.increment(ec);
    }
}

// Whether the child ended by the deadline; reaps it when it did.
bool wait_child(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    // A pidfd becomes readable when the child ends, so poll wakes at once. Where the call fails
    // the value is -1, and the loop falls back to short sleeps of at most 10 ms.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        // Asked before the deadline is looked at, so a child that has already ended is reaped even
        // when time is up. ECHILD means there is no child left to wait for, which counts as ended.
        // The exit status is not used; the record decides.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (pidfd >= 0) ::close(pidfd);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            return false;
        }
        if (pidfd >= 0) {
            // The cap of one second keeps the remaining time within poll's int, and the loop then
            // works out the time left afresh.
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left.count(), 10)));
        }
    }
}

}  // namespace

// Waits until the child has either replaced itself with the probe program or failed to. The caller
// must have closed its own copy of the pipe's write end first: while that stays open, a successful
// exec brings no end of file and the wait would run to the deadline.
VstScanService::ExecStart VstScanService::await_exec(pid_t pid, int status_fd,
                                                     std::chrono::steady_clock::time_point deadline) {
    // A successful start leaves this untouched, so its default kind has to be Started.
    ExecStart out;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            out.kind = ExecStart::TimedOut;
            break;
        }
        pollfd p{status_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            // Nothing to wait on: the child is taken for one that did not start.
            out = {ExecStart::Failed, errno};
            break;
        }
        // Zero means that a slice of at most a second passed, and a negative value here can only
        // be EINTR; both go back to the deadline check.
        if (ready <= 0) continue;
        int child_errno = 0;
        ssize_t got;
        do {
            got = ::read(status_fd, &child_errno, sizeof child_errno);
        } while (got < 0 && errno == EINTR);
        // A write this small to a pipe is atomic, so the parent gets the whole number or none of
        // it.
        if (got == static_cast<ssize_t>(sizeof child_errno)) out = {ExecStart::Failed, child_errno};
        // Anything else is the end of the pipe: the exec closed it.
        break;
    }
    // A started child is left running for the caller to wait on. For the other two outcomes the
    // reaping is done here, so the caller must not wait for the child again.
    if (out.kind == ExecStart::Started) return out;
    // A child whose exec failed ends at once; one that never got there is ended here.
    if (out.kind == ExecStart::TimedOut || !wait_child(pid, std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
        ::kill(pid, SIGKILL);
        wait_child(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
    return out;
}

// Takes what is in the pipe now, without waiting for more. Non-blocking mode matters because a
// process started by the plug-in may still hold the write end open, and a blocking read would then
// never see the end.
std::string VstScanService::drain_pipe(int fd) {
    std::string out;
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return out;
    char buf[4096];
    // The size is checked before each read, so the result can pass the limit by less than one
    // 4096-byte buffer.
    while (out.size() < kMaxRecordBytes) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Reached at end of file, when the pipe is empty for now, or on a read error; whatever was
        // collected is judged by success_record.
        break;
    }
    return out;
}

// Accepts only a complete success record for exactly this path; anything else gives nullopt,
// including a record with "ok" false, an empty pipe or a line cut short. Only the text before the
// first newline counts.
std::optional<OrderedJson> VstScanService::success_record(const std::string& bytes, const std::string& path) {
    const std::string line = bytes.substr(0, bytes.find('\n'));
    if (line.empty() || !is_valid_utf8(line)) return std::nullopt;
    OrderedJson rec;
    try {
        rec = parse_json_text(line);
    } catch (const ValueError&) {
        return std::nullopt;
    }
    if (!rec.is_object()) return std::nullopt;
    // Gives null for a missing key. The pointers lead into rec, so rec must not change while they
    // are in use.
    const auto get = [&](const char* key) -> const OrderedJson* {
        auto it = rec.find(key);
        return it == rec.end() ? nullptr : &*it;
    };
    const OrderedJson* ok = get("ok");
    const OrderedJson* p = get("path");
    const OrderedJson* uid = get("unique_id");
    const OrderedJson* name = get("name");
    const OrderedJson* vendor = get("vendor");
    const OrderedJson* product = get("product");
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    if (!p || !p->is_string() || p->get<std::string>() != path) return std::nullopt;
    if (!uid || !uid->is_number_integer()) return std::nullopt;
    if (!name || !name->is_string() || !vendor || !vendor->is_string() || !product || !product->is_string())
        return std::nullopt;
    // Built anew from the checked fields, so extra keys in the child's line reach neither the
    // cache nor the callbacks.
    OrderedJson out = OrderedJson::object();
    out["ok"] = true;
    out["path"] = path;
    out["unique_id"] = uid->get<std::int64_t>();
    out["name"] = *name;
    out["vendor"] = *vendor;
    out["product"] = *product;
    return out;
}

// Shared by the service and the scan thread. The configuration, the probe settings and the logger
// are set in the constructor, before a thread exists, and only read afterwards, so they need no
// lock.
struct VstScanService::State {
    VstScanConfig config;
    int load_timeout = 10;
    int probe_sr = 44100;
    int probe_bs = 1024;
    LoggerPtr logger;
    // Set by start with an exchange, which turns away a second start, and cleared before the
    // outcome is reported or when the thread cannot be started.
    std::atomic<bool> running{false};
    // The token of the scan started last: each scan gets a fresh one, so a stop never carries
    // over to the next scan.
    std::mutex scan_lock;
    CancelToken scan_token;
    mutable std::mutex cache_lock;
    // The records of the last scan or of the last file loaded, guarded by cache_lock.
    std::vector<OrderedJson> cache;

    void log(LogLevel level, const std::string& message) const { log_line(logger, level, SCAN_TAG, message); }

    std::optional<OrderedJson> probe(const std::string& path) const;
    void run(const CancelToken& stop, const ProgressFn& on_progress, const FinishedFn& on_finished,
             const ErrorFn& on_error);
    void load_cache();
    void save_cache();
};

// The two ways of failing differ in reach. A plug-in that hangs, crashes or gives no valid record
// yields nullopt and the scan goes on; an exception means that no child could be started at all,
// and it ends the whole scan in run.
std::optional<OrderedJson> VstScanService::State::probe(const std::string& path) const {
    if (config.probe_command.empty()) throw Error("no probe program is configured");
    int rec[2];
    if (::pipe2(rec, O_CLOEXEC) != 0) throw IoError(os_error("probe pipe failed"));
    // A second pipe tells whether the program could be started at all: the child writes errno to
    // it when exec fails, and a successful exec closes it.
    int exec_status[2];
    if (::pipe2(exec_status, O_CLOEXEC) != 0) {
        ::close(rec[0]);
        ::close(rec[1]);
        throw IoError(os_error("probe pipe failed"));
    }
    // The order has to match run_probe_task: path, sample rate, block size, then the number of the
    // descriptor the child is given for its record.
    std::vector<std::string> args = config.probe_command;
    args.push_back(path);
    args.push_back(std::to_string(probe_sr));
    args.push_back(std::to_string(probe_bs));
    args.push_back("3");
    // Built before the fork, because the child may not allocate. The pointers lead into args,
    // which must stay unchanged until the exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {rec[0], rec[1], exec_status[0], exec_status[1]}) ::close(fd);
        throw IoError(os_error("probe child could not be started"));
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl took effect, no signal will come; a changed parent
        // id shows that case.
        if (::getppid() != parent) ::_exit(127);
        int status_fd = exec_status[1];
        // The record pipe is about to take number 3, which would overwrite the status pipe if it
        // sits there. With descriptors 0 to 3 free, the pipes get 0, 1 and 2, 3, so the status end
        // moves from 3 to 4 or above and still closes on exec.
        if (status_fd == 3) status_fd = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
        // Copying a descriptor onto itself does nothing and would leave it marked to close on
        // exec, so here the mark is cleared instead.
        if (rec[1] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else {
            ::dup2(rec[1], 3);  // the copy does not close on exec
        }
        // Nothing else of ours reaches the plug-in's process.
        ::syscall(SYS_close_range, 4U, ~0U, CLOSE_RANGE_CLOEXEC);
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0) ::dup2(devnull, 1);  // plug-ins print; only the pipe carries the record
        ::execv(argv[0], argv.data());
        // Only a failed exec gets here. The status pipe is still open because close_range merely
        // marked the descriptors to close on exec, and errno is saved before another call can
        // change it.
        const int err = errno;
        ssize_t ignored = ::write(status_fd, &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(rec[1]);
    ::close(exec_status[1]);
    // The start counts against the probe's time: a child that never reaches its exec (stopped, or
    // stuck on a lock another thread held at the fork) fails this candidate, not the scan.
    const auto wait = std::chrono::seconds(std::max(1, load_timeout));
    // A load_timeout of zero or less counts as one second.
    const ExecStart start = await_exec(pid, exec_status[0], started + wait);
    ::close(exec_status[0]);
    if (start.kind == ExecStart::Failed) {
        ::close(rec[0]);
        // os_error reads errno, so the child's number is put there first; otherwise the message
        // would describe some call of this process.
        errno = start.error;
        throw IoError(os_error("probe child could not be started"));
    }
    if (start.kind == ExecStart::TimedOut) {
        ::close(rec[0]);
        log(LogLevel::Warning, "probe child " + std::to_string(pid) + " for " + file_name_of(path) + " did not start within " +
                                   std::to_string(wait.count()) + " s; it was ended and the plug-in counts as failed");
        return std::nullopt;
    }
    // Start and load share one deadline: with a timeout of 10 s and an exec after 2 s, the plug-in
    // has 8 s left.
    if (!wait_child(pid, started + wait)) {
        ::kill(pid, SIGKILL);
        if (!wait_child(pid, std::chrono::steady_clock::now() + std::chrono::seconds(1)))
            log(LogLevel::Warning, "probe child " + std::to_string(pid) + " did not end after it was killed");
    }
    // Read even after a kill, since a plug-in may write its full record and hang only while its
    // process ends. Nothing is read earlier, so a record has to fit in the pipe's buffer or the
    // child blocks until the deadline.
    const std::string bytes = drain_pipe(rec[0]);
    ::close(rec[0]);
    return success_record(bytes, path);
}

void VstScanService::State::run(const CancelToken& stop, const ProgressFn& on_progress,
                                const FinishedFn& on_finished, const ErrorFn& on_error) {
    try {
        const std::vector<std::string> files = _discover_files(config.folders);
        const std::size_t n = files.size();
        // The translation call takes its count as an int.
        const int count = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
        if (on_progress)
            on_progress(QCoreApplication::translate("VstScanService", "Discovered %n candidates", nullptr, count).toStdString());
        std::vector<OrderedJson> found;
        for (std::size_t i = 0; i < n; ++i) {
            // A cancelled scan is not thrown away: the records found so far replace the cache, are
            // saved and go to on_finished.
            if (stop.cancelled()) break;
            if (on_progress)
                on_progress(QCoreApplication::translate("VstScanService", "[%1/%2] Probing: %3")
                                .arg(QString::number(i + 1), QString::number(n),
                                     QString::fromStdString(file_name_of(files[i])))
                                .toStdString());
            if (auto record = probe(files[i])) found.push_back(std::move(*record));
        }
        {
            std::lock_guard lock(cache_lock);
            cache = found;
        }
        // Called after the lock is released, because save_cache takes the same non-recursive
        // mutex.
        save_cache();
        // The scan is over before it is reported, so a start made on the report is not taken
        // for one during the scan and ignored.
        running.store(false);
        if (on_finished) on_finished(found);
    } catch (const std::exception& e) {
        // Exceptions from on_progress and on_finished arrive here too, so on_error can follow a
        // cache that was already replaced and saved.
        running.store(false);
        const std::string what = describe_scan_failure(e);
        log(LogLevel::Error, "Scan failed: " + what);
        if (on_error) {
            try {
                on_error(what);
            } catch (const std::exception& again) {
                log(LogLevel::Error, "Scan error callback failed: " + describe_scan_failure(again));
            }
        }
    }
}

void VstScanService::State::load_cache() {
    if (config.cache_path.empty()) return;
    std::error_code ec;
    if (!fs::exists(config.cache_path, ec)) return;
    try {
        std::ifstream in(config.cache_path, std::ios::binary);
        if (!in) throw IoError("cannot read " + config.cache_path);
        std::ostringstream buf;
        buf << in.rdbuf();
        const std::string text = buf.str();
        if (!is_valid_utf8(text)) throw ValueError("the file is not UTF-8 text");
        const OrderedJson top = parse_json_text(text);
        // Null, false, 0, an empty string and an empty object stand for an empty list and clear
        // the cache. Any other value that is not an array, such as {"a": 1}, leaves the cache
        // alone.
        const bool empty = top.is_null() || (top.is_boolean() && !top.get<bool>()) ||
                           (top.is_number() && top.get<double>() == 0.0) || (top.is_string() && top.get<std::string>().empty()) ||
                           (top.is_object() && top.empty());
        if (!top.is_array() && !empty) return;
        std::vector<OrderedJson> records;
        if (top.is_array())
            for (const auto& item : top)
                if (item.is_object()) records.push_back(item);
        // Locked only once the new list is complete, so a file that cannot be read or parsed
        // leaves the cache as it was, and get_cached does not wait on the disk.
        std::lock_guard lock(cache_lock);
        cache = std::move(records);
    } catch (const std::exception& e) {
        log(LogLevel::Warning, "Cache load failed: " + describe_scan_failure(e));
    }
}

void VstScanService::State::save_cache() {
    if (config.cache_path.empty()) return;
    try {
        // Copied under the lock and written without it. A failed write is only logged; the cache
        // in memory stays.
        OrderedJson list = OrderedJson::array();
        {
            std::lock_guard lock(cache_lock);
            for (const auto& r : cache) list.push_back(r);
        }
        // Replaced whole: a reader never sees half a list.
        write_file_atomic(fs::path(config.cache_path), dump_json_text(list, 2, "\r\n"));
    } catch (const std::exception& e) {
        log(LogLevel::Warning, "Cache save failed: " + describe_scan_failure(e));
    }
}

VstScanService::VstScanService(VstScanConfig config, int load_timeout, int probe_sample_rate, int probe_block_size,
                               LoggerPtr logger)
    : _state(std::make_shared<State>()) {
    _state->config = std::move(config);
    _state->load_timeout = load_timeout;
    _state->probe_sr = probe_sample_rate;
    _state->probe_bs = probe_block_size;
    _state->logger = std::move(logger);
    // Comes last because it needs the cache path and the logger set above.
    _state->load_cache();
}

VstScanService::~VstScanService() {
    // A scan still probing ends before its next candidate; one whose probe outlives the wait goes
    // on detached with the state it shares.
    stop();
    _thread.join_for(1.0);
}

int VstScanService::load_timeout() const { return _state->load_timeout; }

// Gives the configured folders in their order, without blanks and repeats; whether they exist is
// not checked.
std::vector<std::string> VstScanService::searched_folders() const {
    std::vector<std::string> out;
    for (const std::string& f : _state->config.folders)
        if (!f.empty() && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    return out;
}

void VstScanService::start(ProgressFn on_progress, FinishedFn on_finished, ErrorFn on_error) {
    if (_state->running.exchange(true)) return;
    const CancelToken token;
    {
        std::lock_guard lock(_state->scan_lock);
        // Stored before the thread starts, so a stop that comes in between already reaches this
        // scan. Copies of a token act as one, which is how stop's cancel is seen in run.
        _state->scan_token = token;
    }
    // A scan that ended earlier is gone by now (it cleared `running` last thing); its thread is
    // collected before the next one takes its place.
    _thread.join_for(1.0);
    try {
        // The closure holds the shared state and not the service, which may be destroyed while the
        // scan goes on.
        _thread.start(
            "VstScanService",
            [state = _state, token, on_progress = std::move(on_progress), on_finished = std::move(on_finished),
             on_error = std::move(on_error)] { state->run(token, on_progress, on_finished, on_error); },
            _state->logger);
    } catch (const std::exception& e) {
        // Without this, each later start would be ignored as if a scan were running. The failure
        // is only logged; on_error is not called.
        _state->running.store(false);
        _state->log(LogLevel::Error, "Scan failed to start: " + describe_scan_failure(e));
    }
}

// Returns without waiting. A probe under way does not look at the token and goes on to its own end
// or timeout; the scan stops before the next candidate.
void VstScanService::stop() {
    CancelToken token;
    {
        std::lock_guard lock(_state->scan_lock);
        token = _state->scan_token;
    }
    token.cancel();
}

bool VstScanService::scanning() const { return _state->running.load(); }

std::vector<OrderedJson> VstScanService::get_cached() const {
    std::lock_guard lock(_state->cache_lock);
    return _state->cache;
}

void VstScanService::try_load_cache() { _state->load_cache(); }

void VstScanService::try_save_cache() { _state->save_cache(); }

std::vector<std::string> VstScanService::_discover_files(const std::vector<std::string>& folders) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (const std::string& entry : folders) {
        if (entry.empty()) continue;
        std::error_code ec;
        // A folder that is missing or unreadable is passed over without an error.
        if (!fs::is_directory(entry, ec)) continue;
        walk_folder(fs::path(entry), entry, seen, out);
    }
    // Sorted by lower-case code points, then by the path itself: "/p/A.so" comes before "/p/b.so",
    // and "/p/A.so" before "/p/a.so".
    std::vector<std::pair<std::u32string, std::string>> keyed;
    keyed.reserve(out.size());
    for (auto& p : out) {
        const QList<uint> lower = QString::fromStdString(p).toLower().toUcs4();
        keyed.emplace_back(std::u32string(lower.begin(), lower.end()), std::move(p));
    }
    std::sort(keyed.begin(), keyed.end());
    out.clear();
    for (auto& k : keyed) out.push_back(std::move(k.second));
    return out;
}

// Runs in the probe process and takes over pipe_fd, which it closes. A failure is told in the
// record and not by the return value, which is 0 either way.
int VstScanService::_probe_worker(const std::string& dll_path, int pipe_fd, int sample_rate, int block_size) {
    OrderedJson rec = OrderedJson::object();
    try {
        HostlingIdentity id;
        {
            Hostling h;
            h.load(dll_path, static_cast<double>(sample_rate), block_size);
            id = h.get_identity();
            try {
                h.close();
            } catch (...) {
                // The plug-in was identified; how it takes its close does not change that.
            }
        }
        rec["ok"] = true;
        rec["path"] = dll_path;
        rec["unique_id"] = id.unique_id;
        rec["name"] = id.effect_name.empty() ? file_name_of(dll_path) : id.effect_name;
        rec["vendor"] = id.vendor;
        rec["product"] = id.product;
    } catch (const std::exception& e) {
        // Started afresh, so no field of a half-built success record is left in the failure
        // record.
        rec = OrderedJson::object();
        rec["ok"] = false;
        rec["path"] = dll_path;
        rec["error"] = describe_scan_failure(e);
    }
    const std::string line = dump_json_text(rec) + "\n";
    std::size_t off = 0;
    // A write may take only part of the line, so the rest is sent in further rounds. If the pipe
    // fails midway, the cut line does not parse at the other end and the plug-in counts as failed.
    while (off < line.size()) {
        const ssize_t n = ::write(pipe_fd, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(pipe_fd);
    return 0;
}

int VstScanService::run_probe_task(const std::vector<std::string>& args) {
    if (args.size() != 4) throw ValueError("vst-probe takes: path sample_rate block_size pipe_fd");
    // The descriptor comes last in the arguments but second in the call: path, "44100", "1024",
    // "3" becomes _probe_worker(path, 3, 44100, 1024).
    return _probe_worker(args[0], std::stoi(args[3]), std::stoi(args[1]), std::stoi(args[2]));
}

}  // namespace vantoli
