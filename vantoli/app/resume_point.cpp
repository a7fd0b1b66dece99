#include "vantoli/app/resume_point.h"

#include <QList>
#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "vantoli/backend/cache/media_source.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/domain/bookmark_snapshot.h"
#include "vantoli/domain/playlist_models.h"

namespace vantoli {

namespace {

using namespace payload;

// The display fields of a playlists row.
QVariantMap row_metadata(const TrackListItem& row) {
    return bookmark_track_metadata(BookmarkTrackRow{row.title, row.artist, row.album, row.dur_ms, row.path, row.ext,
                                                    row.bitrate, row.sample_rate, row.channels, row.file_size});
}

// The answer to PL_GET_TRACK_ROW: the playlist id, the track id and, when the playlist holds the
// track, its display fields (else an empty map). None for a payload that is not such an answer.
struct RowAnswer {
    std::int64_t playlist_id = 0;
    std::int64_t track_id = 0;
    QVariantMap metadata;
};
std::optional<RowAnswer> row_answer_of(const QVariant& payload) {
    const QVariantList p = payload.toList();
    if (p.size() < 2) return std::nullopt;
    RowAnswer out{to_int_or(p.at(0), 0), to_int_or(p.at(1), 0), {}};
    if (p.size() >= 3 && p.at(2).canConvert<TrackListItem>()) out.metadata = row_metadata(p.at(2).value<TrackListItem>());
    return out;
}

// What the answers bring; shared with the listeners on the bus thread, which may still run
// after the query has given up.
struct Answers {
    std::mutex m;
    std::optional<QVariantList> playback;
    std::optional<RowAnswer> row;
    Event playback_seen;
    Event row_seen;
};

// The listeners of one query, removed when it ends however it ends.
class Listeners {
public:
    explicit Listeners(EventBus& bus) : _bus(bus) {}
    ~Listeners() {
        for (const auto& [target, id] : _ids) {
            try {
                _bus.unsubscribe(target, id);
            } catch (...) {
                // A listener left behind only fills an answer nobody reads any more.
            }
        }
    }
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;

