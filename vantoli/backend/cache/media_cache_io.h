#pragma once

// Inside the media cache only: file helpers shared by the session (which writes the data image)
// and materialisation (which copies it out), and the short URL hash in thread names.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantoli::media_cache_detail {

// A file descriptor closed on every way out.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
};

// IoError "<what> <path>: <the system's reason>".
[[noreturn]] void throw_file_error(const std::string& what, const std::filesystem::path& p);

// Writes all `n` bytes at `offset`, retrying short and interrupted writes.
void write_all_at(int fd, const char* data, std::size_t n, std::int64_t offset,
                  const std::filesystem::path& p);

// Opens the data image for reading and writing, creating it (never truncating it).
int open_image_for_update(const std::filesystem::path& p);

// Four lower-case hexadecimal digits of a hash of `text`, for thread names.
std::string url_hex4(std::string_view text);

}  // namespace vantoli::media_cache_detail
