#include "vantoli/core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <system_error>

#include "vantoli/core/errors.h"

namespace vantoli {

namespace fs = std::filesystem;

namespace {

std::string os_text(const char* what, const fs::path& path, int err) {
    return std::string(what) + " '" + path.string() + "': " + std::strerror(err);
}

// The failure of a step that needs room on the disk: a caller that can free some tells it apart.
[[noreturn]] void throw_os(const std::string& text, int err) {
    if (err == ENOSPC || err == EDQUOT) throw NoRoomError(text);
    throw IoError(text);
}

fs::path folder_of(const fs::path& target) {
    fs::path dir = target.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// The temporary's name keeps the target's recognisable but hidden, so folder listings that look
// for the target's kind of file (cache entries, plug-ins) pass over a leftover, and stays within
// the file system's name limit for a long target name.
std::string temp_name(const fs::path& target, std::uint64_t nonce) {
    std::string base = target.filename().string();
    constexpr std::size_t kKeep = 200;
    if (base.size() > kKeep) {
        std::size_t cut = kKeep;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        base.resize(cut);
    }
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string tag;
    for (int i = 0; i < 10; ++i, nonce /= 36) tag.push_back(kDigits[nonce % 36]);
    return "." + base + "." + tag + ".tmp";
}

// How much `write` lets pile up before it starts the disk write of it.
constexpr std::int64_t kWritebackStep = 8 << 20;

std::uint64_t next_nonce() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen();
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(fs::path target, MissingFolder missing, Durability durability)
    : _target(std::move(target)), _durability(durability) {
    if (_target.empty() || !_target.has_filename()) throw IoError("cannot write a file without a name: '" + _target.string() + "'");
    const fs::path dir = folder_of(_target);
    if (missing == MissingFolder::Create) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw_os("cannot create folder '" + dir.string() + "': " + ec.message(), ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : 0);
    }
    // Made with no more permissions than the file it is to replace, so that a private file stays
    // private even where the file system refuses the commit's change of mode; a new file gets the
    // permissions any new file would (0666 less the process's mask).
    mode_t create_mode = 0666;
    if (struct stat old {}; ::stat(_target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) create_mode = old.st_mode & 0666;
    // A file without a name until the commit links it in: a process killed while writing leaves
    // nothing behind. Linking needs the descriptor's name under /proc.
    if (::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode);
        if (fd >= 0) {
            _fd = fd;
            return;
        }
        const int err = errno;
        if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) throw_os(os_text("cannot create a file in", dir, err), err);
    }
    // The file system has no such files: a named temporary.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path temp = dir / temp_name(_target, next_nonce());
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd >= 0) {
            _fd = fd;
            _temp = std::move(temp);
            return;
        }
        const int err = errno;
        if (err != EEXIST) throw_os(os_text("cannot create", temp, err), err);
    }
    throw IoError("cannot create a temporary file in '" + dir.string() + "'");
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

void AtomicFileWriter::abandon() noexcept {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    if (!_temp.empty()) {
        ::unlink(_temp.c_str());  // nothing more to do about a temporary that cannot go
        _temp.clear();
    }
}