    void add(std::int64_t target, EventBus::Handler handler) {
        _ids.emplace_back(target, _bus.subscribe(target, std::move(handler)));
    }

private:
    EventBus& _bus;
    std::vector<std::pair<std::int64_t, EventBus::HandlerId>> _ids;
};

std::int64_t next_corr_id() {
    static std::atomic<std::int64_t> next{7700000};
    return next++;
}

// The track a playback state report names when it plays or is paused: (playlist id, track id,
// path, state, position, duration in ms).
std::optional<PlayingTrack> playing_track_of(const QVariantList& state) {
    if (state.size() < 6) return std::nullopt;
    PlayingTrack now;
    now.playlist_id = to_int_or(state.at(0), 0);
    now.track_id = to_int_or(state.at(1), 0);
    now.path = state.at(2).toString();
    const std::int64_t playing = to_int_or(state.at(3), TR_STATE_STOPPED);
    if ((playing != TR_STATE_PLAYING && playing != TR_STATE_PAUSED) || now.track_id <= 0) return std::nullopt;
    // Without a known duration the transport counts in seconds, which is no place in the track.
    now.position = to_int_or(state.at(5), 0) > 0 ? to_float(state.at(4)).value_or(0.0) : 0.0;
    return now;
}

}  // namespace

std::optional<QVariantMap> query_row_metadata(EventBus& bus, std::int64_t playlist_id, std::int64_t track_id,
                                              double seconds, const CancelToken& cancel) {
    const std::int64_t corr = next_corr_id();
    auto answers = std::make_shared<Answers>();
    Listeners listeners(bus);
    listeners.add(T_APP_CONTEXT, [answers, corr](const BusMessagePtr& msg) {
        if (msg->opcode != PLE_TRACK_ROW || msg->corr_id != corr) return;
        std::lock_guard g(answers->m);
        answers->row = row_answer_of(msg->payload);
        answers->row_seen.set();
    });
    // A cancel ends the wait at once; the answer, if it still comes, finds nobody waiting.
    const CancelCallback on_cancel(cancel, [answers] { answers->row_seen.set(); });
    bus.post_until_queued(BusMessage(T_PLAYLISTS_SERVICE, PL_GET_TRACK_ROW, QVariantList{qint(playlist_id), qint(track_id)},
                                     corr, T_APP_CONTEXT, T_APP_CONTEXT),
                          cancel);
    answers->row_seen.wait_for(std::max(0.0, seconds));
    std::lock_guard g(answers->m);
    if (!answers->row) return std::nullopt;
    return answers->row->metadata;
}

std::optional<QVariantMap> query_resume_point(EventBus& bus, double seconds, const LoggerPtr& logger) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
    const auto left = [&] {
        return std::max(0.0, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
    };
    const std::int64_t corr = next_corr_id();
    auto answers = std::make_shared<Answers>();
    {
        Listeners listeners(bus);
        // The transport answers a state request to the user interfaces, without a correlation:
        // any playback state it reports from now on is the one it holds.
        listeners.add(T_UI, [answers](const BusMessagePtr& msg) {
            if (msg->opcode != TRE_PLAYBACK_STATE_CHANGED || msg->sender != T_TRANSPORT) return;
            std::lock_guard g(answers->m);
            if (answers->playback) return;
            answers->playback = msg->payload.toList();
            answers->playback_seen.set();
        });
        bus.post_until_queued(BusMessage(T_TRANSPORT, TR_CMD_REQUEST_STATE, QVariantList{}, corr, T_UI, T_APP_CONTEXT));
        if (!answers->playback_seen.wait_for(left())) {
            log_line(logger, LogLevel::Warning, "[SHUTDOWN] ",
                     "the transport did not report its playback state in time; the resume point is kept");
            return std::nullopt;
        }
    }
    QVariantList state;
    {
        std::lock_guard g(answers->m);
        state = *answers->playback;
    }
    const std::optional<PlayingTrack> now = playing_track_of(state);
    if (!now) return std::nullopt;

    const std::optional<QVariantMap> row = query_row_metadata(bus, now->playlist_id, now->track_id, left());
    if (!row) {
        log_line(logger, LogLevel::Warning, "[SHUTDOWN] ",
                 "the playlists did not answer in time; the resume point is kept");
        return std::nullopt;
    }
    return bookmark_snapshot(now->playlist_id, now->track_id, now->position, *row);
}

// ---------------------------------------------------------------- following the transport

namespace {

using TrackKey = std::pair<std::int64_t, std::int64_t>;

TrackKey key_of(const PlayingTrack& t) { return {t.playlist_id, t.track_id}; }

bool same_track(const PlayingTrack& a, const PlayingTrack& b) {
    return a.playlist_id == b.playlist_id && a.track_id == b.track_id && a.path == b.path;
}

// The transport seeks only a track of known length that is a local file or an HTTP(S) address;
// anything else ignores a seek and plays on where it was.
bool seekable(const QString& path, std::int64_t duration_ms) {
    if (duration_ms <= 0) return false;
    const MediaSourceDescriptor d = describe_media_source(parse_media_ref(path).base_path);
    return !d.is_network() || d.is_http();
}

std::atomic<std::int64_t> next_row_corr{7800000};

// How near the target the transport's announcement after a seek stands: it reports the target
// itself, kept off the track's very end.
constexpr double ANNOUNCED_NEAR_MS = 250.0;

}  // namespace

struct PlaybackWatch::State {
    mutable std::mutex m;
    // Posts from the bus thread; the bus owns the handlers that own this state, so the state must
    // not own the bus.
    std::weak_ptr<EventBus> bus;
    MoveCallback on_move;

    // The place: the playing or paused track, or the one the listener stopped (`stopped`).
    std::optional<PlayingTrack> place;
    // The playback state the last report gave, so a report that repeats it is no move.
    std::int64_t play_state = TR_STATE_STOPPED;
    // The duration the last report gave, in ms: progress reports carry it too.
    std::int64_t duration_ms = 0;
    // A start whose first progress report has not come yet.
    bool awaiting_progress = false;
    // A seek of a playing track that the transport has not announced yet: its progress reports
    // until then are from before the seek, and the place is the seek's target.
    bool seek_pending = false;
    // The track of the last play the transport was told to make, until the transport reports it
    // (playing, paused or stopped): the place is not known before.
    std::optional<PlayingTrack> starting;
    std::chrono::steady_clock::time_point starting_since;
    // The listener stopped the place; the transport's stop has not been reported yet.
    bool stopping = false;
    // The transport stopped the place at the listener's Stop: the place stays where it stopped.
    bool stopped = false;

