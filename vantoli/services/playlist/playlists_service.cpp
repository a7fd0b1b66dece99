// The playlists service: construction, adding tracks, scan queueing, resolution and
// the merge of scanned metadata.
#include "vantoli/services/playlist/playlists_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <thread>
#include <unordered_set>

#include "vantoli/backend/cache/media_source.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/file_checks.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_bus_handler.h"
#include "vantoli/services/playlist/playlists_persistence.h"
#include "vantoli/services/playlist/playlists_runtime.h"
#include "vantoli/services/playlist/playlists_shared_blocks.h"

namespace vantoli {

namespace {

const std::string LOG_TAG = "[PLAYLISTS] ";

// "^[a-zA-Z]+://"
bool starts_with_scheme(QStringView text) {
    qsizetype i = 0;
    while (i < text.size() && text[i].unicode() < 128 && text[i].isLetter()) ++i;
    return i > 0 && text.sliced(i).startsWith(QLatin1String("://"));
}

// Only a bare "~" or a leading "~/" is expanded, and the rest of the path keeps its slash: "~/a"
// becomes the home path followed by "/a". A form such as "~name/a" comes back unchanged.
QString expand_tilde(const QString& path) {
    if (path == u"~" || path.startsWith(QLatin1String("~/"))) return QDir::homePath() + path.mid(1);
    return path;
}

QString absolute_clean(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The path without its last component, as the platform's dirname gives it ("" for a bare name).
QString parent_text(const QString& path) {
    // Worked cases: "/music/a.mp3" gives "/music", "/music//a.mp3" also gives "/music" because the
    // run of slashes is cut, and "/a.mp3" gives "/".
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0) return QString();
    QString head = path.left(slash + 1);
    qsizetype end = head.size();
    while (end > 0 && head[end - 1] == u'/') --end;
    // When the head is nothing but slashes it is returned whole; trimming it would turn the root
    // into an empty string, which callers read as "no parent".
    return end == 0 ? head : head.left(end);
}

}  // namespace

// ---------------------------------------------------------------- service object

int PlaylistsService::scanner_workers(int processors) {
    // A count of zero or less means unknown and is taken as 2. The result stays within 1 to 4, so
    // 1 gives 1 and 16 gives 4.
    const int count = processors > 0 ? processors : 2;
    return std::clamp(count, 1, 4);
}

std::shared_ptr<MetadataScanner> PlaylistsService::default_scanner(
    int processors, std::shared_ptr<MediaCacheService> media_cache, LoggerPtr logger) {
    // hardware_concurrency may itself return 0 when the count can't be determined; scanner_workers
    // then settles on 2.
    if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
    // The logger is copied here and moved only in the next statement, since both the extractor and
    // the scanner service need it.
    auto extractor = std::make_shared<TamselExtractor>(false, logger, std::move(media_cache));
    return std::make_shared<MetadataService>(std::move(extractor), scanner_workers(processors),
                                             std::move(logger));
}

// Every collaborator in the options may be left out: a missing file reader falls back to
// parse_playlist_file, a missing core is built with is_path_playable as its playability test, and
// a missing scanner is made in the body.
PlaylistsService::PlaylistsService(LoggerPtr logger, Options options)
    : _metadata(std::move(options.metadata)),
      _read_playlist_file(options.read_playlist_file ? std::move(options.read_playlist_file)
                                                     : PlaylistFileReader(parse_playlist_file)),
      _logger(std::move(logger)),
      _core(options.core ? std::move(options.core)
                         : std::make_shared<PlaylistsCore>(&PlaylistsService::is_path_playable)) {
    // This has to come before the callback below, which captures the final value of _metadata.
    if (!_metadata) _metadata = default_scanner(options.processors, options.media_cache, _logger);
    // A track that left the playlists is neither read nor kept any more.
    _core->set_tracks_gone([metadata = _metadata](const std::vector<std::int64_t>& ids) {
        // The callback owns a shared reference to the scanner, so the core can call it without
        // reaching through this service.
        metadata->forget_tracks(ids);
    });
    _persistence = std::make_unique<PlaylistsPersistence>(*this, *_core, _logger);
    _core->ensure_default();
}

// The delegated constructor receives copies of the logger and the options, because
// stored_state_follows is still read from the options afterwards. With a null bus the service
// works without a runtime or a bus handler, and calls on it go straight to the core.
PlaylistsService::PlaylistsService(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, Options options)
    : PlaylistsService(logger, options) {
    // The Default playlist exists before the gateway can deliver the first request.
    if (!event_bus) return;
    // The runtime is created first because the bus handler is constructed with a reference to it.
    _runtime = std::make_unique<PlaylistsRuntime>(*this, *_core, _metadata, _logger);
    _bus = std::make_unique<PlaylistsBusHandler>(std::move(event_bus), *this, *_core, *_runtime, _metadata,
                                                 _logger, options.stored_state_follows);
}

PlaylistsService::~PlaylistsService() {
    // The bus handler goes first, while the runtime, the core and this service that it was given
    // references to are all still alive. Only then is the scanner stopped.
    _bus.reset();
    stop();
}

void PlaylistsService::shutdown_gateway(double drain_timeout_sec) {
    // A service built without an event bus has no handler, and the call does nothing.
    if (_bus) _bus->shutdown(drain_timeout_sec);
}

// Starting is lazy and repeatable: enqueue_metadata_scan calls this before each batch, and the
// flag turns later calls into no-ops. The flag is set after the scanner's start returns, so a
// start that throws can be tried again.
void PlaylistsService::start() {
    if (_meta_started) return;
    _metadata->start();
    _meta_started = true;
}

// The destructor calls this, and an exception leaving a destructor would end the program. Failures
// of either kind are therefore logged as warnings and swallowed.
void PlaylistsService::stop() {
    try {
        _metadata->stop();
    } catch (const std::exception& e) {
        log_line(_logger, LogLevel::Warning, LOG_TAG, std::string("scanner stop failed: ") + e.what());
    } catch (...) {
        log_line(_logger, LogLevel::Warning, LOG_TAG, "scanner stop failed");
    }
}

std::int64_t PlaylistsService::get_playing_id() const { return _core->get_playing_id(); }
void PlaylistsService::set_repeat_mode(std::int64_t mode) { _core->state()._repeat_mode = mode; }
void PlaylistsService::set_play_order(std::int64_t mode) { _core->state()._order_mode = mode; }

QByteArray PlaylistsService::export_state_bytes() {
    return _persistence->export_state_bytes();
}

StateExport PlaylistsService::prepare_state_export(bool same_tracks) {
    return _persistence->prepare_state_export(same_tracks);
}

// The export in steps comes in two halves: the object returned here is what finish_state_export
// later takes to produce the StateExport.
std::unique_ptr<StoredCopyInSteps> PlaylistsService::begin_state_export(bool same_tracks) {
    return _persistence->begin_state_export(same_tracks);
}

StateExport PlaylistsService::finish_state_export(StoredCopyInSteps& copy) {
    return _persistence->finish_state_export(copy);
}

bool PlaylistsService::import_state_bytes(const QByteArray& data) { return _persistence->import_state_bytes(data); }
BlobRead PlaylistsService::import_stored_state(const QByteArray& data) { return _persistence->import_stored_state(data); }
// The decoded state is taken by rvalue and moved on, so the caller must not rely on its contents
// afterwards.
BlobRead PlaylistsService::apply_decoded_state(DecodedStoredState&& decoded) {
    return _persistence->apply_decoded_state(std::move(decoded));
}

// ---------------------------------------------------------------- forwards to the core

std::int64_t PlaylistsService::add_playlist(const QString& name) { return _core->add_playlist(name); }
bool PlaylistsService::remove_playlist(std::int64_t pid) { return _core->remove_playlist(pid); }
bool PlaylistsService::remove_all_playlist() { return _core->remove_all_playlists(); }
bool PlaylistsService::rename_playlist(std::int64_t pid, const QString& new_name) {
    return _core->rename_playlist(pid, new_name);
}
bool PlaylistsService::set_active(std::int64_t pid) { return _core->set_active(pid); }
std::int64_t PlaylistsService::get_active_id() { return _core->get_active_id(); }

std::int64_t PlaylistsService::remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids) {
    return _core->remove_tracks(pid, track_ids);
}
bool PlaylistsService::reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_ids) {
    return _core->reorder_tracks(pid, ordered_ids);
}
bool PlaylistsService::move_tracks(std::int64_t pid, const std::vector<std::int64_t>& moved_ids,
                                   std::int64_t dest_index) {
    return _core->move_tracks(pid, moved_ids, dest_index);
}
bool PlaylistsService::sort_playlist_if_ready(std::int64_t pid, std::int64_t mode) {
    return _core->sort_playlist_if_ready(pid, mode);
}
bool PlaylistsService::force_sort_playlist(std::int64_t pid, std::int64_t mode) {
    return _core->force_sort_playlist(pid, mode);
}
std::vector<std::int64_t> PlaylistsService::playlist_track_ids(std::int64_t pid) const {
    return _core->playlist_track_ids(pid);
}

