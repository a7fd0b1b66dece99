#pragma once

// The track list's hot paths: the duration and size texts the rows and the totals line share, and
// the placement of one sort chunk over a long list.

#include <QHash>
#include <QString>
#include <cstdint>
#include <vector>

namespace vantoli {

struct TrackRow;

namespace playlist_fast {

// "m:ss" below an hour, "h:mm:ss" from there; whole seconds, negative counts as 0.
QString fmt_ms(std::int64_t ms);
// "0 B" for nothing, "512 B", then one decimal in steps of 1024 up to "TB" ("1.5 KB").
QString fmt_size(std::int64_t bytes);

// Places the rows of `track_ids` at `cursor`, `cursor` + 1, ... among the rows held: ids not held
// and repeats are skipped, the cursor is corrected by the placed rows that stood before it, and the
// other rows keep their order. Only the stretch of rows that moves is rewritten, `index` with it.
// Returns whether the order changed; an unchanged order leaves both untouched.
bool apply_sort_chunk(std::vector<TrackRow>& rows, QHash<std::int64_t, int>& index, std::int64_t cursor,
                      const std::vector<std::int64_t>& track_ids);

}  // namespace playlist_fast
}  // namespace vantoli
