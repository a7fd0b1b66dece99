/*
 * Finds the BASS library on disk, loads it and turns its C functions into a checked table that the
 * rest of the program calls through. Candidate paths are resolved and tested first, without
 * loading anything, and the BassApi constructor runs the same search before it opens the file. It
 * then binds the version function, checks the version and binds the remaining functions, so an
 * object that exists has a full table. Later failures are reported through require, which turns
 * BASS's error code into a BassError with a readable name.
 */
#include "vantoli/backend/bass/bass_api.h"

#include <QString>
#include <QStringDecoder>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <type_traits>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vantoli {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> program_directory() {
    std::error_code ec;
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // On truncation the call returns the buffer size, so a count that reaches it means the path is
    // incomplete.
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    buffer.resize(n);
    fs::path exe = fs::weakly_canonical(fs::path(buffer), ec);
#else
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
#endif
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

fs::path expand_home(const fs::path& path) {
    const std::string text = path.string();
    if (text.empty() || text[0] != '~') return path;
    if (text.size() > 1 && text[1] != '/' && text[1] != '\\') return path;  // ~user: left alone
    const char* home = std::getenv("HOME");
    if (!home || !*home) return path;
    // The slash after the tilde is dropped too: "~/lib/x.so" leaves "lib/x.so". With the slash
    // kept, the right side would be absolute and the path operator would discard the home folder.
    // A lone "~" leaves an empty remainder.
    return fs::path(home) / text.substr(text.size() > 1 ? 2 : 1);
}

// Spelling under which find_bass_dll remembers a path. Windows file names ignore case, so there
// two spellings that differ only in case or slash direction count as one.
std::string search_key(const fs::path& resolved) {
#ifdef _WIN32
    QString key = QString::fromStdWString(resolved.wstring()).toLower();
    key.replace('/', '\\');
    return key.toStdString();
#else
    return resolved.string();
#endif
}

}  // namespace

std::vector<fs::path> bass_library_candidates(const std::string& explicit_path) {
    std::vector<fs::path> out;
    if (!explicit_path.empty()) out.emplace_back(explicit_path);
    if (const char* env = std::getenv("VANTOLI_BASS_DLL")) {
        const QString trimmed = QString::fromLocal8Bit(env).trimmed();
        if (!trimmed.isEmpty()) out.emplace_back(trimmed.toLocal8Bit().toStdString());
    }
    if (auto dir = program_directory()) out.push_back(*dir / BASS_LIBRARY_FILE_NAME);
    return out;
}

std::optional<fs::path> find_bass_dll(const std::string& explicit_path) {
    std::set<std::string> seen;
    for (const fs::path& candidate : bass_library_candidates(explicit_path)) {
        std::error_code ec;
        fs::path resolved = fs::absolute(expand_home(candidate), ec);
        if (ec) continue;
        // Accepts paths that do not exist, so a missing file is turned down by the regular-file
        // test below and not here. The path is made absolute first because a relative one with no
        // existing part would stay relative.
        resolved = fs::weakly_canonical(resolved, ec);
        if (ec) continue;
        // Different candidates can lead to the same file, for instance through a link; it is
        // tested once.
        if (!seen.insert(search_key(resolved)).second) continue;
        if (fs::is_regular_file(resolved, ec)) return resolved;
    }
    return std::nullopt;
}

std::string bass_unavailable_reason(const std::string& explicit_path) {
    if constexpr (sizeof(void*) != 8) {
        return "the BASS library needs a 64-bit process";
    }
    try {
        if (find_bass_dll(explicit_path)) return {};
    } catch (...) {
        // A search that fails in an unforeseen way finds nothing.
    }
    // Reserved, then appended: on the short-string buffer GCC 12 warns falsely (array-bounds).
    std::string reason;
    reason.reserve(64);
    reason.append(BASS_LIBRARY_FILE_NAME).append(" was not found");
    return reason;
}

