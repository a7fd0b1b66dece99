#pragma once

// Readable GoogleTest output for scan records: a failure shows the fields, not a byte dump.

#include <ostream>

#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {

inline void PrintTo(const MetadataEntry& e, std::ostream* os) {
    *os << "{id " << e.track_id << " ver " << e.ver << " path \"" << e.path.toStdString()
        << "\" title \"" << e.title.toStdString() << "\" artist \"" << e.artist.toStdString()
        << "\" album \"" << e.album.toStdString() << "\" dur_ms " << e.dur_ms << " rate "
        << e.sample_rate << " bitrate " << e.bitrate << " ch " << e.channels << " size "
        << e.file_size << " ext \"" << e.ext.toStdString() << "\" track " << e.track_no
        << " disc " << e.disc_no << " cover \"" << e.cover_ref.toStdString() << "\"}";
}

}  // namespace vantoli
