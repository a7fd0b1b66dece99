#pragma once

// The one walk of a book folder, for every way of adding one (the desktop window's folder dialog
// and drops, the command line), so that one folder always gives one order of chapters.
//
// Within each folder its own media files come first, then each subfolder with its whole tree,
// one after the other. Files and subfolders are both taken in natural order: letter case folded
// and every run of digits compared by its value, so "Chapter 2" comes before "Chapter 10" and
// "cd1" before "CD2"; names that still compare equal ("a.mp3" and "A.mp3", "1.mp3" and
// "01.mp3") go in the order of their bytes, so the order never depends on how the file system
// lists a folder. A link to a file counts as a file of its folder, under its own name, wherever
// its target lies: a book is often a folder of links to chapters kept elsewhere. A link to a
// folder is never entered, so a loop ends. Only regular files count (directly or through a link).
//
// A chapter the walk finds but cannot hand on is never left out silently: it is counted in the
// walk's `WalkLeftOut`, for the caller to say once. That is a link whose target is gone, a loop
// of links, a folder that denies access, and a name whose bytes are no UTF-8: Qt names files by
// UTF-8 text on this platform whatever the locale, so no path the program builds (for playing,
// tags or the saved playlists) can name such a file again; the chapters below a folder of such a
// name count the same way.
//
// A walk reads the disk and may take seconds on a cold or network one: callers run it off the
// GUI thread and the bus thread.

#include <QString>
#include <QStringList>
#include <QStringView>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantoli/core/cancel_token.h"

namespace vantoli {

// Audio files and playlist files, by their extension in lower case.
inline constexpr std::array<std::string_view, 11> AUDIO_FILE_EXTS = {
    ".mp3", ".flac", ".wav", ".aac", ".m4a", ".m4b", ".ogg", ".opus", ".wma", ".aiff", ".alac"};
inline constexpr std::array<std::string_view, 5> PLAYLIST_FILE_EXTS = {".m3u", ".m3u8", ".pls", ".xspf", ".cue"};

// Whether a file name ends in one of the extensions above, in any letter case. The extension
// runs from the name's last dot; dots that begin the name start none (".mp3" has none,
// "a..mp3" has ".mp3").
bool is_media_file_name(QStringView name);

// <0, 0 or >0 as name `a` comes before, with or after `b` in the walk's order (0 only for equal
// texts).
int compare_walk_names(const QString& a, const QString& b);

// Why a name was left out, where the listener can be told more than that it could not be
// opened: a name whose bytes are no text here (above), which no path of the program can name.
enum class LeftOutWhy { Unopenable, NameNotText };

// What a walk, or a collection of named paths, could not take: how many, and the first few as
// the listener would read them (bytes that are no text shown as U+FFFD), in the walk's order,
// each with why.
struct WalkLeftOut {
    static constexpr int NAMES_KEPT = 10;
    std::int64_t count = 0;
    QStringList names;
    // Beside each of `names`.
    std::vector<LeftOutWhy> whys;
    // Why a folder among them could not be listed, for the log (the listener is told the name).
    QStringList errors;

    bool empty() const { return count == 0; }
    // Why the `i`th of `names` was left out.
    LeftOutWhy why_at(qsizetype i) const {
        return i >= 0 && static_cast<std::size_t>(i) < whys.size() ? whys[static_cast<std::size_t>(i)]
                                                                   : LeftOutWhy::Unopenable;
    }
    void add(const QString& name, LeftOutWhy why = LeftOutWhy::Unopenable);
    void add(const WalkLeftOut& other);
    // One line for the log: the count, then the names kept, how many more, and the errors.
    std::string describe() const;
};

// Appends the media files below `folder` (a path as text) to `out`, each as `folder`, a slash and
// the path below it; with `recursive` false only the folder's own files. What it finds but cannot
// take goes to `left_out` when given. A folder that is gone is skipped; one that denies access is
// skipped and counted. Any other failure to list a folder throws IoError, after the files found
// before it were appended. A cancelled token ends the walk at once, with what was found.
void walk_media_folder(const QString& folder, QStringList& out, bool recursive = true,
                       const CancelToken& cancel = CancelToken(), WalkLeftOut* left_out = nullptr);

}  // namespace vantoli
