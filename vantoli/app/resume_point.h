#pragma once

// The resume point as the program takes it itself: at quit when no desktop window has posted
// one, and while a track plays, so that a crash or a kill loses little of where listening was.
// It is the playing or paused track and position as the transport holds them, with the display
// fields of the track's row as the playlists service holds it.

#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

namespace vantoli {

// Asks the transport for its playback state and, when a track plays or is paused, the playlists
// service for its rows; waits at most `seconds` in all. The bookmark snapshot of the resume point,
// or none: nothing plays or is paused, or a service did not answer in time (logged; the stored
// resume point is then left as it was).
std::optional<QVariantMap> query_resume_point(EventBus& bus, double seconds, const LoggerPtr& logger = nullptr);

// The display fields of the row of `track_id` in playlist `playlist_id`, from the playlists
// service; an empty map when the playlist or the track is not there. None when no answer came
// within `seconds` or `cancel` was cancelled first.
std::optional<QVariantMap> query_row_metadata(EventBus& bus, std::int64_t playlist_id, std::int64_t track_id,
                                              double seconds, const CancelToken& cancel = CancelToken());

// The track that plays or is paused, as the transport last reported it.
struct PlayingTrack {
    std::int64_t playlist_id = 0;
    std::int64_t track_id = 0;
    QString path;
    // A fraction of the track; 0 while its duration is unknown, when the transport counts in
    // seconds, which is no place in the track.
    double position = 0.0;

    bool operator==(const PlayingTrack&) const = default;
};

// Follows what the transport reports to the user interfaces (its playback state and its
// progress), so the program knows where listening is without asking the transport anything.
// It also tells when the place moves other than by listening on: a track starts, another track
// plays, playback pauses or goes on, or the transport is told to seek.
class PlaybackWatch {
public:
    // Runs on the bus thread for every such move, so it must be cheap. `settle_sec` is how long
    // until the watch holds the new place: none for a move whose progress has come, a moment for
    // a start or a seek whose first progress report has not (it is called again, with none,
    // when that report comes).
    using MoveCallback = std::function<void(double settle_sec)>;
    // How long a move is given to reach the watch when no progress report tells it sooner.
    static constexpr double MOVE_SETTLE_SEC = 1.0;

    explicit PlaybackWatch(std::shared_ptr<EventBus> bus, MoveCallback on_move = {});
    ~PlaybackWatch();
    PlaybackWatch(const PlaybackWatch&) = delete;
    PlaybackWatch& operator=(const PlaybackWatch&) = delete;

    // None when nothing plays or is paused.
    std::optional<PlayingTrack> playing() const;

    struct State;

private:
    std::shared_ptr<EventBus> _bus;
    std::shared_ptr<State> _state;
    EventBus::HandlerId _sub = 0;
    EventBus::HandlerId _seek_sub = 0;
};

}  // namespace vantoli