ResolvedTrack PlaylistsService::pick_next() { return _core->pick_next(); }
ResolvedTrack PlaylistsService::pick_prev() { return _core->pick_prev(); }
ResolvedTrack PlaylistsService::pick_next_auto() { return _core->pick_next_auto(); }
void PlaylistsService::begin_missing_watch() { _core->begin_missing_watch(); }
std::vector<ResolvedTrack> PlaylistsService::end_missing_watch() { return _core->end_missing_watch(); }
ResolvedTrack PlaylistsService::peek_next_auto(std::int64_t current_pid, std::int64_t current_tid) {
    return _core->peek_next_auto(current_pid, current_tid);
}
bool PlaylistsService::set_current_track(std::int64_t track_id, std::int64_t playlist_id) {
    return _core->set_current_track(track_id, playlist_id);
}

PlaylistsPage PlaylistsService::playlists_page(std::int64_t cursor, std::int64_t limit) {
    return _core->playlists_page(cursor, limit);
}
TracksPage PlaylistsService::tracks_page(std::int64_t pid, std::int64_t cursor, std::int64_t limit) const {
    return _core->tracks_page(pid, cursor, limit);
}
PlaylistStats PlaylistsService::playlist_stats(std::int64_t pid) const { return _core->playlist_stats(pid); }
PlaylistsSnapshot PlaylistsService::snapshot() { return _core->snapshot(); }
bool PlaylistsService::playlist_auto_name_enabled(std::int64_t pid) const {
    return _core->playlist_auto_name_enabled(pid);
}
void PlaylistsService::disable_playlist_auto_name(std::int64_t pid) { _core->disable_playlist_auto_name(pid); }
bool PlaylistsService::metadata_ready_for_tracks(const std::vector<std::int64_t>& track_ids) const {
    return _core->metadata_ready_for_tracks(track_ids);
}
QString PlaylistsService::resolve_playlist_auto_name(std::int64_t pid,
                                                     const std::vector<std::int64_t>& track_ids) const {
    return _core->resolve_playlist_auto_name(pid, track_ids);
}

