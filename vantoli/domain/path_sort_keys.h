#pragma once

// The keys a sort by file name, or by folder and file name, compares: built once for a track's
// path, the first time a sort needs them, so that a sort after it only compares them.
//
// A key folds letter case and turns every run of digits into a form that compares by value (a
// '0' marker, the count of significant digits, then those digits), so "Chapter 2" comes before
// "Chapter 10". A segment reference ("<path>#t=<start>,<end>") is keyed by its file, and its start
// orders the segments of one file.

#include <QString>
#include <QStringView>
#include <cstdint>

namespace vantoli {

// The key of a name or folder alone: the text with letter case folded and every digit run
// replaced by a form that compares by value (a '0' marker, so a number still sorts where a digit
// would, the count of significant digits, then those digits). Keys compare code unit by code
// unit; names that differ only in case or in leading zeros get the same key.
QString natural_sort_key(QStringView text);

struct PathSortKeys {
    QString folder;  // the folder's key; the tracks of one folder share one copy
    QString name;    // the file name's key
    double start = 0.0;

    // The folder-and-name order compares the folder's key, a '\0' below every character, then
    // the name's key: the text of that key, or of the name's key alone.
    QString text(bool with_folder) const;
};

// Builds the keys; the folder key of the last path it keyed is reused (and shared) while the
// folder stays the same, as it does along the tracks of one folder.
class PathSortKeyMaker {
public:
    PathSortKeys make(const QString& path);

private:
    QString _folder;
    QString _folder_key;
    bool _set = false;
};

// The keys as views, for a sort that compares them many times: valid while the keys live.
struct PathSortKeyView {
    QStringView folder;
    QStringView name;
    double start = 0.0;

    PathSortKeyView() = default;
    explicit PathSortKeyView(const PathSortKeys& k) : folder(k.folder), name(k.name), start(k.start) {}
};

// <0, 0 or >0 as a's key text compares with b's (code unit by code unit), without building
// either; the segment start is not compared.
int compare_path_sort_keys(PathSortKeyView a, PathSortKeyView b, bool with_folder);
inline int compare_path_sort_keys(const PathSortKeys& a, const PathSortKeys& b, bool with_folder) {
    return compare_path_sort_keys(PathSortKeyView(a), PathSortKeyView(b), with_folder);
}

}  // namespace vantoli
