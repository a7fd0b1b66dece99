// The desktop window's bus side in the whole application: a gateway with the Qt dispatcher, the
// main router and the routers in the window's order, over the real application context in the
// test's private HOME. The answers of the real services reach recording views on the GUI thread
// (this test's thread), a generated chapter plays through the real transport, and bookmarks are
// made and removed through the real bookmarks service.

#include <gtest/gtest.h>

#include <QObject>
#include <QProcess>
#include <QTemporaryDir>
#include <thread>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "support/qt_printers.h"
#include "support/recording_logger.h"
#include "support/recording_views.h"
#include "vantoli/app/app_context.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui_bindings/core/book_library_router.h"
#include "vantoli/ui_bindings/core/bookmarks_router.h"
#include "vantoli/ui_bindings/core/coordinator_router.h"
#include "vantoli/ui_bindings/core/media_cache_router.h"
#include "vantoli/ui_bindings/core/playlists_router.h"
#include "vantoli/ui_bindings/core/qt_dispatcher.h"
#include "vantoli/ui_bindings/core/transport_router.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/vst_router.h"
#include "vantoli/ui_bindings/core/waveform_router.h"

namespace vantoli {
namespace {

using test::ViewCall;

// Drives the routers as the window would, against the real services. A request goes from a router
// through the gateway onto the bus; the service's answer comes back to the UI target and is queued
// for the thread of `gui_context`, which is the test's own. It therefore reaches a recording view
// only while the test handles Qt events, as the views' wait functions do. `tap` watches the bus
// itself, so a test can tell an answer that was sent from one already shown.
class DesktopRoutersE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A result other than zero means that no sound server answers or that pactl could not be
        // run. The ALSA sink then takes its place, and it is installed once, before the first
        // context is created.
        if (QProcess::execute("pactl", {"info"}) != 0) test::AlsaFileSink::install();
    }

