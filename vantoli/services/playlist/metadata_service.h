#pragma once

// The track metadata scanner: the scan record and its sort keys, the extractors that read one
// track (tags, stream facts, remote probes, the public audio archive's item metadata, embedded
// covers), the pool of scan workers, and the metadata service the playlists service drives.
//
// The playlists service reaches the scanner only through `MetadataScanner`: it queues scans on
// the bus thread, is woken through one notification callback, pulls the stored results on the
// bus thread and asks for one track's embedded cover on its cover thread. `MetadataService` is
// the scanner the application builds; tests hand the playlists service a scripted scanner of
// their own through the same interface.
//
// Every operation of an implementation must be safe to call from any thread: the notification
// runs on whichever thread did the work, `force_read_cover` runs on the cover thread beside the
// bus thread.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantoli/backend/cache/media_source.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/logger.h"

namespace vantoli {

template <typename T>
class SharedBlocks;

class MediaCacheService;

// ---- The scan record and its sort keys ------------------------------------------------------

// The scanned metadata of one track. The empty text, 0 and the empty byte string mean "not
// known". Durations in milliseconds, rates in Hz, bit rates in bit/s, sizes in bytes.
struct MetadataEntry {
    std::int64_t track_id = 0;
    QString path;
    std::int64_t ver = 0;  // the scan version; 0 for an entry that was never stored
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;
    std::int64_t sample_rate = 0;
    std::int64_t bitrate = 0;
    std::int64_t channels = 0;
    std::int64_t file_size = 0;
    QString ext;  // upper-case extension without its dot
    std::int64_t track_no = 0;
    std::int64_t disc_no = 0;
    QString cover_ref;  // absolute path of the extracted cover file, or empty
    QByteArray sk_trackno;
    QByteArray sk_artist_title;
    QByteArray sk_title;

    MetadataEntry() = default;
    // Takes `ext` from the path's extension and `file_size` from the file system (0 for an
    // address or a file that cannot be read). Never fails because of the path.
    MetadataEntry(std::int64_t track_id, QString path);

    bool operator==(const MetadataEntry&) const = default;
};

// The sort-key text form: trimmed, lower-cased by the full Unicode mapping (final sigma
// included, no case folding), one leading "the " removed.
QString _norm(const QString& s);
// Two bytes, high first, of `n` clamped to 0..65535.
QByteArray _pack_u16(std::int64_t n);
// UTF-8 of `_norm(s)`; unpaired surrogates are dropped.
QByteArray _sort_key_text(const QString& s);

// The three keys compare as plain unsigned byte strings; the playlists state stores them, so
// the same tags must always give the same bytes.
QByteArray build_sort_key_trackno(const QString& artist, const QString& title, const QString& album,
                                  std::int64_t disc_no, std::int64_t track_no);
QByteArray build_sort_key_artist_title(const QString& artist, const QString& title,
                                       const QString& album, std::int64_t disc_no,
                                       std::int64_t track_no);
QByteArray build_sort_key_title(const QString& artist, const QString& title, const QString& album,
                                std::int64_t disc_no, std::int64_t track_no);

// ---- What the playlists service uses ----------------------------------------------------------

// One track's sort keys as stored by the scanner.
struct SortKeysItem {
    std::int64_t track_id = 0;
    QByteArray sk_trackno;
    QByteArray sk_artist_title;
    QByteArray sk_title;
    std::int64_t ver = 0;

    bool operator==(const SortKeysItem&) const = default;
};

// One track's list fields as stored by the scanner.
struct ListMetaItem {
    std::int64_t track_id = 0;
    std::int64_t ver = 0;
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;
    std::int64_t sample_rate = 0;
    std::int64_t bitrate = 0;
    std::int64_t channels = 0;
    std::int64_t file_size = 0;
    QString ext;
    QString cover_ref;

    bool operator==(const ListMetaItem&) const = default;
};

// One track's summary as stored by the scanner.
struct SummaryItem {
    std::int64_t track_id = 0;
    std::int64_t ver = 0;
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;
    std::int64_t track_no = 0;
    std::int64_t disc_no = 0;
    QString cover_ref;
    QByteArray sk_artist_title;

