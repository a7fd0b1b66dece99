#include "vantoli/services/playlist/playlists_state_save.h"

#include <exception>
#include <string>
#include <utility>

#include "vantoli/core/blob_read.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/memory_release.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_runtime.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

using namespace payload;

PlaylistsStateSave::PlaylistsStateSave(PlaylistsGatewayContext& ctx, PlaylistsAnswerPacing& pacing)
    : _ctx(ctx), _pacing(pacing), _shared(std::make_shared<Shared>(ctx.workers)) {}

// The bus thread only copies what the blob holds; the encoding, most of a save's cost with many
// tracks, runs on the save worker, which answers. While nothing has changed since the last save
// its very bytes are handed out again at once, or the save of this state under way answers this
// request as well.
void PlaylistsStateSave::request_export(const BusMessage& msg) {
    const StateReply reply{msg.reply_to != 0 ? msg.reply_to : T_STORAGE, msg.corr_id};
    if (_stored_state_withheld) {
        if (reply.target != T_STORAGE)
            _ctx.publish(reply.target, PLE_STATE_BYTES, QVariantList{qint(STORE_KEY_PLAYLISTS), QVariant()}, reply.corr);
        return;
    }
    auto& p = *_shared;
    {
        std::unique_lock g(p.save_m);
        const bool busy = p.save_running || !p.saves_waiting.empty();
        if (!busy && p.has_saved && p.saved_generation == _ctx.state_generation) {
            const QByteArray bytes = p.saved_bytes;
            g.unlock();
            _ctx.publish(reply.target, PLE_STATE_BYTES, QVariantList{qint(STORE_KEY_PLAYLISTS), bytes}, reply.corr);
            return;
        }
        std::vector<StateReply>* same = nullptr;
        if (!p.saves_waiting.empty()) {
            if (p.saves_waiting.back().generation == _ctx.state_generation) same = &p.saves_waiting.back().replies;
        } else if (p.save_running && p.save_running->generation == _ctx.state_generation) {
            same = &p.save_running->replies;
        }
        if (same) {
            same->push_back(reply);
            ++p.saves_started;
            ++p.saves_pending;
            return;
        }
    }
    auto copy = std::make_unique<SaveCopy>();
    copy->generation = _ctx.state_generation;
    copy->reply_target = reply.target;
    copy->reply_corr = reply.corr;
    copy->copy = _ctx.svc.begin_state_export(_ctx.copied_tracks_generation == _ctx.tracks_generation);
    _save_copy = std::move(copy);
    _pacing.begin(PlaylistsAnswerPacing::Answer::SaveCopy);
    // A long list is copied a step at a time, the other requests waiting.
    continue_copy();
}

void PlaylistsStateSave::continue_copy() {
    try {
        const std::int64_t began = _ctx.runtime.step_now();
        bool whole = false;
        for (std::size_t copied = 0; !whole && copied < SAVE_COPY_STEP; copied += SAVE_COPY_SLICE) {
            whole = _save_copy->copy->step(_ctx.core.state(), SAVE_COPY_SLICE);
            if (_ctx.runtime.step_spent(began)) break;
        }
        if (!whole) {
            _pacing.post_step();
            return;
        }
        const std::unique_ptr<SaveCopy> done = std::move(_save_copy);
        _ctx.copied_tracks_generation = _ctx.tracks_generation;
        queue_save(done->generation, _ctx.svc.finish_state_export(*done->copy), done->reply_target, done->reply_corr,
                   _ctx.runtime.take_release_after_save());
    } catch (...) {
        // No answer then, as a save that failed in one go gives none; the held requests go on.
        _save_copy.reset();
        _pacing.end(PlaylistsAnswerPacing::Answer::SaveCopy);
        throw;
    }
    _pacing.end(PlaylistsAnswerPacing::Answer::SaveCopy);
}

void PlaylistsStateSave::queue_save(std::uint64_t generation, StateExport job, std::int64_t reply_target,
                                    std::int64_t reply_corr, bool give_back) {
    auto& p = *_shared;
    Shared::StateSave save{generation, std::move(job), {StateReply{reply_target, reply_corr}}, give_back};
    bool start = false;
    {
        std::lock_guard g(p.save_m);
        p.saves_waiting.push_back(std::move(save));
        ++p.saves_started;
        ++p.saves_pending;
        start = !p.save_worker;
        p.save_worker = true;
    }
    if (!start) return;
    auto shared = _shared;
    if (p.state_savers.start("pl-state-save", [shared](const CancelToken&) { Shared::save_states(shared); })) return;
    // No thread: the saves waiting are encoded here, as they always were before.
    _ctx.log(LogLevel::Warning, "no save worker; the playlists state is encoded on the bus thread");
    Shared::save_states(shared, false);
}

