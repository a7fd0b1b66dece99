#include "vantoli/services/playlist/playlists_runtime.h"

#include <QVariantList>
#include <algorithm>
#include <chrono>
#include <exception>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/playlists_core.h"

namespace vantoli {

using payload::qint;
using payload::to_text;

namespace {

constexpr std::int64_t CORR_MAX = 2147483647;
const std::string RUNTIME_LOG_TAG = "[PLAYLISTS] ";

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether an entry of an add names something: a text that is not empty, or a number.
bool names_entry(const QVariant& v) {
    // Texts, nearly every entry, are looked at in place: counting a huge add copies nothing.
    if (v.typeId() == QMetaType::QString) return !static_cast<const QString*>(v.constData())->isEmpty();
    return number_kind(v) != NumberKind::None && !counts_as_empty(v);
}

QVariantList pairs_payload(const std::vector<TrackPathPair>& pairs) {
    QVariantList out;
    out.reserve(static_cast<qsizetype>(pairs.size()));
    for (const auto& [tid, path] : pairs) out.append(QVariant(QVariantList{qint(tid), path}));
    return out;
}

}  // namespace

std::int64_t PlaylistsRuntime::alloc_corr() {
    std::int64_t c = _next_corr + 1;
    if (c > CORR_MAX) c = 1;
    _next_corr = c;
    return c;
}

std::int64_t PlaylistsRuntime::_now() const { return _clock ? _clock() : steady_ns(); }

std::int64_t PlaylistsRuntime::_tail_per_track(std::int64_t from, std::size_t tracks) const {
    if (tracks == 0) return 0;
    return std::max<std::int64_t>(0, _now() - from) / static_cast<std::int64_t>(tracks);
}

// ---------------------------------------------------------------- adding

bool PlaylistsRuntime::on_add_tracks(std::int64_t pid, const QStringList& paths, std::int64_t corr,
                                     const Publisher& publish, const QString& last_dir) {
    QVariantList entries;
    entries.reserve(paths.size());
    for (const QString& p : paths) entries.append(p);
    return on_add_tracks(pid, std::move(entries), corr, publish, last_dir);
}

bool PlaylistsRuntime::on_add_tracks(std::int64_t pid, QVariantList entries, std::int64_t corr,
                                     const Publisher& publish, const QString& last_dir, std::int64_t reply_corr) {
    AddJob job;
    job.pid = pid;
    job.corr = corr;
    job.reply_corr = reply_corr;
    job.last_dir = last_dir;
    // Only counted here: the progress reports need the total, the texts wait for their chunk.
    for (const QVariant& e : entries) job.total += names_entry(e) ? 1 : 0;
    if (job.total > 0) job.entries = std::move(entries);
    _adds.push_back(std::move(job));
    if (_adds.size() > 1) return !_adds.front().waiting();  // waits for the adds before it
    return run_add_step(publish);
}

bool PlaylistsRuntime::run_add_step(const Publisher& publish) {
    if (_adds.empty()) return false;
    AddJob& job = _adds.front();
    // The read that the add waits for calls again.
    if (job.waiting()) return false;
    try {
        if (!job.started) {
            _start_add(job, publish);
        }
        if (!job.finished()) _add_chunk(job, publish);
        if (job.finished()) {
            _finish_add(job, publish);
            _adds.pop_front();
        }
    } catch (...) {
        // The add ends where it failed: what it added stays, and the adds behind it go on.
        log_current_error(_logger, LogLevel::Warning, RUNTIME_LOG_TAG,
                          "adding tracks to playlist " + std::to_string(job.pid) + " stopped after " +
                              std::to_string(job.added_total) + " of " + std::to_string(job.total));
        _adds.pop_front();
    }
    return !_adds.empty() && !_adds.front().waiting();
}

bool PlaylistsRuntime::awaits_file_read(std::int64_t seq) const {
    return !_adds.empty() && _adds.front().reads_waiting.count(seq) != 0;
}

bool PlaylistsRuntime::file_read_back(std::int64_t seq) {
    if (_adds.empty()) return false;
    AddJob& job = _adds.front();
    if (job.reads_waiting.erase(seq) == 0) return false;
    return !job.waiting();
}

void PlaylistsRuntime::_start_add(AddJob& job, const Publisher& publish) {
    job.started = true;
    const Playlist* p = _core.find_playlist(job.pid);
    job.auto_job = p && p->tracks.empty() && _svc.playlist_auto_name_enabled(job.pid);
    if (job.auto_job && !_pending_autoname.count(job.pid)) {
        _pending_autoname[job.pid];
        _autoname_order.push_back(job.pid);
    }
    const std::int64_t total = job.total;
    if (total > 0)
        publish(T_UI, PLE_PROGRESS, QVariantList{qint(job.pid), qint(job.corr), QStringLiteral("add"), qint(0), qint(total)},
                0);
}

void PlaylistsRuntime::_add_chunk(AddJob& job, const Publisher& publish) {
    const std::int64_t began = _now();
    if (job.prepared.done() && job.piece.isEmpty()) {
        job.prepared = PlaylistsService::PreparedAdd();
        job.piece.reserve(static_cast<qsizetype>(std::min<std::int64_t>(ADD_CHUNK, job.total - job.read)));
        while (job.piece.size() < ADD_CHUNK && job.next < job.entries.size()) {
            const QVariant& e = job.entries.at(job.next++);
            if (names_entry(e)) job.piece.append(e.typeId() == QMetaType::QString ? e.toString() : to_text(e));
        }
        if (job.next >= job.entries.size()) job.entries = QVariantList();  // the texts are no longer needed
        // A playlist file is read on a worker: one of many thousand entries would hold the bus
        // thread for as long as it takes to read.
        if (_start_file_read) {
            std::set<QString> asked;
            for (const QString& e : job.piece) {
                if (!_svc.playlist_file_unread(e) || !asked.insert(e).second) continue;
                if (const std::int64_t seq = _start_file_read(e)) job.reads_waiting.insert(seq);
            }
            if (job.waiting()) return;
        }
    }
    if (!job.piece.isEmpty()) {
        job.piece_named = static_cast<std::int64_t>(job.piece.size());
        const QString folder = job.folder_given ? QString() : job.last_dir;
        job.folder_given = true;
        job.prepared = _svc.prepare_add(job.pid, job.piece, folder);
        job.piece = QStringList();
    }
    // The chunk's tracks a slice at a time, until the step's time is spent: what announcing them
    // costs comes after, so room is kept for it.
    std::vector<TrackPathPair> added;
    while (added.size() < static_cast<std::size_t>(ADD_CHUNK) && !job.prepared.done()) {
        const qsizetype room = std::min<qsizetype>(ADD_SLICE, ADD_CHUNK - static_cast<qsizetype>(added.size()));
        std::vector<TrackPathPair> slice = _svc.add_prepared(job.pid, job.prepared, room);
        if (added.empty())
            added = std::move(slice);
        else
            added.insert(added.end(), std::make_move_iterator(slice.begin()), std::make_move_iterator(slice.end()));
        if (_spent(began, _add_tail_ns * static_cast<std::int64_t>(added.size()))) break;
    }
    const std::int64_t tail_from = _now();
    if (!added.empty()) {
        job.added_total += static_cast<std::int64_t>(added.size());
        if (job.auto_job) {
            auto& ids = _pending_autoname[job.pid];
            for (const auto& pr : added) {
                if (ids.empty() || pr.first > ids.back()) {
                    ids.push_back(pr.first);
                    continue;
                }
                const auto at = std::lower_bound(ids.begin(), ids.end(), pr.first);
                if (at == ids.end() || *at != pr.first) ids.insert(at, pr.first);
            }
        }
        publish(T_UI, PLE_TRACKS_ADDED, QVariantList{qint(job.pid), pairs_payload(added)}, job.reply_corr);
        try {
            _svc.enqueue_metadata_scan(added, 0);
        } catch (...) {
            // Unscanned tracks still play; the adding goes on.
            log_current_error(_logger, LogLevel::Warning, RUNTIME_LOG_TAG,
                              "the new tracks of playlist " + std::to_string(job.pid) + " could not be queued for scanning");
        }
        _add_tail_ns = _tail_per_track(tail_from, added.size());
    }
    // The progress counts the entries as they came: a playlist file is one, done once all its
    // items are in.
    if (!job.prepared.done()) return;
    job.read += job.piece_named;
    job.piece_named = 0;
    const std::int64_t total = job.total;
    publish(T_UI, PLE_PROGRESS,
            QVariantList{qint(job.pid), qint(job.corr), QStringLiteral("add"), qint(std::min(total, job.read)), qint(total)},
            0);
}

void PlaylistsRuntime::_finish_add(AddJob& job, const Publisher& publish) {
    if (job.added_total <= 0) return;
    publish(T_UI, PLE_PROGRESS,
            QVariantList{qint(job.pid), qint(job.corr), QStringLiteral("scan"), qint(0), qint(job.added_total)}, 0);
    _scan_pid = job.pid;
    _scan_corr = job.corr;
    try {
        const ScanStats st = _metadata->stats();
        _scan_last_pending = st.queued + st.inflight;
    } catch (...) {
        // The seed only decides when the job's end is seen; the last observed count stands.
        log_current_error(_logger, LogLevel::Warning, RUNTIME_LOG_TAG, "the scanner's counts could not be read");
    }
}

void PlaylistsRuntime::prefetch_metadata_for_track_items(const std::vector<TrackListItem>& items) {
    std::vector<ScanItem> collected;
    for (const TrackListItem& row : items)
        if (row.track_id > 0 && !row.path.isEmpty() && row.meta_ver <= 0) collected.emplace_back(row.track_id, row.path);
    if (!collected.empty()) _svc.enqueue_metadata_scan(collected, -10);
}

// ---------------------------------------------------------------- scanned metadata

bool PlaylistsRuntime::on_meta_flush(const Publisher& publish, bool* changed) {
    const std::int64_t began = _now();
    MetadataScanner& meta = *_metadata;
    if (changed) *changed = !_pending_sort.empty();
    // The counts come first: a scanner puts a result on its change list before the scan stops
    // counting as pending, so a scan seen finished here has all its results in the takes below
    // and the statistics sent at its end include every track.
    const ScanStats st = meta.stats();
    // A slice at a time, each one take (the scanner's store is shared with its workers, and the
    // results taken in are the tracks' own from here on) merged at once, until the batch is full
    // or the step's time is spent. The rows go out once, after every merge, as one take of the
    // whole batch would send them.
    std::vector<std::int64_t> ids;
    std::vector<ListMetaItem> rows;
    bool full = false;  // the last take was full: more may wait
    while (ids.size() < static_cast<std::size_t>(FLUSH_LIMIT)) {
        const int want = std::min(FLUSH_SLICE, FLUSH_LIMIT - static_cast<int>(ids.size()));
        TakenChanges taken = meta.take_changes(want);
        full = taken.ids.size() >= static_cast<std::size_t>(want);
        if (!taken.ids.empty() && changed) *changed = true;
        if (!taken.keys.empty()) _svc.update_sort_keys_batch(taken.keys);
        if (!taken.rows.empty()) _svc.update_list_items_batch(taken.rows);
        if (ids.empty()) {
            ids = std::move(taken.ids);
            rows = std::move(taken.rows);
        } else {
            ids.insert(ids.end(), taken.ids.begin(), taken.ids.end());
            rows.insert(rows.end(), std::make_move_iterator(taken.rows.begin()), std::make_move_iterator(taken.rows.end()));
        }
        if (!full || _spent(began, _flush_tail_ns * static_cast<std::int64_t>(rows.size()))) break;
    }
    if (!ids.empty()) {
        if (!rows.empty()) {
            const std::int64_t tail_from = _now();
            _emit_list_items_updates(rows, publish);
            _flush_tail_ns = _tail_per_track(tail_from, rows.size());
        }
        if (!_pending_sort.empty()) _advance_sort_jobs(ids, publish);
    }
    if (!_pending_autoname.empty() && (!ids.empty() || _autoname_unfinished)) _advance_autoname_jobs(publish);
    // A full take may have left more behind, or a naming its step; the caller asks for the next
    // flush itself.
    const bool more = full || _autoname_unfinished;
    // With results left behind, the next flush reports: the counts would call the scan done early.
    if (more) return true;
    if (!_pending_sort.empty() && st.queued + st.inflight == 0) _complete_waiting_sort_jobs(publish);
    _emit_scan_progress(publish, st);
    return false;
}

void PlaylistsRuntime::_emit_list_items_updates(const std::vector<ListMetaItem>& li_items, const Publisher& publish) {
    std::vector<std::int64_t> order;
    std::map<std::int64_t, QList<TrackListItem>> by_pid;
    const TrackIndex& index = _core.state()._track_index;
    for (const ListMetaItem& it : li_items) {
        const TrackRef* t = index.find(it.track_id);
        if (!t) continue;
        auto [slot, fresh] = by_pid.try_emplace(t->playlist_id);
        if (fresh) order.push_back(t->playlist_id);
        slot->second.append(PlaylistsCore::track_row(*t));
    }
    for (std::int64_t pid : order)
        publish(T_UI, PLE_TRACKS_META_UPDATED, QVariantList{qint(pid), QVariant::fromValue(by_pid[pid])}, 0);
}

void PlaylistsRuntime::_emit_scan_progress(const Publisher& publish, const std::optional<ScanStats>& given) {
    const ScanStats st = given ? *given : _metadata->stats();
    const std::int64_t pending = st.queued + st.inflight;
    const bool force = pending != _scan_last_pending || (_scan_last_pending > 0 && pending == 0) || _scan_pid > 0;
    const double now = monotonic_seconds();
    if (!force && now - _last_meta_prog_emit <= SCAN_PROGRESS_INTERVAL_SEC) return;
    _last_meta_prog_emit = now;
    const bool finished = _scan_last_pending > 0 && pending == 0;
    if (finished) {
        try {
            const std::int64_t pid = _scan_pid > 0 ? _scan_pid : _svc.get_active_id();
            const PlaylistStats s = _svc.playlist_stats(pid);
            publish(T_UI, PLE_PLAYLIST_STATS, QVariantList{qint(pid), qint(s.tracks), qint(s.dur_ms), qint(s.file_size)},
                    0);
        } catch (...) {
            // The statistics are a courtesy; the progress report still follows.
            log_current_error(_logger, LogLevel::Warning, RUNTIME_LOG_TAG, "the statistics after a scan could not be sent");
        }
    }
    _scan_last_pending = pending;
    const std::int64_t batch_total = st.queued + st.inflight + st.done;
    if (_scan_pid > 0) {
        publish(T_UI, PLE_PROGRESS,
                QVariantList{qint(_scan_pid), qint(_scan_corr), QStringLiteral("scan"), qint(st.done), qint(batch_total)},
                0);
    } else {
        publish(T_UI, PLE_PROGRESS,
                QVariantList{qint(_svc.get_active_id()), qint(0), QStringLiteral("scan"), qint(st.done), qint(batch_total)},
                0);
    }
    if (finished) {
        _scan_pid = 0;
        _scan_corr = 0;
        if (batch_total >= RELEASE_AFTER_TRACKS) _memory_to_release = _release_after_save = true;
    }
}

bool PlaylistsRuntime::take_release_after_save() {
    if (!std::exchange(_release_after_save, false) || !_adds.empty()) return false;
    const ScanStats st = _metadata->stats();
    return st.queued + st.inflight == 0;
}

// ---------------------------------------------------------------- sorting

bool PlaylistsRuntime::on_sort_request(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total,
                                       const Publisher& publish) {
    if (_svc.sort_playlist_if_ready(pid, mode)) {
        emit_order_chunks(pid, corr, publish);
        publish(T_UI, PLE_SORT_DONE, QVariantList{qint(pid), qint(corr)}, 0);
        return false;
    }
    return wait_for_sort_keys(pid, mode, corr, total, publish);
}

bool PlaylistsRuntime::wait_for_sort_keys(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total,
                                          const Publisher& publish) {
    std::vector<ScanItem> items;
    const TrackIndex& index = _core.state()._track_index;
    for (std::int64_t id : _svc.playlist_track_ids(pid)) {
        const TrackRef* t = index.find(id);
        if (!t || !t->sort_key_for_mode(mode).isEmpty()) continue;
        items.emplace_back(id, t->path);
    }
    return wait_for_missing_keys(pid, mode, corr, total, std::move(items), publish);
}

bool PlaylistsRuntime::wait_for_missing_keys(std::int64_t pid, std::int64_t mode, std::int64_t corr,
                                             std::int64_t total, std::vector<ScanItem> items,
                                             const Publisher& publish) {
    SortJob job{pid, mode, total, {}};
    for (const ScanItem& item : items) job.missing.insert(item.first);
    if (!items.empty()) _svc.enqueue_metadata_scan(items, -10);
    publish(T_UI, PLE_SORT_PROGRESS,
            QVariantList{qint(pid), qint(corr), qint(total - static_cast<std::int64_t>(job.missing.size())), qint(total)}, 0);

    // A playlist that is not there, or has too few tracks to order, has nothing to wait for.
    const Playlist* p = _core.find_playlist(pid);
    if (!p || p->tracks.size() < 2) {
        _end_sort(corr, job, false, publish);
        return false;
    }
    if (!_pending_sort.count(corr)) _sort_order.push_back(corr);
    _pending_sort[corr] = std::move(job);
    return true;
}

void PlaylistsRuntime::_advance_sort_jobs(const std::vector<std::int64_t>& changed_ids, const Publisher& publish) {
    const std::unordered_set<std::int64_t> changed(changed_ids.begin(), changed_ids.end());
    const TrackIndex& index = _core.state()._track_index;
    const std::vector<std::int64_t> order = _sort_order;
    for (std::int64_t corr : order) {
        auto it = _pending_sort.find(corr);
        if (it == _pending_sort.end()) continue;
        SortJob& job = it->second;
        if (job.missing.empty()) continue;  // waits for the scanner to go idle
        for (auto m = job.missing.begin(); m != job.missing.end();) {
            const TrackRef* t = index.find(*m);
            // A track that left the playlists is awaited no longer.
            if (!t || (changed.count(*m) && !t->sort_key_for_mode(job.mode).isEmpty()))
                m = job.missing.erase(m);
            else
                ++m;
        }
        const auto received = job.total - static_cast<std::int64_t>(job.missing.size());
        publish(T_UI, PLE_SORT_PROGRESS, QVariantList{qint(job.pid), qint(corr), qint(received), qint(job.total)}, 0);
        if (!job.missing.empty()) continue;
        if (!_start_long_sort || !_start_long_sort(job.pid, job.mode, corr, job.total, false)) {
            if (_svc.sort_playlist_if_ready(job.pid, job.mode)) {
                emit_order_chunks(job.pid, corr, publish);
            } else {
                const Playlist* p = _core.find_playlist(job.pid);
                if (p && p->tracks.size() >= 2) continue;  // a track added since lacks its key
            }
            publish(T_UI, PLE_SORT_DONE, QVariantList{qint(job.pid), qint(corr)}, 0);
        }
        _pending_sort.erase(corr);
        std::erase(_sort_order, corr);
    }
}

bool PlaylistsRuntime::finish_ready_sort(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total,
                                         const Publisher& publish) {
    if (_svc.sort_playlist_if_ready(pid, mode)) {
        emit_order_chunks(pid, corr, publish);
    } else {
        const Playlist* p = _core.find_playlist(pid);
        if (p && p->tracks.size() >= 2) {
            // A track added since lacks its key.
            wait_again_for_scan(pid, mode, corr, total);
            return true;
        }
    }
    publish(T_UI, PLE_SORT_DONE, QVariantList{qint(pid), qint(corr)}, 0);
    return false;
}

void PlaylistsRuntime::finish_forced_sort(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total,
                                          const Publisher& publish) {
    _end_sort(corr, SortJob{pid, mode, total, {}}, true, publish);
}

void PlaylistsRuntime::wait_again_for_scan(std::int64_t pid, std::int64_t mode, std::int64_t corr,
                                           std::int64_t total) {
    if (!_pending_sort.count(corr)) _sort_order.push_back(corr);
    _pending_sort[corr] = SortJob{pid, mode, total, {}};
}

void PlaylistsRuntime::_complete_waiting_sort_jobs(const Publisher& publish) {
    const std::vector<std::int64_t> order = _sort_order;
    for (std::int64_t corr : order) {
        auto it = _pending_sort.find(corr);
        if (it == _pending_sort.end()) continue;
        const SortJob job = std::move(it->second);
        _pending_sort.erase(it);
        std::erase(_sort_order, corr);
        if (_start_long_sort && _start_long_sort(job.pid, job.mode, corr, job.total, true)) continue;
        _end_sort(corr, job, true, publish);
    }
}

void PlaylistsRuntime::_end_sort(std::int64_t corr, const SortJob& job, bool forced, const Publisher& publish) {
    if (forced && _svc.force_sort_playlist(job.pid, job.mode)) emit_order_chunks(job.pid, corr, publish);
    publish(T_UI, PLE_SORT_DONE, QVariantList{qint(job.pid), qint(corr)}, 0);
}

void PlaylistsRuntime::emit_order_chunks(std::int64_t pid, std::int64_t corr, const Publisher& publish, int chunk) {
    const std::vector<std::int64_t> ids = _svc.playlist_track_ids(pid);
    const std::size_t size = chunk > 0 ? static_cast<std::size_t>(chunk) : static_cast<std::size_t>(ORDER_CHUNK);
    for (std::size_t offset = 0; offset < ids.size(); offset += size) {
        const std::size_t end = std::min(ids.size(), offset + size);
        publish(T_UI, PLE_SORT_ORDER_CHUNK,
                QVariantList{qint(pid), qint(corr), qint(static_cast<std::int64_t>(offset)),
                             payload::qint_list(std::vector<std::int64_t>(ids.begin() + offset, ids.begin() + end))},
                0);
    }
}

// ---------------------------------------------------------------- automatic naming

// The same answer as the readiness check and the naming of all the tracks at once, in ascending
// id order as they are, a step at a time: a track once seen with its tags is not looked at again.
std::optional<QString> PlaylistsRuntime::_autoname_step(std::int64_t pid, const std::vector<std::int64_t>& ids) {
    AutonameProgress& pr = _autoname_progress[pid];
    const TrackIndex& index = _core.state()._track_index;
    std::size_t budget = AUTONAME_STEP;
    if (!pr.ready) {
        auto at = std::lower_bound(ids.begin(), ids.end(), pr.ready_below);
        for (; at != ids.end() && budget > 0; ++at, --budget) {
            const TrackRef* t = index.find(*at);
            if (!t || t->meta_ver <= 0) {
                // A track gone waits as the check in one go waited for it: for good, unless the
                // playlist's naming ends otherwise.
                pr.ready_below = *at;
                return std::nullopt;
            }
        }
        if (at != ids.end()) {
            pr.ready_below = *at;
            _autoname_unfinished = true;
            return std::nullopt;
        }
        pr.ready = true;
    }
    const Playlist* p = _core.find_playlist(pid);
    if (!p) return QString();
    budget = std::min(budget, AUTONAME_FOLD_STEP);
    auto at = std::lower_bound(ids.begin(), ids.end(), pr.folded_below);
    for (; at != ids.end() && budget > 0; ++at, --budget) {
        const TrackRef* t = index.find(*at);
        if (!t || t->playlist_id != p->playlist_id) continue;
        if (pr.first_tracks.size() < PlaylistsCore::AUTO_NAME_BY_TAGS_BELOW) pr.first_tracks.push_back(*at);
        if (t->path.isEmpty()) continue;
        const QStringList parts = PlaylistsCore::as_parent_parts(t->path);
        if (!pr.folded_any) {
            pr.folded_any = true;
            pr.common = parts;
            pr.own_folder = parts.isEmpty() ? QString() : parts.last();
            continue;
        }
        PlaylistsCore::keep_shared_parents(pr.common, parts);
    }
    if (at != ids.end()) {
        pr.folded_below = *at;
        _autoname_unfinished = true;
        return std::nullopt;
    }
    // Few tracks left in the playlist: named as the one-go naming names so few.
    if (pr.first_tracks.size() < PlaylistsCore::AUTO_NAME_BY_TAGS_BELOW) return _svc.resolve_playlist_auto_name(pid, pr.first_tracks);
    return PlaylistsCore::auto_name_of_folder(
        pr.folded_any ? PlaylistsCore::common_parent_name(pr.common, pr.own_folder) : QString(), p->name);
}

void PlaylistsRuntime::_advance_autoname_jobs(const Publisher& publish) {
    _autoname_unfinished = false;
    // The playlist an add is still filling is named once the add has ended.
    const bool adding = !_adds.empty() && _adds.front().started;
    const std::int64_t filling = adding ? _adds.front().pid : 0;
    const std::vector<std::int64_t> order = _autoname_order;
    for (std::int64_t pid : order) {
        if (adding && filling == pid) continue;
        auto it = _pending_autoname.find(pid);
        if (it == _pending_autoname.end()) continue;
        auto drop = [&] {
            _pending_autoname.erase(pid);
            _autoname_progress.erase(pid);
            std::erase(_autoname_order, pid);
        };
        if (!_svc.playlist_auto_name_enabled(pid)) {
            drop();
            continue;
        }
        QString name;
        if (it->second.size() <= AUTONAME_STEP) {
            const std::vector<std::int64_t>& ids = it->second;
            if (!_svc.metadata_ready_for_tracks(ids)) continue;
            name = PlaylistsCore::playlist_name_text(_svc.resolve_playlist_auto_name(pid, ids));
        } else {
            const std::optional<QString> found = _autoname_step(pid, it->second);
            if (!found) continue;
            name = PlaylistsCore::playlist_name_text(*found);
        }
        if (!name.isEmpty()) {
            if (_svc.rename_playlist(pid, name))
                publish(T_UI, PLE_PLAYLIST_RENAMED, QVariantList{qint(pid), name}, 0);
            else
                _svc.disable_playlist_auto_name(pid);
        }
        drop();
    }
}

// ---------------------------------------------------------------- rescan

void PlaylistsRuntime::on_rescan_all_tag_metadata(std::int64_t pid, std::int64_t corr, const Publisher&) {
    if (pid <= 0) return;
    _scan_pid = pid;
    _scan_corr = corr;
    const std::vector<std::int64_t> ids = _svc.playlist_track_ids(pid);
    if (ids.empty()) return;
    const TrackIndex& index = _core.state()._track_index;
    std::vector<ScanItem> items;
    items.reserve(ids.size());
    for (std::int64_t id : ids) {
        const TrackRef* t = index.find(id);
        if (!t || t->path.isEmpty()) continue;
        items.emplace_back(id, t->path);
    }
    if (!items.empty()) _svc.enqueue_metadata_scan(items, -20);
}

void PlaylistsRuntime::drop_jobs() {
    _adds.clear();
    _pending_sort.clear();
    _sort_order.clear();
    _pending_autoname.clear();
    _autoname_progress.clear();
    _autoname_unfinished = false;
    _autoname_order.clear();
    _scan_pid = 0;
    _scan_corr = 0;
}

}  // namespace vantoli