    bool operator==(const SummaryItem&) const = default;
};

// The row layouts `get_batch` answers in; a projection of any other value gives summaries.
inline constexpr int PROJECTION_LIST_ITEMS = 1;
inline constexpr int PROJECTION_SORT_KEYS = 2;
inline constexpr int PROJECTION_SUMMARY = 3;

using MetadataRow = std::variant<ListMetaItem, SortKeysItem, SummaryItem>;

// The rows of one layout; rows of another are left out.
template <typename Row>
std::vector<Row> rows_of(std::vector<MetadataRow>&& rows) {
    std::vector<Row> out;
    out.reserve(rows.size());
    for (MetadataRow& r : rows)
        if (Row* row = std::get_if<Row>(&r)) out.push_back(std::move(*row));
    return out;
}

// The scan queue's counters. `done` and `errors` count the current batch: they restart when scans
// are queued while nothing is queued, in flight or pending.
struct ScanStats {
    std::int64_t queued = 0;
    std::int64_t inflight = 0;
    std::int64_t done = 0;
    std::int64_t errors = 0;

    bool operator==(const ScanStats&) const = default;
};

using ScanItem = std::pair<std::int64_t, QString>;           // (track id, path)
using VersionFloor = std::pair<std::int64_t, std::int64_t>;  // (track id, version)

// What one merge takes from the scanner: the oldest changed ids with their sort keys and list
// rows, as `pop_changed_ids`, `get_sort_keys_items` and `get_batch` (list fields, no versions
// known) would give them one after the other.
struct TakenChanges {
    std::vector<std::int64_t> ids;
    std::vector<SortKeysItem> keys;
    std::vector<ListMetaItem> rows;
};

class MetadataScanner {
public:
    virtual ~MetadataScanner() = default;

    // Starts the worker threads. The playlists service calls it once.
    virtual void start() = 0;
    // Stops the workers; a second call does no harm and nothing restarts a stopped scanner.
    virtual void stop() = 0;

    // Keeps the one callback (an empty one clears it). It is called without arguments after
    // every `enqueue_scan`, after every stored result and after every finished scan, on the
    // thread that did the work. It must not block; what it throws is swallowed.
    virtual void set_notify(std::function<void()> cb) = 0;

    // Raises each track's version counter (ids above 0) to at least the given version, so the
    // next stored result of that track is newer than what its playlist record holds.
    virtual void ensure_versions_at_least(const std::vector<VersionFloor>& items) = 0;

    // Queues the items (ids above 0, non-empty paths), smaller priority numbers read first; a
    // track already waiting is queued again only for a smaller number. Returns at once, then
    // notifies.
    virtual void enqueue_scan(const std::vector<ScanItem>& items, int priority) = 0;

    // Removes and returns the oldest ids of tracks whose result was stored since they were last
    // taken (a track stored twice is listed twice); all of them when `limit` is 0 or less.
    virtual std::vector<std::int64_t> pop_changed_ids(int limit) = 0;

    // Takes up to `limit` changed ids (all when 0 or less) with their rows, as one merge needs
    // them. The taker keeps what it was handed in its own records, so a scanner may let go of
    // the stored results it handed out (their versions stay): a later take lists nothing more
    // for them, until they are stored again. This one only makes the three calls in a row.
    virtual TakenChanges take_changes(int limit);

    // Sort keys of the given ids that have a stored result, in the given order.
    virtual std::vector<SortKeysItem> get_sort_keys_items(const std::vector<std::int64_t>& ids) = 0;

    // Rows of the given ids whose stored result is newer than the version `if_newer_than` names
    // for them (0 when it names none), in the given order, in the layout of `projection`:
    // list fields (`PROJECTION_LIST_ITEMS`), sort keys (`PROJECTION_SORT_KEYS`) or summaries
    // (any other value).
    virtual std::vector<MetadataRow> get_batch(const std::vector<std::int64_t>& ids, int projection,
                                               const std::vector<VersionFloor>& if_newer_than) = 0;

