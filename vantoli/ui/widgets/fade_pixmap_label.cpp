/*
 * Cross-fades pictures and movies with two labels stacked inside the outer one: the lower holds
 * the settled content, the upper the incoming one. A fade loads the upper label, runs both
 * opacities in opposite directions, and on finishing runs a stored commit step that moves the
 * content to the lower label and empties the upper. Movies opened here from a path are owned and
 * deleted here, while a caller's movie is only stopped, so an ownership flag travels with each
 * movie pointer.
 */
#include "vantoli/ui/widgets/fade_pixmap_label.h"

#include <QEasingCurve>
#include <QTimer>

namespace vantoli {

namespace {

// Both flags are dynamic properties of the movie itself: the first says whether it should restart
// at its end, the second that the restart handler is already connected.
const char* const kForceLoop = "_force_loop";
const char* const kForceLoopConnected = "_force_loop_connected";

}  // namespace

FadePixmapLabel::FadePixmapLabel(QWidget* parent) : QLabel(parent) {
    // Created before the overlay, so the overlay is stacked above it. Both let mouse events
    // through to the outer label.
    _main = new QLabel(this);
    _main->setAttribute(Qt::WA_TransparentForMouseEvents);
    _main->setGeometry(rect());
    _main->setAlignment(alignment());
    _overlay = new QLabel(this);
    _overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    _overlay->setAlignment(alignment());
    _overlay->hide();
    _main_opacity = new QGraphicsOpacityEffect(_main);
    _main->setGraphicsEffect(_main_opacity);
    _main_opacity->setOpacity(1.0);
    _opacity = new QGraphicsOpacityEffect(_overlay);
    _overlay->setGraphicsEffect(_opacity);
    _opacity->setOpacity(0.0);
    _anim_in = new QPropertyAnimation(_opacity, "opacity", this);
    _anim_out = new QPropertyAnimation(_main_opacity, "opacity", this);
    for (QPropertyAnimation* a : {_anim_in, _anim_out}) {
        a->setDuration(FADE_MS);
        a->setEasingCurve(QEasingCurve::InOutQuad);
    }
    _anim = new QParallelAnimationGroup(this);
    _anim->addAnimation(_anim_in);
    _anim->addAnimation(_anim_out);
    connect(_anim, &QParallelAnimationGroup::finished, this, &FadePixmapLabel::_handle_finished);
}

// The animation stops first so that no commit runs while the movies are being released.
FadePixmapLabel::~FadePixmapLabel() {
    _anim->stop();
    _drop_pending();
    _stop_any_overlay_content();
    _stop_any_main_content();
}

// The loop flag is cleared before stopping, so a restart already queued by _ensure_loop() finds it
// false and does nothing.
void FadePixmapLabel::_release(QMovie* movie, bool owned) {
    if (!movie) return;
    movie->setProperty(kForceLoop, false);
    movie->stop();
    if (owned) movie->deleteLater();
}

// The pending movie has not reached a label yet. Dropping it when a fade is replaced keeps unused
// movies from piling up as children until the label is destroyed.
void FadePixmapLabel::_drop_pending() {
    if (_pending_movie) _pending_movie->deleteLater();
    _pending_movie = nullptr;
}

void FadePixmapLabel::_stop_movie(QLabel* label) {
    if (QMovie* m = label->movie()) m->stop();
}

// The movie has to be started before it has a frame to measure. A 400x200 frame in a 100x100 label
// is scaled to 100x50. With an empty label size the scale is left alone. The final jump also sends
// a playing movie back to its first frame on a resize.
void FadePixmapLabel::_fit_movie(QMovie* movie, const QSize& label_size) {
    if (!movie) return;
    if (movie->state() != QMovie::Running) movie->start();
    const QPixmap frame = movie->currentPixmap();
    if (!frame.isNull() && !label_size.isEmpty()) {
        const QSize target = frame.size().scaled(label_size, Qt::KeepAspectRatio);
        if (target.isValid()) movie->setScaledSize(target);
    }
    movie->jumpToFrame(0);
}

// May be called again for the same movie: the flag is switched back on after a release, but the
// handler is connected just once.
void FadePixmapLabel::_ensure_loop(QMovie* movie) {
    if (!movie) return;
    movie->setProperty(kForceLoop, true);
    if (movie->property(kForceLoopConnected).toBool()) return;
    movie->setProperty(kForceLoopConnected, true);
    // The handler belongs to the movie. It restarts only a readable movie with frames, and from the
    // event loop: a file with no frame finishes as soon as it starts, and restarting it inside its
    // own finished() would recurse without end.
    QObject::connect(movie, &QMovie::finished, movie, [movie] {
        // The movie is the timer's context, so a restart still queued when the movie is deleted is
        // dropped.
        QTimer::singleShot(0, movie, [movie] {
            if (movie->property(kForceLoop).toBool() && movie->isValid() && movie->frameCount() != 0 &&
                movie->state() != QMovie::Running)
                movie->start();
        });
    });
}

void FadePixmapLabel::_stop_any_overlay_content() {
    if (_overlay_movie) _release(_overlay_movie, _overlay_owned);
    _overlay_movie = nullptr;
    _overlay_owned = false;
    _overlay->clear();
    _overlay->hide();
}

// The lower label is stopped but not cleared; the methods that show new content replace it right
// afterwards.
void FadePixmapLabel::_stop_any_main_content() {
    if (_current_movie) _release(_current_movie, _current_owned);
    _current_movie = nullptr;
    _current_owned = false;
    _stop_movie(_main);
}

// Callers stop a running fade first. A stopped fade does not reach finished(), so its commit never
// runs and is overwritten here, along with its pending movie. Both are in place before start()
// because the finish handler depends on them.
void FadePixmapLabel::_start_fade(std::function<void()> commit, QMovie* pending_movie) {
    _anim_in->setStartValue(0.0);
    _anim_in->setEndValue(1.0);
    _anim_out->setStartValue(1.0);
    _anim_out->setEndValue(0.0);
    _drop_pending();
    _pending_movie = pending_movie;
    _on_finished = std::move(commit);
    _anim->start();
}

void FadePixmapLabel::fadeToPixmap(const QPixmap& pm) {
    if (_anim->state() == QAbstractAnimation::Running) _anim->stop();
    _stop_any_overlay_content();
    _overlay->setGeometry(rect());
    _overlay->setPixmap(pm);
    _overlay->show();
    _opacity->setOpacity(0.0);
    _main_opacity->setOpacity(1.0);
    // The commit holds its own copy of the pixmap, as the caller's may be gone by the time the
    // fade ends.
    _start_fade(
        [this, pm] {
            // The lower label gets the picture at full opacity before the upper one is emptied, so
            // no blank moment shows between them.
            _stop_any_main_content();
            _main->setPixmap(pm);
            _main_opacity->setOpacity(1.0);
            _stop_any_overlay_content();
            _opacity->setOpacity(0.0);
        },
        nullptr);
}

void FadePixmapLabel::fadeToMovie(QMovie* movie) {
    if (!movie) {
        fadeToMovie(QString());
        return;
    }
    // A movie with a file name serves only as a source for the path; the caller's object is
    // neither played nor kept.
    const QString path = movie->fileName();
    if (!path.isEmpty()) {
        fadeToMovie(path);
        return;
    }
    if (_anim->state() == QAbstractAnimation::Running) _anim->stop();
    // A caller's movie without a file: shown at once, and stays the caller's.
    _stop_any_main_content();
    _current_movie = movie;
    _current_owned = false;
    _ensure_loop(movie);
    _fit_movie(movie, size());
    _main->setMovie(movie);
    _main_opacity->setOpacity(1.0);
    movie->start();
}

void FadePixmapLabel::fadeToMovie(const QString& path) {
    if (_anim->state() == QAbstractAnimation::Running) _anim->stop();
    if (path.isEmpty()) return;
    // Two players of one file: the upper plays during the fade and is deleted with the overlay's
    // content, while the lower waits as the pending movie and takes over in the commit.
    auto* upper = new QMovie(path, QByteArray(), this);
    auto* lower = new QMovie(path, QByteArray(), this);
    _stop_any_overlay_content();
    _overlay->setGeometry(rect());
    _overlay_movie = upper;
    _overlay_owned = true;
    _ensure_loop(upper);
    _fit_movie(upper, size());
    _overlay->setMovie(upper);
    _overlay->show();
    _opacity->setOpacity(0.0);
    upper->start();
    _main_opacity->setOpacity(1.0);
    _start_fade(
        [this] {
            QMovie* m = _pending_movie;
            // Cleared at once, as the movie now becomes the current one; left here, the next fade
            // would delete it while it is showing.
            _pending_movie = nullptr;
            _stop_any_main_content();
            _current_movie = m;
            _current_owned = m != nullptr;
            _ensure_loop(m);
            _fit_movie(m, size());
            _main->setPixmap(QPixmap());
            _main->setMovie(m);
            if (m) m->start();
            _main_opacity->setOpacity(1.0);
            _stop_any_overlay_content();
            _opacity->setOpacity(0.0);
        },
        lower);
}

// The action is taken out and the member reset before the call, so each commit runs once and a
// fade started from within it would keep its own.
void FadePixmapLabel::_handle_finished() {
    auto action = std::move(_on_finished);
    _on_finished = nullptr;
    if (action) action();
}

// QLabel's setter is not virtual: a call through a QLabel pointer would set the outer label, not
// the inner one used here.
void FadePixmapLabel::setPixmap(const QPixmap& pm) {
    _stop_any_main_content();
    _main->setPixmap(pm);
}

// During a fade this is still the outgoing picture, since the lower label changes only in the
// commit.
QPixmap FadePixmapLabel::pixmap() const { return _main->pixmap(); }

// The movie stays the caller's and is shown without a fade; null leaves the lower label empty.
void FadePixmapLabel::setMovie(QMovie* movie) {
    _stop_any_main_content();
    _current_movie = movie;
    _current_owned = false;
    _ensure_loop(movie);
    _fit_movie(movie, size());
    _main->setMovie(movie);
}

QMovie* FadePixmapLabel::movie() const { return _main->movie(); }

// Both inner labels share the alignment, so content does not shift when it moves from the upper to
// the lower one.
void FadePixmapLabel::setAlignment(Qt::Alignment alignment) {
    QLabel::setAlignment(alignment);
    _main->setAlignment(alignment);
    _overlay->setAlignment(alignment);
}

// The inner labels are in no layout and must be resized by hand. A pending movie needs nothing
// here, because its commit fits it to the size of that moment.
void FadePixmapLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _main->setGeometry(rect());
    _overlay->setGeometry(rect());
    if (_current_movie) _fit_movie(_current_movie, size());
    if (_overlay_movie) _fit_movie(_overlay_movie, size());
}

}  // namespace vantoli