    // The order matters: first the context with its services, then the wait for their stored
    // state, and last the gateway and routers, so the views do not see messages of the start-up.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ctx = std::make_unique<AppContext>("qt", bus);
        // A state saved by an earlier test in this process reaches its owner first: every
        // request of the test then comes after it.
        for (std::int64_t key : {STORE_KEY_PLAYLISTS, STORE_KEY_BOOKMARKS, STORE_KEY_WAVEFORM})
            ASSERT_TRUE(tap.wait_count(
                [key](const BusMessage& m) {
                    // The first value of the payload is the storage key. value(0) is used rather
                    // than at(0) because the predicate sees messages of many shapes, and value()
                    // tolerates a list that is empty.
                    return m.opcode == STE_BLOB_LOADED && m.target == T_STORAGE &&
                           m.payload.toList().value(0).toLongLong() == key;
                },
                1))
                << key;
        // The dispatcher makes this a GUI gateway: it hands each delivery to the event loop of the
        // thread that `gui_context` lives in. Without it the callbacks would run on the bus thread
        // and the thread checks would fail.
        gw = std::make_shared<UiBusHandler>(bus, T_UI, log, qt_gui_dispatcher(&gui_context));
        main = std::make_unique<UiBusRouter>(gw, log);
        coordinator = std::make_shared<CoordinatorUIRouter>(coordinator_view);
        transport = std::make_shared<TransportUIRouter>(transport_view);
        playlists = std::make_shared<PlaylistsUIRouter>(playlists_view);
        bookmarks = std::make_shared<BookmarksUIRouter>(bookmarks_view);
        waveform = std::make_shared<WaveFormUIRouter>(waveform_view);
        vst = std::make_shared<VstUIRouter>(nullptr, vst_view);
        book_library = std::make_shared<BookLibraryUIRouter>(book_library_view);
        // Has no view here; the tests look only at the request it posts at the start.
        media_cache = std::make_shared<MediaCacheUIRouter>();
        // The desktop window's order.
        main->attach_routers({coordinator, transport, vst, playlists, book_library, bookmarks, waveform, media_cache});
    }

    // Takes things down from the outside in: the main router, the gateway it stands on, the
    // context while the bus still carries messages, and then the bus.
    void TearDown() override {
        main.reset();
        gw.reset();
        // TearDown also runs when an assertion in SetUp failed, and then the context may not
        // exist.
        if (ctx) ctx->shutdown_gracefully(5.0);
        ctx.reset();
        bus->shutdown(1.0);
        // Checked last, with the bus stopped, so it covers the complete test: a router or view
        // that threw in a callback fails the test here even if its own checks passed.
        EXPECT_TRUE(log->matching(LogLevel::Error, "UiBusGateway").empty());
    }

    // Picks the messages that came from the interface, leaving out what the services send to each
    // other.
    static bool from_ui(const BusMessage& m) { return m.sender == T_UI; }

    // Writes a WAV file into the test's folder and returns its path. The number gives each chapter
    // its own name and tone: 1 is chapter-1.wav at 330 Hz, 2 is chapter-2.wav at 660 Hz.
    QString chapter(int n, double seconds) {
        AudioParams wanted;
        wanted.codec = AudioCodec::WAV;
        wanted.seconds = seconds;
        wanted.sample_rate = 44100;
        wanted.frequency = 330.0 * n;
        wanted.file_name = QString("chapter-%1.wav").arg(n);
        return generate_audio(dir.path(), wanted);
    }

    // Every view call so far happened on this thread, the GUI thread.
    template <typename View>
    void expect_gui_thread(const View& v) {
        for (const ViewCall& c : v.calls()) EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.op;
    }

    // Members are destroyed in reverse order, so the folder declared first goes last and the
    // chapters outlive whatever may still have them open.
    QTemporaryDir dir;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(10000);
    // Declared right after the bus and so listening before SetUp creates the context; the wait for
    // the loaded state relies on that.
    test::BusTap tap{*bus};
    std::shared_ptr<test::RecordingLogger> log = std::make_shared<test::RecordingLogger>();
    std::unique_ptr<AppContext> ctx;
    // Created on the test's thread, which makes that thread the GUI thread. It has to outlive the
    // gateway, since a dispatcher whose context is gone refuses tasks.
    QObject gui_context;
    std::shared_ptr<UiBusHandler> gw;
    std::unique_ptr<UiBusRouter> main;

    // The views are shared with the routers, so a test can read what a router told its view.
    std::shared_ptr<test::RecordingCoordinatorView> coordinator_view = std::make_shared<test::RecordingCoordinatorView>();
    std::shared_ptr<test::RecordingTransportView> transport_view = std::make_shared<test::RecordingTransportView>();
    std::shared_ptr<test::RecordingPlaylistsView> playlists_view = std::make_shared<test::RecordingPlaylistsView>();
    std::shared_ptr<test::RecordingBookmarksView> bookmarks_view = std::make_shared<test::RecordingBookmarksView>();
    std::shared_ptr<test::RecordingWaveFormView> waveform_view = std::make_shared<test::RecordingWaveFormView>();
    std::shared_ptr<CoordinatorUIRouter> coordinator;
    std::shared_ptr<TransportUIRouter> transport;
    std::shared_ptr<PlaylistsUIRouter> playlists;
    std::shared_ptr<BookmarksUIRouter> bookmarks;
    std::shared_ptr<WaveFormUIRouter> waveform;
    std::shared_ptr<test::RecordingVstView> vst_view = std::make_shared<test::RecordingVstView>();
    std::shared_ptr<test::RecordingBookLibraryView> book_library_view = std::make_shared<test::RecordingBookLibraryView>();
    std::shared_ptr<VstUIRouter> vst;
    std::shared_ptr<BookLibraryUIRouter> book_library;
    std::shared_ptr<MediaCacheUIRouter> media_cache;
};

