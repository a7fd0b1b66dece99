#pragma once

// The playlists service: every playlist and track of the process, the Default playlist, the
// active playlist, the playing context and the repeat and order modes, with the metadata the
// scanner read for each track.
//
// The service is a facade over its parts: the model (`PlaylistsCore`, which holds the state),
// the persistence, the runtime workflows and the bus gateway, each handed the parts it works on
// when the service builds it. It hands none of them out.
//
// The state belongs to one thread (the bus thread, once a gateway serves the service): no
// operation here takes a lock. The only work meant for another thread is the slow half of the
// now-playing cover lookup, which runs on copies (`NowPlayingCoverJob`).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantoli/core/blob_read.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"
#include "vantoli/domain/playback_models.h"
#include "vantoli/domain/playlist_models.h"
#include "vantoli/services/playlist/metadata_service.h"
#include "vantoli/services/playlist/playlist_import.h"
#include "vantoli/services/playlist/playlists_shared_blocks.h"

namespace vantoli {

class PlaylistsCore;
class PlaylistsPersistence;
struct DecodedStoredState;
class StateExport;
class StoredCopyInSteps;

class PlaylistsRuntime;
class PlaylistsBusHandler;

// What the slow now-playing cover lookup needs, copied from the state on the state's thread so
// that another thread can do the file work without touching the state.
struct NowPlayingCoverJob {
    std::int64_t playlist_id = 0;
    std::int64_t track_id = 0;
    QString path;               // as asked; the track's own path when empty
    bool track_known = false;   // the track index holds the track
    QString track_path;
    QString track_cover_ref;
    std::shared_ptr<MetadataScanner> metadata;
    LoggerPtr logger;  // the service's, for a lookup that fails
};

// The outcome of the slow lookup: the cover ("" for none) and whether it is to be remembered on
// the track (`PlaylistsService::store_found_cover`).
struct FoundCover {
    QString cover;
    bool remember = false;

    bool operator==(const FoundCover&) const = default;
};

// One playlist rendered as a file: the playlist's id, its name and the file's bytes.
struct ExportedPlaylist {
    std::int64_t playlist_id = 0;
    QString name;
    QByteArray bytes;
};

struct PlaylistsServiceOptions {
    // The model the service works on; a new, empty one when none is given. Whoever hands one in
    // may work on it directly, on the state's thread.
    std::shared_ptr<PlaylistsCore> core;
    // The scanner; the application's `MetadataService` when empty.
    std::shared_ptr<MetadataScanner> metadata;
    // How playlist files are read; `parse_playlist_file` when empty.
    PlaylistFileReader read_playlist_file;
    // The processor count that sizes the scanner; 0 asks the system.
    int processors = 0;
    // The process's media cache, through which the application's scanner reads remote tracks;
    // without one it probes their servers directly.
    std::shared_ptr<MediaCacheService> media_cache;
    // Storage hands over the stored playlists after the service is built (the application's
    // start): requests that come first wait for them, so the stored state never replaces what a
    // listener did meanwhile.
    bool stored_state_follows = false;
};

class PlaylistsService {
public:
    using Options = PlaylistsServiceOptions;

    static constexpr const char* DEFAULT_PLAYLIST_NAME = "Default";

    // A service without a bus: the state, the core and the workflows, driven by direct calls.
    explicit PlaylistsService(LoggerPtr logger = {}, Options options = {});
    // The application's service: its gateway subscribes to the playlists target of `event_bus`,
    // starts the scanner and its two pump threads.
    PlaylistsService(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, Options options = {});
    // Shuts the gateway down first, then stops the scanner.
    ~PlaylistsService();
    PlaylistsService(const PlaylistsService&) = delete;
    PlaylistsService& operator=(const PlaylistsService&) = delete;

    // Scanner workers for a processor count (0 or less: unknown): 1 to 4.
    static int scanner_workers(int processors);
    // The application's scanner for a processor count (0 or less: ask the system), what the
    // service makes when it is given none.
    static std::shared_ptr<MetadataScanner> default_scanner(
        int processors, std::shared_ptr<MediaCacheService> media_cache = {}, LoggerPtr logger = {});

    // Stops the gateway's pumps (waiting up to `drain_timeout_sec` for each) and the scanner;
    // the gateway still answers what the bus delivers. Nothing without a gateway.
    void shutdown_gateway(double drain_timeout_sec = 0.5);

    // --- lifecycle, playing context and modes ---
    // Starts the scanner's workers once; a stopped scanner is never started again.
    void start();
    // Stops the scanner; never fails, harmless twice.
    void stop();
    // The playlist next and previous follow: the playing one while a track is latched, else
    // the active one.
    std::int64_t get_playing_id() const;
    void set_repeat_mode(std::int64_t mode);
    void set_play_order(std::int64_t mode);