// ---------------------------------------------------------------- adding tracks

QString PlaylistsService::_infer_add_dir(const QStringList& entries) const {
    // The entries are tried from last to first, so the most recent one that leads to an existing
    // directory wins. Entries with a scheme are skipped, since they have no local directory.
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        const QString& entry = entries[i];
        if (starts_with_scheme(entry)) continue;
        const QString p = expand_tilde(entry);
        // A directory is its own answer, while a file gives the directory that holds it.
        if (path_is_directory(p)) return absolute_clean(p);
        if (path_is_file(p)) return QDir::cleanPath(QFileInfo(p).absolutePath());
        // An entry that doesn't exist can still point to a real directory through its parent. A
        // bare file name has no parent text and is passed over, so the search moves on to the
        // entry before it.
        const QString parent = parent_text(p);
        if (!parent.isEmpty() && path_is_directory(parent)) return absolute_clean(parent);
    }
    // An empty result means that nothing was found, and prepare_add then leaves the playlist's
    // remembered directory as it was.
    return QString();
}

// Adds everything in one go: the entries are prepared, then taken in a single chunk as large as
// the whole. A caller that wants smaller steps calls prepare_add once and add_prepared repeatedly.
std::vector<TrackPathPair> PlaylistsService::add_tracks(std::int64_t pid, const QStringList& paths,
                                                        const QString& last_dir) {
    PreparedAdd add = prepare_add(pid, paths, last_dir);
    return add_prepared(pid, add, add.size());
}

qsizetype PlaylistsService::PreparedAdd::size() const {
    // `at` counts the entries of the front part that were already taken, so it is subtracted once
    // from the total. With parts of 5 and 3 entries and `at` at 2, 6 remain.
    qsizetype n = -at;
    for (const Part& part : parts) n += part.size();
    return std::max<qsizetype>(n, 0);
}

// Tells whether a playlist file still has to be read before prepare_add can use a ready result.
// The entry is trimmed first because prepare_add looks results up by the trimmed text;
// put_read_playlist_file has to be given that same text as its key.
bool PlaylistsService::playlist_file_unread(const QString& entry) const {
    const QStringView v = strip_blanks_view(entry);
    if (v.isEmpty() || !is_playlist_like(v.toString())) return false;
    const QString path = v.toString();
    return !_read_files.count(path) && path_is_file(path);
}