// Checks the start in two steps: first what the routers ask, read off the bus, then what the views
// are told once this thread handles events.
TEST_F(DesktopRoutersE2e, InitialStateAsksInTheWindowsOrderAndTheAnswersReachTheViewsInBusOrder) {
    main->request_initial_state();
    ASSERT_TRUE(tap.settle_all());
    std::vector<std::pair<std::int64_t, std::int64_t>> asked;
    for (const auto& m : tap.matching(from_ui)) {
        asked.emplace_back(m->target, m->opcode);
        // The reply address is what brings a service's answer back to this gateway.
        EXPECT_EQ(m->reply_to, T_UI);
        EXPECT_EQ(m->corr_id, 0);
        EXPECT_EQ(m->payload.toList(), QVariantList{});
    }
    // Exactly ten: three for the transport's own state, two for the effects chain, one each for
    // the playlists, the book library, the bookmarks, the waveform and the media cache.
    EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{T_TRANSPORT, TR_CMD_REQUEST_BACKENDS},
                                                                          {T_TRANSPORT, TR_CMD_REQUEST_DEVICES},
                                                                          {T_TRANSPORT, TR_CMD_REQUEST_STATE},
                                                                          {T_TRANSPORT, VST_CMD_REQUEST_STATE},
                                                                          {T_TRANSPORT, VST_CMD_SCAN_REQUEST_CACHED},
                                                                          {T_PLAYLISTS_SERVICE, PL_GET_SNAPSHOT},
                                                                          {T_BOOK_LIBRARY, BL_REQUEST_STATE},
                                                                          {T_BOOKMARKS_SERVICE, BM_REQUEST_STATE},
                                                                          {T_WAVEFORM_SERVICE, WF_REQUEST_STATE},
                                                                          {T_MEDIA_CACHE, MC_CMD_REQUEST_STATE}}));
    // The services have answered on the bus while this thread, the GUI thread, handled no
    // event: the views have seen nothing yet.
    ASSERT_TRUE(tap.wait_opcode(PLE_PLAYLIST_STATS, 1));
    ASSERT_TRUE(tap.wait_opcode(BME_STATE_CHANGED, 1));
    ASSERT_TRUE(tap.wait_opcode(WFE_STATE, 1));
    EXPECT_TRUE(playlists_view->calls().empty());
    EXPECT_TRUE(bookmarks_view->calls().empty());
    EXPECT_TRUE(waveform_view->calls().empty());

    // From here on this thread handles events, and the deliveries held so far run in bus order.
    // The statistics are the later of the two playlist messages, so waiting for them brings the
    // snapshot too.
    ASSERT_TRUE(playlists_view->wait_for("on_playlist_stats"));
    ASSERT_TRUE(bookmarks_view->wait_for("set_state"));
    ASSERT_TRUE(waveform_view->wait_for("set_state"));
    // The snapshot came before the statistics, as on the bus; it holds the Default playlist.
    EXPECT_EQ(playlists_view->names(), (std::vector<std::string>{"apply_snapshot", "on_playlist_stats"}));
    const ViewCall snap = playlists_view->named("apply_snapshot")[0];
    const QVariantList lists = snap.args.at(0).toList();
    ASSERT_FALSE(lists.isEmpty());
    // The snapshot's second argument is the id of its first playlist. A playlist row starts with
    // id and name, which the next line reads.
    EXPECT_EQ(lists[0].toList().at(0).toLongLong(), snap.args.at(1).toLongLong());
    EXPECT_EQ(lists[0].toList().at(1).toString(), "Default");
    const QVariantMap state = bookmarks_view->named("set_state")[0].args.at(0).toMap();
    EXPECT_TRUE(state.value("bookmarks").toList().isEmpty());
    // The second argument of set_state says which request caused it; the waveform settings test
    // finds its own answer by this text.
    EXPECT_EQ(waveform_view->named("set_state")[0].args.at(1).toString(), "request_state");
    expect_gui_thread(*playlists_view);
    expect_gui_thread(*bookmarks_view);
    expect_gui_thread(*waveform_view);

    // The transport answers for its back ends, the output devices of the test sinks and its
    // settings, in the order asked.
    ASSERT_TRUE(transport_view->wait_for("set_controls"));
    // The controls come with the state, the last of the three answers, and after that event's menu
    // update. So once they are here the menu has had its three updates: back ends, devices, state.
    const std::vector<AudioMenuState> menus = transport_view->menu_states();
    // At least three, because the transport may send further updates; the first three are the ones
    // read.
    ASSERT_GE(menus.size(), 3u);
    ASSERT_TRUE(menus[0].backends.has_value());
    EXPECT_EQ(menus[0].selected_backend_id, "ffav");
    EXPECT_EQ(menus[0].backend_switching, false);
    bool ffav_available = false;
    for (const QVariant& b : *menus[0].backends) {
        const QVariantMap d = b.toMap();
        // The back end has to be usable on this machine, not merely listed, or the chapter test
        // could not play.
        if (d.value("backend_id") == "ffav") ffav_available = d.value("available").toBool();
    }
    EXPECT_TRUE(ffav_available);
    ASSERT_TRUE(menus[1].devices.has_value());
    const QVariantList devices = menus[1].devices->toList();
    ASSERT_FALSE(devices.isEmpty());
    int defaults = 0;
    for (const QVariant& d : devices) {
        // Name, host interface, channels, index and whether it is the back end's default.
        ASSERT_EQ(d.toList().size(), 5);
        EXPECT_FALSE(d.toList().at(0).toString().isEmpty());
        // The fifth value is 1 for the default device and 0 for the others, so the sum counts the
        // defaults.
        defaults += d.toList().at(4).toInt();
    }
    EXPECT_EQ(defaults, 1) << "one device is the default one";
    EXPECT_EQ(menus[2].samplerate, 48000);
    EXPECT_EQ(menus[2].resample_enabled, 1);
    const ViewCall controls = transport_view->named("set_controls")[0];
    // Stops the test on a wrong length, as the lines below index all five values.
    ASSERT_EQ(controls.args.size(), 5);
    EXPECT_DOUBLE_EQ(controls.args.at(0).toDouble(), 1.0);
    EXPECT_DOUBLE_EQ(controls.args.at(1).toDouble(), 1.0);
    EXPECT_EQ(controls.args.at(2).toLongLong(), 0);
    EXPECT_EQ(controls.args.at(3).toLongLong(), 0);
    EXPECT_EQ(controls.args.at(4).toLongLong(), 2);

    // The effects chain is empty and no scan has run yet.
    ASSERT_TRUE(vst_view->wait_for("set_scan_items"));
    EXPECT_EQ(vst_view->names(), (std::vector<std::string>{"set_chain_items", "set_scan_items"}));
    EXPECT_TRUE(vst_view->named("set_chain_items")[0].args.at(0).toList().isEmpty());
    EXPECT_TRUE(vst_view->named("set_scan_items")[0].args.at(0).toList().isEmpty());
    expect_gui_thread(*transport_view);
    expect_gui_thread(*vst_view);
}

