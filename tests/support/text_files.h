#pragma once

#include <QByteArray>
#include <QString>
#include <filesystem>
#include <string>

namespace vantoli {

// A whole file as bytes in a string; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Replaces the file's content with `text`, byte for byte.
void write_text(const std::filesystem::path& path, const std::string& text);
// A whole file as bytes; empty when it cannot be read.
QByteArray whole_file_bytes(const QString& path);

}  // namespace vantoli
