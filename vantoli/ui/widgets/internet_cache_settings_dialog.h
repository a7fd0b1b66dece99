#pragma once

// The internet (media) cache's limits as the listener set them in the desktop window's settings.

#include <cstdint>

#include "vantoli/backend/cache/media_cache_store.h"

class QSettings;

namespace vantoli {

inline constexpr std::int64_t BYTES_PER_GB = 1073741824LL;

// Reads "internet_cache/max_size_gb" and "internet_cache/retention_days". A value that is
// missing, zero or no whole number (a hand-edited "abc" or "1e30") takes the default (the media
// cache's default size, 7 days); each value is then at least 1. The size in bytes saturates at the
// largest 64-bit count, so no stored size can wrap into a small or negative limit.
MediaCachePolicy saved_media_cache_policy(const QSettings& settings);

}  // namespace vantoli