    // Forgets the tracks (removed from their playlists, or replaced by a state import): their
    // waiting scans are dropped, the results of their scans in flight are thrown away, and their
    // stored results, versions and change-list entries go. Returns once no result of theirs can
    // be stored any more.
    virtual void forget_tracks(const std::vector<std::int64_t>& track_ids) = 0;

    virtual ScanStats stats() = 0;

    // Reads one track at once, on the calling thread, with its embedded cover extracted to the
    // cover cache (`cover_ref`); the stored title, artist and album of the track, when there are
    // any, are copied onto the result. Nothing is stored. A failed read gives an entry with only
    // the id and the path.
    virtual MetadataEntry force_read_cover(std::int64_t track_id, const QString& path) = 0;
};

// ---- Stopping a scan in flight --------------------------------------------------------------

// The stop token of the scan running on this thread: the scanner sets it around each
// extraction, so that a probe blocked on a slow server gives up when the scanner stops. Other
// threads get a token that nothing cancels.
CancelToken current_scan_stop();

class ScanStopScope {
public:
    explicit ScanStopScope(CancelToken stop);
    ~ScanStopScope();
    ScanStopScope(const ScanStopScope&) = delete;
    ScanStopScope& operator=(const ScanStopScope&) = delete;

private:
    std::optional<CancelToken> _previous;
};

// ---- Extractors ------------------------------------------------------------------------------

// Turns one track into a new entry. Runs on the calling thread, several calls at once.
class Extractor {
public:
    virtual ~Extractor() = default;
    // The bare contract has no reader: it throws Error("not implemented").
    virtual MetadataEntry extract(std::int64_t track_id, const QString& path);
};

// A download link of the public audio archive: the item and the file's path inside it.
struct ArchiveRef {
    QString identifier;
    QString file_name;
    bool operator==(const ArchiveRef&) const = default;
};

// Sample rate and channel count probed from one audio file of an archive item; 0 = unknown.
struct ItemAudioFacts {
    std::int64_t sample_rate = 0;
    std::int64_t channels = 0;
    bool operator==(const ItemAudioFacts&) const = default;
};

using Json = nlohmann::ordered_json;
// FFmpeg open options in the order they were set.
using FfmpegOptionList = std::vector<std::pair<std::string, std::string>>;
// Shared read-only JSON: memoised documents and the file entries inside them.
using JsonPtr = std::shared_ptr<const Json>;

// Raw tag keys in the file's own order, each with its values as stored (UTF-8 for texts).
using RawTagCollection = std::vector<std::pair<QString, QList<QByteArray>>>;

// The default extractor: tags and stream facts through the tag reader, FFmpeg where the reader
// cannot tell, one-byte and short FFmpeg probes for addresses, the archive's item metadata for
// its download links, and (only when asked) the embedded cover. It never fails on bad files,
// addresses or servers: what it cannot read stays empty.
//
// Given the process's media cache, it reads a remote file the cache can hold through it: the
// file's size comes from the cache's discovery (shared with playback of the same file), and
// FFmpeg's probe reads the cached bytes, asking for what is missing at background priority, so
// a scan never downloads a chapter a second time beside playback. Sources the cache refuses (a
// live stream, a server without byte ranges) are probed directly as without a cache.
class TamselExtractor : public Extractor {
public:
    // A cover that cannot be written is logged to `logger`.
    explicit TamselExtractor(bool want_cover = false, LoggerPtr logger = {},
                             std::shared_ptr<MediaCacheService> media_cache = {})
        : _want_cover(want_cover), _logger(std::move(logger)), _media_cache(std::move(media_cache)) {}
    MetadataEntry extract(std::int64_t track_id, const QString& path) override;
    bool want_cover() const { return _want_cover; }
    const std::shared_ptr<MediaCacheService>& media_cache() const { return _media_cache; }