    // --- stored state ---
    QByteArray export_state_bytes();
    // The same save as a job: what the blob holds is copied now, on the thread that owns the
    // playlists; the job encodes it on any thread. `same_tracks`: no track has changed since the
    // job prepared before, whose copy of the tracks this one then shares.
    StateExport prepare_state_export(bool same_tracks = false);
    std::unique_ptr<StoredCopyInSteps> begin_state_export(bool same_tracks = false);
    StateExport finish_state_export(StoredCopyInSteps& copy);
    // Bytes that cannot be read change nothing and answer false. The gateway hands such bytes
    // from the state file back to storage, which keeps a copy of them beside the state file
    // before the playlists are saved again.
    bool import_state_bytes(const QByteArray& data);
    // The same with what the read came to (`PlaylistsPersistence::import_stored_state`).
    BlobRead import_stored_state(const QByteArray& data);
    // Its second half, the playlists replaced by a blob decoded elsewhere
    // (`PlaylistsPersistence::decode_stored_state`).
    BlobRead apply_decoded_state(DecodedStoredState&& decoded);
    // One playlist as a playlist file in `fmt`, or the portable state of all playlists for
    // "state" and "native". Throws when no writer can render it.
    ExportedPlaylist export_playlist_bytes(std::int64_t pid, const QString& fmt);

    // --- playlists (forwards to the core) ---
    std::int64_t add_playlist(const QString& name);
    bool remove_playlist(std::int64_t pid);
    bool remove_all_playlist();
    bool rename_playlist(std::int64_t pid, const QString& new_name);
    bool set_active(std::int64_t pid);
    std::int64_t get_active_id();

