#pragma once

// Files the program puts aside instead of deleting them: a file of its own it can no longer read,
// or a copy of bytes it could not read. Each gets a new name in the folder, dated so the listener
// can tell when, and never the name of an earlier one:
// "<stem>-unreadable-<yyyy-MM-dd-HHmmss><ext>", then "...-HHmmss-2<ext>" and so on.

#include <QByteArray>
#include <QDateTime>
#include <filesystem>
#include <string>

namespace vantoli {

// The `n`th name for a file put aside at `when` (local time), 1 the first.
std::filesystem::path set_aside_name(const std::filesystem::path& folder, const std::string& stem,
                                     const std::string& ext, const QDateTime& when, int n = 1);

// Gives `file` a new dated name in its own folder, with its own stem and extension, never over a
// file that exists; returns the new path. Throws IoError, the file then keeping its name.
std::filesystem::path move_aside(const std::filesystem::path& file,
                                 const QDateTime& when = QDateTime::currentDateTime());

// Writes `bytes` to a new dated file in `folder` through the atomic writer (the folder is made
// when missing), never over a file that exists; returns its path. Throws IoError.
std::filesystem::path write_aside(const std::filesystem::path& folder, const std::string& stem,
                                  const std::string& ext, const QByteArray& bytes,
                                  const QDateTime& when = QDateTime::currentDateTime());

}  // namespace vantoli
