#pragma once

// Finding the BASS audio library, and the library's user file-callback types. The search tells
// the back-end registry whether the BASS back end can be offered, without loading anything.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// BASS calls user file callbacks with the platform's callback convention: standard-call on
// Windows, the C convention elsewhere.
#ifdef _WIN32
#define VANTOLI_BASS_CALLBACK __stdcall
#else
#define VANTOLI_BASS_CALLBACK
#endif

extern "C" {
using FILECLOSEPROC = void(VANTOLI_BASS_CALLBACK*)(void* user);
using FILELENPROC = std::uint64_t(VANTOLI_BASS_CALLBACK*)(void* user);
using FILEREADPROC = std::uint32_t(VANTOLI_BASS_CALLBACK*)(void* buffer, std::uint32_t length,
                                                          void* user);
using FILESEEKPROC = std::int32_t(VANTOLI_BASS_CALLBACK*)(std::uint64_t offset, void* user);

// Field order is BASS's: close, length, read, seek.
struct BASS_FILEPROCS {
    FILECLOSEPROC close;
    FILELENPROC length;
    FILEREADPROC read;
    FILESEEKPROC seek;
};
}

// The unbuffered file system of BASS_StreamCreateFileUser: BASS asks for bytes as it needs them.
inline constexpr std::uint32_t STREAMFILE_NOBUFFER = 0;

namespace vantoli {

#ifdef _WIN32
inline constexpr const char* BASS_LIBRARY_FILE_NAME = "bass.dll";
#else
inline constexpr const char* BASS_LIBRARY_FILE_NAME = "libbass.so";
#endif

// The places looked at, in order: the explicit path (when not empty, exactly as given), the path
// in VANTOLI_BASS_DLL (trimmed; skipped when empty), then the library file in the program's own
// folder. The current working directory is never searched: a library planted there would run
// inside the player.
std::vector<std::filesystem::path> bass_library_candidates(const std::string& explicit_path = {});

// The first candidate that names an existing regular file, absolute and with links resolved;
// nothing when none does. Folders and paths the system rejects are skipped.
std::optional<std::filesystem::path> find_bass_dll(const std::string& explicit_path = {});

// Empty when the library file is found; otherwise why the BASS back end cannot run. Looks for the
// file only: it neither loads the library nor checks its version.
std::string bass_unavailable_reason(const std::string& explicit_path = {});

}  // namespace vantoli
