#pragma once

// Small helpers the fuzz programs share.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <stdlib.h>
#include <unistd.h>

namespace vantoli::fuzz {

inline QByteArray bytes(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

inline std::string_view view(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// One plain name of a file in a folder: something, no separator, drive colon or control
// character, and not hidden (so never "." or "..").
inline bool is_plain_file_name(const QString& name) {
    if (name.isEmpty() || name.startsWith(u'.')) return false;
    for (const QChar ch : name)
        if (ch == u'/' || ch == u'\\' || ch == u':' || ch.unicode() < 0x20 || ch.unicode() == 0x7f) return false;
    return true;
}

inline QString utf8(const std::uint8_t* data, std::size_t size) {
    return QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// A private folder for the whole run, in memory where the system offers it, removed at exit.
struct ScratchDir {
    std::filesystem::path path;
    explicit ScratchDir(const char* name) {
        const std::filesystem::path base =
            std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
        path = base / (std::string("vantoli-fuzz-") + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Points HOME and the XDG folders at a private folder for the whole run, so what the code under
// test keeps for the user (covers, caches, settings) never lands in the real home. Every fuzz
// program calls it before main (fuzz_home.cpp).
inline const std::filesystem::path& private_home(const char* name) {
    static ScratchDir home(name);
    static const bool set = [] {
        ::setenv("HOME", home.path.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
        return true;
    }();
    (void)set;
    return home.path;
}

}  // namespace vantoli::fuzz