// Turns the raw entries into an ordered queue of parts without adding any track. Plain entries are
// gathered into lists, each readable playlist file becomes a part of its own items, and the
// original order is kept. The remembered add directory of the playlist is updated on the way.
PlaylistsService::PreparedAdd PlaylistsService::prepare_add(std::int64_t pid, const QStringList& paths,
                                                            const QString& last_dir) {
    PreparedAdd out;
    // Entries come trimmed as a rule; a new list is made only for those that do not.
    bool clean = true;
    for (const QString& e : paths)
        if (e.isEmpty() || is_blank_char(e.front()) || is_blank_char(e.back())) {
            clean = false;
            break;
        }
    QStringList trimmed;
    if (!clean) {
        trimmed.reserve(paths.size());
        for (const QString& e : paths) {
            const QStringView v = strip_blanks_view(e);
            if (!v.isEmpty()) trimmed << (v.size() == e.size() ? e : v.toString());
        }
    }
    // In the usual case this refers to the caller's list directly, so a large add isn't copied. It
    // must not outlive `paths` or `trimmed`.
    const QStringList& entries = clean ? paths : trimmed;
    // Blank input returns before the playlist is touched, so the remembered directory survives.
    if (entries.isEmpty()) return out;

    // An unknown playlist id only skips the directory update; the entries are still prepared. A
    // directory given by the caller takes precedence over one inferred from the entries.
    if (Playlist* p = _core->find_playlist(pid)) {
        const QString ui_last = strip_blanks(last_dir);
        if (!ui_last.isEmpty()) {
            p->last_add_dir = ui_last;
        } else {
            const QString inferred = _infer_add_dir(entries);
            if (!inferred.isEmpty()) p->last_add_dir = inferred;
        }
    }

    // Playlist files are replaced by their items, kept whole: the items go in a chunk at a time,
    // with the values the file gave them.
    const auto plain = [&out]() -> QStringList& {
        // Plain entries never join a part that came from a playlist file, because add_prepared
        // treats the two kinds differently.
        if (out.parts.empty() || out.parts.back().from_file) out.parts.emplace_back();
        return out.parts.back().paths;
    };
    qsizetype run_from = 0;  // the entries since the last playlist file go in as one list
    const auto close_run = [&](qsizetype upto) {
        // When no playlist file was expanded the run covers the whole list, and the list itself is
        // passed on instead of a slice made with mid.
        if (upto > run_from) plain() << (run_from == 0 && upto == entries.size() ? entries : entries.mid(run_from, upto - run_from));
    };
    // For entries a, b, c where b is a readable playlist file, the run [a] is closed at index 1,
    // b's items follow as their own part, and the final close_run adds [c].
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QString& entry = entries[i];
        if (!is_playlist_like(entry)) continue;
        std::optional<ReadPlaylistFile> read_before;
        if (auto it = _read_files.find(entry); it != _read_files.end()) {
            // A result read beforehand is used once: it is moved out and erased. If the same file
            // is listed twice, the second occurrence is read again here.
            read_before = std::move(it->second);
            _read_files.erase(it);
        }
        // An entry that only looks like a playlist file but is no local file stays in the plain
        // run. A result handed in earlier is used without checking the disk again.
        if (!read_before && !path_is_file(entry)) continue;
        try {
            // A failure stored by the earlier read is rethrown here, so that it ends in the same
            // fallback as a failure of the read made on the spot.
            if (read_before && !read_before->error.empty()) throw IoError(read_before->error);
            std::vector<ImportItem> items = read_before ? std::move(read_before->items) : _read_playlist_file(entry);
            // Items without a path are dropped before the count is checked, so a file with nothing
            // but such items counts as empty. This also upholds the rule that add_prepared relies
            // on to match tracks with items by position.
            std::erase_if(items, [](const ImportItem& it) { return it.path.isEmpty(); });
            if (items.empty()) throw ValueError("Empty/unsupported playlist");
            _note_foreign_file_addresses(entry, items);
            // The run is closed only after the steps that reject a file. If one of them throws,
            // run_from hasn't moved, so the file's own entry stays in the plain run and is added
            // as an ordinary track.
            close_run(i);
            run_from = i + 1;
            PreparedAdd::Part part;
            part.items = std::move(items);
            part.from_file = true;
            out.parts.push_back(std::move(part));
        } catch (const std::exception& e) {
            log_line(_logger, LogLevel::Warning, LOG_TAG,
                     "playlist file added as a track: " + entry.toStdString() + ": " + e.what());
        }
    }
    // Flushes the plain entries after the last expanded playlist file, or the whole list if there
    // was none.
    close_run(entries.size());
    return out;
}