    // The row of the track `row_key` names, as display fields; empty when the playlists hold no
    // such track. None while no answer for it has come.
    std::optional<TrackKey> row_key;
    QVariantMap row;

    // What was posted last, and a count of the posts, so that a post made from another thread
    // meanwhile is seen.
    std::optional<PlayingTrack> posted;
    QVariantMap posted_row;
    std::uint64_t post_gen = 0;

    struct Plan {
        QVariantMap snapshot;
        std::uint64_t gen = 0;
    };

    // Outside `m`, on the bus thread.
    void moved(double settle_sec) const {
        if (!on_move) return;
        bool listening = false;
        {
            std::lock_guard g(m);
            listening = starting.has_value() || (place && !stopped && !stopping && play_state == TR_STATE_PLAYING);
        }
        on_move(settle_sec, listening);
    }

    // Under `m`: how long until the place is known, for a move whose own place is known after
    // `own`. A play the transport never reported (one it ignored) holds the place for its time
    // at most.
    double settle_locked(double own) {
        if (!starting) return own;
        const double left =
            PLAY_SETTLE_SEC - std::chrono::duration<double>(std::chrono::steady_clock::now() - starting_since).count();
        if (left <= 0.0) {
            starting.reset();
            return own;
        }
        return std::max(own, left);
    }

    // Under `m`: what to post for the place, when it moved since the last post.
    Post plan_locked(std::optional<Plan>& plan) {
        if (!place || (posted == place && posted_row == row)) return Post::Unchanged;
        if (!row_key || *row_key != key_of(*place)) return Post::NoRow;
        // A track whose row is gone (removed while it plays) leaves the stored resume point as
        // it was: one without a path could never be checked against the file it meant.
        if (row.isEmpty()) return Post::RowGone;
        plan = Plan{bookmark_snapshot(place->playlist_id, place->track_id, place->position, row), ++post_gen};
        posted = place;
        posted_row = row;
        return Post::Posted;
    }

    // Outside `m`. False when the bus did not take it: the place then counts as not posted.
    bool send(const Plan& plan) {
        const auto b = bus.lock();
        // Waits for room off the bus thread and the program's main thread, where it goes in beyond
        // the queue's bound instead: a place the bus dropped would wait for the next round.
        const bool ok = b && b->post_until_queued(BusMessage(T_BOOKMARKS_SERVICE, BM_UPDATE_LAST_PLAYING,
                                                             QVariantList{plan.snapshot}, POST_CORR, 0, T_APP_CONTEXT));
        if (!ok) {
            std::lock_guard g(m);
            if (post_gen == plan.gen) posted.reset();
        }
        return ok;
    }

    // Outside `m`: asks the playlists for the row of the track; the answer comes on the bus thread.
    void ask_row(const TrackKey& key) const {
        if (const auto b = bus.lock())
            b->post_until_queued(BusMessage(T_PLAYLISTS_SERVICE, PL_GET_TRACK_ROW, QVariantList{qint(key.first), qint(key.second)},
                               next_row_corr++, T_APP_CONTEXT, T_APP_CONTEXT));
    }

    // On the bus thread, for every message to the user interfaces: cheap, as the transport's
    // progress comes twenty times a second.
    void on_message(const BusMessage& msg) {
        if (msg.sender != T_TRANSPORT) return;
        if (msg.opcode == TRE_PLAYBACK_STATE_CHANGED)
            on_state(msg.payload.toList());
        else if (msg.opcode == TRE_PROGRESS)
            on_progress(msg.payload.toList());
    }

