#pragma once

// The resume point as the quit takes it when no desktop window has posted one: the playing or
// paused track and position as the transport holds them, with the display fields of the track's
// row as the playlists service holds it.

#include <QVariantMap>
#include <optional>

#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

namespace vantoli {

// Asks the transport for its playback state and, when a track plays or is paused, the playlists
// service for its rows; waits at most `seconds` in all. The bookmark snapshot of the resume point,
// or none: nothing plays or is paused, or a service did not answer in time (logged; the stored
// resume point is then left as it was).
std::optional<QVariantMap> query_resume_point(EventBus& bus, double seconds, const LoggerPtr& logger = nullptr);

}  // namespace vantoli
