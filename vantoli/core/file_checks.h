#pragma once

#include <QStringView>

namespace vantoli {

// What is at a path, asked of the system without following Qt's file-info caches. A path with a
// NUL in it names nothing: the system would read only the part before it.
bool path_exists(QStringView path);
bool path_is_file(QStringView path);
bool path_is_directory(QStringView path);

}  // namespace vantoli