// Follows one listening session from files to sound: make a playlist, add two chapters, play,
// pause, resume, seek, go to the next and stop. Each request just posts a message, so each step
// waits for the event that proves it happened before the next one is sent.
TEST_F(DesktopRoutersE2e, AChapterPlaysPausesSeeksAndMovesOnThroughTheRouters) {
    // Four seconds each: short enough for a test, and long enough to pause and seek before the
    // chapter ends by itself.
    const QString first = chapter(1, 4.0), second = chapter(2, 4.0);
    playlists->request_add_playlist("Book");
    ASSERT_TRUE(playlists_view->wait_for("add_playlist"));
    // The service chooses the id, so it is read from the answer and used in the requests that
    // follow.
    const std::int64_t pid = playlists_view->named("add_playlist")[0].args.at(0).toLongLong();
    EXPECT_EQ(playlists_view->named("add_playlist")[0].args.at(1).toString(), "Book");
    playlists->request_add_tracks(pid, QStringList{first, second});
    // The service may deliver the tracks in one batch or in several, so rows are added up over the
    // calls: two calls of one row count the same as one call of two.
    ASSERT_TRUE(playlists_view->wait_until([&] {
        std::size_t rows = 0;
        for (const auto& c : playlists_view->named("append_tracks")) rows += c.args.at(1).value<QList<TrackListItem>>().size();
        return rows == 2;
    }));
    std::vector<std::int64_t> tids;
    for (const auto& c : playlists_view->named("append_tracks"))
        for (const TrackListItem& row : c.args.at(1).value<QList<TrackListItem>>()) {
            // The generated files carry no title, and the row says so instead of putting the file
            // name there.
            EXPECT_EQ(row.title, "");
            tids.push_back(row.track_id);
        }
    ASSERT_EQ(tids.size(), 2u);

    // Waits until the view has been told that this track is in this state (arguments 1 and 3). It
    // searches all the calls so far, so a state that has already passed still counts; for a state
    // that comes a second time the newest call must be looked at instead.
    auto playing = [&](std::int64_t tid, std::int64_t state) {
        return transport_view->wait_until([&] {
            for (const auto& c : transport_view->named("on_playback_state_changed"))
                if (c.args.at(1).toLongLong() == tid && c.args.at(3).toLongLong() == state) return true;
            return false;
        });
    };
    coordinator->request_play_track(pid, tids[0]);
    ASSERT_TRUE(playing(tids[0], TR_STATE_PLAYING));
    // Argument 2 is the path of the file, which ties the track id back to the chapter that was
    // generated first.
    EXPECT_EQ(transport_view->named("on_playback_state_changed").back().args.at(2).toString(), first);

    // Progress arrives as the transport sends it, position rising through the chapter. The sink
    // may hold its audio a while under load, so the wait is for a later position, not for a
    // number of reports.
    const std::size_t before = transport_view->count("set_play_progress");
    ASSERT_TRUE(transport_view->wait_for("set_play_progress", before + 1));
    const double first_pos = transport_view->named("set_play_progress")[before].args.at(0).toDouble();
    ASSERT_TRUE(transport_view->wait_until([&] {
        return transport_view->named("set_play_progress").back().args.at(0).toDouble() > first_pos;
    })) << "the position never rose past " << first_pos;
    const auto progress = transport_view->named("set_play_progress");
    EXPECT_EQ(progress.back().args.size(), 8);
    // The length is in milliseconds: 4.0 seconds give 4000, with 50 allowed for rounding in the
    // file or the decoder.
    EXPECT_NEAR(progress.back().args.at(1).toDouble(), 4000.0, 50.0);

    coordinator->request_pause();
    ASSERT_TRUE(playing(tids[0], TR_STATE_PAUSED));
    // The same request toggles: the first one paused, this one resumes.
    coordinator->request_pause();
    ASSERT_TRUE(transport_view->wait_until([&] {
        // Looks at the newest call, not through playing(): the track was already reported as
        // playing before the pause, and that old call would end the wait at once.
        return transport_view->named("on_playback_state_changed").back().args.at(3).toLongLong() == TR_STATE_PLAYING;
    }));

    coordinator->request_seek(0.5);
    ASSERT_TRUE(transport_view->wait_until([&] {
        const auto p = transport_view->named("set_play_progress");
        // At or past the target, not equal to it, because the chapter plays on while the seek and
        // its report travel.
        return !p.empty() && p.back().args.at(0).toDouble() >= 0.5;
    }));

    coordinator->request_next();
    // Going to the next chapter needs no id from the interface: the second track follows from the
    // order in which the two were added.
    ASSERT_TRUE(playing(tids[1], TR_STATE_PLAYING));
    EXPECT_EQ(transport_view->named("on_playback_state_changed").back().args.at(2).toString(), second);

    // The waveform service built the wave of what plays.
    ASSERT_TRUE(waveform_view->wait_for("begin_wave"));
    coordinator->request_stop();
    // Stopping reports the track that was playing, now the second one.
    ASSERT_TRUE(playing(tids[1], TR_STATE_STOPPED));

    expect_gui_thread(*transport_view);
    expect_gui_thread(*playlists_view);
    expect_gui_thread(*waveform_view);
    // A session without trouble gives the coordinator's view nothing to show.
    EXPECT_TRUE(coordinator_view->calls().empty());
}

