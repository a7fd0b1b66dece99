#include "vantoli/backend/bass/bass_api.h"

#include <QString>
#include <cstdlib>
#include <set>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vantoli {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> program_directory() {
    std::error_code ec;
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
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
    return fs::path(home) / text.substr(text.size() > 1 ? 2 : 1);
}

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
        resolved = fs::weakly_canonical(resolved, ec);
        if (ec) continue;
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
    return std::string(BASS_LIBRARY_FILE_NAME) + " was not found";
}

}  // namespace vantoli