    // Remote source profile: one GET of byte 0 with live metadata asked for, 4 s time-out,
    // headers classified. Any failure of the request gives an UNKNOWN profile; an address the
    // HTTP client refuses outright throws.
    static HttpMediaSourceProfile _http_source_profile(const QString& url);

    // Remote stream facts.
    static FfmpegOptionList _ffav_options_for_url(const QString& url);
    // Fills unset sample rate, channels and bit rate from the first audio stream; never throws.
    // Without options (or with an empty list) FFmpeg opens the source with its defaults.
    static void _apply_ffav_audio_facts(MetadataEntry& e, const QString& source,
                                        const std::optional<FfmpegOptionList>& options = {});
    // Reads the 76-byte Monkey's Audio header from the file or with one ranged request; true
    // when the entry then has a sample rate and a channel count. Never throws.
    static bool _apply_monkeys_audio_facts(MetadataEntry& e, const QString& source,
                                           bool remote = false);
    // An unset bit rate from file size and duration, halves to even.
    static void _fill_average_bitrate(MetadataEntry& e);

    // The public audio archive.
    static std::optional<ArchiveRef> _archive_download_ref(const QString& url);
    // The item's metadata document (an empty object when nothing is known); memoised.
    static JsonPtr _archive_item_metadata(const QString& identifier);
    // The file entry of the address's file, or an empty object.
    JsonPtr _archive_file_metadata(const QString& url) const;
    static bool _apply_archive_metadata(MetadataEntry& e, const Json& meta);
    // Probed facts of the item's first uploaded audio file; memoised.
    static ItemAudioFacts _archive_item_audio_facts(const QString& identifier);
    static bool _looks_like_dunvik_archive_4ch(const QString& url, const Json& meta);

    // Embedded covers.
    QString _try_extract_embedded_cover(std::int64_t track_id, const QString& base_path) const;
    // Writes through a temporary sibling renamed into place, so a failed write never damages
    // the picture an earlier reference names. Throws on file errors; empty for no data or no
    // folder.
    QString _write_cover_bytes(std::int64_t track_id, const QByteArray& data,
                               const QString& mime = {}) const;
    static QString _guess_image_ext(const QByteArray& data, const QString& mime = {});
    // (MIME type, picture) of a FLAC picture block; both empty when the block is faulty.
    static std::pair<QString, QByteArray> _parse_flac_picture_block(const QByteArray& block);
    static QString _cover_cache_dir();
    static QList<QByteArray> _tag_values(const RawTagCollection* tags, const QString& key);

    // For tests: point archive requests at another base ("http://127.0.0.1:<port>"; empty
    // restores the archive's own), and forget the memoised lookups.
    static void _set_archive_base_for_tests(const QString& base);
    static void _clear_archive_memos_for_tests();

private:
    // The uncached work of `_archive_item_audio_facts`.
    static ItemAudioFacts probe_item(const QString& identifier);

    bool _want_cover;
    LoggerPtr _logger;
    std::shared_ptr<MediaCacheService> _media_cache;
};

// An extractor that runs FFmpeg's command-line probe once per track and reads its JSON report.
// The program is found by name or path; its run ends after the remote probe deadline or when
// the scan stops. No shell is involved, the probe may use only file and web protocols, and a
// local track is given as "file:" plus its absolute path, so no track text can turn into an
// option or another protocol.
class FFprobeExtractor : public Extractor {
public:
    explicit FFprobeExtractor(QString ffprobe_path = QStringLiteral("ffprobe"))
        : _ffprobe(std::move(ffprobe_path)) {}
    MetadataEntry extract(std::int64_t track_id, const QString& path) override;
    // The arguments after the program name for one track.
    static QStringList arguments_for(const QString& path);

private:
    QString _ffprobe;
};

// An extractor that reads container and stream facts in process through FFmpeg.
class FfAVExtractor : public Extractor {
public:
    FfAVExtractor() = default;
    MetadataEntry extract(std::int64_t track_id, const QString& path) override;
};

// ---- The scan worker pool ---------------------------------------------------------------------

// Worker threads ("meta-scan-<n>") that run one shared extractor on queued tracks, lowest
// priority number first and in queueing order within one priority, with at most one waiting
// request per track. Each result goes to `on_entry` and each finished scan to `on_done`, on the
// worker, outside every lock. The workers own what they touch: a scan still running when `stop`
// gives up on it finishes into live objects.
class Scanner {
public:
    using OnEntry = std::function<void(MetadataEntry)>;
    using OnDone = std::function<void()>;

