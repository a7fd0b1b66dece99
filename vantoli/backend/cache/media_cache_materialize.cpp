#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "vantoli/backend/cache/media_cache_io.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_cache_session.h"
#include "vantoli/core/atomic_file.h"
#include "vantoli/core/worker_thread.h"

// Whole-file materialisation: a bulk download through the cache, copied to the destination
// while it arrives, through the atomic writer, which replaces the destination only when complete.
// The destination is always a file of its own, never another name of the cache's image: it lies
// in the listener's folder, where any tool may rewrite it in place, and the cache's image must
// stay what its manifest says. The kernel copy (copy_file_range) clones the extents
// copy-on-write where the file system can (a reflink), so there no byte is written twice;
// elsewhere it is a real copy.
//
// Threads: a follower ("MediaCacheCopy") of the calling thread's own, which works on the call's
// frame and is therefore always joined, with no limit, before the call returns; its stop ends it
// after the span in hand.

namespace vantoli {

namespace fs = std::filesystem;
using namespace media_cache_detail;

namespace {

// Copies bytes [from, to) of one file to the same offsets of another, in the kernel when it can.
void copy_span(int src, int dst, std::int64_t from, std::int64_t to, const fs::path& dst_path) {
    off_t in = static_cast<off_t>(from);
    off_t out = static_cast<off_t>(from);
    while (in < to) {
        const ssize_t n = ::copy_file_range(src, &in, dst, &out, static_cast<size_t>(to - in), 0);
        if (n > 0) continue;
        if (n == 0) throw IoError("cannot copy to " + dst_path.string() + ": the source ended early");
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            throw_file_error("cannot copy to", dst_path);
        // Another file system: plain reads and writes through a fixed buffer.
        std::vector<char> buf(1 << 20);
        while (in < to) {
            const ssize_t r = ::pread(src, buf.data(), std::min<std::size_t>(buf.size(), static_cast<std::size_t>(to - in)), in);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw_file_error("cannot copy to", dst_path);
            if (r == 0) throw IoError("cannot copy to " + dst_path.string() + ": the source ended early");
            write_all_at(dst, buf.data(), static_cast<std::size_t>(r), out, dst_path);
            in += r;
            out += r;
        }
    }
}

// How much of the cached prefix the follower lets pile up before it copies it on.
constexpr std::int64_t FOLLOW_STEP_BYTES = 8 << 20;

}  // namespace

fs::path MediaCacheService::materialize(std::string_view url, const fs::path& destination,
                                        const MaterializeOptions& o) {
    MediaCacheOpenOptions oo;
    oo.cache_dir = o.cache_dir;
    oo.chunk_size = o.chunk_size;
    oo.timeout_sec = o.timeout_sec;
    oo.opener = o.opener;
    oo.known_size = o.known_size;
    auto lease = open(url, oo);
    if (o.progress) o.progress(lease->status().cached_bytes, lease->size());
    MediaCacheRangeOptions ro;
    ro.priority = MediaCachePriority::BULK;
    ro.transfer_bytes = bulk_transfer_bytes();
    ro.cancel = o.cancel;
    ro.progress = o.progress;
    // The copy follows the cached prefix while the download runs, so it overlaps the transfer
    // instead of following it; what is left is copied at the end. It goes to the atomic writer's
    // temporary, which replaces the destination only when complete.
    const auto first_session = lease->session();
    AtomicFileWriter out(destination);
    const int dst = out.fd();
    const CancelToken stop_follow;
    std::atomic<std::int64_t> followed{0};
    std::exception_ptr copy_error;
    WorkerThread follower;
    follower.start("MediaCacheCopy", [&] {
        try {
            Fd src;
            std::int64_t prefix = 0;
            while (!stop_follow.cancelled()) {
                // Asleep until the session has cached a good step more of the start of the file
                // (or all of it): each step is one copy and one hand-over to the disk.
                prefix = first_session->wait_prefix(prefix, followed + FOLLOW_STEP_BYTES, stop_follow);
                if (src.fd < 0) src.fd = ::open(first_session->data_path.c_str(), O_RDONLY | O_CLOEXEC);
                // An image that cannot be opened is left to the end, which copies what is left.
                if (src.fd < 0) break;
                const std::int64_t from = followed;
                if (prefix > from) {
                    copy_span(src.fd, dst, from, prefix, destination);
                    // The copy goes on to the disk while the download runs: the commit's sync
                    // then waits for the last span, not for the whole file.
                    out.start_writeback(from, prefix - from);
                    followed = prefix;
                }
                if (prefix >= first_session->size || first_session->is_shut_down()) break;
            }
        } catch (...) {
            copy_error = std::current_exception();
        }
    });
    struct JoinFollower {
        WorkerThread& t;
        const CancelToken& stop;
        ~JoinFollower() {
            stop.cancel();
            t.join();
        }
    } join_follower{follower, stop_follow};
    const std::int64_t asked = lease->size();
    lease->ensure_range(0, asked, ro);
    // The file was replaced on the server meanwhile: the lease now holds the new one.
    if (lease->size() != asked) lease->ensure_range(0, lease->size(), ro);
    stop_follow.cancel();
    follower.join();
    if (!lease->status().complete) throw InterruptedError("download canceled");
    // A file replaced on the server during the download starts the copy afresh.
    std::int64_t from = followed;
    if (copy_error || lease->session() != first_session) {
        from = 0;
        if (::ftruncate(dst, 0) != 0) throw_file_error("cannot truncate", destination);
    }
    {
        const fs::path image = lease->data_path();
        Fd src{::open(image.c_str(), O_RDONLY | O_CLOEXEC)};
        if (src.fd < 0) throw_file_error("cannot open", image);
        struct stat sb {};
        if (::fstat(src.fd, &sb) != 0) throw_file_error("cannot read", image);
        copy_span(src.fd, dst, from, static_cast<std::int64_t>(sb.st_size), destination);
        out.start_writeback(from, static_cast<std::int64_t>(sb.st_size) - from);
    }
    lease->close();
    out.commit();
    return destination;
}

}  // namespace vantoli