namespace {

const std::map<int, const char*>& error_names() {
    static const std::map<int, const char*> names = {
        {-1, "UNKNOWN"},  {0, "OK"},          {1, "MEM"},        {2, "FILEOPEN"},      {3, "DRIVER"},
        {4, "BUFLOST"},   {5, "HANDLE"},      {6, "FORMAT"},     {7, "POSITION"},      {8, "INIT"},
        {9, "START"},     {14, "ALREADY"},    {18, "NOCHAN"},    {19, "ILLTYPE"},      {20, "ILLPARAM"},
        {21, "NO3D"},     {22, "NOEAX"},      {23, "DEVICE"},    {24, "NOPLAY"},       {25, "FREQ"},
        {27, "NOTFILE"},  {29, "NOHW"},       {31, "EMPTY"},     {32, "NONET"},        {33, "CREATE"},
        {34, "NOFX"},     {37, "NOTAVAIL"},   {38, "DECODE"},    {39, "DX"},           {40, "TIMEOUT"},
        {41, "FILEFORM"}, {42, "SPEAKER"},    {43, "VERSION"},   {44, "CODEC"},        {45, "ENDED"},
        {46, "BUSY"},     {47, "UNSTREAMABLE"}, {48, "PROTOCOL"}, {49, "DENIED"},      {50, "FREEING"},
        {51, "CANCEL"},
    };
    return names;
}

std::filesystem::path locate_library(const std::string& dll_path) {
    auto found = find_bass_dll(dll_path);
    // Here the missing file is reported before the process width, the reverse of
    // bass_unavailable_reason.
    if (!found) throw IoError(std::string(BASS_LIBRARY_FILE_NAME) + " was not found");
    if constexpr (sizeof(void*) != 8) throw Error("the BASS library needs a 64-bit process");
    return *found;
}

// The platform's loader: load by absolute path, look a function up. Failures carry the loader's
// own text where it has one.
#ifdef _WIN32
void* open_library(const std::filesystem::path& file) {
    // With an absolute path this flag makes Windows look for the library's own dependencies in the
    // library's folder instead of the program's.
    HMODULE module = ::LoadLibraryExW(file.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        throw Error("cannot load " + file.string() + " (error " + std::to_string(::GetLastError()) + ")");
    return reinterpret_cast<void*>(module);
}
void* find_symbol(void* library, const std::filesystem::path& file, const char* name) {
    FARPROC symbol = ::GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    if (!symbol) throw Error(file.string() + ": function not found: " + name);
    return reinterpret_cast<void*>(symbol);
}
#else
std::string last_dl_error(const std::string& fallback) {
    // Reading the text also clears it, and it is null when no error is pending. Callers clear it
    // before their own call so that an older failure is not reported as theirs.
    const char* text = ::dlerror();
    return text && *text ? std::string(text) : fallback;
}
void* open_library(const std::filesystem::path& file) {
    ::dlerror();
    // RTLD_NOW makes unresolved functions fail here instead of at a first call during playback;
    // RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw Error(last_dl_error("cannot load " + file.string()));
    return handle;
}
void* find_symbol(void* library, const std::filesystem::path& file, const char* name) {
    ::dlerror();
    void* symbol = ::dlsym(library, name);
    if (!symbol) throw Error(last_dl_error(file.string() + ": undefined symbol: " + name));
    return symbol;
}
#endif

}  // namespace

std::string bass_error_name(int code) {
    const auto& names = error_names();
    const auto it = names.find(code);
    // Code 5 gives "HANDLE"; 26, which the table lacks, gives "CODE_26".
    return it != names.end() ? std::string(it->second) : "CODE_" + std::to_string(code);
}

// The base class is built first and reads operation_text before the member initialiser moves it
// away. "BASS_Init" with 14 reads "BASS_Init failed: BASS_ERROR_ALREADY (14)".
BassError::BassError(std::string operation_text, int error_code)
    : Error(operation_text + " failed: BASS_ERROR_" + bass_error_name(error_code) + " (" +
            std::to_string(error_code) + ")"),
      operation(std::move(operation_text)),
      code(error_code) {}

BassApi::BassApi(const std::string& dll_path) : path(locate_library(dll_path)) {
    // Never closed: BASS runs threads and calls back into the program for the process's life.
    void* library = open_library(path);
    // The slot's declared type supplies the cast, so the signature in BassFunctions must match the
    // library's exactly; nothing checks it at run time. A missing function throws and ends the
    // construction.
    const auto bind = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(find_symbol(library, path, name));
    };
    // Bound ahead of the others so that an old library is reported by its version and not by some
    // function it lacks.
    bind(dll.BASS_GetVersion, "BASS_GetVersion");
    const std::uint32_t found = version();
    // The top byte is the major version: 0x02041100 is below the minimum, while 0x03000000 is
    // above it but has major 3, and both are refused.
    if (found < BASS_MIN_VERSION || (found >> 24) != 2) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", found);
        throw Error(std::string("BASS 2.4.18 or newer is required; found 0x") + hex);
    }