// Each change is confirmed by a new state holding the complete list of bookmarks, so the test
// follows the size of the newest list through 1, 0, 2, 0.
TEST_F(DesktopRoutersE2e, BookmarksAreMadeRemovedAndClearedAndAnUnknownIdIsAnError) {
    // Gives -1 while no state has arrived, so that waiting for an empty list (0) cannot be met by
    // having heard nothing at all.
    auto bookmark_count = [&] {
        const auto s = bookmarks_view->named("set_state");
        return s.empty() ? -1 : static_cast<int>(s.back().args.at(0).toMap().value("bookmarks").toList().size());
    };
    // What a player would hand over: where the playback stands and what it plays. The track does
    // not have to exist in a playlist for the bookmark to be made.
    const QVariantMap snap{{"playlist_id", 0},
                           {"track_id", 5},
                           {"position", 0.25},
                           {"track_metadata", QVariantMap{{"title", "Chapter 1"}, {"path", "/books/ch1.mp3"}}}};
    bookmarks->request_create(snap);
    ASSERT_TRUE(bookmarks_view->wait_until([&] { return bookmark_count() == 1; }));
    // The wait above ended with exactly one bookmark in the newest state, so the first entry is
    // there and is the one just made.
    const QVariantMap made = bookmarks_view->named("set_state").back().args.at(0).toMap().value("bookmarks").toList()
                                 .at(0)
                                 .toMap();
    EXPECT_EQ(made.value("track_id").toLongLong(), 5);
    const std::int64_t id = made.value("bookmark_id").toLongLong();
    // A missing id would read as 0, so this stops the test before it asks for a deletion that
    // means nothing.
    ASSERT_GT(id, 0);

    bookmarks->request_delete(id);
    ASSERT_TRUE(bookmarks_view->wait_until([&] { return bookmark_count() == 0; }));

    // The same snapshot twice makes two bookmarks: the service does not merge equal ones.
    bookmarks->request_create(snap);
    bookmarks->request_create(snap);
    ASSERT_TRUE(bookmarks_view->wait_until([&] { return bookmark_count() == 2; }));
    bookmarks->request_clear();
    ASSERT_TRUE(bookmarks_view->wait_until([&] { return bookmark_count() == 0; }));

    // An id the service never gave out. The refusal comes back as an ordinary event with its text
    // for the view, not as an exception, so the check for gateway errors in TearDown still holds.
    bookmarks->request_delete(999);
    ASSERT_TRUE(bookmarks_view->wait_for("show_error"));
    EXPECT_EQ(bookmarks_view->named("show_error")[0].args.at(0).toString(), "Bookmark not found: 999");
    expect_gui_thread(*bookmarks_view);
}

// A settings request has no direct result: the service answers with its state, and the state names
// the request as its cause.
TEST_F(DesktopRoutersE2e, WaveformSettingsComeBackFromTheService) {
    waveform->request_chunk_size(512);
    ASSERT_TRUE(waveform_view->wait_until([&] {
        // Searches all the states received, since one sent for another reason may come before or
        // after the answer.
        for (const auto& c : waveform_view->named("set_state"))
            if (c.args.at(1).toString() == "set_chunk_points") return true;
        return false;
    }));
    const auto states = waveform_view->named("set_state");
    // If the key is absent, the message lists the keys that the state did have.
    EXPECT_TRUE(states.back().args.at(0).toMap().contains("chunk_points"))
        << states.back().args.at(0).toMap().keys().join(",").toStdString();
    expect_gui_thread(*waveform_view);
}

}  // namespace
}  // namespace vantoli
