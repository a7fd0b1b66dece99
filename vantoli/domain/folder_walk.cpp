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

// A folder that is gone is passed over, one that denies access is passed over and counted; any
// other listing failure ends the walk.
bool walk_gone(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}
bool walk_denied(const std::error_code& ec) { return ec == std::errc::permission_denied; }

[[noreturn]] void walk_listing_failed(const QString& dir, const std::error_code& ec) {
    throw IoError("cannot list " + dir.toStdString() + ": " + ec.message());
}

// A folder waiting its turn: its name on disk, its text as the listener reads it, and whether
// that text names it again (it and every folder above it have names that are text).
struct WalkFolder {
    fs::path raw;
    QString shown;
    bool nameable = true;
};

// One entry of a folder, keyed once for the sort.
struct WalkEntry {
    QString key;
    std::string raw;
    QString name;
    bool nameable = true;
};

bool walk_before(const WalkEntry& a, const WalkEntry& b) {
    if (const int c = a.key.compare(b.key); c != 0) return c < 0;
    return a.raw < b.raw;
}

WalkEntry walk_entry(std::string raw, bool folder_nameable) {
    std::optional<QString> text = walk_text_of(raw);
    const bool nameable = folder_nameable && text.has_value();
    // A name no text holds is still shown and sorted by what it reads as.
    QString name = text ? std::move(*text) : QFile::decodeName(QByteArray::fromStdString(raw));
    QString key = natural_sort_key(name);
    return WalkEntry{std::move(key), std::move(raw), std::move(name), nameable};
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

void WalkLeftOut::add(const QString& name, LeftOutWhy why) {
    ++count;
    if (names.size() >= NAMES_KEPT) return;
    names.push_back(name);
    whys.push_back(why);
}

void WalkLeftOut::add(const WalkLeftOut& other) {
    count += other.count;
    for (qsizetype i = 0; i < other.names.size() && names.size() < NAMES_KEPT; ++i) {
        names.push_back(other.names.at(i));
        whys.push_back(other.why_at(i));
    }
    errors += other.errors;
}

std::string WalkLeftOut::describe() const {
    std::string out = std::to_string(count) + (count == 1 ? " name" : " names") + " could not be opened: ";
    QStringList said;
    for (qsizetype i = 0; i < names.size(); ++i)
        said << (why_at(i) == LeftOutWhy::NameNotText ? names.at(i) + QStringLiteral(" (a name that is no UTF-8)")
                                                       : names.at(i));
    out += said.join(QStringLiteral(", ")).toStdString();
    if (count > names.size()) out += " and " + std::to_string(count - names.size()) + " more";
    if (!errors.isEmpty()) out += " (" + errors.join(QStringLiteral("; ")).toStdString() + ")";
    return out;
}

void walk_media_folder(const QString& folder, QStringList& out, bool recursive, const CancelToken& cancel,
                       WalkLeftOut* left_out) {
    WalkLeftOut unused;
    WalkLeftOut& lost = left_out ? *left_out : unused;
    // Depth first, without recursion (a deep tree needs no deep stack): the subfolders of a
    // folder go on the stack last-first, so the first of them is walked next, whole.
    const QByteArray native = QFile::encodeName(folder);
    std::vector<WalkFolder> stack{
        WalkFolder{fs::path(std::string(native.constData(), static_cast<std::size_t>(native.size()))), folder, true}};
    std::vector<WalkEntry> files, dirs, lost_here;
    while (!stack.empty()) {
        if (cancel.cancelled()) return;
        const WalkFolder dir = std::move(stack.back());
        stack.pop_back();
        files.clear();
        dirs.clear();
        lost_here.clear();
        std::error_code ec;
        fs::directory_iterator it(dir.raw, ec);
        if (ec) {
            if (walk_gone(ec)) continue;
            if (walk_denied(ec)) {
                lost.add(dir.shown);
                continue;
            }
            walk_listing_failed(dir.shown, ec);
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
            bool is_dir = fs::is_directory(st);
            bool is_file = fs::is_regular_file(st);
            std::string raw = it->path().filename().native();
            // The extension is tested on the name's bytes; only a media file's name is made text.
            const bool media = is_media_extension(walk_extension(raw));
            if (fs::is_symlink(st)) {
                // Never entered when it leads to a folder; taken under its own name when it leads
                // to a file; counted when it leads nowhere (gone, a loop, a folder we may not enter).
                std::error_code tec;
                const fs::file_status target = fs::status(it->path(), tec);
                if (tec || !fs::exists(target)) {
                    if (media) lost_here.push_back(walk_entry(std::move(raw), dir.nameable));
                    continue;
                }
                if (!fs::is_regular_file(target)) continue;
                is_file = true;
            }
            if (!is_dir && !is_file) continue;
            if (is_dir && !recursive) continue;
            if (!is_dir && !media) continue;
            WalkEntry e = walk_entry(std::move(raw), dir.nameable);
            if (is_dir)
                dirs.push_back(std::move(e));
            else
                (e.nameable ? files : lost_here).push_back(std::move(e));
        }
        if (ec) {
            if (walk_denied(ec)) lost.add(dir.shown);
            if (!walk_gone(ec) && !walk_denied(ec)) walk_listing_failed(dir.shown, ec);
            continue;
        }
        std::sort(files.begin(), files.end(), walk_before);
        std::sort(dirs.begin(), dirs.end(), walk_before);
        std::sort(lost_here.begin(), lost_here.end(), walk_before);
        const QString prefix = dir.shown.endsWith(QLatin1Char('/')) ? dir.shown : dir.shown + QLatin1Char('/');
        for (const WalkEntry& f : files) out.push_back(prefix + f.name);
        for (const WalkEntry& f : lost_here)
            lost.add(prefix + f.name, f.nameable ? LeftOutWhy::Unopenable : LeftOutWhy::NameNotText);
        for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
            stack.push_back(WalkFolder{dir.raw / d->raw, prefix + d->name, d->nameable});
    }
}

}  // namespace vantoli