    // A worker count of 0 or less means one worker. Starts no thread.
    Scanner(std::shared_ptr<Extractor> extractor, OnEntry on_entry, int workers,
            OnDone on_done = {}, LoggerPtr logger = {});
    // Stops without waiting: the workers end after the scan in hand.
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    void start();
    // Ends the workers (a scan in hand finishes, a probe blocked on the network gives up) and
    // waits up to `timeout_sec` per worker. Waiting requests are never served afterwards.
    void stop(double timeout_sec = 1.0);
    // Queues the items (ids above 0, non-empty paths) at one priority. A track already waiting
    // takes the new request only for a smaller number; a track being scanned is queued anew.
    void enqueue_many(const std::vector<ScanItem>& items, int priority);
    ScanStats stats() const;
    int worker_count() const { return _wn; }
    // Drops the tracks' waiting requests and the results of their scans in flight (`on_entry` is
    // not called for them; they still count as done). Returns once no result of theirs is being
    // handed to `on_entry`; a request queued afterwards is served as usual.
    void forget(const std::vector<std::int64_t>& track_ids);
    // Those of the tracks that have no request waiting and no scan in flight, in the given order.
    std::vector<std::int64_t> idle_among(const std::vector<std::int64_t>& track_ids) const;
    // The room the waiting requests and the table of tracks waiting hold now, in requests: small
    // again once a large batch is done.
    std::size_t room_held() const;

    // Sorts after every request priority; carries track id 0, which no request has.
    static constexpr int STOP_PRIORITY = 1000000000;

    struct State;

private:
    std::shared_ptr<State> _state;
    int _wn;
};

// The application's scanner: the newest scanned entry of every track until a take hands it out,
// a per-track version that only rises until the track is forgotten, the ids of tracks whose
// result was stored (in arrival order), and a pool of scan workers. Results are pulled; the
// service only signals. Its state is shared with the workers, so a scan that outlasts `stop`
// still lands in a live store.
class MetadataService final : public MetadataScanner {
public:
    // A worker count of 0 or less takes the default for this machine; the extractor is the
    // default one (no covers).
    explicit MetadataService(int workers = 0);
    // With an extractor of the caller's choice (an empty one gives the default).
    explicit MetadataService(std::shared_ptr<Extractor> extractor, int workers = 0,
                             LoggerPtr logger = {});
    // Stops the workers and forgets the notify callback, so a late result calls nobody.
    ~MetadataService() override;

    MetadataService(const MetadataService&) = delete;
    MetadataService& operator=(const MetadataService&) = delete;

    int workers() const { return _workers; }
    bool started() const;
    bool stopped() const;

    void start() override;
    void stop() override;
    void set_notify(std::function<void()> cb) override;
    void ensure_versions_at_least(const std::vector<VersionFloor>& items) override;
    void enqueue_scan(const std::vector<ScanItem>& items, int priority) override;
    std::vector<std::int64_t> pop_changed_ids(int limit) override;
    std::vector<SortKeysItem> get_sort_keys_items(const std::vector<std::int64_t>& ids) override;
    std::vector<MetadataRow> get_batch(const std::vector<std::int64_t>& ids, int projection,
                                       const std::vector<VersionFloor>& if_newer_than) override;
    // Under one hold of the store's lock, and the results it hands out are let go: a large
    // import would otherwise keep a second copy of every track's fields for the whole session.
    // So do the version counts of those with no scan waiting or under way, which assumes that
    // the thread that takes is the one that seeds versions and queues scans (the playlists
    // service does all three on the bus thread): a seed made on another thread in between could
    // be let go with them.
    TakenChanges take_changes(int limit) override;
    void forget_tracks(const std::vector<std::int64_t>& track_ids) override;
    ScanStats stats() override;
    MetadataEntry force_read_cover(std::int64_t track_id, const QString& path) override;

