#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "vantoli/backend/cache/media_cache_io.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_cache_session.h"
#include "vantoli/core/atomic_file.h"

// Whole-file materialisation: a bulk download through the cache that becomes the destination
// through the atomic writer, which replaces the destination only when complete: as a second name
// of the cache's image where both lie on one file system, else as a copy made while it arrives.
//
// Threads: a follower thread of the calling thread's own, always joined before the call returns.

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

}  // namespace

namespace {

// How much of the cached prefix the follower lets pile up before it hands it on.
constexpr std::int64_t FOLLOW_STEP_BYTES = 8 << 20;

// Whether a file in `dest_dir` can be another name of a file in `image_dir`: the same file system.
bool same_file_system(const fs::path& image_dir, const fs::path& dest_dir) {
    struct stat a {}, b {};
    return ::stat(image_dir.c_str(), &a) == 0 && ::stat(dest_dir.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

// Gives the destination the complete image's own data: its second name, synced. Only while no
// writer has the image open (the lock), and only for an image that is whole; false when that
// cannot be had, so the caller copies instead.
bool share_image(const fs::path& image, std::int64_t size, const fs::path& destination) {
    Fd src{::open(image.c_str(), O_RDONLY | O_CLOEXEC)};
    if (src.fd < 0) return false;
    struct stat sb {};
    if (::fstat(src.fd, &sb) != 0 || static_cast<std::int64_t>(sb.st_size) != size) return false;
    // The bulk of the sync before the lock, so writers that come meanwhile wait for little.
    if (::fsync(src.fd) != 0) return false;
    if (!lock_image_for_sharing(src.fd, image)) return false;
    try {
        AtomicFileWriter out(destination, AtomicFileWriter::ShareExisting{src.fd});
        out.commit();
    } catch (const IoError&) {
        // Not the same file system after all, or no name can be given: the copy follows.
        return false;
    }
    return true;
}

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
    const fs::path dest_dir = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    {
        std::error_code ec;
        fs::create_directories(dest_dir, ec);
        if (ec) throw IoError("cannot create folder '" + dest_dir.string() + "': " + ec.message());
    }
    const auto first_session = lease->session();
    // Where the destination can be another name of the cache's image (one file system, and
    // the cache never writes an image in place once it has such a name), each byte is written
    // once, into the image: the follower below only starts the disk writes of the cached prefix
    // while the download runs, so the sync at the end waits for the last part alone. Elsewhere
    // the copy follows the cached prefix into the atomic writer's temporary, overlapping the
    // transfer; what is left is copied at the end.
    const bool sharing = same_file_system(first_session->data_path.parent_path(), dest_dir);
    std::optional<AtomicFileWriter> out;
    if (!sharing) out.emplace(destination);
    const int dst = out ? out->fd() : -1;
    const CancelToken stop_follow;
    std::atomic<std::int64_t> followed{0};
    std::exception_ptr copy_error;
    std::thread follower([&] {
        try {
            Fd src;
            std::int64_t prefix = 0;
            while (!stop_follow.cancelled()) {
                // Asleep until the session has cached a good step more of the start of the file
                // (or all of it): each step is one hand-over to the disk.
                prefix = first_session->wait_prefix(prefix, followed + FOLLOW_STEP_BYTES, stop_follow);
                if (src.fd < 0) src.fd = ::open(first_session->data_path.c_str(), O_RDONLY | O_CLOEXEC);
                // An image that cannot be opened is left to the end, which copies what is left.
                if (src.fd < 0) break;
                const std::int64_t from = followed;
                if (prefix > from) {
                    if (sharing) {
                        (void)::sync_file_range(src.fd, static_cast<off64_t>(from), static_cast<off64_t>(prefix - from),
                                                SYNC_FILE_RANGE_WRITE);
                    } else {
                        copy_span(src.fd, dst, from, prefix, destination);
                        // The copy goes on to the disk while the download runs: the commit's
                        // sync then waits for the last span, not for the whole file.
                        out->start_writeback(from, prefix - from);
                    }
                    followed = prefix;
                }
                if (prefix >= first_session->size || first_session->is_shut_down()) break;
            }
        } catch (...) {
            copy_error = std::current_exception();
        }
    });
    struct JoinFollower {
        std::thread& t;
        const CancelToken& stop;
        ~JoinFollower() {
            stop.cancel();
            if (t.joinable()) t.join();
        }
    } join_follower{follower, stop_follow};
    const std::int64_t asked = lease->size();
    lease->ensure_range(0, asked, ro);
    // The file was replaced on the server meanwhile: the lease now holds the new one.
    if (lease->size() != asked) lease->ensure_range(0, lease->size(), ro);
    stop_follow.cancel();
    follower.join();
    if (!lease->status().complete) throw InterruptedError("download canceled");
    const fs::path image = lease->data_path();
    if (sharing && share_image(image, lease->size(), destination)) {
        lease->close();
        return destination;
    }
    // A file replaced on the server during the download starts the copy afresh.
    std::int64_t from = out ? followed.load() : 0;
    if (!out) {
        out.emplace(destination);
    } else if (copy_error || lease->session() != first_session) {
        from = 0;
        if (::ftruncate(out->fd(), 0) != 0) throw_file_error("cannot truncate", destination);
    }
    {
        Fd src{::open(image.c_str(), O_RDONLY | O_CLOEXEC)};
        if (src.fd < 0) throw_file_error("cannot open", image);
        struct stat sb {};
        if (::fstat(src.fd, &sb) != 0) throw_file_error("cannot read", image);
        copy_span(src.fd, out->fd(), from, static_cast<std::int64_t>(sb.st_size), destination);
        out->start_writeback(from, static_cast<std::int64_t>(sb.st_size) - from);
    }
    lease->close();
    out->commit();
    return destination;
}

}  // namespace vantoli