// One name serves as both the member and the looked-up symbol, so the two cannot differ. A
// function added to BassFunctions needs a line here, or its pointer stays null.
#define VANTOLI_BIND(name) bind(dll.name, #name)
    VANTOLI_BIND(BASS_GetVersion);
    VANTOLI_BIND(BASS_ErrorGetCode);
    VANTOLI_BIND(BASS_SetConfig);
    VANTOLI_BIND(BASS_Start);
    VANTOLI_BIND(BASS_Stop);
    VANTOLI_BIND(BASS_Init);
    VANTOLI_BIND(BASS_Free);
    VANTOLI_BIND(BASS_GetDevice);
    VANTOLI_BIND(BASS_SetDevice);
    VANTOLI_BIND(BASS_GetDeviceInfo);
    VANTOLI_BIND(BASS_GetInfo);
    VANTOLI_BIND(BASS_StreamCreate);
    VANTOLI_BIND(BASS_StreamCreateFile);
    VANTOLI_BIND(BASS_StreamCreateFileUser);
    VANTOLI_BIND(BASS_StreamCreateURL);
    VANTOLI_BIND(BASS_StreamFree);
    VANTOLI_BIND(BASS_ChannelGetInfo);
    VANTOLI_BIND(BASS_ChannelGetLength);
    VANTOLI_BIND(BASS_ChannelGetPosition);
    VANTOLI_BIND(BASS_ChannelBytes2Seconds);
    VANTOLI_BIND(BASS_ChannelSeconds2Bytes);
    VANTOLI_BIND(BASS_ChannelSetPosition);
    VANTOLI_BIND(BASS_ChannelPlay);
    VANTOLI_BIND(BASS_ChannelStop);
    VANTOLI_BIND(BASS_ChannelIsActive);
    VANTOLI_BIND(BASS_ChannelSetAttribute);
    VANTOLI_BIND(BASS_ChannelSetDSPEx);
    VANTOLI_BIND(BASS_ChannelRemoveDSP);
#undef VANTOLI_BIND
}

std::uint32_t BassApi::version() const { return dll.BASS_GetVersion(); }

std::int32_t BassApi::error_code() const { return dll.BASS_ErrorGetCode(); }

void BassApi::require(std::int64_t result, std::string_view operation) const {
    // Only zero counts as failure. BASS_UINT64_ERROR arrives here as -1 and passes, so calls that
    // return it need their own comparison.
    if (result != 0) return;
    throw BassError(std::string(operation), error_code());
}

std::string BassApi::decode_text(const char* value) {
    if (!value || !*value) return {};
    const QByteArray bytes(value);
    // Stateless makes a sequence cut off at the end of the text an error instead of being held for
    // a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens on conversion to QString, so the type must be spelled out: with auto,
    // hasError would be asked before any byte was decoded. A lone byte 0xE9 sets the error and
    // becomes "é" through the fallback.
    const QString text = utf8.decode(bytes);
    if (!utf8.hasError()) return text.toStdString();
    // Every byte string is valid ISO-8859-1.
    return QString::fromLatin1(bytes).toStdString();
}

}  // namespace vantoli