// Takes the next chunk from the front of `add`, adds it through the core, then records the values
// that playlist files gave. The entries taken are gone from `add` in any case, so repeated calls
// walk through the queue until its size is 0.
std::vector<TrackPathPair> PlaylistsService::add_prepared(std::int64_t pid, PreparedAdd& add, qsizetype max) {
    // Up to `max` entries from the front, with the items (by position in the chunk) whose
    // values a playlist file gave.
    QStringList chunk;
    std::vector<std::pair<qsizetype, ImportItem>> values;
    while (!add.parts.empty() && chunk.size() < max) {
        PreparedAdd::Part& part = add.parts.front();
        // A chunk may span parts and may end inside one. With a plain part of 5, a file part of 3
        // and a max of 6, the first call takes 5 and 1 and leaves `at` at 1; the next takes the
        // last 2.
        const qsizetype n = std::min<qsizetype>(max - chunk.size(), part.size() - add.at);
        if (part.from_file) {
            chunk.reserve(chunk.size() + n);
            for (qsizetype k = 0; k < n; ++k) {
                ImportItem& it = part.items[static_cast<std::size_t>(add.at + k)];
                chunk << it.path;
                // The position is recorded after the path is appended, so it is the item's index
                // in the chunk and later in the list of added tracks. The item is moved out, which
                // is fine because `at` steps past it.
                values.emplace_back(chunk.size() - 1, std::move(it));
            }
        } else {
            chunk << (add.at == 0 && n == part.paths.size() ? part.paths : part.paths.mid(add.at, n));
        }
        add.at += n;
        if (add.at >= part.size()) {
            add.parts.pop_front();
            // The offset belongs to the front part alone and starts over for the next one.
            add.at = 0;
        }
    }
    if (chunk.isEmpty()) return {};
    std::vector<TrackPathPair> added = _core->add_tracks(pid, chunk);
    if (added.empty()) return added;

    // The values the file gave are kept as copies made here, in shared blocks that the adds
    // fill one after another: the reader's texts came from its thread, among its passing
    // allocations, where a kept title every few hundred bytes would keep that thread's memory
    // from ever going back. A value equal to the item before's (a book's artist, album and
    // cover) shares that item's copy.
    static constexpr std::array given{&ImportItem::title, &ImportItem::artist, &ImportItem::album,
                                      &ImportItem::cover_ref};
    TextBlocks& texts = _given_blocks;
    std::array<QString, given.size()> kept;  // the copies of the item before's values
    // Every expanded entry is non-empty, so each one became a track, in order.
    for (std::size_t k = 0; k < values.size(); ++k) {
        const auto& [at, it] = values[k];
        for (std::size_t f = 0; f < given.size(); ++f) {
            const QString& v = it.*given[f];
            // The first item always fills all four copies. After that a text is copied only when
            // it differs from the previous item's, so 30 chapters with the same album share one
            // stored album text.
            if (k == 0 || v != values[k - 1].second.*given[f])
                kept[f] = texts.copy(reinterpret_cast<const char16_t*>(v.constData()), static_cast<std::size_t>(v.size()));
        }
        if (static_cast<std::size_t>(at) >= added.size()) break;
        const std::int64_t tid = added[static_cast<std::size_t>(at)].first;
        // An item that gave no text and no duration gets no override, so scanned values apply to
        // it unhindered.
        if (!it.title.isEmpty() || !it.artist.isEmpty() || !it.album.isEmpty() || it.dur_ms != 0)
            _core->meta_overrides()[tid] = MetaOverride{kept[0], kept[1], kept[2], it.dur_ms};
        if (!it.cover_ref.isEmpty()) {
            _core->cover_overrides()[tid] = kept[3];
            // The cover is also put on the track itself, so it is there before any scan result
            // comes in. The override keeps it in place when update_list_items_batch runs later.
            if (TrackRef* t = _core->state()._track_index.find(tid)) t->cover_ref = kept[3];
        }
    }

    // A time segment's own length is its duration, the first chapter of an image (from 0 s)
    // included.
    for (const auto& [tid, path] : added) {
        // The single-character test comes first because most of the cost of the longer search and
        // the parsing can be saved for paths without a '#'.
        if (!path.contains(u'#') || !path.contains(QLatin1String("#t="))) continue;
        const MediaRef ref = parse_media_ref(path);
        // Written as a negated comparison so that a NaN on either side is skipped too, along with
        // an open end, an empty segment or a reversed one.
        if (!(ref.end_sec > ref.start_sec) || ref.start_sec < 0.0) continue;
        // A segment from 90 s to 125.5 s gives 35500 ms.
        const double ms = round_half_even((ref.end_sec - ref.start_sec) * 1000.0);
        // The bound lies just below the largest 64-bit integer, about 9.22e18; converting a larger
        // double would be undefined behaviour.
        if (!std::isfinite(ms) || ms > 9.0e18) continue;
        // An override already made from the playlist file keeps its texts and only has its
        // duration replaced; otherwise a new one holding just the duration is created.
        MetaOverride& ov = _core->meta_overrides()[tid];
        ov.dur_ms = static_cast<std::int64_t>(ms);
    }
    texts.settle();
    return added;
}

