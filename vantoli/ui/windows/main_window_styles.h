#pragma once

// The desktop window's themes: a style id names a Qt style sheet, the built-in ones beside the
// program ("default", "light", "dark") or the listener's own file ("custom").

#include <QString>
#include <optional>

namespace vantoli {

inline constexpr const char* STYLE_DEFAULT = "default";
inline constexpr const char* STYLE_LIGHT = "light";
inline constexpr const char* STYLE_DARK = "dark";
inline constexpr const char* STYLE_CUSTOM = "custom";

// The id as the window compares it: trimmed, in lower case (" Dark " is "dark").
QString normalise_style_id(const QString& style_id);

// The sheet of a (normalised) id: the built-in file of "light" and "dark", `custom_path` for
// "custom", and the built-in default for every other id. `builtin_dir` is the built-in styles
// folder (none: the one beside the program).
QString style_path_for_id(const QString& style_id, const QString& custom_path,
                          const QString& builtin_dir = QString());

// The largest style sheet read. Qt's parse of a sheet takes memory and time far beyond its size (a
// sheet of 64 MiB held the window for most of a minute and took gigabytes); the program's own
// sheets are a few dozen KiB.
inline constexpr qint64 MAX_STYLE_SHEET_BYTES = 4LL * 1024 * 1024;

struct StyleSheetText {
    QString text;   // empty when the file does not exist: Qt's own look
    QString error;  // set when the file exists but cannot be read as UTF-8 text
};

// Reads a style sheet. A missing path or file gives an empty text and no error; a folder, anything
// else that is not a regular file (it is never waited on), a file larger than
// MAX_STYLE_SHEET_BYTES, an unreadable file or one that is not UTF-8 gives the error to show
// (translated in the context "MainWindow"). Any thread.
StyleSheetText read_style_sheet(const QString& path);

}  // namespace vantoli
