#pragma once

// The program's own binding of the BASS audio library: the search for the library file (which
// tells the back-end registry whether the BASS back end can be offered, without loading anything),
// `BassApi` (load by absolute path, version check, the function table), `BassError`, and the
// vocabulary at the library boundary: the constants, callback types and records with BASS's C
// types and field orders.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoli/core/errors.h"

// BASS calls user callbacks with the platform's callback convention: standard-call on Windows,
// the C convention elsewhere.
#ifdef _WIN32
#define VANTOLI_BASS_CALLBACK __stdcall
#define VANTOLI_BASS_API __stdcall
#else
#define VANTOLI_BASS_CALLBACK
#define VANTOLI_BASS_API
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

// A DSP function: processes `length` bytes of the channel's samples in place (32-bit floats with
// BASS_DSP_FLOAT).
using DSPPROC = void(VANTOLI_BASS_CALLBACK*)(std::uint32_t handle, std::uint32_t channel, void* buffer,
                                              std::uint32_t length, void* user);

struct BASS_CHANNELINFO {
    std::uint32_t freq;
    std::uint32_t chans;
    std::uint32_t flags;
    std::uint32_t ctype;
    std::uint32_t origres;
    std::uint32_t plugin;
    std::uint32_t sample;
    const char* filename;
};

struct BASS_DEVICEINFO {
    const char* name;
    const char* driver;
    std::uint32_t flags;
};

struct BASS_INFO {
    std::uint32_t flags;
    std::uint32_t reserved[7];  // BASS's hardware and EAX fields, never read here
    std::uint32_t minbuf;
    std::uint32_t dsver;
    std::uint32_t latency;
    std::uint32_t initflags;
    std::uint32_t speakers;
    std::uint32_t freq;
};
}

static_assert(offsetof(BASS_INFO, freq) == 52, "BASS_INFO.freq follows seven reserved and five other words");
static_assert(offsetof(BASS_CHANNELINFO, filename) == 32, "BASS_CHANNELINFO.filename follows seven words");

// The unbuffered file system of BASS_StreamCreateFileUser: BASS asks for bytes as it needs them.
inline constexpr std::uint32_t STREAMFILE_NOBUFFER = 0;