void PlaylistsStateSave::Shared::save_states(const std::shared_ptr<Shared>& p, bool own_thread) {
    for (;;) {
        StateExport job;
        std::uint64_t generation = 0;
        bool give_back = false;
        // The older copies are let go here, not on the bus thread.
        std::deque<StateSave> dropped;
        {
            std::lock_guard g(p->save_m);
            if (p->saves_waiting.empty()) {
                p->save_worker = false;
                return;
            }
            // Only the newest copy is encoded: the requests that came before it get the newer
            // state, which is what a save is for.
            RunningSave running;
            for (StateSave& s : p->saves_waiting) {
                for (const StateReply& r : s.replies) running.replies.push_back(r);
                give_back = give_back || s.give_back;
            }
            running.generation = p->saves_waiting.back().generation;
            generation = running.generation;
            job = std::move(p->saves_waiting.back().job);
            p->save_running = std::move(running);
            dropped.swap(p->saves_waiting);
        }
        dropped.clear();
        QByteArray bytes;
        std::string error;
        try {
            bytes = job.run();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        job = StateExport();
        if (!error.empty())
            // As before on the bus thread: the requests go unanswered, so their saves are not
            // counted as done.
            log_line(p->post->logger, LogLevel::Warning, "[PLS-GW] ", "the playlists state could not be encoded: " + error);
        // Counted before the answers, so whoever has an answer sees it counted; the release itself
        // waits until they are out.
        const bool giving_back = give_back && own_thread;
        if (giving_back) ++p->saves_gave_back;
        // The answers may wait for room on a full bus, so they go out with the lock let go
        // (the bus thread takes it). The save counts as running until the last of them is
        // out: meanwhile the bus thread adds a request for the same state to it (answered in
        // the next turn here) or queues a new save, and answers nothing at once, so storage
        // still gets the saves in order.
        for (;;) {
            std::vector<StateReply> replies;
            {
                std::lock_guard g(p->save_m);
                replies.swap(p->save_running->replies);
                if (replies.empty()) {
                    p->save_running.reset();
                    if (error.empty()) {
                        p->has_saved = true;
                        p->saved_generation = generation;
                        p->saved_bytes = std::move(bytes);
                    }
                    break;
                }
            }
            for (const StateReply& r : replies) {
                if (error.empty())
                    p->post->post(BusMessage(r.target, PLE_STATE_BYTES, QVariantList{qint(STORE_KEY_PLAYLISTS), bytes},
                                             r.corr, 0, T_PLAYLISTS_SERVICE));
                --p->saves_pending;
            }
        }
        // What the copy and its encoding freed (a large state's, made after a large scan's own
        // release) stays with this thread's arena and the bus thread's otherwise.
        if (giving_back) release_free_memory();
    }
}

// Decoding 100,000 tracks takes a third of a second: off the bus thread, so a pause or a seek
// pressed meanwhile is not kept waiting behind it. Requests wait for the playlists it makes, so
// each applies to them as it did when the import ran in one delivery.
namespace {

BlobRead read_of(const DecodedStoredState& d) {
    if (d.failed) return *d.failed;
    QVariantMap lost;
    if (d.unreadable_tracks > 0) lost.insert(SET_ASIDE_LOST_RECORDS, QVariant::fromValue<qulonglong>(d.unreadable_tracks));
    return BlobRead::read(lost);
}

// The stored playlists, or those of the save before when the stored ones cannot be read whole and
// those can (read_stored): each blob decoded once at most.
DecodedStoredState decode_stored(const QByteArray& data, const QByteArray& previous, const LoggerPtr& logger,
                                 StoredChoice& choice) {
    if (previous.isEmpty()) return PlaylistsPersistence::decode_stored_state(data, logger);
    const wire::StoredImport stored{data, previous};
    std::optional<DecodedStoredState> mine, before;
    std::optional<DecodedStoredState>* last = &mine;
    choice = read_stored(STORE_KEY_PLAYLISTS, stored, [&](const QByteArray& b) {
        last = &b == &stored.blob ? &mine : &before;
        if (!*last) last->emplace(PlaylistsPersistence::decode_stored_state(b, logger));
        return read_of(**last);
    });
    return std::move(**last);
}

}  // namespace

void PlaylistsStateSave::import(const BusMessage& msg) {
    PendingLoad load;
    if (msg.sender == T_STORAGE) {
        const wire::StoredImport stored = wire::StoredImport::decode(msg.payload);
        load = PendingLoad{stored.blob, true, msg.corr_id, stored.previous};
    } else {
        load = PendingLoad{wire::ImportStateBytes::decode(msg.payload).blob, false, msg.corr_id, {}};
    }
    auto shared = _shared;
    if (!load.data.isEmpty() && !_ctx.shut_down) {
        ++shared->loads_started;
        ++shared->loads_pending;
        const LoggerPtr logger = _ctx.logger;
        const QByteArray data = load.data;
        const QByteArray previous = load.previous;
        if (shared->state_loaders.start("pl-state-load", [shared, data, previous, logger](const CancelToken& cancel) {
                // Whatever becomes of the decode, a step goes back: without it the import would
                // count as under way for good and every later request would be held.
                try {
                    StoredChoice choice;
                    auto decoded = std::make_unique<DecodedStoredState>(decode_stored(data, previous, logger, choice));
                    std::lock_guard g(shared->load_m);
                    shared->decoded = std::move(decoded);
                    shared->choice = std::move(choice);
                } catch (const std::exception& e) {
                    log_line(logger, LogLevel::Error, "[PLS-GW] ",
                             std::string("the playlists state could not be decoded: ") + e.what());
                    std::lock_guard g(shared->load_m);
                    shared->decode_failed = true;
                } catch (...) {
                    log_line(logger, LogLevel::Error, "[PLS-GW] ", "the playlists state could not be decoded");
                    std::lock_guard g(shared->load_m);
                    shared->decode_failed = true;
                }
                shared->post->post(BusMessage(T_PLAYLISTS_SERVICE, PL_INTERNAL_REPLY_STEP, QVariant(), 0, 0,
                                              T_PLAYLISTS_SERVICE),
                                   &cancel);
            })) {
            _load = std::move(load);
            _pacing.begin(PlaylistsAnswerPacing::Answer::StateLoad);
            return;
        }
        // No thread to be had: the import runs here, as it did before there was a decoder.
        --shared->loads_pending;
        _ctx.log(LogLevel::Warning, "no state decoder; the playlists state is decoded on the bus thread");
    }
    StoredChoice choice;
    DecodedStoredState decoded = decode_stored(load.data, load.previous, _ctx.logger, choice);
    apply_import(load, std::move(decoded), choice);
}

void PlaylistsStateSave::finish_import() {
    std::unique_ptr<DecodedStoredState> decoded;
    StoredChoice choice;
    bool failed = false;
    {
        std::lock_guard g(_shared->load_m);
        decoded = std::move(_shared->decoded);
        choice = std::exchange(_shared->choice, StoredChoice());
        failed = std::exchange(_shared->decode_failed, false);
    }
    if (!_load || (!decoded && !failed)) return;
    const PendingLoad load = std::move(*_load);
    _load.reset();
    // Counted finished only after what it posts, so whoever sees the count drop and then waits
    // for the bus finds the answer delivered.
    struct Finished {
        Shared& p;
        ~Finished() { --p.loads_pending; }
    } finished{*_shared};
    try {
        if (decoded) {
            apply_import(load, std::move(*decoded), choice);
        } else {
            // Nothing was made of the bytes, which says nothing of them: they stay as stored.
            DecodedStoredState none;
            none.failed = BlobRead::unavailable("the decoder failed");
            apply_import(load, std::move(none));
        }
    } catch (...) {
        _pacing.end(PlaylistsAnswerPacing::Answer::StateLoad);
        throw;
    }
    // Whatever waited for the playlists goes on now.
    _pacing.end(PlaylistsAnswerPacing::Answer::StateLoad);
}

void PlaylistsStateSave::apply_import(const PendingLoad& load, DecodedStoredState decoded, const StoredChoice& choice) {
    const QByteArray& data = load.data;
    const bool stored = load.stored;
    const BlobRead read = _ctx.svc.apply_decoded_state(std::move(decoded));
    const bool ok = read.read_at_all();
    // The jobs were about playlists and tracks that the import replaced.
    if (ok) _ctx.runtime.drop_jobs();
    // Only storage hands over the state file's bytes; anything else is a file the listener chose,
    // which stays where it is. Stored bytes that cannot be read, or only in part, go back to
    // storage, which keeps a copy beside the state file before it writes the playlists again and
    // tells the listener what was left out and where (and that those of the save before were
    // taken instead, when they could be read); the playlists are saved as they are from now on.
    // Bytes that could not be read for want of memory are no damage: they are neither copied nor
    // written over this session, and the listener is told that the playlists are not saved.
    if (stored && read.unavailable()) {
        _stored_state_withheld = true;
        _ctx.log(LogLevel::Error, "the stored playlists could not be read (" + read.why +
                                      "); they are kept as stored and not saved this session");
        _ctx.publish(T_STORAGE, ST_KEY_WITHHELD,
                     wire::KeyWithheld{STORE_KEY_PLAYLISTS, QString::fromStdString(read.why)}.encode(), load.corr);
    }
    if (stored && choice.restored) {
        _ctx.log(LogLevel::Warning, "the stored playlists could not be read whole; those of the save before were taken");
        for (const wire::SetAsideBlob& aside : choice.hand_back)
            _ctx.publish(T_STORAGE, ST_SET_ASIDE_BLOB, aside.encode(), load.corr);
    } else if (stored && read.owes_copy() && !data.isEmpty()) {
        _ctx.publish(T_STORAGE, ST_SET_ASIDE_BLOB,
                     wire::SetAsideBlob{STORE_KEY_PLAYLISTS, data,
                                        read.lost.isEmpty() ? std::nullopt : std::optional(read.lost)}
                         .encode(),
                     load.corr);
    }
    _ctx.publish(T_UI, PLE_STATE_IMPORTED, QVariantList{qint(ok ? 1 : 0)}, load.corr);
}

}  // namespace vantoli
