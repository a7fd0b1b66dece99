#pragma once

// The resume point as the program takes it itself: at quit when no desktop window has posted
// one, while a track plays, so that a crash or a kill loses little of where listening was, and
// at a Stop, which keeps the place for the next start and for the next plain play. It is the
// playing, paused or stopped track and position as the transport reported them, with the display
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
// service for its row; waits at most `seconds` in all. The bookmark snapshot of the resume point,
// or none: nothing plays or is paused, or a service did not answer in time (logged; the stored
// resume point is then left as it was).
std::optional<QVariantMap> query_resume_point(EventBus& bus, double seconds, const LoggerPtr& logger = nullptr);

// The display fields of the row of `track_id` in playlist `playlist_id`, asked of the playlists
// service by the track's id; an empty map when the playlist or the track is not there. None when
// no answer came within `seconds` or `cancel` was cancelled first.
std::optional<QVariantMap> query_row_metadata(EventBus& bus, std::int64_t playlist_id, std::int64_t track_id,
                                              double seconds, const CancelToken& cancel = CancelToken());

// The track whose place is kept, as the transport last reported it.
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
// progress) and what it is told (seeks, and the listener's Stop), so the program knows where
// listening is without asking the transport anything. A seek's target is the place from the
// command on: the reports that follow it until the transport announces the track again are from
// before the seek. A Stop of the listener's keeps the place where playback stopped (any other
// stop, such as the end of a track or the one before another track starts, lets it go).
//
// It also tells when the place moves other than by listening on: a track starts, another track
// plays, playback pauses or goes on, a seek is made, or the listener stops; and until when the
// place is not known yet (a play the transport has not reported). And it posts the
// resume point (BM_UPDATE_LAST_PLAYING) when asked to and at a Stop, on the bus thread, before
// any later command can ask the bookmarks for it: the first plain play after a Stop resumes
// there. The row of each new track is asked of the playlists as the track starts.
class PlaybackWatch {
public:
    // Runs on the bus thread for every such move, so it must be cheap. `settle_sec` is how long
    // until the watch holds the new place: none for a move whose place is known, a moment for a
    // start whose first progress report has not come (it is called again, with none, when that
    // report comes). `listening`: whether the place goes on moving by listening from there (a
    // track plays, or a play is on its way); paused or stopped it stands until the next move.
    using MoveCallback = std::function<void(double settle_sec, bool listening)>;
    // How long a start is given to reach the watch when no progress report tells it sooner.
    static constexpr double MOVE_SETTLE_SEC = 1.0;
    // How long a play the transport is told to make is given until the transport reports that
    // track; meanwhile every move (a skip through tracks the transport announces on its way) is
    // part of the same burst.
    static constexpr double PLAY_SETTLE_SEC = 5.0;
    // The correlation of the resume points it posts (the quit posts its own with none).
    static constexpr std::int64_t POST_CORR = 7500000;

    explicit PlaybackWatch(std::shared_ptr<EventBus> bus, MoveCallback on_move = {});
    ~PlaybackWatch();
    PlaybackWatch(const PlaybackWatch&) = delete;
    PlaybackWatch& operator=(const PlaybackWatch&) = delete;

    // The place to keep: the track that plays or is paused, or the one the listener stopped,
    // where it stopped. None when there is none.
    std::optional<PlayingTrack> playing() const;
    // The place when the listener stopped it and the transport holds it stopped; none otherwise.
    std::optional<PlayingTrack> stopped() const;

    enum class Post {
        Posted,     // the resume point went to the bookmarks
        Unchanged,  // the place is the one posted last, or there is none
        NoRow,      // the track's row has not come yet
        RowGone,    // the playlists no longer hold the track: the stored resume point stays
    };
    // Posts the resume point for the place when it moved since the last one posted. Safe from
    // any thread; a post made meanwhile on the bus thread (a Stop) is never overtaken by an older
    // place.
    Post post_place();
    // The display fields of the track's row, for a place whose row has not come (a caller that may
    // wait asked for it itself); ignored when the place is another track by now.
    void set_row(std::int64_t playlist_id, std::int64_t track_id, const QVariantMap& row);

    struct State;

private:
    std::shared_ptr<EventBus> _bus;
    std::shared_ptr<State> _state;
    EventBus::HandlerId _sub = 0;
    EventBus::HandlerId _command_sub = 0;
    EventBus::HandlerId _stop_sub = 0;
    EventBus::HandlerId _row_sub = 0;
};

}  // namespace vantoli
