#pragma once

// The files storage put aside beside the state file of the running test's private home.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <map>

#include "vantoli/app/app_paths.h"

namespace vantoli::test {

// The folder of the state file.
inline QString data_folder() {
    return QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().parent_path().string());
}

// The state file and the one kept from the save before, which a start without a state file takes:
// the next start begins with no stored state.
inline void remove_state_files() {
    QFile::remove(QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().string()));
    QFile::remove(data_folder() + "/state-previous.bin");
}

// Every file put aside there, by name, with its bytes.
inline std::map<QString, QByteArray> set_aside_files() {
    std::map<QString, QByteArray> out;
    for (const QFileInfo& f : QDir(data_folder()).entryInfoList({"*-unreadable-*"}, QDir::Files)) {
        QFile in(f.filePath());
        out[f.fileName()] = in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }
    return out;
}

}  // namespace vantoli::test
