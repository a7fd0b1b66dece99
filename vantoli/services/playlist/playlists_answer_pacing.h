#pragma once

// Answers given a part per delivery, so no delivery holds the bus for all of them: the events of
// a long sort's end (its order chunks, its done) go out ORDER_PACE at a time, the next ones once
// a step posted behind them comes back (PL_INTERNAL_REPLY_STEP), so they never fill the bus
// queue with hundreds of messages at once; the rows of a long snapshot and the copy of a long
// save are made a step per delivery in the same way (by their own workflows). Meanwhile every
// other request waits here, then goes on in arrival order: nothing changes under the answer, and
// peers see the events in the order one go gives them.

#include <QVariant>
#include <cstdint>
#include <deque>
#include <functional>

#include "vantoli/core/bus_messages.h"
#include "vantoli/services/playlist/playlists_gateway_context.h"

namespace vantoli {

class PlaylistsAnswerPacing {
public:
    static constexpr std::size_t ORDER_PACE = 32;
    // The answers that go out a part at a time, and the import of a state, whose playlists a
    // decoder makes off the bus thread.
    enum class Answer { Events, Snapshot, SaveCopy, StateLoad };

    explicit PlaylistsAnswerPacing(PlaylistsGatewayContext& ctx) : _ctx(ctx) {}
    PlaylistsAnswerPacing(const PlaylistsAnswerPacing&) = delete;
    PlaylistsAnswerPacing& operator=(const PlaylistsAnswerPacing&) = delete;

    // What goes on once an answer is out (the sorts asked for before it, then the requests held).
    void set_on_end(std::function<void()> on_end) { _on_end = std::move(on_end); }

    // Whether an answer is going out a part at a time; `busy_with`, that one.
    bool busy() const { return _events || _snapshot || _save_copy || _state_load; }
    bool busy_with(Answer a) const;
    // Keeps `msg` for later while an answer goes out; only the answer's own steps pass. Whether
    // it was kept.
    bool hold(const BusMessagePtr& msg);
    // An answer of the snapshot or the save's copy begins, or has ended (which lets what waited
    // go on).
    void begin(Answer a);
    void end(Answer a);
    // Asks for the next part of the answer under way.
    void post_step() const;

    // Events a workflow sends through this publisher wait here for `pace`.
    Publisher publisher();
    void queue(std::int64_t target, std::int64_t opcode, QVariant payload, std::int64_t corr);
    // Sends up to ORDER_PACE of the events waiting; a step is asked for while any remain, and
    // once the last has gone what waited goes on.
    void pace();
    // Hands the requests held to `deliver`, in arrival order, until an answer goes out again.
    void release_held(const std::function<void(const BusMessagePtr&)>& deliver);

private:
    struct PacedEvent {
        std::int64_t target;
        std::int64_t opcode;
        QVariant payload;
        std::int64_t corr;
    };
    PlaylistsGatewayContext& _ctx;
    std::function<void()> _on_end;
    std::deque<PacedEvent> _paced;
    bool _events = false;
    bool _snapshot = false;
    bool _save_copy = false;
    bool _state_load = false;
    std::deque<BusMessagePtr> _held_for_reply;
};

}  // namespace vantoli