    // --- adding and editing tracks ---
    // Adds entries at the end of the playlist: playlist files replaced by their items (with the
    // values they give kept as overrides), time segments given their duration, the folder
    // recorded. Returns the new (track id, path) pairs in order.
    std::vector<TrackPathPair> add_tracks(std::int64_t pid, const QStringList& paths,
                                          const QString& last_dir = QString());
    // The same add in pieces, so that a playlist file of a hundred thousand entries never holds
    // the caller's thread for all of them: `prepare_add` records the folder and replaces the
    // playlist files by their items; each `add_prepared` then adds up to `max` of the entries.
    struct PreparedAdd {
        // In order: entries as they came, or the items of one playlist file.
        struct Part {
            QStringList paths;
            std::vector<ImportItem> items;
            bool from_file = false;
            qsizetype size() const { return from_file ? static_cast<qsizetype>(items.size()) : paths.size(); }
        };
        std::deque<Part> parts;
        qsizetype at = 0;  // the next entry of the first part
        bool done() const { return parts.empty(); }
        qsizetype size() const;
    };
    PreparedAdd prepare_add(std::int64_t pid, const QStringList& paths, const QString& last_dir = QString());
    std::vector<TrackPathPair> add_prepared(std::int64_t pid, PreparedAdd& add, qsizetype max);
    // Whether an add of `entry` would read a playlist file now, none having been read for it.
    bool playlist_file_unread(const QString& entry) const;
    QString get_last_add_dir(std::int64_t pid) const;
    // Playlist files read off the bus thread: the reader, which touches nothing of the service,
    // for a worker to call, and what it read (or why it could not), taken by the next add of
    // that path instead of reading the file again.
    PlaylistFileReader playlist_file_reader() const { return _read_playlist_file; }
    void put_read_playlist_file(const QString& path, std::vector<ImportItem> items, std::string error);
    std::int64_t remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids);
    bool reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_ids);
    bool move_tracks(std::int64_t pid, const std::vector<std::int64_t>& moved_ids,
                     std::int64_t dest_index);
    bool sort_playlist_if_ready(std::int64_t pid, std::int64_t mode);
    bool force_sort_playlist(std::int64_t pid, std::int64_t mode);
    std::vector<std::int64_t> playlist_track_ids(std::int64_t pid) const;

    // Queues (track id, path) pairs for scanning; ids of 0 or less and empty paths are dropped.
    // Each track's scan is numbered above the version its record holds.
    void enqueue_metadata_scan(const std::vector<ScanItem>& added_items, int priority = 0);

    // --- covers ---
    // The cover known without touching a file: the playlist file's cover, else the track's
    // remembered one. "" for no cover (unknown playlist, track id 0 or less); empty optional
    // when the cover must be looked for.
    std::optional<QString> immediate_now_playing_cover(std::int64_t playlist_id,
                                                       std::int64_t track_id,
                                                       const QString& path = QString()) const;
    // The copies the slow lookup works on.
    NowPlayingCoverJob now_playing_cover_job(std::int64_t playlist_id, std::int64_t track_id,
                                             const QString& path = QString()) const;
    // The slow lookup (embedded picture, then an image in the track's folder), on any thread;
    // touches no state.
    static FoundCover resolve_cover_job(const NowPlayingCoverJob& job);
    // Remembers a found cover on the track, when the track is still there.
    void store_found_cover(std::int64_t track_id, const QString& cover);
    // The whole lookup on the calling thread: the immediate answer when there is one, else the
    // slow lookup with its result remembered.
    QString resolve_now_playing_cover(std::int64_t playlist_id, std::int64_t track_id,
                                      const QString& path = QString());
    // The best image in the folder of a local track, by name rules; "" for none.
    static QString _find_folder_cover_for_path(const QString& path, const QString& artist = QString(),
                                               const QString& album = QString());

    // --- resolution, playability and playback metadata ---
    static bool _is_stream_path(const QString& path);
    // Streams and network addresses always; a local file (a segment by its base file) or
    // folder when it exists.
    static bool is_path_playable(const QString& path);
    std::vector<QString> playlist_media_urls(std::int64_t pid) const;
    ResolvedTrack resolve_track(std::int64_t track_id, std::optional<std::int64_t> playlist_id = std::nullopt,
                                const QString& path_hint = QString());
    PlaybackMetadata track_playback_metadata(std::int64_t playlist_id, std::int64_t track_id) const;
    // The row of `track_id` as playlist `playlist_id` holds it; none when it holds no such track.
    std::optional<TrackListItem> track_row(std::int64_t playlist_id, std::int64_t track_id) const;
    ResolvedTrack pick_current_or_first(bool latch_playing = false);
    ResolvedTrack pick_next();
    ResolvedTrack pick_prev();
    ResolvedTrack pick_next_auto();
    ResolvedTrack peek_next_auto(std::int64_t current_pid, std::int64_t current_tid);
    // The tracks whose file is gone that the resolutions and picks between these two calls
    // landed on or passed over (the core's missing watch).
    void begin_missing_watch();
    std::vector<ResolvedTrack> end_missing_watch();
    bool set_current_track(std::int64_t track_id, std::int64_t playlist_id = 0);

    // --- views and automatic naming (forwards to the core) ---
    PlaylistsPage playlists_page(std::int64_t cursor, std::int64_t limit);
    TracksPage tracks_page(std::int64_t pid, std::int64_t cursor, std::int64_t limit) const;
    PlaylistStats playlist_stats(std::int64_t pid) const;
    PlaylistsSnapshot snapshot();
    bool playlist_auto_name_enabled(std::int64_t pid) const;
    void disable_playlist_auto_name(std::int64_t pid);
    bool metadata_ready_for_tracks(const std::vector<std::int64_t>& track_ids) const;
    QString resolve_playlist_auto_name(std::int64_t pid, const std::vector<std::int64_t>& track_ids) const;

    // --- merge of scanned metadata ---
    // Each returns the number of items whose track exists.
    std::int64_t update_sort_keys_batch(const std::vector<SortKeysItem>& items);
    std::int64_t update_list_items_batch(const std::vector<ListMetaItem>& items);
    // Whether a title says nothing beyond where the track is: empty, an address, the path or
    // its file name with or without extension (letter case ignored).
    static bool _is_placeholder_title(const QString& t, const QString& path);

private:
    // The track `track_id` of playlist `playlist_id`, by the id index first; none when the playlist
    // holds no such track.
    const TrackRef* _track_in(std::int64_t playlist_id, std::int64_t track_id) const;
    QString _infer_add_dir(const QStringList& entries) const;
    void _note_foreign_file_addresses(const QString& playlist_file, const std::vector<ImportItem>& items) const;

    std::shared_ptr<MetadataScanner> _metadata;
    bool _meta_started = false;
    PlaylistFileReader _read_playlist_file;
    struct ReadPlaylistFile {
        std::vector<ImportItem> items;
        std::string error;
    };
    std::map<QString, ReadPlaylistFile> _read_files;
    // The blocks the values a playlist file gave its tracks are copied into, kept open from one
    // add to the next.
    TextBlocks _given_blocks;
    LoggerPtr _logger;
    std::shared_ptr<PlaylistsCore> _core;
    std::unique_ptr<PlaylistsPersistence> _persistence;
    std::unique_ptr<PlaylistsRuntime> _runtime;
    std::unique_ptr<PlaylistsBusHandler> _bus;
};

}  // namespace vantoli

