// The cover of the playing track: what is known at once, and the slow lookup in the file's tags
// and its folder, which runs on copies so that it may run beside the state's thread.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <map>

#include "vantoli/backend/cache/media_source.h"
#include "vantoli/core/file_checks.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

namespace {

// Finds a track's cover in two stages. The quick one reads the cover overrides and the track
// record, and its empty optional sends the caller on to the slow one. That works from a job of
// copies: it asks the scanner for the embedded picture, then ranks the images beside the file,
// using the artist and album the scanner returned. A cover marked to be remembered is written to
// the track record, so that the next quick stage answers without touching a file.
constexpr std::array<const char*, 6> IMAGE_EXTS = {".jpg", ".jpeg", ".png", ".webp", ".bmp", ".gif"};
// Order is rank here and in the extensions, the name counting first: cover.gif beats folder.jpg.
// Entries must stay lower case, as they are compared with lower-cased names.
constexpr std::array<const char*, 6> PREFERRED_NAMES = {"cover", "folder", "front", "album", "artwork", "thumb"};

// The last extension of a file name, lower-cased; a name's leading dots start none.
QString last_ext_lower(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    qsizetype lead = 0;
    while (lead < name.size() && name[lead] == u'.') ++lead;
    // "a.b.JPG" gives ".jpg"; ".jpg" alone gives "", since its dot lies within the leading ones.
    return dot > lead ? name.mid(dot).toLower() : QString();
}

QString stem_of(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    qsizetype lead = 0;
    while (lead < name.size() && name[lead] == u'.') ++lead;
    return dot > lead ? name.left(dot) : name;
}

bool is_image_ext(const QString& ext) {
    return std::any_of(IMAGE_EXTS.begin(), IMAGE_EXTS.end(), [&](const char* e) { return ext == QLatin1String(e); });
}

// Lower case; every run of characters other than ASCII digits and letters and the basic
// Cyrillic letters becomes one space; no space at either end.
QString normalise_words(const QString& text) {
    const QString lower = text.toLower();
    QString out;
    out.reserve(lower.size());
    bool gap = false;
    for (const QChar c : lower) {
        const char16_t u = c.unicode();
        const bool word = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                          (u >= 0x0410 && u <= 0x044F);
        if (word) {
            // A gap is written only once another word character follows, which keeps both ends
            // free of spaces: "_Pink-Floyd (1977)" becomes "pink floyd 1977".
            if (gap && !out.isEmpty()) out += u' ';
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out;
}

QString absolute_in(const QString& folder, const QString& name) {
    return QDir::cleanPath(QFileInfo(folder + u'/' + name).absoluteFilePath());
}

// The folder that holds a path, as the platform's dirname gives it ("" for a bare name).
QString folder_of(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0) return QString();
    qsizetype end = slash + 1;
    while (end > 0 && path[end - 1] == u'/') --end;
    // Repeated slashes before the name are dropped, so "music//a.flac" gives "music". When nothing
    // but slashes precedes the name they are kept, so "/a.flac" gives "/" and not the "" of a bare
    // name.
    return end == 0 ? path.left(slash + 1) : path.left(end);
}

}  // namespace

std::optional<QString> PlaylistsService::immediate_now_playing_cover(std::int64_t playlist_id,
                                                                     std::int64_t track_id,
                                                                     const QString&) const {
    if (track_id <= 0 || !_core->find_playlist(playlist_id)) return QString();
    QString cover;
    // An override that is present but empty does not hide the track's own cover.
    if (const auto it = _core->cover_overrides().find(track_id); it != _core->cover_overrides().end()) cover = it->second;
    if (cover.isEmpty())
        if (const TrackRef* t = _core->state()._track_index.find(track_id)) cover = t->cover_ref;
    if (!cover.isEmpty()) return cover;
    return std::nullopt;
}

NowPlayingCoverJob PlaylistsService::now_playing_cover_job(std::int64_t playlist_id, std::int64_t track_id,
                                                           const QString& path) const {
    NowPlayingCoverJob job;
    job.playlist_id = playlist_id;
    job.track_id = track_id;
    job.path = path;
    job.metadata = _metadata;
    job.logger = _logger;
    // An id the index lacks still makes a usable job: the lookup can go by the asked path, but its
    // result is not marked to be remembered.
    if (const TrackRef* t = _core->state()._track_index.find(track_id)) {
        job.track_known = true;
        job.track_path = t->path;
        job.track_cover_ref = t->cover_ref;
    }
    return job;
}

FoundCover PlaylistsService::resolve_cover_job(const NowPlayingCoverJob& job) {
    try {
        QString artist;
        QString album;
        QString cover;
        // A guard of its own, so that a failing scanner costs only the embedded picture and the
        // search goes on with whatever artist and album were set.
        try {
            if (job.metadata) {
                const MetadataEntry e = job.metadata->force_read_cover(job.track_id, job.path);
                artist = e.artist;
                album = e.album;
                cover = e.cover_ref;
            }
        } catch (...) {
            // The scanner answers an unreadable file with an entry of its own, so what gets here
            // is a fault; the folder may still hold a cover.
            log_current_error(job.logger, LogLevel::Warning, "[PLAYLISTS] ",
                              "the embedded cover of track " + std::to_string(job.track_id) + " could not be read");
            cover.clear();
        }
        if (!cover.isEmpty()) return FoundCover{cover, job.track_known};
        // The record holds this cover already, so there is nothing to store.
        if (job.track_known && !job.track_cover_ref.isEmpty()) return FoundCover{job.track_cover_ref, false};
        const QString where = !job.path.isEmpty() ? job.path : (job.track_known ? job.track_path : QString());
        cover = _find_folder_cover_for_path(where, artist, album);
        return FoundCover{cover, !cover.isEmpty() && job.track_known};
    } catch (...) {
        // A cover is a nicety: a lookup that fails shows none, but is no expected outcome.
        log_current_error(job.logger, LogLevel::Warning, "[PLAYLISTS] ",
                          "the cover lookup for track " + std::to_string(job.track_id) + " failed");
        return FoundCover{};
    }
}

void PlaylistsService::store_found_cover(std::int64_t track_id, const QString& cover) {
    if (cover.isEmpty()) return;
    // Found again by id, because the track may have been removed while the lookup ran.
    if (TrackRef* t = _core->state()._track_index.find(track_id)) t->cover_ref = cover;
}

QString PlaylistsService::resolve_now_playing_cover(std::int64_t playlist_id, std::int64_t track_id,
                                                    const QString& path) {
    // The test is on the optional, not on its text: "" for an unknown playlist is a final answer
    // and starts no file work.
    if (auto known = immediate_now_playing_cover(playlist_id, track_id, path)) return *known;
    const FoundCover found = resolve_cover_job(now_playing_cover_job(playlist_id, track_id, path));
    if (found.remember) store_found_cover(track_id, found.cover);
    return found.cover;
}

QString PlaylistsService::_find_folder_cover_for_path(const QString& path, const QString& artist,
                                                      const QString& album) {
    // A segment is searched for by its base file, whose folder is the one that holds the images.
    const MediaRef ref = parse_media_ref(path);
    const QString base = ref.base_path.isEmpty() ? path : ref.base_path;
    if (base.isEmpty() || is_network_media_source(base)) return QString();
    const QString folder = folder_of(base);
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return QString();

    // Directories are listed too and the order is whatever the file system gives, hence the file
    // checks in each pass and the sort before the last one.
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    if (names.isEmpty()) return QString();
    std::map<QString, QString> by_lower;  // a later name that differs only in case wins
    for (const QString& n : names) by_lower[n.toLower()] = n;

    // First pass, exact names ignoring case: "Cover.JPG" is found under "cover.jpg", then opened
    // and returned in its own spelling, which a case-sensitive file system needs.
    for (const char* pref : PREFERRED_NAMES)
        for (const char* ext : IMAGE_EXTS) {
            const auto it = by_lower.find(QLatin1String(pref) + QLatin1String(ext));
            if (it == by_lower.end()) continue;
            const QString full = folder + u'/' + it->second;
            if (path_is_file(full)) return absolute_in(folder, it->second);
        }

    // Second pass, names that merely begin with a preferred word, such as "cover_large.png".
    // Within one word the listing order decides, not the extension.
    for (const char* pref : PREFERRED_NAMES)
        for (const QString& n : names)
            if (n.toLower().startsWith(QLatin1String(pref)) && is_image_ext(last_ext_lower(n)) &&
                path_is_file(folder + u'/' + n))
                return absolute_in(folder, n);

    QStringList images;
    for (const QString& n : names)
        if (is_image_ext(last_ext_lower(n)) && path_is_file(folder + u'/' + n)) images << n;
    if (images.isEmpty()) return QString();
    // Makes the last pass independent of the listing order, except between names that differ only
    // in case.
    std::stable_sort(images.begin(), images.end(),
                     [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });

    const QString want_artist = normalise_words(artist);
    const QString want_album = normalise_words(album);
    if (!want_artist.isEmpty() || !want_album.isEmpty()) {
        for (const QString& n : images) {
            const QString stem = normalise_words(stem_of(n));
            // A tag that is empty does not count against an image; those present must all occur.
            // Artist "Pink Floyd" and album "Animals" match "Pink_Floyd-Animals.jpg", whose stem
            // becomes "pink floyd animals".
            if ((want_album.isEmpty() || stem.contains(want_album)) &&
                (want_artist.isEmpty() || stem.contains(want_artist)))
                return absolute_in(folder, n);
        }
    }
    // No image matched the tags, or there were none to match: the first by name serves. The list
    // cannot be empty here.
    return absolute_in(folder, images.front());
}

}  // namespace vantoli
