#pragma once

// Writers of one playlist as an M3U, PLS, XSPF file or CUE sheet. Each answers the whole file:
// UTF-8 without a byte-order mark, every line ended by one line feed. Covers that are local image
// files travel inline, as data URIs, so the file shows them on another machine.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vantoli/core/logger.h"

namespace vantoli {

// One track as a writer receives it.
struct ExportTrack {
    QString path;  // a local path, an address or a segment reference, written unchanged
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;
    QString cover_ref;

    bool operator==(const ExportTrack&) const = default;
};

// The references written for covers during one file's export, by trimmed reference.
using CoverCache = std::unordered_map<QString, QString>;

inline constexpr std::int64_t EXPORT_MAX_EMBEDDED_COVER_BYTES = 16777216;

// A line-based file cannot carry a line break in a path as it stands, nor a CUE sheet a double
// quote in a file name: a local file's path that holds one is written as its file address
// (`file_url_for_path`), which the readers turn back into the same path, and any other such path
// (an address, a relative path) is left out with a warning to `logger`. XSPF writes every local
// file's path as its file address.
QByteArray export_m3u(const std::vector<ExportTrack>& tracks, bool utf8 = false,
                      const LoggerPtr& logger = {});
QByteArray export_pls(const std::vector<ExportTrack>& tracks, const LoggerPtr& logger = {});
QByteArray export_xspf(const QString& name, const std::vector<ExportTrack>& tracks);
QByteArray export_cue(const QString& name, const std::vector<ExportTrack>& tracks,
                      const LoggerPtr& logger = {});

// The "file:" address of a local absolute path (one leading "/", or a drive letter with a
// separator, whose backslashes become slashes), as other players write them: every byte of its
// UTF-8 other than letters, digits, "-", ".", "_", "~" and "/" percent-encoded, and a segment
// suffix ("#t=<start>,<end>") kept as the address's fragment. "" for any other path.
QString file_url_for_path(const QString& path);

// Whether the path is an address of a network source.
bool _is_stream(const QString& path);
// The name without surrounding blanks; "Playlist" when nothing is left.
QString _safe_name(const QString& name);
// The image type of a file by its name, else by its first bytes; "" when neither tells.
QString _image_mime(const QString& path, const QByteArray& data);
// The reference to write for a cover: a local image file of 1 byte to 16 MiB becomes a data URI;
// data URIs, addresses and everything that cannot be read stay as they are. Each reference is
// read once per cache.
QString _portable_cover_ref(const QString& cover_ref, CoverCache& cache);
// The XML text of a value; characters XML 1.0 does not allow are left out.
QString _escape_xspf(const QString& s);
// Seconds as CUE time "mm:ss:ff" (75 frames a second).
QString _sec_to_cue_time(double sec);

}  // namespace vantoli