// The readers keep a file address of another host as written ("file://server/share/a.mp3"):
// no local path names it, so the track cannot play here. The listener learns why from the log.
void PlaylistsService::_note_foreign_file_addresses(const QString& playlist_file,
                                                    const std::vector<ImportItem>& items) const {
    qsizetype count = 0;
    const QString* first = nullptr;
    for (const ImportItem& it : items)
        if (it.path.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            if (!first) first = &it.path;
            ++count;
        }
    if (count == 0) return;
    log_line(_logger, LogLevel::Warning, LOG_TAG,
             playlist_file.toStdString() + ": " + std::to_string(count) +
                 " entries name files on another host, which cannot be played from here; the first: " +
                 first->toStdString());
}

void PlaylistsService::put_read_playlist_file(const QString& path, std::vector<ImportItem> items, std::string error) {
    // A later result for the same path replaces the earlier one. A non-empty error marks a failed
    // read, and prepare_add then ignores the items.
    _read_files[path] = ReadPlaylistFile{std::move(items), std::move(error)};
}

QString PlaylistsService::get_last_add_dir(std::int64_t pid) const {
    const Playlist* p = _core->find_playlist(pid);
    return p ? p->last_add_dir : QString();
}

// ---------------------------------------------------------------- scan queueing

void PlaylistsService::enqueue_metadata_scan(const std::vector<ScanItem>& added_items, int priority) {
    std::vector<ScanItem> items;
    items.reserve(added_items.size());
    // Items without a positive id or without a path can't be scanned and are left out. If none
    // remain, the scanner isn't even started.
    for (const auto& [tid, path] : added_items)
        if (tid > 0 && !path.isEmpty()) items.emplace_back(tid, path);
    if (items.empty()) return;
    std::vector<VersionFloor> floors;
    floors.reserve(items.size());
    for (const auto& item : items) {
        const TrackRef* t = _core->state()._track_index.find(item.first);
        // The floor is the metadata version the track already carries, or 0 for a track that isn't
        // in the index. The floors are handed over before the items are queued, so they are in
        // place when scanning of this batch begins.
        floors.emplace_back(item.first, t ? t->meta_ver : 0);
    }
    _metadata->ensure_versions_at_least(floors);
    start();
    _metadata->enqueue_scan(items, priority);
}

// ---------------------------------------------------------------- resolution and playability

bool PlaylistsService::_is_stream_path(const QString& path) {
    return is_network_media_source(path);
}

bool PlaylistsService::is_path_playable(const QString& path) {
    const QStringView text = strip_blanks_view(path);
    if (text.isEmpty()) return false;
    QStringView base = text;
    QString parsed;
    if (text.contains(QLatin1String("#t="))) {
        // For a time segment it is the underlying file or address that counts. `parsed` is
        // declared outside this block because `base` becomes a view into it and is used further
        // down. If parsing leaves no base path, the full text is tested instead.
        parsed = strip_blanks(parse_media_ref(text.toString()).base_path);
        if (!parsed.isEmpty()) base = parsed;
    }
    // Every network scheme needs a colon; a plain path is not looked at twice.
    if (base.contains(u':') && _is_stream_path(base.toString())) return true;
    // For local paths playable means no more than existing; the format isn't examined. Network
    // sources are accepted above without being contacted.
    return path_exists(base);
}

