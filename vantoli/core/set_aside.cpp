#include "vantoli/core/set_aside.h"

#include <system_error>

#include "vantoli/core/atomic_file.h"
#include "vantoli/core/errors.h"

namespace vantoli {

namespace fs = std::filesystem;

namespace {

// Names taken in one second by earlier copies, before the search gives up: far more than a
// program that sets a file aside a few times a session could ever make.
constexpr int MAX_NAMES = 1000;

}  // namespace

fs::path set_aside_name(const fs::path& folder, const std::string& stem, const std::string& ext,
                        const QDateTime& when, int n) {
    std::string name = stem + "-unreadable-" + when.toString(QStringLiteral("yyyy-MM-dd-HHmmss")).toStdString();
    if (n > 1) name += "-" + std::to_string(n);
    return folder / (name + ext);
}

fs::path move_aside(const fs::path& file, const QDateTime& when) {
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const std::string stem = file.stem().string();
    const std::string ext = file.extension().string();
    for (int n = 1; n <= MAX_NAMES; ++n) {
        const fs::path to = set_aside_name(folder, stem, ext, when, n);
        std::error_code ec;
        if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) continue;
        try {
            // The folder is not synced here: the next write of the program's own file beside it
            // syncs it, and a rename lost to a power cut before that only brings the file back
            // under its old name, where it is found again.
            rename_no_replace(file, to);
            return to;
        } catch (const FileExistsError&) {
            continue;  // taken since the look: the next name
        }
    }
    throw IoError("no free name to put '" + file.string() + "' aside");
}

fs::path write_aside(const fs::path& folder, const std::string& stem, const std::string& ext, const QByteArray& bytes,
                     const QDateTime& when) {
    for (int n = 1; n <= MAX_NAMES; ++n) {
        const fs::path to = set_aside_name(folder, stem, ext, when, n);
        std::error_code ec;
        if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) continue;
        AtomicFileWriter out(to);
        out.write(bytes);
        try {
            out.commit_new();
            return to;
        } catch (const FileExistsError&) {
            continue;
        } catch (const IoError&) {
            // Only the folder's sync failed: the copy is there, as whole as a sync can make it.
            if (out.replaced()) return to;
            throw;
        }
    }
    throw IoError("no free name for a copy of '" + stem + "' in '" + folder.string() + "'");
}

}  // namespace vantoli
