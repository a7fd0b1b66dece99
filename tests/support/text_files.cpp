/*
 * Moves whole files in and out of memory in binary mode, through the standard streams for
 * std::string and QFile for QByteArray, so no line ending is translated on the way.
 */
#include "support/text_files.h"

#include <QFile>

#include <fstream>
#include <sstream>

namespace vantoli {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

QByteArray whole_file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace vantoli