std::vector<QString> PlaylistsService::playlist_media_urls(std::int64_t pid) const {
    std::vector<QString> urls;
    const Playlist* p = _core->find_playlist(pid);
    if (!p) return urls;
    std::unordered_set<QString> seen;
    for (const auto& t : p->tracks) {
        // The segment part is removed before the duplicate check, so several chapters of one
        // remote file give a single URL. The URLs keep the order in which the tracks first mention
        // them.
        const QString base = strip_blanks(parse_media_ref(t->path).base_path);
        if (!is_http_media_cache_candidate_url(base)) continue;
        if (seen.insert(base).second) urls.push_back(base);
    }
    return urls;
}

ResolvedTrack PlaylistsService::resolve_track(std::int64_t track_id, std::optional<std::int64_t> playlist_id,
                                              const QString& path_hint) {
    ResolvedTrack ans = _core->resolve_track(track_id, playlist_id, path_hint);
    // Beyond the core's lookup, a found track is latched as the playing context. A failed lookup
    // leaves the current context alone.
    if (ans.found()) _core->latch_playing_context(ans.playlist_id, ans.track_id);
    return ans;
}

ResolvedTrack PlaylistsService::pick_current_or_first(bool latch_playing) {
    ResolvedTrack ans = _core->pick_current_or_first();
    // Callers that only want to know the track pass false and leave the playing context unchanged.
    if (latch_playing && ans.found()) _core->latch_playing_context(ans.playlist_id, ans.track_id);
    return ans;
}

const TrackRef* PlaylistsService::_track_in(std::int64_t playlist_id, std::int64_t track_id) const {
    if (track_id <= 0) return nullptr;
    // The index answers in one lookup when it holds the track under this playlist. If its entry is
    // absent or names another playlist, the playlist's own tracks are searched one by one. The
    // returned pointer is borrowed from the core and must not be kept across changes to the
    // playlists.
    const TrackRef* t = _core->state()._track_index.find(track_id);
    if (t && t->playlist_id == playlist_id) return t;
    const Playlist* p = _core->find_playlist(playlist_id);
    if (!p) return nullptr;
    for (const auto& tr : p->tracks)
        if (tr->track_id == track_id) return tr.get();
    return nullptr;
}

std::optional<TrackListItem> PlaylistsService::track_row(std::int64_t playlist_id, std::int64_t track_id) const {
    const TrackRef* t = _track_in(playlist_id, track_id);
    if (!t) return std::nullopt;
    return PlaylistsCore::track_row(*t);
}

PlaybackMetadata PlaylistsService::track_playback_metadata(std::int64_t playlist_id, std::int64_t track_id) const {
    const TrackRef* t = _track_in(playlist_id, track_id);
    if (!t) return {};
    PlaybackMetadata m{t->dur_ms, t->sample_rate, t->bitrate, t->channels};
    // A positive override duration wins over the scanned one, so a segment reports its own length
    // and not that of the whole file. The other values come from the track as they are.
    if (const std::optional<MetaOverride> ov = _core->meta_override(track_id); ov && ov->dur_ms > 0) m.dur_ms = ov->dur_ms;
    return m.empty() ? PlaybackMetadata{} : m;
}

// ---------------------------------------------------------------- merge of scanned metadata

std::int64_t PlaylistsService::update_sort_keys_batch(const std::vector<SortKeysItem>& items) {
    std::int64_t count = 0;
    std::vector<std::int64_t> touched;  // the playlists whose tracks got keys: few
    for (const auto& it : items) {
        TrackRef* t = _core->state()._track_index.find(it.track_id);
        if (!t) continue;
        t->set_sort_keys(it.sk_trackno, it.sk_artist_title, it.sk_title, it.ver);
        // A linear search is enough for so few ids, and it makes each playlist appear once, so its
        // stamp is renewed once per batch and not once per track.
        if (std::find(touched.begin(), touched.end(), t->playlist_id) == touched.end()) touched.push_back(t->playlist_id);
        ++count;
    }
    // The new stamp marks the playlist's tracks as changed. It is given after all keys of the
    // batch are set.
    for (const std::int64_t pid : touched)
        if (Playlist* p = _core->find_playlist(pid)) p->tracks_stamp = next_tracks_stamp();
    return count;
}

