#include "vantoli/app/resume_point.h"

#include <QList>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event.h"
#include "vantoli/domain/bookmark_snapshot.h"
#include "vantoli/domain/playlist_models.h"

namespace vantoli {

namespace {

using namespace payload;

// What the answers bring; shared with the listeners on the bus thread, which may still run
// after the query has given up.
struct Answers {
    std::mutex m;
    std::optional<QVariantList> playback;
    std::optional<QVariantList> playlists;
    Event playback_seen;
    Event playlists_seen;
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

// The row of `track_id` in playlist `playlist_id` of a playlists snapshot, as display fields;
// an empty map when the playlist or the track is not there.
QVariantMap row_metadata(const QVariantList& snapshot, std::int64_t playlist_id, std::int64_t track_id) {
    for (const QVariant& entry : snapshot.value(3).toList()) {
        const QVariantList playlist = entry.toList();
        if (playlist.size() < 3 || to_int_or(playlist.at(0), 0) != playlist_id) continue;
        for (const TrackListItem& row : playlist.at(2).value<QList<TrackListItem>>()) {
            if (row.track_id != track_id) continue;
            return bookmark_track_metadata(BookmarkTrackRow{row.title, row.artist, row.album, row.dur_ms, row.path,
                                                            row.ext, row.bitrate, row.sample_rate, row.channels,
                                                            row.file_size});
        }
        break;
    }
    return {};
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
        if (msg->opcode != PLE_SNAPSHOT || msg->corr_id != corr) return;
        std::lock_guard g(answers->m);
        answers->playlists = msg->payload.toList();
        answers->playlists_seen.set();
    });
    // A cancel ends the wait at once; the answer, if it still comes, finds nobody waiting.
    const CancelCallback on_cancel(cancel, [answers] { answers->playlists_seen.set(); });
    bus.post(BusMessage(T_PLAYLISTS_SERVICE, PL_GET_SNAPSHOT, QVariantList{}, corr, T_APP_CONTEXT, T_APP_CONTEXT));
    answers->playlists_seen.wait_for(std::max(0.0, seconds));
    std::lock_guard g(answers->m);
    if (!answers->playlists) return std::nullopt;
    return row_metadata(*answers->playlists, playlist_id, track_id);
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
        bus.post(BusMessage(T_TRANSPORT, TR_CMD_REQUEST_STATE, QVariantList{}, corr, T_UI, T_APP_CONTEXT));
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

struct PlaybackWatch::State {
    mutable std::mutex m;
    std::optional<PlayingTrack> playing;
    // The playback state the last report gave, so a report that repeats it is no move.
    std::int64_t play_state = TR_STATE_STOPPED;
    // The duration the last report gave, in ms: progress reports carry it too.
    std::int64_t duration_ms = 0;
    // A move whose first progress report has not come yet.
    bool awaiting_progress = false;
    MoveCallback on_move;

    void moved(double settle_sec) const {
        if (on_move) on_move(settle_sec);
    }

    // On the bus thread, for every message to the user interfaces: cheap, as the transport's
    // progress comes twenty times a second.
    void on_message(const BusMessage& msg) {
        if (msg.sender != T_TRANSPORT) return;
        if (msg.opcode == TRE_PLAYBACK_STATE_CHANGED) {
            const QVariantList state = msg.payload.toList();
            std::optional<PlayingTrack> now = playing_track_of(state);
            const std::int64_t new_state = to_int_or(state.value(3), TR_STATE_STOPPED);
            bool move = false;
            {
                std::lock_guard g(m);
                const bool same_track = playing && now && playing->playlist_id == now->playlist_id &&
                                        playing->track_id == now->track_id && playing->path == now->path;
                // A report that repeats what the watch holds (an answer to a state request) is no
                // move; a stop leaves the place where it was.
                move = now && (!same_track || new_state != play_state);
                playing = std::move(now);
                play_state = new_state;
                duration_ms = to_int_or(state.value(5), 0);
                awaiting_progress = move;
            }
            if (move) moved(MOVE_SETTLE_SEC);
        } else if (msg.opcode == TRE_PROGRESS) {
            const QVariantList progress = msg.payload.toList();
            if (progress.size() < 2) return;
            const std::int64_t duration = to_int_or(progress.at(1), 0);
            const double position = duration > 0 ? to_float(progress.at(0)).value_or(0.0) : 0.0;
            bool settled = false;
            {
                std::lock_guard g(m);
                if (!playing) return;
                duration_ms = duration;
                playing->position = position;
                settled = std::exchange(awaiting_progress, false);
            }
            if (settled) moved(0.0);
        }
    }

    // On the bus thread, for a seek the transport is told to make.
    void on_seek() {
        {
            std::lock_guard g(m);
            if (!playing) return;
        }
        // The progress that follows the command may still be from before the seek.
        moved(MOVE_SETTLE_SEC);
    }
};

PlaybackWatch::PlaybackWatch(std::shared_ptr<EventBus> bus, MoveCallback on_move)
    : _bus(std::move(bus)), _state(std::make_shared<State>()) {
    _state->on_move = std::move(on_move);
    _sub = _bus->subscribe(T_UI, [state = _state](const BusMessagePtr& msg) {
        if (msg) state->on_message(*msg);
    });
    _seek_sub = _bus->subscribe(T_TRANSPORT, [state = _state](const BusMessagePtr& msg) {
        if (msg && msg->opcode == TR_CMD_SEEK) state->on_seek();
    });
}

PlaybackWatch::~PlaybackWatch() {
    try {
        _bus->unsubscribe(T_UI, _sub);
        _bus->unsubscribe(T_TRANSPORT, _seek_sub);
    } catch (...) {
        // A listener left behind only keeps a position nobody reads any more.
    }
}

std::optional<PlayingTrack> PlaybackWatch::playing() const {
    std::lock_guard g(_state->m);
    return _state->playing;
}

}  // namespace vantoli