    void on_state(const QVariantList& state) {
        std::optional<PlayingTrack> now = playing_track_of(state);
        const std::int64_t new_state = to_int_or(state.value(3), TR_STATE_STOPPED);
        bool move = false;
        double settle = 0.0;
        std::optional<TrackKey> ask;
        std::optional<Plan> plan;
        {
            std::lock_guard g(m);
            PlayingTrack reported;
            reported.playlist_id = to_int_or(state.value(0), 0);
            reported.track_id = to_int_or(state.value(1), 0);
            reported.path = state.value(2).toString();
            // The track the transport was told to play is reported: its place is known from here.
            if (starting && same_track(*starting, reported)) starting.reset();
            if (!now) {
                // The listener's Stop keeps the place where the transport stopped it (its last
                // progress report); the end of a track, a failure or the stop before another track
                // lets it go.
                // A stopped report that repeats it (an answer to a state request) keeps it too.
                if ((stopping || stopped) && place && same_track(*place, reported)) {
                    stopped = true;
                    move = plan_locked(plan) != Post::Unchanged;
                } else {
                    place.reset();
                    stopped = false;
                }
                stopping = false;
                awaiting_progress = false;
                seek_pending = false;
                play_state = new_state;
                duration_ms = to_int_or(state.value(5), 0);
            } else {
                const bool same = place && same_track(*place, *now);
                // An announcement from before the Stop took effect leaves the Stop under way.
                if (!same) stopping = false;
                const bool restarted = same && stopped;
                // A report that repeats what the watch holds (an answer to a state request, the
                // announcement after a seek) is no move.
                move = !same || new_state != play_state || restarted;
                bool still_seeking = false;
                if (same && seek_pending) {
                    // Paused before the transport announced the seek, the place is the seek's
                    // target. Playing, the announcement after the seek stands at the target; a
                    // report elsewhere is one from before the seek (an answer to a state request
                    // on its way), which leaves the target standing.
                    const std::int64_t ms = to_int_or(state.value(5), 0);
                    const double near = ms > 0 ? ANNOUNCED_NEAR_MS / static_cast<double>(ms) : 0.0;
                    still_seeking = new_state == TR_STATE_PLAYING && std::abs(now->position - place->position) > near;
                    if (new_state == TR_STATE_PAUSED || still_seeking) now->position = place->position;
                }
                if (!same || restarted) ask = key_of(*now);
                duration_ms = to_int_or(state.value(5), 0);
                place = std::move(now);
                play_state = new_state;
                stopped = false;
                seek_pending = still_seeking;
                awaiting_progress = move && new_state == TR_STATE_PLAYING;
            }
            settle = settle_locked(plan || !awaiting_progress ? 0.0 : MOVE_SETTLE_SEC);
        }
        if (plan) send(*plan);
        if (ask) ask_row(*ask);
        if (move) moved(settle);
    }

    void on_progress(const QVariantList& progress) {
        if (progress.size() < 2) return;
        const std::int64_t duration = to_int_or(progress.at(1), 0);
        const double position = duration > 0 ? to_float(progress.at(0)).value_or(0.0) : 0.0;
        bool settled = false;
        double settle = 0.0;
        {
            std::lock_guard g(m);
            // Stopped, the place stays; paused, it moves only by a seek, which the watch takes from
            // the command; after a seek, what comes before the transport announces it is from
            // before the seek.
            if (!place || stopped || seek_pending || play_state != TR_STATE_PLAYING) return;
            duration_ms = duration;
            place->position = position;
            settled = std::exchange(awaiting_progress, false);
            settle = settle_locked(0.0);
        }
        if (settled) moved(settle);
    }

    // On the bus thread, for a play the transport is told to make: (playlist id, track id, path,
    // ...). The place is not known until the transport reports that track.
    void on_play(const QVariant& payload) {
        const QVariantList p = payload.toList();
        if (p.size() < 3) return;
        PlayingTrack next;
        next.playlist_id = to_int_or(p.at(0), 0);
        next.track_id = to_int_or(p.at(1), 0);
        next.path = p.at(2).toString().trimmed();
        if (next.path.isEmpty()) return;  // the transport plays nothing
        {
            std::lock_guard g(m);
            starting = std::move(next);
            starting_since = std::chrono::steady_clock::now();
        }
        moved(PLAY_SETTLE_SEC);
    }

    // On the bus thread, for a seek the transport is told to make: (position,).
    void on_seek(const QVariant& payload) {
        const std::optional<double> target = to_float(payload.toList().value(0));
        double settle = 0.0;
        {
            std::lock_guard g(m);
            if (!place || stopped || !target || !seekable(place->path, duration_ms)) return;
            double at = std::clamp(*target, 0.0, 1.0);
            // The transport keeps a seek off the very end of the track.
            if (duration_ms > 0) at = std::min(at, std::max(0.0, (duration_ms - 50.0) / duration_ms));
            place->position = at;
            seek_pending = play_state == TR_STATE_PLAYING;
            awaiting_progress = false;
            settle = settle_locked(0.0);
        }
        moved(settle);
    }

