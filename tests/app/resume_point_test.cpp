// The playback watch on a real bus, fed what the transport reports and what it is told in the
// orders the bus can deliver them: a seek's target is the place from the command on, through the
// reports of the old place still on their way; the listener's Stop keeps the place and hands it to
// the bookmarks before any later command; the row of a track is asked for by its id.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "support/bus_tap.h"
#include "vantoli/app/resume_point.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/domain/playlist_models.h"

namespace vantoli {
namespace {

using payload::qint;

constexpr std::int64_t MIN = 60000;  // a chapter's length, in ms

struct WatchRun {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    test::BusTap tap{*bus};
    std::mutex m;
    std::vector<double> moves;
    std::vector<bool> listening;  // of each move
    PlaybackWatch watch{bus, [this](double settle, bool goes_on) {
                            std::lock_guard g(m);
                            moves.push_back(settle);
                            listening.push_back(goes_on);
                        }};

    ~WatchRun() { bus->shutdown(1.0); }

    void state(std::int64_t st, double pos, const QString& path = "/book/ch07.wav", std::int64_t tid = 7,
               std::int64_t dur = MIN) {
        bus->post(BusMessage(T_UI, TRE_PLAYBACK_STATE_CHANGED, QVariantList{qint(1), qint(tid), path, qint(st), pos, qint(dur)},
                             0, 0, T_TRANSPORT));
    }
    void progress(double pos, std::int64_t dur = MIN) {
        bus->post(BusMessage(T_UI, TRE_PROGRESS, QVariantList{pos, qint(dur), 2}, 0, 0, T_TRANSPORT));
    }
    void seek(double pos) { bus->post(BusMessage(T_TRANSPORT, TR_CMD_SEEK, QVariantList{pos}, 0, 0, T_PLAYBACK)); }
    void stop() { bus->post(BusMessage(T_PLAYBACK, PB_CMD_STOP, QVariantList{}, 0, 0, T_UI)); }
    void row(std::int64_t tid = 7, const QString& path = "/book/ch07.wav") {
        TrackListItem r;
        r.track_id = tid;
        r.path = path;
        r.title = QStringLiteral("Chapter Seven");
        r.dur_ms = MIN;
        bus->post(BusMessage(T_APP_CONTEXT, PLE_TRACK_ROW, QVariantList{qint(1), qint(tid), QVariant::fromValue(r)}, 0,
                             0, T_PLAYLISTS_SERVICE));
    }
    std::optional<PlayingTrack> place() {
        EXPECT_TRUE(tap.settle_all());
        return watch.playing();
    }
    double position() {
        const auto p = place();
        return p ? p->position : -1.0;
    }
    // The resume points the watch posted, in the bus's order, and where each stands among every
    // message delivered.
    std::vector<std::pair<std::size_t, double>> posts() const {
        std::vector<std::pair<std::size_t, double>> out;
        const auto seen = tap.all();
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (seen[i]->opcode == BM_UPDATE_LAST_PLAYING && seen[i]->sender == T_APP_CONTEXT)
                out.emplace_back(i, seen[i]->payload.toList().value(0).toMap().value("position").toDouble());
        return out;
    }
};

TEST(PlaybackWatch, TheSoughtPlaceStandsFromTheSeekUntilTheTransportAnnouncesTheTrackThere) {
    const struct {
        const char* what;
        std::function<void(WatchRun&)> before;  // up to the seek
        std::function<void(WatchRun&)> after;   // what is still on its way from before it
        double sought;
        std::function<void(WatchRun&)> then;  // the transport at the new place
        double followed;
    } cases[] = {
        {"playing, its progress from before the seek still coming",
         [](WatchRun& r) {
             r.state(TR_STATE_PLAYING, 0.1);
             r.progress(0.2);
         },
         [](WatchRun& r) {
             r.progress(0.201);
             r.progress(0.202);
         },
         0.75,
         [](WatchRun& r) {
             r.state(TR_STATE_PLAYING, 0.75);
             r.progress(0.76);
         },
         0.76},
        {"playing, nothing heard from the transport for long after the seek",
         [](WatchRun& r) {
             r.state(TR_STATE_PLAYING, 0.1);
             r.progress(0.3);
         },
         [](WatchRun&) {}, 0.6,
         [](WatchRun& r) {
             r.state(TR_STATE_PLAYING, 0.6);
             r.progress(0.61);
         },
         0.61},
        {"playing, an answer to a state request from before the seek",
         [](WatchRun& r) {
             r.state(TR_STATE_PLAYING, 0.1);
             r.progress(0.3);
         },
         [](WatchRun& r) {
             r.state(TR_STATE_PLAYING, 0.3);
             r.progress(0.301);
         },
         0.7,
         [](WatchRun& r) {
             r.state(TR_STATE_PLAYING, 0.7);
             r.progress(0.71);
         },
         0.71},
        {"paused, the paused meter still reporting the old place",
         [](WatchRun& r) {
             r.state(TR_STATE_PLAYING, 0.1);
             r.progress(0.2);
             r.state(TR_STATE_PAUSED, 0.2);
         },
         [](WatchRun& r) { r.progress(0.2); }, 0.5,
         [](WatchRun& r) {
             r.state(TR_STATE_PLAYING, 0.5);
             r.progress(0.51);
         },
         0.51},
        {"a pause that came before the seek reaching the transport",
         [](WatchRun& r) {
             r.state(TR_STATE_PLAYING, 0.1);
             r.progress(0.25);
         },
         [](WatchRun& r) { r.state(TR_STATE_PAUSED, 0.25); }, 0.8,
         [](WatchRun& r) { r.state(TR_STATE_PLAYING, 0.8); }, 0.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatchRun r;
        c.before(r);
        ASSERT_GE(r.position(), 0.0);
        r.seek(c.sought);
        c.after(r);
        EXPECT_DOUBLE_EQ(r.position(), c.sought);
        {
            std::lock_guard g(r.m);
            ASSERT_FALSE(r.moves.empty());
            EXPECT_EQ(r.moves.back(), 0.0) << "the sought place is known at once";
        }
        c.then(r);
        EXPECT_DOUBLE_EQ(r.position(), c.followed);
    }
}

TEST(PlaybackWatch, ATrackTheTransportCannotSeekFollowsItsProgressThroughASeek) {
    for (const QString& path : {QStringLiteral("rtsp://radio.invalid/live"), QStringLiteral("/book/ch07.wav")}) {
        SCOPED_TRACE(path.toStdString());
        WatchRun r;
        // The RTSP source keeps its length and still plays on; the file has none.
        const std::int64_t dur = path.startsWith("rtsp") ? MIN : 0;
        r.state(TR_STATE_PLAYING, 0.0, path, 7, dur);
        r.progress(0.3, dur);
        r.seek(0.9);
        r.progress(0.31, dur);
        EXPECT_DOUBLE_EQ(r.position(), dur > 0 ? 0.31 : 0.0);
    }
}

// A skip through tracks is one burst: from the play the transport is told to make until it
// reports that very track, the tracks it announces on its way (the skips before the last one) do
// not settle the place.
TEST(PlaybackWatch, WhileAPlayIsOnItsWayTheTracksAnnouncedBeforeItDoNotSettleThePlace) {
    WatchRun r;
    r.state(TR_STATE_PLAYING, 0.0);
    r.progress(0.1);
    const auto play = [&](std::int64_t tid, const QString& path) {
        r.bus->post(BusMessage(T_TRANSPORT, TR_CMD_PLAY, QVariantList{qint(1), qint(tid), path}, 0, 0, T_PLAYBACK));
    };
    const auto last_settle = [&] {
        r.place();
        std::lock_guard g(r.m);
        return r.moves.empty() ? -1.0 : r.moves.back();
    };
    play(8, "/book/ch08.wav");
    play(9, "/book/ch09.wav");
    r.state(TR_STATE_PLAYING, 0.0, "/book/ch08.wav", 8);
    r.progress(0.01);
    EXPECT_GT(last_settle(), PlaybackWatch::PLAY_SETTLE_SEC - 1.0) << "the skip still on its way";
    r.state(TR_STATE_PLAYING, 0.0, "/book/ch09.wav", 9);
    EXPECT_GT(last_settle(), 0.0) << "its first progress has not come";
    r.progress(0.01);
    EXPECT_EQ(last_settle(), 0.0);
    EXPECT_EQ(r.place()->track_id, 9);
}

// The listener's Stop: the resume point goes to the bookmarks as the Stop passes the bus, before
// the Play behind it, and once more where the transport stopped; the place stays for the saves and
// the quit. The end of a track, a failure or the stop before another track lets the place go.
TEST(PlaybackWatch, TheListenersStopKeepsThePlaceAndPostsItBeforeTheNextCommand) {
    WatchRun r;
    r.state(TR_STATE_PLAYING, 0.0);
    r.row();
    r.progress(0.4);
    ASSERT_DOUBLE_EQ(r.position(), 0.4);
    // A Play right behind the Stop: what its handlers post (the coordinator's query, and the
    // bookmarks lookup that follows its answer) comes after the stopped place.
    r.bus->subscribe(T_PLAYBACK, [bus = r.bus.get()](const BusMessagePtr& m) {
        if (m->opcode == PB_CMD_PLAY_CURRENT_OR_FIRST)
            bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_PICK_CURRENT_OR_FIRST, QVariantList{}, 1, T_PLAYBACK, T_PLAYBACK));
    });
    r.stop();
    r.bus->post(BusMessage(T_PLAYBACK, PB_CMD_PLAY_CURRENT_OR_FIRST, QVariantList{}, 0, 0, T_UI));
    // The transport plays on until its stop, whose silent meter tells where it stopped.
    r.progress(0.41);
    r.progress(0.42);
    r.state(TR_STATE_STOPPED, 0.0);
    const auto place = r.place();
    ASSERT_TRUE(place);
    EXPECT_DOUBLE_EQ(place->position, 0.42);
    EXPECT_EQ(r.watch.stopped(), place);
    const auto posts = r.posts();
    ASSERT_EQ(posts.size(), 2u);
    const auto query = r.tap.with_opcode(PL_PICK_CURRENT_OR_FIRST);
    const auto all = r.tap.all();
    ASSERT_EQ(query.size(), 1u);
    const std::size_t query_at = std::find(all.begin(), all.end(), query.at(0)) - all.begin();
    EXPECT_LT(posts[0].first, query_at);
    EXPECT_DOUBLE_EQ(posts[0].second, 0.4);
    EXPECT_DOUBLE_EQ(posts[1].second, 0.42);
    EXPECT_EQ(r.tap.with_opcode(BM_UPDATE_LAST_PLAYING)
                  .back()
                  ->payload.toList()
                  .value(0)
                  .toMap()
                  .value("track_metadata")
                  .toMap()
                  .value("title"),
              "Chapter Seven");
    // Nothing new for the saves: it is posted. The transport's answer to a state request (a page
    // of the remote that connects) keeps it.
    EXPECT_EQ(r.watch.post_place(), PlaybackWatch::Post::Unchanged);
    r.state(TR_STATE_STOPPED, 0.0);
    EXPECT_EQ(r.place(), place);
    // Progress after the stop moves nothing; the track played again is playing.
    r.progress(0.0);
    EXPECT_DOUBLE_EQ(r.position(), 0.42);
    r.state(TR_STATE_PLAYING, 0.42);
    EXPECT_TRUE(r.place());
    EXPECT_FALSE(r.watch.stopped());

