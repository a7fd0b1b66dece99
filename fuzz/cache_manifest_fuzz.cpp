// A media cache manifest as a scan, a status question or a session start finds it on disk.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>

#include "vantoli/backend/cache/media_cache_store.h"

namespace fs = std::filesystem;

namespace {

const char* const URL = "http://127.0.0.1:8000/book/chapter-01.mp3";

// One cache folder for the whole run, with a data image the manifest can describe.
struct Folder {
    fs::path dir;
    fs::path data_path;
    fs::path meta_path;
    Folder() {
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        dir = base / ("vantoli-fuzz-manifest-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::tie(data_path, meta_path) = vantoli::cache_paths(URL, dir);
        std::ofstream(data_path, std::ios::binary).put('\0');
        fs::resize_file(data_path, 300000);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The checks themselves: what passes them is safe to compute with.
    if (const auto m = vantoli::parse_cache_manifest(
            std::string_view(reinterpret_cast<const char*>(data), size))) {
        if (m->size < 0 || m->chunk_size < 0) __builtin_trap();
        for (std::size_t i = 0; i < m->completed_chunks.size(); ++i)
            if (m->completed_chunks[i] < 0 || (i > 0 && m->completed_chunks[i] <= m->completed_chunks[i - 1]))
                __builtin_trap();
    }
    static Folder folder;
    static vantoli::MediaCacheStore store;
    {
        std::ofstream out(folder.meta_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const vantoli::MediaCacheStatus st = store.status(URL, folder.dir);
    if (st.valid) {
        if (st.cached_bytes < 0 || st.cached_bytes > st.size) __builtin_trap();
        for (const auto& [begin, end] : st.ranges)
            if (begin < 0 || end < begin || end > st.size) __builtin_trap();
    }
    (void)store.size_bytes(folder.dir);
    return 0;
}
