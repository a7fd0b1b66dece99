#pragma once

// A playlists service over real files in a private folder of the test HOME, with a scripted
// scanner and a playlist-file reader that answers from a table. The test keeps the service's
// model, and reaches the state and the core's operations through it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <memory>

#include "support/scripted_scanner.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

struct PlaylistsFixture : ::testing::Test {
    QTemporaryDir dir{QDir::homePath() + "/playlists-XXXXXX"};
    std::shared_ptr<ScriptedScanner> scanner = std::make_shared<ScriptedScanner>();
    // Playlist files by path; a path missing here reads as an unreadable file.
    std::map<QString, std::vector<ImportItem>> playlist_files;
    std::shared_ptr<PlaylistsCore> model;
    std::unique_ptr<PlaylistsService> svc;
    int services_made = 0;

    // A new service over a new model (a test may call it again for a second service).
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        model = std::make_shared<PlaylistsCore>(&PlaylistsService::is_path_playable);
        ++services_made;
        PlaylistsService::Options options;
        options.core = model;
        options.metadata = scanner;
        options.read_playlist_file = [this](const QString& path) {
            const auto it = playlist_files.find(path);
            if (it == playlist_files.end()) throw std::runtime_error("cannot read " + path.toStdString());
            return it->second;
        };
        svc = std::make_unique<PlaylistsService>(nullptr, options);
    }

    PlaylistsState& st() { return model->state(); }
    PlaylistsCore& core() { return *model; }

    // An (empty) file in the private folder; sub-folders are made as needed.
    QString file(const QString& name) {
        const QString path = dir.path() + u'/' + name;
        QDir().mkpath(path.left(path.lastIndexOf(u'/')));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return path;
    }
    QStringList files(const QStringList& names) {
        QStringList out;
        for (const auto& n : names) out << file(n);
        return out;
    }
    void remove(const QString& path) { ASSERT_TRUE(QFile::remove(path)); }
    void restore(const QString& path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }

    Playlist& pl(std::int64_t pid) {
        Playlist* p = model->find_playlist(pid);
        EXPECT_NE(p, nullptr) << pid;
        return *p;
    }
    // A new playlist holding the paths, in order; returns its id.
    std::int64_t playlist_with(const QStringList& paths, const QString& name = "P") {
        const std::int64_t pid = svc->add_playlist(name);
        svc->add_tracks(pid, paths);
        return pid;
    }
    std::vector<std::int64_t> ids(std::int64_t pid) { return svc->playlist_track_ids(pid); }
    std::int64_t id_at(std::int64_t pid, std::size_t pos) { return pl(pid).tracks.at(pos)->track_id; }
    // The index's ids in entry order.
    std::vector<std::int64_t> index_ids() {
        std::vector<std::int64_t> out;
        for (TrackRef* t : st()._track_index.in_order()) out.push_back(t->track_id);
        return out;
    }
    // Every track of every playlist is in the index under its id with its playlist's id.
    void expect_index_consistent() {
        std::size_t n = 0;
        for (const auto& p : st()._playlists)
            for (const auto& t : p->tracks) {
                ++n;
                EXPECT_EQ(st()._track_index.find(t->track_id), t.get()) << t->track_id;
                EXPECT_EQ(t->playlist_id, p->playlist_id);
            }
        EXPECT_EQ(st()._track_index.size(), n);
    }
};

}  // namespace vantoli
