/*
 * Four flags record which answers are under way, and while one is set, `hold` puts requests in a
 * queue. Events take a second queue: a workflow fills it through `publisher`, then calls `pace`,
 * which posts a batch and a step whose delivery leads back to `pace`. Nothing here locks, so all
 * calls belong on one thread.
 */
#include "vantoli/services/playlist/playlists_answer_pacing.h"

#include "vantoli/core/bus_api.h"

namespace vantoli {

bool PlaylistsAnswerPacing::busy_with(Answer a) const {
    switch (a) {
        case Answer::Events: return _events;
        case Answer::Snapshot: return _snapshot;
        case Answer::SaveCopy: return _save_copy;
        case Answer::StateLoad: return _state_load;
    }
    return false;
}

bool PlaylistsAnswerPacing::hold(const BusMessagePtr& msg) {
    // The sender is compared too, so a step opcode from anyone else waits like a request.
    if (!busy() || (msg->opcode == PL_INTERNAL_REPLY_STEP && msg->sender == _ctx.sender_id)) return false;
    _held_for_reply.push_back(msg);
    return true;
}

void PlaylistsAnswerPacing::begin(Answer a) {
    switch (a) {
        case Answer::Events: _events = true; break;
        case Answer::Snapshot: _snapshot = true; break;
        case Answer::SaveCopy: _save_copy = true; break;
        case Answer::StateLoad: _state_load = true; break;
    }
}

void PlaylistsAnswerPacing::end(Answer a) {
    switch (a) {
        case Answer::Events: _events = false; break;
        case Answer::Snapshot: _snapshot = false; break;
        case Answer::SaveCopy: _save_copy = false; break;
        case Answer::StateLoad: _state_load = false; break;
    }
    // The flag is cleared first because the callback may reach `release_held`, which hands out
    // nothing while `busy()` holds.
    if (_on_end) _on_end();
}

void PlaylistsAnswerPacing::post_step() const {
    // On the bus thread: never waits, and goes in even on a full queue, so the answer goes on.
    _ctx.post_step(PL_INTERNAL_REPLY_STEP);
}

Publisher PlaylistsAnswerPacing::publisher() {
    return [this](std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr) {
        queue(target, opcode, payload, corr);
    };
}

// Queuing sets no flag and posts nothing; without a `pace` afterwards the events stay here.
void PlaylistsAnswerPacing::queue(std::int64_t target, std::int64_t opcode, QVariant payload, std::int64_t corr) {
    _paced.push_back({target, opcode, std::move(payload), corr});
}

// With 70 events and room on the bus, three calls send 32, 32 and 6.
void PlaylistsAnswerPacing::pace() {
    std::size_t sent = 0;
    while (!_paced.empty() && sent < ORDER_PACE) {
        PacedEvent& e = _paced.front();
        auto msg = make_message(e.target, e.opcode, e.payload, e.corr, 0, _ctx.sender_id);
        if (_ctx.logger) _ctx.log(LogLevel::Debug, msg->short_text(), " ->");
        // A full queue keeps the event here, for the step behind to try again.
        if (!_ctx.bus->post(std::move(msg))) break;
        _paced.pop_front();
        ++sent;
    }
    if (!_paced.empty()) {
        _events = true;
        post_step();
        return;
    }
    // A batch that went out in one call never set the flag, so there is no end to announce.
    if (!_events) return;
    end(Answer::Events);
}

void PlaylistsAnswerPacing::release_held(const std::function<void(const BusMessagePtr&)>& deliver) {
    while (!busy() && !_held_for_reply.empty()) {
        // Taken off the queue before delivery, since `deliver` may begin an answer or re-enter
        // this loop.
        const BusMessagePtr m = std::move(_held_for_reply.front());
        _held_for_reply.pop_front();
        deliver(m);
    }
}

}  // namespace vantoli