    // Without the listener's Stop: the end of the track (a failure reports the same) lets it go,
    // and so does the stop before another track, whose place is the one kept then.
    WatchRun ended;
    ended.state(TR_STATE_PLAYING, 0.0);
    ended.row();
    ended.progress(0.3);
    ended.state(TR_STATE_STOPPED, 0.0);
    EXPECT_FALSE(ended.place());
    EXPECT_FALSE(ended.watch.stopped());
    ended.state(TR_STATE_PLAYING, 0.0, "/book/ch08.wav", 8);
    ended.progress(0.01);
    const auto next = ended.place();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->track_id, 8);
    EXPECT_TRUE(ended.posts().empty());
}

// A Stop before the track's row came is posted once the row comes; the row is asked for by the
// track's id as the track starts, never by a snapshot of every playlist.
TEST(PlaybackWatch, TheRowIsAskedByItsIdAndAStopBeforeItComesIsPostedWithIt) {
    WatchRun r;
    r.state(TR_STATE_PLAYING, 0.0);
    r.progress(0.2);
    r.stop();
    r.state(TR_STATE_STOPPED, 0.0);
    EXPECT_TRUE(r.place());
    EXPECT_TRUE(r.posts().empty());
    EXPECT_EQ(r.watch.post_place(), PlaybackWatch::Post::NoRow);
    const auto asked = r.tap.with_opcode(PL_GET_TRACK_ROW);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]->payload.toList(), (QVariantList{qint(1), qint(7)}));
    EXPECT_EQ(asked[0]->reply_to, T_APP_CONTEXT);
    EXPECT_TRUE(r.tap.with_opcode(PL_GET_SNAPSHOT).empty());
    r.row();
    r.place();
    ASSERT_EQ(r.posts().size(), 1u);
    EXPECT_DOUBLE_EQ(r.posts()[0].second, 0.2);
    // A row the playlists no longer hold leaves the stored resume point alone.
    WatchRun gone;
    gone.state(TR_STATE_PLAYING, 0.0);
    gone.bus->post(BusMessage(T_APP_CONTEXT, PLE_TRACK_ROW, QVariantList{qint(1), qint(7)}, 0, 0, T_PLAYLISTS_SERVICE));
    gone.progress(0.2);
    gone.place();
    EXPECT_EQ(gone.watch.post_place(), PlaybackWatch::Post::RowGone);
    EXPECT_TRUE(gone.posts().empty());
}

