#pragma once

// ZIP archives for tests, written with libzip: plain, under traditional PKWARE encryption or
// WinZip AES, with odd names, links and folders.

#include <QByteArray>
#include <QString>
#include <string>
#include <vector>

namespace vantoli::test {

struct ZipEntry {
    enum class Encryption { None, Pkware, Aes256 };
    enum class Kind { File, Folder, Link };
    std::string name;  // stored as given, "../" and leading "/" included
    QByteArray data;   // a link's target for Kind::Link
    Encryption encryption = Encryption::None;
    Kind kind = Kind::File;
};

// The archive's bytes; `password` encrypts the entries that ask for it. Throws on a libzip error.
QByteArray make_zip(const std::vector<ZipEntry>& entries, const QByteArray& password = {});

}  // namespace vantoli::test