void AtomicFileWriter::write(const char* data, std::size_t size) {
    if (_fd < 0) throw IoError("cannot write '" + _target.string() + "': the file is closed");
    while (size > 0) {
        const ssize_t n = ::write(_fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            abandon();
            throw_os(os_text("cannot write", _target, err), err);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        _written += n;
    }
    // A large file goes to the disk while it is written, not all at the commit's sync.
    if (_durability == Durability::Synced && _written - _kicked_to >= kWritebackStep) {
        start_writeback(_kicked_to, _written - _kicked_to);
        _kicked_to = _written;
    }
}

void AtomicFileWriter::start_writeback(std::int64_t offset, std::int64_t size) const noexcept {
    if (_fd < 0 || size <= 0) return;
    // Only a request: where the system cannot take it, the commit's sync does all the work.
    (void)::sync_file_range(_fd, static_cast<off64_t>(offset), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
}

// Gives the unnamed file a temporary name beside the target, for the rename.
void AtomicFileWriter::link_temporary() {
    const std::string proc = "/proc/self/fd/" + std::to_string(_fd);
    const fs::path dir = folder_of(_target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path temp = dir / temp_name(_target, next_nonce());
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            _temp = std::move(temp);
            return;
        }
        if (errno != EEXIST) {
            const int err = errno;
            abandon();
            throw_os(os_text("cannot name", _target, err), err);
        }
    }
    abandon();
    throw IoError("cannot name a temporary file in '" + dir.string() + "'");
}

// The file about to be replaced gets the name `_previous` too: a second name made under a
// temporary one and renamed over `_previous`, so `_previous` changes in one step, as the target
// does. Where the file system has no second names, its bytes are copied through a writer of
// their own. The folder's sync at the commit covers the rename.
void AtomicFileWriter::keep_previous() noexcept {
    _previous_failure.clear();
    if (_previous.empty()) return;
    try {
        struct stat st {};
        if (::lstat(_target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // nothing to keep
        // Already its second name (a rename between two names of one file changes nothing, and
        // would leave the temporary name behind).
        struct stat prev {};
        if (::lstat(_previous.c_str(), &prev) == 0 && prev.st_dev == st.st_dev && prev.st_ino == st.st_ino) return;
        const fs::path dir = folder_of(_previous);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path temp = dir / temp_name(_previous, next_nonce());
            if (::link(_target.c_str(), temp.c_str()) == 0) {
                if (::rename(temp.c_str(), _previous.c_str()) == 0) return;
                const int err = errno;
                ::unlink(temp.c_str());
                _previous_failure = os_text("cannot keep the replaced file as", _previous, err);
                return;
            }
            const int err = errno;
            if (err == EEXIST) continue;
            if (err != EPERM && err != EXDEV && err != EMLINK && err != ENOTSUP && err != EOPNOTSUPP) {
                _previous_failure = os_text("cannot keep the replaced file as", _previous, err);
                return;
            }
            break;
        }
        const int in = ::open(_target.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            _previous_failure = os_text("cannot read", _target, errno);
            return;
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{in};
        AtomicFileWriter copy(_previous, MissingFolder::Fail, _durability);
        char buf[1 << 16];
        while (true) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                _previous_failure = os_text("cannot read", _target, errno);
                return;
            }
            if (n == 0) break;
            copy.write(buf, static_cast<std::size_t>(n));
        }
        copy.commit();
    } catch (const std::exception& e) {
        try {
            _previous_failure = e.what();
        } catch (...) {
            _previous_failure = "not kept";  // short enough to need no memory of its own
        }
    }
}

void AtomicFileWriter::commit() { commit_as(true); }

void AtomicFileWriter::commit_new() { commit_as(false); }

void AtomicFileWriter::commit_as(bool replace) {
    if (_fd < 0) throw IoError("cannot write '" + _target.string() + "': the file is closed");
    // The file it replaces keeps its mode (a private file stays private); a new one has the mode
    // its creation gave it, or that of the file named to give it. A file system that keeps no
    // modes (some FUSE and network ones) refuses the change: the content still goes in, and the
    // caller hears why the mode was not kept.
    _mode_failure.clear();
    const fs::path& mode_source = _mode_from.empty() ? _target : _mode_from;
    struct stat old {};
    if (::stat(mode_source.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(_fd, old.st_mode & 07777) != 0)
        _mode_failure = os_text("cannot keep the mode of", mode_source, errno);
    if (_durability == Durability::Synced && ::fsync(_fd) != 0) {
        const int err = errno;
        abandon();
        throw_os(os_text("cannot sync", _target, err), err);
    }
    if (_temp.empty()) link_temporary();
    const int fd = _fd;
    _fd = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        abandon();
        throw_os(os_text("cannot close", _target, err), err);
    }
    if (!replace) {
        try {
            rename_no_replace(_temp, _target);
        } catch (...) {
            abandon();
            throw;
        }
    } else {
        keep_previous();
        if (::rename(_temp.c_str(), _target.c_str()) != 0) {
            const int err = errno;
            abandon();
            throw_os(os_text("cannot replace", _target, err), err);
        }
    }
    _temp.clear();
    _replaced = true;
    if (_durability == Durability::Unsynced) return;
    // Without this the rename may not survive a power cut even though the data would. The new
    // content is in place by now: a failure here says so, and leaves nothing to undo.
    const fs::path dir = folder_of(_target);
    const auto replaced_but = [&](int err) {
        return IoError("'" + _target.string() + "' was replaced, but its folder '" + dir.string() +
                       "' could not be synced, so the change may not survive a power cut: " + std::strerror(err));
    };
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) throw replaced_but(errno);
    const int rc = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    // Some file systems cannot sync a folder at all; there is nothing more to ask of them.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) throw replaced_but(err);
}

void write_file_atomic(const fs::path& target, std::string_view bytes, MissingFolder missing, Durability durability) {
    AtomicFileWriter out(target, missing, durability);
    out.write(bytes);
    out.commit();
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    int err = 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    err = errno;
    // A file system that cannot rename without replacing can still make a second name, which
    // fails as well when the name is taken; the first name then goes.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) == 0) return;
            err = errno;
            ::unlink(to.c_str());  // the file keeps its first name, as on every other failure
            throw IoError(os_text("cannot rename", from, err));
        }
        err = errno;
    }
    if (err == EEXIST) throw FileExistsError("'" + to.string() + "' exists already");
    throw IoError(os_text("cannot rename", from, err) + " to '" + to.string() + "'");
}

std::vector<fs::path> leftover_temporaries(const fs::path& dir, std::string_view suffix) {
    // ".<name><suffix>.<10 letters or digits>.tmp"
    constexpr std::size_t kTail = 1 + 10 + 4;
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 1 + suffix.size() + kTail || name[0] != '.' || !name.ends_with(".tmp")) continue;
        const std::string_view stem = std::string_view(name).substr(0, name.size() - kTail);
        if (name[name.size() - kTail] != '.' || !stem.ends_with(suffix)) continue;
        out.push_back(it->path());
    }
    return out;
}

}  // namespace vantoli
