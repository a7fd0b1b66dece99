#include "vantoli/app/resume_point.h"

#include <QList>
#include <atomic>
#include <chrono>
#include <mutex>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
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

}  // namespace

std::optional<QVariantMap> query_resume_point(EventBus& bus, double seconds, const LoggerPtr& logger) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
    const auto left = [&] {
        return std::max(0.0, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
    };
    const std::int64_t corr = next_corr_id();
    auto answers = std::make_shared<Answers>();
    Listeners listeners(bus);
    // The transport answers a state request to the user interfaces, without a correlation: any
    // playback state it reports from now on is the one it holds.
    listeners.add(T_UI, [answers](const BusMessagePtr& msg) {
        if (msg->opcode != TRE_PLAYBACK_STATE_CHANGED || msg->sender != T_TRANSPORT) return;
        std::lock_guard g(answers->m);
        if (answers->playback) return;
        answers->playback = msg->payload.toList();
        answers->playback_seen.set();
    });
    listeners.add(T_APP_CONTEXT, [answers, corr](const BusMessagePtr& msg) {
        if (msg->opcode != PLE_SNAPSHOT || msg->corr_id != corr) return;
        std::lock_guard g(answers->m);
        answers->playlists = msg->payload.toList();
        answers->playlists_seen.set();
    });

    bus.post(BusMessage(T_TRANSPORT, TR_CMD_REQUEST_STATE, QVariantList{}, corr, T_UI, T_APP_CONTEXT));
    if (!answers->playback_seen.wait_for(left())) {
        log_line(logger, LogLevel::Warning, "[SHUTDOWN] ",
                 "the transport did not report its playback state in time; the resume point is kept");
        return std::nullopt;
    }
    QVariantList state;
    {
        std::lock_guard g(answers->m);
        state = *answers->playback;
    }
    // (playlist id, track id, path, state, position, duration in ms)
    if (state.size() < 6) return std::nullopt;
    const std::int64_t playlist_id = to_int_or(state.at(0), 0);
    const std::int64_t track_id = to_int_or(state.at(1), 0);
    const std::int64_t playing = to_int_or(state.at(3), TR_STATE_STOPPED);
    if ((playing != TR_STATE_PLAYING && playing != TR_STATE_PAUSED) || track_id <= 0) return std::nullopt;
    // Without a known duration the transport counts in seconds, which is no place in the track.
    const double position = to_int_or(state.at(5), 0) > 0 ? to_float(state.at(4)).value_or(0.0) : 0.0;

    bus.post(BusMessage(T_PLAYLISTS_SERVICE, PL_GET_SNAPSHOT, QVariantList{}, corr, T_APP_CONTEXT, T_APP_CONTEXT));
    if (!answers->playlists_seen.wait_for(left())) {
        log_line(logger, LogLevel::Warning, "[SHUTDOWN] ",
                 "the playlists did not answer in time; the resume point is kept");
        return std::nullopt;
    }
    QVariantList snapshot;
    {
        std::lock_guard g(answers->m);
        snapshot = *answers->playlists;
    }
    return bookmark_snapshot(playlist_id, track_id, position, row_metadata(snapshot, playlist_id, track_id));
}

}  // namespace vantoli
