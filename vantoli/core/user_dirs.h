#pragma once

#include <filesystem>

// The per-user base folders and the folder creation every layer uses below them. They sit at
// the bottom layer so that a service can keep files of its own there without knowing the
// application around it.
namespace vantoli {

using Path = std::filesystem::path;

inline constexpr const char* APP_NAME = "Vantoli";
inline constexpr const char* APP_AUTHOR = "Doranvelt";

// The per-user base folders (on Linux the XDG data, configuration and cache folders), absolute,
// worked out once on first use and fixed for the rest of the run.
const Path& USER_DATA_DIR();
const Path& USER_CONFIG_DIR();
const Path& USER_CACHE_DIR();
const Path& USER_LOG_DIR();

// Create the folder (or the folder holding the file) with every missing parent; an existing
// folder is fine. Each returns the path it was given and throws std::filesystem::filesystem_error
// when a folder cannot be created.
const Path& ensure_dir(const Path& path);
const Path& ensure_parent(const Path& path);

}  // namespace vantoli