// Tells whether a title says nothing beyond the path, comparing without regard to case. For
// "/music/01 Intro.mp3" the placeholders are the full path, "01 Intro.mp3" and "01 Intro"; an
// empty title or one that starts with a scheme counts as well. Without a path only the empty title
// can be recognised.
bool PlaylistsService::_is_placeholder_title(const QString& t, const QString& path) {
    const QString title = strip_blanks(t).toLower();
    if (title.isEmpty()) return true;
    const QString p = strip_blanks(path);
    if (p.isEmpty()) return false;
    if (title == p.toLower()) return true;
    if (starts_with_scheme(title)) return true;
    // Both kinds of slash are accepted as separators. With neither present the result is -1, and
    // the name is the whole path.
    const qsizetype sep = std::max(p.lastIndexOf(u'/'), p.lastIndexOf(u'\\'));
    const QString name = p.mid(sep + 1).toLower();
    if (title == name) return true;
    // The name without its last extension; a leading dot starts no extension.
    qsizetype dot = name.lastIndexOf(u'.');
    qsizetype lead = 0;
    while (lead < name.size() && name[lead] == u'.') ++lead;
    // A dot counts only after the leading dots: ".hidden" stays whole, "a.tar.gz" becomes "a.tar",
    // and a name without a dot is its own stem.
    const QString stem = dot > lead ? name.left(dot) : name;
    return title == stem;
}

// Merges scan results into the tracks still in the index and returns how many were updated. For
// each field an override comes first, then the scanned value, then what the track already had, so
// an incomplete scan doesn't erase known values. The title follows stricter rules.
std::int64_t PlaylistsService::update_list_items_batch(const std::vector<ListMetaItem>& items) {
    std::int64_t count = 0;
    for (const auto& it : items) {
        TrackRef* r = _core->state()._track_index.find(it.track_id);
        if (!r) continue;
        QString title = it.title;
        QString artist = it.artist;
        QString album = it.album;
        std::int64_t dur_ms = it.dur_ms;
        QString cover = it.cover_ref;
        // Only the override's non-empty texts and positive duration apply, so one that holds just
        // a segment's length leaves the scanned title, artist and album in use.
        if (const std::optional<MetaOverride> ov = _core->meta_override(it.track_id)) {
            if (!ov->title.isEmpty()) title = ov->title;
            if (!ov->artist.isEmpty()) artist = ov->artist;
            if (!ov->album.isEmpty()) album = ov->album;
            if (ov->dur_ms > 0) dur_ms = ov->dur_ms;
        }
        if (const auto co = _core->cover_overrides().find(it.track_id); co != _core->cover_overrides().end() && !co->second.isEmpty())
            cover = co->second;

        const QString new_artist = artist.isEmpty() && !r->artist.isEmpty() ? r->artist : artist;
        const QString new_album = album.isEmpty() && !r->album.isEmpty() ? r->album : album;

        QString new_title;
        const QString& old_title = r->title;
        // A real title on the track can be replaced only by another real one. A scan that yields
        // nothing, or just the file name, leaves it in place.
        if (!old_title.isEmpty() && !_is_placeholder_title(old_title, r->path)) {
            if (title.isEmpty() || _is_placeholder_title(title, r->path)) {
                new_title = old_title;
            } else {
                // A scanned title that only repeats the album name does not replace a real one.
                const QString nt = strip_blanks(title);
                const QString na = strip_blanks(new_album);
                const QString oa = strip_blanks(r->album);
                // With the album "Blue", the existing title "Opening" and a scanned title "Blue",
                // the track stays "Opening". Both the new and the old album name are compared, so
                // a changed album tag doesn't hide the echo.
                const bool album_echo = (!nt.isEmpty() && nt == na) || (!oa.isEmpty() && nt == oa);
                new_title = album_echo && strip_blanks(old_title) != nt ? old_title : title;
            }
        } else {
            // The track has no real title yet, so whatever the scan brought is taken, even a
            // placeholder; an empty one doesn't wipe out the old text.
            new_title = title.isEmpty() && !old_title.isEmpty() ? old_title : title;
        }

        // Zero or less means unknown: a fresh 0 over an old 44100 keeps 44100, while a fresh 48000
        // replaces it.
        auto keep = [](std::int64_t fresh, std::int64_t old) { return fresh <= 0 && old > 0 ? old : fresh; };
        const QString new_ext = it.ext.isEmpty() && !r->ext.isEmpty() ? r->ext : it.ext;
        const QString new_cover = cover.isEmpty() && !r->cover_ref.isEmpty() ? r->cover_ref : cover;
        r->set_list_meta(it.ver, new_title, new_artist, new_album, keep(dur_ms, r->dur_ms),
                         keep(it.sample_rate, r->sample_rate), keep(it.bitrate, r->bitrate),
                         keep(it.channels, r->channels), keep(it.file_size, r->file_size), new_ext, new_cover);
        // Called once the merged values are on the track, since the core is handed the track
        // itself and would otherwise see the old ones.
        _core->settle_meta_override(*r);
        ++count;
    }
    return count;
}

}  // namespace vantoli