    // On the bus thread, for the listener's Stop, before any later command: the resume point goes
    // to the bookmarks now, so that a plain play right after it resumes there.
    void on_stop() {
        std::optional<Plan> plan;
        double settle = 0.0;
        {
            std::lock_guard g(m);
            if (!place || stopped || (play_state != TR_STATE_PLAYING && play_state != TR_STATE_PAUSED)) return;
            stopping = true;
            plan_locked(plan);
            settle = settle_locked(0.0);
        }
        if (plan) send(*plan);
        moved(settle);
    }

    // On the bus thread, for the playlists' answer to a row request.
    void on_row(const QVariant& payload) {
        const std::optional<RowAnswer> answer = row_answer_of(payload);
        if (!answer) return;
        std::optional<Plan> plan;
        bool unposted = false;
        double settle = 0.0;
        {
            std::lock_guard g(m);
            const TrackKey key{answer->playlist_id, answer->track_id};
            if (!place || key_of(*place) != key) return;
            row_key = key;
            row = answer->metadata;
            // A Stop that came before its row is posted now; any other place waits for the saver.
            if (stopping || stopped)
                plan_locked(plan);
            else
                unposted = posted != place || posted_row != row;
            settle = settle_locked(0.0);
        }
        if (plan) send(*plan);
        if (plan || unposted) moved(settle);
    }

    std::optional<TrackKey> key_locked() const {
        if (!place) return std::nullopt;
        return key_of(*place);
    }
};

PlaybackWatch::PlaybackWatch(std::shared_ptr<EventBus> bus, MoveCallback on_move)
    : _bus(std::move(bus)), _state(std::make_shared<State>()) {
    _state->bus = _bus;
    _state->on_move = std::move(on_move);
    _sub = _bus->subscribe(T_UI, [state = _state](const BusMessagePtr& msg) {
        if (msg) state->on_message(*msg);
    });
    _command_sub = _bus->subscribe(T_TRANSPORT, [state = _state](const BusMessagePtr& msg) {
        if (!msg) return;
        if (msg->opcode == TR_CMD_SEEK)
            state->on_seek(msg->payload);
        else if (msg->opcode == TR_CMD_PLAY)
            state->on_play(msg->payload);
    });
    _stop_sub = _bus->subscribe(T_PLAYBACK, [state = _state](const BusMessagePtr& msg) {
        if (msg && msg->opcode == PB_CMD_STOP) state->on_stop();
    });
    _row_sub = _bus->subscribe(T_APP_CONTEXT, [state = _state](const BusMessagePtr& msg) {
        if (msg && msg->opcode == PLE_TRACK_ROW && msg->sender == T_PLAYLISTS_SERVICE) state->on_row(msg->payload);
    });
}

PlaybackWatch::~PlaybackWatch() {
    for (const auto& [target, id] : {std::pair{T_UI, _sub}, std::pair{T_TRANSPORT, _command_sub},
                                     std::pair{T_PLAYBACK, _stop_sub}, std::pair{T_APP_CONTEXT, _row_sub}}) {
        try {
            _bus->unsubscribe(target, id);
        } catch (...) {
            // A listener left behind only keeps a position nobody reads any more.
        }
    }
}

std::optional<PlayingTrack> PlaybackWatch::playing() const {
    std::lock_guard g(_state->m);
    return _state->place;
}

std::optional<PlayingTrack> PlaybackWatch::stopped() const {
    std::lock_guard g(_state->m);
    if (!_state->stopped) return std::nullopt;
    return _state->place;
}

PlaybackWatch::Post PlaybackWatch::post_place() {
    // A Stop posts on the bus thread while this runs: when one came between this plan and its
    // post, the order of the two is unknown, so the newest place is posted once more after both.
    for (int round = 0; round < 4; ++round) {
        std::optional<State::Plan> plan;
        Post result = Post::Unchanged;
        {
            std::lock_guard g(_state->m);
            result = _state->plan_locked(plan);
        }
        if (!plan) return result;
        if (!_state->send(*plan)) return Post::Unchanged;
        std::lock_guard g(_state->m);
        if (_state->post_gen == plan->gen) return Post::Posted;
        _state->posted.reset();
    }
    return Post::Posted;
}

void PlaybackWatch::set_row(std::int64_t playlist_id, std::int64_t track_id, const QVariantMap& row) {
    std::lock_guard g(_state->m);
    const TrackKey key{playlist_id, track_id};
    if (_state->key_locked() != key) return;
    _state->row_key = key;
    _state->row = row;
}

}  // namespace vantoli
