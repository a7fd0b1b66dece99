#pragma once

// A label that shows one picture, a pixmap or a looping movie, and changes it by a cross-fade: the
// new content comes in on an upper layer while the lower one fades out, both over 2200 ms. The
// widget's own QLabel content stays empty; two stacked child labels hold what is shown, and both
// let every mouse event through to the widget (its context menu and event filters see them).

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMovie>
#include <QParallelAnimationGroup>
#include <QPixmap>
#include <QPointer>
#include <QPropertyAnimation>
#include <QString>
#include <functional>

namespace vantoli {

class FadePixmapLabel : public QLabel {
    Q_OBJECT

public:
    static constexpr int FADE_MS = 2200;

    explicit FadePixmapLabel(QWidget* parent = nullptr);
    ~FadePixmapLabel() override;

    void fadeToPixmap(const QPixmap& pm);
    // A path (file or resource) fades to two new movies read from it, one per layer, owned here. A
    // movie with a file name is only asked for that name; one without is the caller's and is shown
    // at once, without a fade. An empty path or no movie changes nothing beyond stopping a fade.
    void fadeToMovie(const QString& path);
    void fadeToMovie(QMovie* movie);

    // No animation; the lower layer only. A running fade goes on and replaces it when it ends.
    void setPixmap(const QPixmap& pm);
    QPixmap pixmap() const;
    void setMovie(QMovie* movie);
    QMovie* movie() const;
    void setAlignment(Qt::Alignment alignment);

    bool fading() const { return _anim->state() == QAbstractAnimation::Running; }
    QLabel* lower_layer() const { return _main; }
    QLabel* upper_layer() const { return _overlay; }
    qreal lower_opacity() const { return _main_opacity->opacity(); }
    qreal upper_opacity() const { return _opacity->opacity(); }
    QParallelAnimationGroup* animation() const { return _anim; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private Q_SLOTS:
    void _handle_finished();

private:
    static void _stop_movie(QLabel* label);
    static void _fit_movie(QMovie* movie, const QSize& label_size);
    static void _ensure_loop(QMovie* movie);
    void _stop_any_overlay_content();
    void _stop_any_main_content();
    void _start_fade(std::function<void()> commit, QMovie* pending_movie);
    void _drop_pending();
    void _release(QMovie* movie, bool owned);

    QLabel* _main;
    QLabel* _overlay;
    QGraphicsOpacityEffect* _main_opacity;
    QGraphicsOpacityEffect* _opacity;
    QPropertyAnimation* _anim_in;
    QPropertyAnimation* _anim_out;
    QParallelAnimationGroup* _anim;
    std::function<void()> _on_finished;
    // The lower-layer movie a stored fade will show; ours, dropped with a fade that never ends.
    QPointer<QMovie> _pending_movie;
    QPointer<QMovie> _current_movie;
    bool _current_owned = false;
    QPointer<QMovie> _overlay_movie;
    bool _overlay_owned = false;
};

}  // namespace vantoli