namespace vantoli {

inline constexpr std::uint32_t BASS_CONFIG_BUFFER = 0;
inline constexpr std::uint32_t BASS_CONFIG_UPDATEPERIOD = 1;
inline constexpr std::uint32_t BASS_CONFIG_FLOATDSP = 9;
inline constexpr std::uint32_t BASS_CONFIG_NET_TIMEOUT = 11;
inline constexpr std::uint32_t BASS_CONFIG_NET_BUFFER = 12;
inline constexpr std::uint32_t BASS_CONFIG_NET_PREBUF = 15;
inline constexpr std::uint32_t BASS_CONFIG_DEV_BUFFER = 27;
inline constexpr std::uint32_t BASS_CONFIG_NET_READTIMEOUT = 37;
inline constexpr std::uint32_t BASS_CONFIG_OGG_PRESCAN = 47;
inline constexpr std::uint32_t BASS_CONFIG_NET_SEEK = 56;
inline constexpr std::uint32_t BASS_CONFIG_DOWNMIX = 80;
inline constexpr std::uint32_t BASS_DEVICE_STEREO = 0x8000;
inline constexpr std::uint32_t BASS_DEVICE_FREQ = 0x4000;
inline constexpr std::uint32_t BASS_DEVICE_ENABLED = 1;
inline constexpr std::uint32_t BASS_DEVICE_DEFAULT = 2;
inline constexpr std::uint32_t BASS_DEVICE_LOOPBACK = 8;
inline constexpr std::uint32_t BASS_FILE_NAME = 0;
inline constexpr std::uint32_t BASS_UNICODE = 0x80000000u;
inline constexpr std::uint32_t BASS_SAMPLE_FLOAT = 0x100;
inline constexpr std::uint32_t BASS_POS_BYTE = 0;
inline constexpr std::uint32_t BASS_POS_FLUSH = 0x1000000;
inline constexpr std::uint32_t BASS_POS_INEXACT = 0x8000000;
inline constexpr std::uint32_t BASS_POS_SCAN = 0x40000000;
inline constexpr std::uint32_t BASS_ACTIVE_STOPPED = 0;
inline constexpr std::uint32_t BASS_ACTIVE_PLAYING = 1;
inline constexpr std::uint32_t BASS_ACTIVE_STALLED = 2;
inline constexpr std::uint32_t BASS_ACTIVE_PAUSED = 3;
inline constexpr std::uint32_t BASS_ACTIVE_PAUSED_DEVICE = 4;
inline constexpr std::uint32_t BASS_ATTRIB_BUFFER = 13;
inline constexpr std::uint32_t BASS_ATTRIB_DOWNMIX = 21;
inline constexpr std::uint32_t BASS_DSP_FLOAT = 2;
// The stream procedure that asks BASS_StreamCreate for the device's final-mix stream: a pointer
// whose bits are all set but the lowest, never called.
inline void* const STREAMPROC_DEVICE = reinterpret_cast<void*>(~static_cast<std::uintptr_t>(1));
inline constexpr std::uint64_t BASS_UINT64_ERROR = ~static_cast<std::uint64_t>(0);
// The oldest library accepted: 2.4.18.0, major version 2.
inline constexpr std::uint32_t BASS_MIN_VERSION = 0x02041200;

// The bound functions, called by their BASS names (`api.dll.BASS_Init(...)`), with BASS's exact
// C types. Every one is required.
struct BassFunctions {
    std::uint32_t(VANTOLI_BASS_API* BASS_GetVersion)();
    std::int32_t(VANTOLI_BASS_API* BASS_ErrorGetCode)();
    std::int32_t(VANTOLI_BASS_API* BASS_SetConfig)(std::uint32_t option, std::uint32_t value);
    std::int32_t(VANTOLI_BASS_API* BASS_Start)();
    std::int32_t(VANTOLI_BASS_API* BASS_Stop)();
    std::int32_t(VANTOLI_BASS_API* BASS_Init)(std::int32_t device, std::uint32_t freq, std::uint32_t flags,
                                              void* window, void* guid);
    std::int32_t(VANTOLI_BASS_API* BASS_Free)();
    std::uint32_t(VANTOLI_BASS_API* BASS_GetDevice)();
    std::int32_t(VANTOLI_BASS_API* BASS_SetDevice)(std::uint32_t device);
    std::int32_t(VANTOLI_BASS_API* BASS_GetDeviceInfo)(std::uint32_t device, BASS_DEVICEINFO* info);
    std::int32_t(VANTOLI_BASS_API* BASS_GetInfo)(BASS_INFO* info);
    std::uint32_t(VANTOLI_BASS_API* BASS_StreamCreate)(std::uint32_t freq, std::uint32_t chans,
                                                       std::uint32_t flags, void* proc, void* user);
    std::uint32_t(VANTOLI_BASS_API* BASS_StreamCreateFile)(std::uint32_t filetype, const void* file,
                                                           std::uint64_t offset, std::uint64_t length,
                                                           std::uint32_t flags);
    std::uint32_t(VANTOLI_BASS_API* BASS_StreamCreateFileUser)(std::uint32_t system, std::uint32_t flags,
                                                               const BASS_FILEPROCS* procs, void* user);
    std::uint32_t(VANTOLI_BASS_API* BASS_StreamCreateURL)(const char* url, std::uint32_t offset,
                                                          std::uint32_t flags, void* proc, void* user);
    std::int32_t(VANTOLI_BASS_API* BASS_StreamFree)(std::uint32_t handle);
    std::int32_t(VANTOLI_BASS_API* BASS_ChannelGetInfo)(std::uint32_t handle, BASS_CHANNELINFO* info);
    std::uint64_t(VANTOLI_BASS_API* BASS_ChannelGetLength)(std::uint32_t handle, std::uint32_t mode);
    std::uint64_t(VANTOLI_BASS_API* BASS_ChannelGetPosition)(std::uint32_t handle, std::uint32_t mode);
    double(VANTOLI_BASS_API* BASS_ChannelBytes2Seconds)(std::uint32_t handle, std::uint64_t bytes);
    std::uint64_t(VANTOLI_BASS_API* BASS_ChannelSeconds2Bytes)(std::uint32_t handle, double seconds);
    std::int32_t(VANTOLI_BASS_API* BASS_ChannelSetPosition)(std::uint32_t handle, std::uint64_t position,
                                                            std::uint32_t mode);
    std::int32_t(VANTOLI_BASS_API* BASS_ChannelPlay)(std::uint32_t handle, std::int32_t restart);
    std::int32_t(VANTOLI_BASS_API* BASS_ChannelStop)(std::uint32_t handle);
    std::uint32_t(VANTOLI_BASS_API* BASS_ChannelIsActive)(std::uint32_t handle);
    std::int32_t(VANTOLI_BASS_API* BASS_ChannelSetAttribute)(std::uint32_t handle, std::uint32_t attrib,
                                                             float value);
    std::uint32_t(VANTOLI_BASS_API* BASS_ChannelSetDSPEx)(std::uint32_t handle, void* proc, void* user,
                                                          std::int32_t priority, std::uint32_t flags);
    std::int32_t(VANTOLI_BASS_API* BASS_ChannelRemoveDSP)(std::uint32_t handle, std::uint32_t dsp);
};

// BASS's name of an error code, without its BASS_ERROR_ prefix; "CODE_" and the number for a code
// BASS does not name.
std::string bass_error_name(int code);

// A BASS call that failed: "<operation> failed: BASS_ERROR_<name> (<code>)".
class BassError : public Error {
public:
    BassError(std::string operation, int code);
    const std::string operation;
    const int code;
};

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

// One loaded and checked BASS library. The library is never unloaded: BASS keeps threads of its
// own, and the back end that made this object may have handed BASS callbacks that must stay.
// No lock and no state that changes after construction: any thread may use it.
class BassApi {
public:
    // Searches (see find_bass_dll), loads the library by its absolute path, checks its version and
    // binds the functions. Throws IoError "libbass.so was not found", Error with the system's load
    // text, Error "BASS 2.4.18 or newer is required; found 0x........", or Error naming a missing
    // function.
    explicit BassApi(const std::string& dll_path = {});

    // The absolute, link-resolved path of the loaded library.
    const std::filesystem::path path;
    // Where the library's folder is registered for its dependencies; never used on this platform.
    const std::string _dll_directory;
    BassFunctions dll{};

    std::uint32_t version() const;
    std::int32_t error_code() const;
    // Returns when `result` is not zero; otherwise throws BassError(operation, error_code()).
    // Call it right after the call it checks.
    void require(std::int64_t result, std::string_view operation) const;
    // Text of a byte string from a BASS record: UTF-8 when it is valid UTF-8, else ISO-8859-1.
    static std::string decode_text(const char* value);
};

}  // namespace vantoli
