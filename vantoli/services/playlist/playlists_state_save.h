#pragma once

// The playlists state handed to storage and taken from it. An export (PL_EXPORT_STATE_BYTES) is
// copied on the bus thread, a long list SAVE_COPY_STEP tracks per delivery while the other
// requests wait (see `PlaylistsAnswerPacing`), and encoded by one "pl-state-save" worker at a
// time in request order, which answers each request once its bytes are made. A request finds the
// bytes of the newest save while the playlists have not changed since, or joins the save of the
// same state under way. An import (PL_IMPORT_STATE_BYTES) replaces the playlists: its bytes are
// decoded by a "pl-state-load" worker, which hands the playlists back to the bus thread in a
// step (PL_INTERNAL_REPLY_STEP) that cannot be lost, while the other requests wait as behind a
// long answer; the bus goes on meanwhile. Stored bytes that cannot be read, or only in part, go
// back to storage to be kept beside the state file.

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/task_group.h"
#include "vantoli/services/playlist/playlists_answer_pacing.h"
#include "vantoli/services/playlist/playlists_gateway_context.h"
#include "vantoli/services/playlist/playlists_persistence.h"

namespace vantoli {

class PlaylistsStateSave {
public:
    // The most tracks of a long list one delivery copies; it copies them a slice at a time and
    // ends short of them once the step's time is spent (`PlaylistsRuntime::STEP_BUDGET_NS`).
    static constexpr std::size_t SAVE_COPY_STEP = 4096;
    static constexpr std::size_t SAVE_COPY_SLICE = 512;

    PlaylistsStateSave(PlaylistsGatewayContext& ctx, PlaylistsAnswerPacing& pacing);
    PlaylistsStateSave(const PlaylistsStateSave&) = delete;
    PlaylistsStateSave& operator=(const PlaylistsStateSave&) = delete;

    void request_export(const BusMessage& msg);
    // The next step of a long list's copy.
    void continue_copy();
    void import(const BusMessage& msg);
    // The decoded playlists of the import under way are back: they replace the live ones.
    void finish_import();

    // State exports asked for and not answered yet, each answered by the save worker once its
    // bytes are made, and imports being decoded, each counted until its answer is out.
    int pending() const { return _shared->saves_pending.load() + _shared->loads_pending.load(); }
    // Every state export handed to the save worker so far, and every import to a decoder.
    std::int64_t started() const { return _shared->saves_started.load() + _shared->loads_started.load(); }
    // The saves that give the allocator's free memory back once their answers are out, counted
    // before their answers go.
    std::int64_t saves_that_gave_memory_back() const { return _shared->saves_gave_back.load(); }
    // The quit has had its saves answered by now; a save asked for later ends alone, as it owns
    // what it encodes, and so does a decoder, whose playlists then go nowhere.
    bool join_for(double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        const bool saved = _shared->state_savers.join_for(seconds);
        const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
        return _shared->state_loaders.join_for(left > 0 ? left : 0) && saved;
    }

private:
    struct StateReply {
        std::int64_t target = 0;
        std::int64_t corr = 0;
    };
    // What the save worker shares with the gateway; the thread owns it.
    struct Shared {
        struct StateSave {
            std::uint64_t generation = 0;
            StateExport job;
            std::vector<StateReply> replies;
            // The freed memory is given back once this save's answers are out
            // (`PlaylistsRuntime::take_release_after_save`).
            bool give_back = false;
        };
        struct RunningSave {
            std::uint64_t generation = 0;
            std::vector<StateReply> replies;
        };
        explicit Shared(std::shared_ptr<PlaylistsWorkerPost> p)
            : post(std::move(p)), state_loaders(post->stop, post->logger) {}

        std::shared_ptr<PlaylistsWorkerPost> post;
        std::mutex save_m;
        std::deque<StateSave> saves_waiting;
        std::optional<RunningSave> save_running;
        bool save_worker = false;
        bool has_saved = false;
        std::uint64_t saved_generation = 0;
        QByteArray saved_bytes;
        // Never cancelled: a save runs to its end once it is asked for.
        TaskGroup state_savers;
        std::atomic<int> saves_pending{0};
        std::atomic<std::int64_t> saves_started{0};
        std::atomic<std::int64_t> saves_gave_back{0};
        // The decoder of an import; at most one runs, as every request waits for its answer.
        TaskGroup state_loaders;
        std::mutex load_m;
        std::unique_ptr<DecodedStoredState> decoded;
        // Which blob the decoder took: the stored one, or the save before's (and what goes back).
        StoredChoice choice;
        // The decoder failed before it had a result (it has logged why): the import is answered
        // as one whose bytes could not be read, so the requests behind it go on.
        bool decode_failed = false;
        std::atomic<int> loads_pending{0};
        std::atomic<std::int64_t> loads_started{0};

        // `own_thread`: on the save worker, not the bus thread, which never gives memory back.
        static void save_states(const std::shared_ptr<Shared>& p, bool own_thread = true);
    };
    struct SaveCopy {
        std::uint64_t generation = 0;
        std::int64_t reply_target = 0;
        std::int64_t reply_corr = 0;
        std::unique_ptr<StoredCopyInSteps> copy;
    };
    // The import whose bytes are being decoded. Bus thread only.
    struct PendingLoad {
        QByteArray data;
        bool stored = false;
        std::int64_t corr = 0;
        QByteArray previous;  // the save before's blob, from storage, to fall back on
    };
    void queue_save(std::uint64_t generation, StateExport job, std::int64_t reply_target, std::int64_t reply_corr,
                    bool give_back = false);
    void apply_import(const PendingLoad& load, DecodedStoredState decoded, const StoredChoice& choice = {});

    PlaylistsGatewayContext& _ctx;
    PlaylistsAnswerPacing& _pacing;
    std::shared_ptr<Shared> _shared;
    std::unique_ptr<SaveCopy> _save_copy;
    std::optional<PendingLoad> _load;
    // The stored playlists could not be read for want of memory. They stay in the state file as
    // they are: nothing is exported over them this session.
    bool _stored_state_withheld = false;
};

}  // namespace vantoli
