#include "vantoli/domain/folder_walk.h"

#include <QFile>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vantoli/core/errors.h"
#include "vantoli/domain/path_sort_keys.h"

namespace vantoli {

namespace {

namespace fs = std::filesystem;

// How many entries of one folder are read between two looks at the cancel token.
constexpr int WALK_CANCEL_CHECK_ENTRIES = 256;

char ascii_folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The extension's bytes as the rule has it: from the last dot, none when only leading dots
// come before it. Every listed extension is ASCII, so bytes and text agree.
std::string_view walk_extension(std::string_view name) {
    const std::size_t first = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    if (first == std::string_view::npos || dot == std::string_view::npos || dot < first) return {};
    return name.substr(dot);
}

bool is_media_extension(std::string_view ext) {
    if (ext.size() < 2 || ext.size() > 5) return false;
    char low[8];
    for (std::size_t i = 0; i < ext.size(); ++i) low[i] = ascii_folded(ext[i]);
    const std::string_view folded(low, ext.size());
    return std::find(AUDIO_FILE_EXTS.begin(), AUDIO_FILE_EXTS.end(), folded) != AUDIO_FILE_EXTS.end() ||
           std::find(PLAYLIST_FILE_EXTS.begin(), PLAYLIST_FILE_EXTS.end(), folded) != PLAYLIST_FILE_EXTS.end();
}

// A file system name as text, when the text names it again; none otherwise.
std::optional<QString> walk_text_of(const std::string& raw) {
    const QByteArray bytes = QByteArray::fromRawData(raw.data(), static_cast<qsizetype>(raw.size()));
    QString text = QFile::decodeName(bytes);
    if (QFile::encodeName(text) != bytes) return std::nullopt;
    return text;
}

// A folder that is gone or denies access is passed over; any other listing failure ends the walk.
bool walk_skippable(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::no_such_file_or_directory ||
           ec == std::errc::not_a_directory;
}

[[noreturn]] void walk_listing_failed(const QString& dir, const std::error_code& ec) {
    throw IoError("cannot list " + dir.toStdString() + ": " + ec.message());
}

// One entry of a folder, keyed once for the sort.
struct WalkEntry {
    QString key;
    std::string raw;
    QString name;
};

bool walk_before(const WalkEntry& a, const WalkEntry& b) {
    if (const int c = a.key.compare(b.key); c != 0) return c < 0;
    return a.raw < b.raw;
}

}  // namespace

bool is_media_file_name(QStringView name) {
    const QByteArray bytes = name.toUtf8();
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return is_media_extension(walk_extension(text));
}

int compare_walk_names(const QString& a, const QString& b) {
    if (const int c = natural_sort_key(a).compare(natural_sort_key(b)); c != 0) return c;
    const QByteArray ra = QFile::encodeName(a), rb = QFile::encodeName(b);
    return ra < rb ? -1 : (rb < ra ? 1 : 0);
}

void walk_media_folder(const QString& folder, QStringList& out, bool recursive, const CancelToken& cancel) {
    // Depth first, without recursion (a deep tree needs no deep stack): the subfolders of a
    // folder go on the stack last-first, so the first of them is walked next, whole.
    std::vector<QString> stack{folder};
    std::vector<WalkEntry> files, dirs;
    while (!stack.empty()) {
        if (cancel.cancelled()) return;
        const QString dir = std::move(stack.back());
        stack.pop_back();
        files.clear();
        dirs.clear();
        const QByteArray native = QFile::encodeName(dir);
        const fs::path path(std::string(native.constData(), static_cast<std::size_t>(native.size())));
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) {
            if (walk_skippable(ec)) continue;
            walk_listing_failed(dir, ec);
        }
        int since_check = 0;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            if (++since_check == WALK_CANCEL_CHECK_ENTRIES) {
                since_check = 0;
                if (cancel.cancelled()) return;
            }
            std::error_code sec;
            const fs::file_status st = it->symlink_status(sec);  // the listing's own type: no link followed
            if (sec) continue;                                   // gone since it was listed
            const bool is_dir = fs::is_directory(st);
            if (!is_dir && !fs::is_regular_file(st)) continue;
            if (is_dir && !recursive) continue;
            std::string raw = it->path().filename().native();
            // The extension is tested on the name's bytes; only a media file's name is made text.
            if (!is_dir && !is_media_extension(walk_extension(raw))) continue;
            std::optional<QString> name = walk_text_of(raw);
            if (!name) continue;
            WalkEntry e{natural_sort_key(*name), std::move(raw), std::move(*name)};
            (is_dir ? dirs : files).push_back(std::move(e));
        }
        if (ec) {
            if (!walk_skippable(ec)) walk_listing_failed(dir, ec);
            continue;
        }
        std::sort(files.begin(), files.end(), walk_before);
        std::sort(dirs.begin(), dirs.end(), walk_before);
        const QString prefix = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
        for (const WalkEntry& f : files) out.push_back(prefix + f.name);
        for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) stack.push_back(prefix + d->name);
    }
}

}  // namespace vantoli