// Each move tells whether its place goes on moving by listening, so the saves after it follow
// a playing track and leave a paused or stopped one alone.
TEST(PlaybackWatch, EachMoveTellsWhetherItsPlaceGoesOnMovingByListening) {
    const struct {
        const char* what;
        std::function<void(WatchRun&)> move;
        bool listening;
    } cases[] = {
        {"a pause", [](WatchRun& r) { r.state(TR_STATE_PAUSED, 0.3); }, false},
        {"a seek while paused",
         [](WatchRun& r) {
             r.state(TR_STATE_PAUSED, 0.3);
             r.seek(0.6);
         },
         false},
        {"the listener's Stop",
         [](WatchRun& r) {
             r.stop();
             r.state(TR_STATE_STOPPED, 0.0);
         },
         false},
        {"a resume",
         [](WatchRun& r) {
             r.state(TR_STATE_PAUSED, 0.3);
             r.state(TR_STATE_PLAYING, 0.3);
         },
         true},
        {"a seek while playing", [](WatchRun& r) { r.seek(0.6); }, true},
        {"another track told to play",
         [](WatchRun& r) {
             r.state(TR_STATE_PAUSED, 0.3);
             r.bus->post(BusMessage(T_TRANSPORT, TR_CMD_PLAY, QVariantList{qint(1), qint(8), "/book/ch08.wav"}, 0, 0,
                                    T_PLAYBACK));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatchRun r;
        r.state(TR_STATE_PLAYING, 0.1);
        r.progress(0.2);
        c.move(r);
        r.place();
        std::lock_guard g(r.m);
        ASSERT_FALSE(r.listening.empty());
        EXPECT_TRUE(r.listening.front()) << "the start plays on";
        EXPECT_EQ(r.listening.back(), c.listening);
    }
}

}  // namespace
}  // namespace vantoli
