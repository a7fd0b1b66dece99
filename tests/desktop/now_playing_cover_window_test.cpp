// The now-playing cover across M4B chapters on the real program's window, on the private X
// server, played with the X server's own pointer: after a chapter with an embedded picture, a
// chapter without one shows the default cover, and neither the saved playlist nor the next
// start gives it the previous chapter's picture.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include "support/audio_gen.h"
#include "support/desktop_app_window.h"
#include "support/xdotool.h"

namespace vantoli {
namespace {

// The playlist as the service writes it for saving, in `format`.
QString exported(test::DesktopAppWindow& app, const char* format, std::int64_t corr) {
    app.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_EXPORT_PLAYLIST_BYTES, QVariantList{0, QString::fromLatin1(format)},
                             corr, 4242, 4242));
    const auto answer = [corr](const BusMessage& m) { return m.opcode == PLE_PLAYLIST_BYTES && m.corr_id == corr; };
    if (!app.tap->wait_count(answer, 1)) return {};
    return QString::fromUtf8(app.tap->matching(answer).back()->payload.toList().value(3).toByteArray());
}

// The cover the window was last told for `track_id`; nothing when none came.
std::optional<QString> cover_told(const test::DesktopAppWindow& app, std::int64_t track_id) {
    std::optional<QString> out;
    for (const auto& m : app.tap->with_opcode(PLE_NOW_PLAYING_COVER))
        if (m->payload.toList().value(1).toLongLong() == track_id) out = m->payload.toList().value(2).toString();
    return out;
}

// The default cover is shown once the box holds the start's default picture.
bool shows_default_cover(test::DesktopAppWindow& app) {
    auto* cover = qobject_cast<FadePixmapLabel*>(app.window->cover_label);
    return cover && !cover->fading() && app.window->_cover_reset && !cover->pixmap().isNull();
}

TEST(NowPlayingCoverInTheWindow, AChapterWithoutAPictureAfterOneWithItShowsTheDefaultCoverAndKeepsNone) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    test::use_test_audio();
    test::wipe_program_home();
    QTemporaryDir chapters, art;
    AudioParams with;
    with.codec = AudioCodec::AAC;
    with.seconds = 30;
    with.tags.album = QStringLiteral("A Book");
    with.tags.title = QStringLiteral("Chapter 1");
    with.file_name = QStringLiteral("01.m4b");
    with.cover_path = generate_image(art.path(), ImageSpec{ImageFormat::PNG, 120, 120, "red"});
    AudioParams without = with;
    without.cover_path.clear();
    without.tags.title = QStringLiteral("Chapter 2");
    without.file_name = QStringLiteral("02.m4b");
    const QString first = generate_audio(chapters.path(), with);
    const QString second = generate_audio(chapters.path(), without);

    {
        test::DesktopAppWindow app;
        ASSERT_TRUE(app.started);
        ASSERT_TRUE(app.add_through_service({first, second}, 2));
        const std::int64_t one = app.id_at(0), two = app.id_at(1);
        ASSERT_TRUE(test::xdotool_click(app.port(), app.row_rect(0).center(), 2));
        ASSERT_TRUE(test::run_gui_until([&] { return cover_told(app, one).value_or(QString()).size() > 0; }));
        ASSERT_TRUE(test::run_gui_until([&] { return app.cover_shown() && !app.window->_cover_reset; }));
        app.screenshot(QStringLiteral("cover_chapter_with_picture"));

        ASSERT_TRUE(test::xdotool_click(app.window->play_next_skip_button()));
        ASSERT_TRUE(test::run_gui_until([&] {
            const test::PlaybackReport r = app.playback();
            return r.state == TR_STATE_PLAYING && r.track_id == two;
        })) << app.playback_story();
        ASSERT_TRUE(test::run_gui_until([&] { return cover_told(app, two).has_value(); }));
        EXPECT_EQ(cover_told(app, two), QString());
        EXPECT_TRUE(test::run_gui_until([&] { return shows_default_cover(app); })) << "the first chapter's picture stayed";
        app.screenshot(QStringLiteral("cover_chapter_without_picture"));

        // Saved, the second chapter carries no picture of its own: the cover line before it is
        // an empty one, which ends the first chapter's.
        const QString m3u = exported(app, "m3u8", 9101);
        const QStringList lines = m3u.split(u'\n');
        const qsizetype at = lines.indexOf(second);
        ASSERT_GT(at, 0) << m3u.toStdString();
        QString cover_line;
        for (qsizetype i = at - 1; i >= 0 && cover_line.isEmpty(); --i)
            if (lines[i].startsWith(QLatin1String("#VANTOLI_COVER:"))) cover_line = lines[i];
        EXPECT_EQ(cover_line, QStringLiteral("#VANTOLI_COVER:"));
        EXPECT_FALSE(exported(app, "cue", 9102).section(QStringLiteral("02.m4b"), 1).contains(QLatin1String("VANTOLI_COVER")));
        // The close button's quit hands the bookmarks where listening stopped.
        const std::size_t handed = app.tap->with_opcode(BM_UPDATE_LAST_PLAYING).size();
        ASSERT_TRUE(test::xdotool_click(app.window->main_button_close));
        ASSERT_TRUE(test::run_gui_until([&] { return app.tap->with_opcode(BM_UPDATE_LAST_PLAYING).size() > handed; }));
    }

    // The next start plays the second chapter first: still no picture for it.
    test::DesktopAppWindow again;
    ASSERT_TRUE(again.started);
    ASSERT_TRUE(test::run_gui_until([&] { return again.rows() == 2; }));
    const std::int64_t two = again.id_at(1);
    ASSERT_TRUE(test::xdotool_click(again.port(), again.row_rect(1).center(), 2));
    ASSERT_TRUE(test::run_gui_until([&] { return cover_told(again, two).has_value(); })) << again.playback_story();
    EXPECT_EQ(cover_told(again, two), QString());
    EXPECT_TRUE(test::run_gui_until([&] { return shows_default_cover(again); }));
}

}  // namespace
}  // namespace vantoli
