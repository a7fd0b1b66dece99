// The decorative widgets of the main window on real widgets: the scrolling title line and the
// cross-fading cover, with a screenshot of each caught in the middle of its motion.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QMovie>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "support/desktop_widgets.h"
#include "vantoli/ui/widgets/fade_pixmap_label.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"

namespace vantoli {
namespace {

void enter(QWidget* w) {
    QEnterEvent e(QPointF(2, 2), QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(w, &e);
}

void leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

void tick(MarqueeLabel* l, int n = 1) {
    for (int i = 0; i < n; ++i) QMetaObject::invokeMethod(l, "_scroll_text");
}

// Columns of the image holding ink (any pixel not the background's colour).
QList<int> ink_columns(const QImage& img, QRgb background) {
    QList<int> cols;
    for (int x = 0; x < img.width(); ++x)
        for (int y = 0; y < img.height(); ++y)
            if (img.pixel(x, y) != background) {
                cols.append(x);
                break;
            }
    return cols;
}

TEST(MarqueeLabel, DefaultsAndFixedSizes) {
    MarqueeLabel plain;
    EXPECT_EQ(plain.width(), 60);
    EXPECT_EQ(plain.minimumWidth(), 60);
    EXPECT_EQ(plain.maximumWidth(), 60);
    EXPECT_TRUE(plain.text().isEmpty());
    EXPECT_EQ(plain.alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_TRUE(plain.hasMouseTracking());
    EXPECT_EQ(plain.maximumHeight(), QWIDGETSIZE_MAX);  // no height given: left free
    MarqueeLabel flat(QString(), 100, 0);
    EXPECT_EQ(flat.maximumHeight(), 0);
    // An empty text never scrolls.
    enter(&plain);
    EXPECT_TRUE(plain.hovered());
    EXPECT_FALSE(plain.scrolling());
}

TEST(MarqueeLabel, ScrollsOnlyAWiderTextWhileHoveredAndWrapsPastItsWidth) {
    QWidget host;
    auto* l = new MarqueeLabel(QString(), 228, 21, &host);
    l->setText(QStringLiteral("Chapter Seven — The Long Road Home, read by the author in full"));
    host.resize(260, 30);
    host.show();
    const int w = l->fontMetrics().horizontalAdvance(l->text());
    ASSERT_GT(w, 228);
    EXPECT_FALSE(l->scrolling());
    enter(l);
    EXPECT_TRUE(l->scrolling());
    EXPECT_EQ(l->offset(), MarqueeLabel::OFFSET_X);  // entry does not move the text
    tick(l, w);
    EXPECT_EQ(l->offset(), w);
    tick(l);
    EXPECT_EQ(l->offset(), 0);  // W + 1 wraps to the start
    tick(l, 80);
    const QString shot = test::save_screenshot(&host, QStringLiteral("marquee_mid_scroll"));
    EXPECT_FALSE(shot.isEmpty());
    // Scrolling: the text runs to the clip's edge; nothing is drawn past the width limit.
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, Qt::black);
    l->setPalette(pal);
    QImage img(l->size(), QImage::Format_ARGB32);
    img.fill(Qt::white);
    l->render(&img);
    const QList<int> cols = ink_columns(img, qRgb(255, 255, 255));
    ASSERT_FALSE(cols.isEmpty());
    EXPECT_LE(cols.last(), 227);
    EXPECT_GE(cols.last(), 200);
    // Leaving shows the elided form at once, from offset 0.
    leave(l);
    EXPECT_FALSE(l->scrolling());
    EXPECT_EQ(l->offset(), 0);
    img.fill(Qt::white);
    l->render(&img);
    EXPECT_FALSE(ink_columns(img, qRgb(255, 255, 255)).isEmpty());
    enter(l);
    tick(l);
    EXPECT_EQ(l->offset(), 1);
}

TEST(MarqueeLabel, ATextExactlyAsWideAsTheLimitNeverScrollsAndOnePixelMoreDoes) {
    const QString text = QStringLiteral("Exactly this wide");
    MarqueeLabel probe;
    const int w = probe.fontMetrics().horizontalAdvance(text);
    MarqueeLabel fits(text, w);
    enter(&fits);
    EXPECT_FALSE(fits.scrolling());
    MarqueeLabel over(text, w - 1);
    enter(&over);
    EXPECT_TRUE(over.scrolling());
    tick(&over, w + 1);
    EXPECT_EQ(over.offset(), 0);
}

TEST(MarqueeLabel, ALowLabelDrawsItsBaselineOnePixelLower) {
    MarqueeLabel low(QStringLiteral("x"), 60, 12);
    MarqueeLabel tall(QStringLiteral("x"), 60, 13);
    const QFontMetrics fm = low.fontMetrics();
    EXPECT_EQ(low.scroll_baseline(), (12 + fm.ascent() - fm.descent()) / 2 + 1);
    EXPECT_EQ(tall.scroll_baseline(), (13 + fm.ascent() - fm.descent()) / 2);
}

QPixmap solid(QColor c, QSize size = QSize(120, 68)) {
    QPixmap pm(size);
    pm.fill(c);
    return pm;
}

QColor centre(const QPixmap& pm) {
    const QImage img = pm.toImage();
    return QColor(img.pixel(img.width() / 2, img.height() / 2));
}

TEST(FadePixmapLabel, CrossFadesWithOpacitiesSummingToOneAndCommitsTheTarget) {
    FadePixmapLabel label;
    label.resize(120, 68);
    label.show();
    EXPECT_TRUE(label.upper_layer()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(label.lower_layer()->testAttribute(Qt::WA_TransparentForMouseEvents));
    label.setPixmap(solid(Qt::blue));
    EXPECT_EQ(centre(label.pixmap()), QColor(Qt::blue));
    EXPECT_FALSE(label.fading());

    label.fadeToPixmap(solid(Qt::red));
    EXPECT_TRUE(label.fading());
    EXPECT_TRUE(label.upper_layer()->isVisible());
    QParallelAnimationGroup* anim = label.animation();
    EXPECT_EQ(anim->totalDuration(), FadePixmapLabel::FADE_MS);
    anim->setCurrentTime(FadePixmapLabel::FADE_MS / 2);
    EXPECT_NEAR(label.upper_opacity() + label.lower_opacity(), 1.0, 1e-9);
    EXPECT_NEAR(label.upper_opacity(), 0.5, 0.01);
    // pixmap() still shows the content from before the fade.
    EXPECT_EQ(centre(label.pixmap()), QColor(Qt::blue));
    const QString shot = test::save_screenshot(&label, QStringLiteral("cover_mid_fade"));
    EXPECT_FALSE(shot.isEmpty());
    const QColor mid = centre(label.grab());
    EXPECT_GT(mid.red(), 60);
    EXPECT_GT(mid.blue(), 60);

    QSignalSpy done(anim, &QAbstractAnimation::finished);
    anim->setCurrentTime(FadePixmapLabel::FADE_MS);
    EXPECT_EQ(done.count(), 1);
    EXPECT_FALSE(label.fading());
    EXPECT_EQ(centre(label.pixmap()), QColor(Qt::red));
    EXPECT_FALSE(label.upper_layer()->isVisible());
    EXPECT_DOUBLE_EQ(label.lower_opacity(), 1.0);
    EXPECT_DOUBLE_EQ(label.upper_opacity(), 0.0);
}

TEST(FadePixmapLabel, ASecondFadeDropsTheFirstTargetAndSetPixmapDuringAFadeIsReplacedAtItsEnd) {
    FadePixmapLabel label;
    label.resize(120, 68);
    label.setPixmap(solid(Qt::blue));
    QParallelAnimationGroup* anim = label.animation();
    label.fadeToPixmap(solid(Qt::red));
    anim->setCurrentTime(1000);
    label.fadeToPixmap(solid(Qt::green));
    EXPECT_EQ(anim->currentTime(), 0);
    EXPECT_DOUBLE_EQ(label.lower_opacity(), 1.0);  // the old content back at full opacity
    EXPECT_EQ(centre(label.upper_layer()->pixmap()), QColor(Qt::green));
    label.setPixmap(solid(Qt::yellow));  // lands on the fading lower layer
    EXPECT_EQ(centre(label.pixmap()), QColor(Qt::yellow));
    anim->setCurrentTime(FadePixmapLabel::FADE_MS);
    EXPECT_EQ(centre(label.pixmap()), QColor(Qt::green));  // the red fade's commit never ran

    // A null pixmap runs a whole fade to nothing.
    label.fadeToPixmap(QPixmap());
    EXPECT_TRUE(label.fading());
    anim->setCurrentTime(FadePixmapLabel::FADE_MS);
    EXPECT_TRUE(label.pixmap().isNull());
    // The widget passes on alignment to both layers; a resize re-covers them.
    label.setAlignment(Qt::AlignCenter);
    EXPECT_EQ(label.lower_layer()->alignment(), Qt::AlignCenter);
    EXPECT_EQ(label.upper_layer()->alignment(), Qt::AlignCenter);
    label.setContentsMargins(5, 5, 5, 5);
    label.resize(200, 100);
    QResizeEvent re(QSize(200, 100), QSize(120, 68));
    QApplication::sendEvent(&label, &re);
    EXPECT_EQ(label.lower_layer()->geometry(), QRect(0, 0, 200, 100));
    EXPECT_EQ(label.upper_layer()->geometry(), QRect(0, 0, 200, 100));
}

// Animated GIFs made by the ffmpeg tool: a few frames of a test pattern.
class FadeMovies : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new QTemporaryDir;
        gif = dir->path() + QStringLiteral("/cover.gif");
        QProcess ff;
        ff.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                                            QStringLiteral("lavfi"), QStringLiteral("-i"),
                                            QStringLiteral("testsrc=size=64x36:rate=10"), QStringLiteral("-t"),
                                            QStringLiteral("0.5"), QStringLiteral("-loop"), QStringLiteral("-1"),
                                            gif});
        ASSERT_TRUE(ff.waitForFinished(HANG_GUARD_MS));
        ASSERT_EQ(ff.exitCode(), 0) << ff.readAllStandardError().toStdString();
        QFile in(gif);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray bytes = in.readAll();
        truncated = dir->path() + QStringLiteral("/truncated.gif");
        QFile out(truncated);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes.left(bytes.size() / 3));
        empty = dir->path() + QStringLiteral("/empty.gif");
        QFile e(empty);
        ASSERT_TRUE(e.open(QIODevice::WriteOnly));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static inline QTemporaryDir* dir = nullptr;
    static inline QString gif, truncated, empty;
};

