#pragma once

// The listener's library the state benchmarks share: books of 25 chapters by 40 authors, tags,
// sizes and a cover per book folder.

#include <QString>
#include <cstdint>
#include <memory>
#include <random>

#include "vantoli/domain/playlist_models.h"

namespace vantoli::bench {

// Track `i` of playlist `p` of a library of `tracks_each` tracks a playlist, under id `tid`:
// everything but its sort keys, which each benchmark makes its own way from `rng` after this.
inline std::unique_ptr<TrackRef> library_track(std::mt19937& rng, std::int64_t tid, int p, int i, int tracks_each) {
    const int book = (p * tracks_each + i) / 25;
    const int chapter = i % 25 + 1;
    const QString author = QString("Author Name %1").arg(book % 40);
    const QString album = QString("The Book Number %1").arg(book);
    const QString folder = QString("/home/listener/Audiobooks/%1/%2").arg(author, album);
    auto t = std::make_unique<TrackRef>(
        tid, p, QString("%1/%2 - Chapter %3.mp3").arg(folder).arg(chapter, 2, 10, QChar('0')).arg(chapter));
    t->meta_ver = 3;
    t->title = QString("Chapter %1: %2").arg(chapter).arg(rng() % 100000);
    t->artist = author;
    t->album = album;
    t->dur_ms = 600000 + static_cast<std::int64_t>(rng() % 1200000);
    t->sample_rate = 44100;
    t->bitrate = 128000;
    t->channels = 2;
    t->file_size = 9000000 + static_cast<std::int64_t>(rng() % 20000000);
    t->ext = "mp3";
    t->cover_ref = folder + "/cover.jpg";
    t->ver = 3;
    return t;
}

}  // namespace vantoli::bench
