/*
 * Builds the archive with libzip as a file in a temporary directory and hands back that file's
 * bytes. Entries go in one after another, and links and encrypted entries get their marks right
 * after they are added. libzip writes the file when the archive is closed, so the reading comes
 * after that. The directory goes with the archive in it when the function ends, also by an
 * exception.
 */
#include "support/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include <QFile>
#include <QTemporaryDir>
#include <stdexcept>

namespace vantoli::test {

QByteArray make_zip(const std::vector<ZipEntry>& entries, const QByteArray& password) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/archive.zip";
    int err = 0;
    zip_t* za = zip_open(path.toStdString().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    // The reason is copied into a string first: libzip's text belongs to the archive handle, which
    // zip_discard frees.
    const auto fail = [&](const std::string& what) {
        const std::string why = zip_error_strerror(zip_get_error(za));
        zip_discard(za);
        throw std::runtime_error(what + ": " + why);
    };
    for (const ZipEntry& e : entries) {
        if (e.kind == ZipEntry::Kind::Folder) {
            if (zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) fail("zip_dir_add");
            continue;
        }
        // libzip reads the buffer when the archive is closed; the entries outlive that.
        zip_source_t* src = zip_source_buffer(za, e.data.constData(), static_cast<zip_uint64_t>(e.data.size()), 0);
        if (!src) fail("zip_source_buffer");
        const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            // The archive takes the source over once zip_file_add succeeds; after a failure it is
            // still ours to free.
            zip_source_free(src);
            fail("zip_file_add");
        }
        const auto i = static_cast<zip_uint64_t>(idx);
        // The upper 16 bits hold the Unix mode: S_IFLNK | 0777 is 0xA1FF, stored as 0xA1FF0000.
        if (e.kind == ZipEntry::Kind::Link &&
            zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16) != 0)
            fail("zip_file_set_external_attributes");
        if (e.encryption != ZipEntry::Encryption::None) {
            const zip_uint16_t method = e.encryption == ZipEntry::Encryption::Pkware ? ZIP_EM_TRAD_PKWARE : ZIP_EM_AES_256;
            if (zip_file_set_encryption(za, i, method, password.constData()) != 0) fail("zip_file_set_encryption");
        }
    }
    // A failed zip_close leaves the handle open, so `fail` can still read its error and discard
    // it.
    if (zip_close(za) != 0) fail("zip_close");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the archive");
    return f.readAll();
}

}  // namespace vantoli::test