TEST_F(FadeMovies, AFadeToAPathShowsTwoOwnMoviesAndCommitsTheLowerOneLooping) {
    FadePixmapLabel label;
    label.resize(128, 72);
    label.show();
    label.setPixmap(solid(Qt::blue, QSize(128, 72)));
    QMovie callers(gif);
    label.fadeToMovie(&callers);  // only its file name is used
    EXPECT_EQ(callers.state(), QMovie::NotRunning);
    EXPECT_FALSE(callers.property("_force_loop").isValid());
    QMovie* upper = label.upper_layer()->movie();
    ASSERT_NE(upper, nullptr);
    EXPECT_NE(upper, &callers);
    EXPECT_EQ(upper->state(), QMovie::Running);
    EXPECT_EQ(upper->scaledSize(), QSize(128, 72));  // 64x36 fitted to the label
    label.animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
    QMovie* lower = label.movie();
    ASSERT_NE(lower, nullptr);
    EXPECT_NE(lower, upper);
    EXPECT_TRUE(lower->property("_force_loop").toBool());
    EXPECT_EQ(lower->state(), QMovie::Running);
    EXPECT_TRUE(label.upper_layer()->movie() == nullptr);
    // The movie keeps looping: it is running again after several of its own ends.
    QSignalSpy frames(lower, &QMovie::frameChanged);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(frames.wait(HANG_GUARD_MS));
    EXPECT_EQ(lower->state(), QMovie::Running);
    // A pixmap fade releases it; it is not restarted once released.
    QPointer<QMovie> gone(lower);
    label.fadeToPixmap(solid(Qt::red, QSize(128, 72)));
    label.animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
    EXPECT_TRUE(label.movie() == nullptr);
    QTest::qWait(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

TEST_F(FadeMovies, BadMoviesShowNothingAndNeverRestartEndlessly) {
    for (const QString& path : {QStringLiteral("/nonexistent/cover.gif"), empty, truncated}) {
        SCOPED_TRACE(path.toStdString());
        FadePixmapLabel label;
        label.resize(64, 36);
        label.fadeToMovie(path);
        label.animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
        // Turn the event loop: a movie that finishes at once would be restarted here, over and over,
        // if the restart did not check it has frames. The loop must come back.
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        label.fadeToPixmap(QPixmap());
        label.animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
    }
    // A caller's movie without a file shows at once, stays the caller's, and survives its deletion.
    FadePixmapLabel label;
    label.resize(64, 36);
    QFile f(gif);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QBuffer buf;
    buf.setData(f.readAll());
    buf.open(QIODevice::ReadOnly);
    auto* movie = new QMovie(&buf);
    label.fadeToPixmap(solid(Qt::red, QSize(64, 36)));
    label.animation()->setCurrentTime(500);
    label.fadeToMovie(movie);
    EXPECT_EQ(label.movie(), movie);
    EXPECT_FALSE(label.fading());  // the fade stays frozen where it stood
    EXPECT_FALSE(label.upper_layer()->isHidden());
    EXPECT_DOUBLE_EQ(label.lower_opacity(), 1.0);
    delete movie;
    label.fadeToMovie(QString());
    label.setMovie(nullptr);
    EXPECT_TRUE(label.movie() == nullptr);
    label.fadeToPixmap(solid(Qt::green, QSize(64, 36)));
    label.animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
    EXPECT_EQ(centre(label.pixmap()), QColor(Qt::green));
}

// Halfway through a fade to a movie file, the movie goes: the fading one, the one the fade will
// leave showing, both, or the file itself. The fade ends, whatever movie is left keeps looping or
// nothing shows, the event loop comes back, and the next fade shows its picture.
TEST_F(FadeMovies, AMovieDeletedMidFadeLeavesTheFadeToEndWithoutIt) {
    enum class Gone { Fading, Pending, Both, File };
    for (const Gone gone : {Gone::Fading, Gone::Pending, Gone::Both, Gone::File}) {
        SCOPED_TRACE(static_cast<int>(gone));
        const QString path = dir->path() + QStringLiteral("/mid-fade.gif");
        QFile::remove(path);
        ASSERT_TRUE(QFile::copy(gif, path));
        FadePixmapLabel label;
        label.resize(128, 72);
        label.show();
        label.setPixmap(solid(Qt::blue, QSize(128, 72)));
        label.fadeToMovie(path);
        QMovie* fading = label.upper_layer()->movie();
        ASSERT_NE(fading, nullptr);
        QMovie* pending = nullptr;
        for (QMovie* m : label.findChildren<QMovie*>())
            if (m != fading) pending = m;
        ASSERT_NE(pending, nullptr);
        label.animation()->setCurrentTime(FadePixmapLabel::FADE_MS / 2);
        ASSERT_TRUE(label.fading());

        if (gone == Gone::Fading || gone == Gone::Both) delete fading;
        if (gone == Gone::Pending || gone == Gone::Both) delete pending;
        if (gone == Gone::File) {
            ASSERT_TRUE(QFile::remove(path));
        }
        QCoreApplication::processEvents();
        label.grab();  // a paint mid-fade with what is left
        label.animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
        EXPECT_FALSE(label.fading());
        EXPECT_TRUE(label.upper_layer()->isHidden());
        if (gone == Gone::Fading) {
            // The movie the fade was to leave shows and loops.
            ASSERT_EQ(label.movie(), pending);
            QSignalSpy frames(pending, &QMovie::frameChanged);
            for (int i = 0; i < 8; ++i) ASSERT_TRUE(frames.wait(HANG_GUARD_MS));
        } else if (gone != Gone::File) {
            EXPECT_TRUE(label.movie() == nullptr);
        }
        // However it ended, nothing restarts without end, and the next fade shows its picture.
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        label.fadeToPixmap(solid(Qt::green, QSize(128, 72)));
        label.animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
        EXPECT_EQ(centre(label.pixmap()), QColor(Qt::green));
        EXPECT_TRUE(label.movie() == nullptr);
    }
}

TEST_F(FadeMovies, AMovieShownTwiceGetsOneRestartHandler) {
    FadePixmapLabel label;
    label.resize(64, 36);
    QMovie movie(gif);
    label.setMovie(&movie);
    label.setMovie(&movie);
    EXPECT_TRUE(movie.property("_force_loop_connected").toBool());
    // Its end while shown starts it again, from the event loop.
    movie.stop();
    QSignalSpy started(&movie, &QMovie::started);
    Q_EMIT movie.finished();
    ASSERT_TRUE(started.wait(HANG_GUARD_MS));
    label.setMovie(nullptr);
    EXPECT_FALSE(movie.property("_force_loop").toBool());
}

}  // namespace
}  // namespace vantoli