    // The stored entry of a track (shared, never changed once stored), or null: also null once a
    // take has handed it out.
    std::shared_ptr<const MetadataEntry> entry_for_track_id(std::int64_t track_id) const;
    // What the store holds: entries not taken yet and the version counts it keeps. A take lets
    // go of the count of a track it handed out with no scan of it waiting or under way, since
    // the track's record holds that version and seeds it again before its next scan.
    std::size_t stored_entries() const;
    std::size_t kept_versions() const;
    // The room the scan pool holds for waiting requests, as `Scanner::room_held`.
    std::size_t scan_room_held() const;
    // Whether the track has a stored result with the key of the sort mode (1: track number,
    // 3: title, any other: artist and title).
    bool sort_key_ready(std::int64_t track_id, int mode) const;

    // The default worker count for `processors` processors (0 or less: unknown).
    static int default_workers(int processors);

    struct Core;

private:
    // The take itself, under the store's lock.
    TakenChanges _take_changes(int limit);
    // The rows of the entries found, in their order.
    static void _make_rows(const std::vector<std::pair<std::int64_t, const MetadataEntry*>>& found,
                           SharedBlocks<char16_t>& texts, SharedBlocks<char>& keys, TakenChanges& out);

    const int _workers;
    std::shared_ptr<Core> _core;
    std::unique_ptr<Scanner> _scanner;
    mutable std::mutex _life;
    bool _started = false;
    bool _stopped = false;
};

// ---- Parsers of outside bytes, shared by the readers above ----------------------------------

// Standard base64: characters outside the alphabet are skipped, decoding stops at complete
// padding, and a length or padding that does not fit gives nothing.
std::optional<QByteArray> decode_base64_lenient(const QByteArray& text);

// The fields of a Vorbis comment body (vendor length and text, count, "key=value" items);
// nothing when the lengths overrun the bytes.
std::optional<RawTagCollection> parse_vorbis_comment(const QByteArray& body);

// Facts of a 76-byte Monkey's Audio header; nothing when it is short or not "MAC ".
struct MonkeysAudioHeader {
    std::int64_t sample_rate = 0;
    std::int64_t channels = 0;
    double length_sec = 0.0;
};
std::optional<MonkeysAudioHeader> parse_monkeys_audio_header(const QByteArray& head);
// Takes the facts of a Monkey's Audio header into the entry (sample rate and channels always,
// the length when known, then the average bit rate); true when it then has a rate and channels.
bool apply_monkeys_audio_header(MetadataEntry& e, const MonkeysAudioHeader& header);

// A tag number: the part before the first "/" as a whole decimal number (blanks and a sign
// allowed), 0 when it does not read.
std::int64_t parse_tag_number(const QString& text);

namespace metadata_detail {

// What the readers share.

// The file system path a local source names ("file:" addresses resolved), as FFmpeg opens it.
std::string local_file_path(const QString& source);

// Whether a local source names a regular file. A FIFO or a device (an imported playlist may hold
// one) would block the tag reader or FFmpeg for ever, so nothing else is ever opened.
bool is_regular_file(const QString& source);

// The longest a probe of a network source may take in all: a server that trickles bytes would
// otherwise hold a scan worker for hours within the per-read time-outs.
inline constexpr double REMOTE_PROBE_DEADLINE_SEC = 60.0;

// FFmpeg's interrupt check for one probe: the scan's stop, and for a network source also the
// overall deadline.
std::function<bool()> probe_interrupt(bool network);

// The archive's item metadata document from the bytes of its answer (UTF-8, or UTF-16 or -32
// told by the first bytes); an empty object for anything that is no JSON object. Never throws.
JsonPtr item_metadata_from_body(const QByteArray& body);


}  // namespace metadata_detail

}  // namespace vantoli
