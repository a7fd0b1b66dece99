#pragma once

// The waveform view: the track's waveform with the played part, the play position, the cached
// ranges of an online file, a time label and a status line for short notices. The main window
// has one of normal size, the mini player a compact one. A left click asks to seek there.

#include <QElapsedTimer>
#include <QList>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVector>
#include <QWidget>
#include <optional>

class QMenu;

namespace vantoli {

class WaveWidget : public QWidget {
    Q_OBJECT

public:
    explicit WaveWidget(QWidget* parent = nullptr, bool compact = false);

    bool compact() const { return _compact; }

    // The status line. The text is trimmed; an empty one is not shown. It stays about `hold_ms`
    // and then goes, unless sticky; `instant` and `fade_only` show it at full strength at once;
    // `stop_wave` clears the drawn wave.
    void show_message(const QString& message, const QString& status = QStringLiteral("info"), int hold_ms = 1000,
                      bool sticky = false, bool stop_wave = false, bool fade_only = false, bool instant = false);
    void show_error(const QString& message, bool sticky = false);

    // Waveform settings ("cache_max_mb", "wave_points", "chunk_points"; missing keys keep theirs).
    void set_state(const QVariant& state, const QVariant& reason);
    void begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points, const QVariant& duration_ms);
    void apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins, const QVariant& maxs);
    void finish_wave(const QVariant& wave_id);

    void set_play_position(double position, bool force = false);
    double get_play_position() const { return _position; }
    void set_duration_ms(const QVariant& duration_ms);
    void set_stream_mode(bool enabled);
    void set_stream_position_seconds(double sec);
    // Makes the path the current media; true when it changed (the drawing is then cleared).
    bool prepare_media(const QString& path);
    void reset(const QString& message = QString());
    void set_media_cache_status(const QString& state, std::int64_t cached_bytes, std::int64_t total_bytes,
                                const QVariantList& ranges_norm, const QString& message, const QString& path);

    // The waveform's context menu, built once with the widget.
    QMenu* context_menu = nullptr;
    // The animation the listener chose in the menu (drawn without animation for now).
    QString anim_easing() const { return _anim_easing; }
    int anim_speed_seconds() const { return _anim_speed_s; }

    // What is shown, for the window and for tests.
    QString status_text() const { return _status_visible ? _status_text : QString(); }
    QString status_kind() const { return _status_kind; }
    bool status_sticky() const { return _status_sticky; }
    std::optional<bool> stream_mode() const { return _stream_mode; }
    double stream_position_seconds() const { return _stream_pos_s; }
    double duration_seconds() const { return _duration_s; }
    bool seek_enabled() const { return _seek_enabled; }
    QString current_media() const { return _media_path; }
    bool media_active() const { return _media_active; }
    QList<QPair<double, double>> cached_ranges() const { return _cached_ranges; }
    QString time_text() const;
    QVariant wave_id() const { return _wave_id; }
    bool wave_complete() const { return _wave_done; }
    int wave_points() const { return _wave_points; }
    int chunk_points() const { return _chunk_points; }
    int cache_max_mb() const { return _cache_max_mb; }

Q_SIGNALS:
    // (command, arguments): "CMD_SEEK" with {"position": fraction} on a left click, and the
    // context menu's commands the widget does not handle itself.
    void controls_emited(const QString& cmd, const QVariant& args);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    QSize sizeHint() const override;

private:
    void _clear_wave();
    void _hide_status();

    bool _compact;
    // Status line.
    QString _status_text;
    QString _status_kind = QStringLiteral("info");
    bool _status_visible = false;
    bool _status_sticky = false;
    QTimer _status_timer;
    // Playing media.
    QString _media_path;
    bool _media_active = false;
    std::optional<bool> _stream_mode;
    bool _seek_enabled = false;
    double _position = 0.0;
    double _duration_s = 0.0;
    double _stream_pos_s = 0.0;
    // Media cache.
    QString _cache_state;
    QString _cache_message;
    QList<QPair<double, double>> _cached_ranges;
    // Waveform.
    QVariant _wave_id;
    int _wave_len = 0;
    bool _wave_done = false;
    QVector<float> _mins;
    QVector<float> _maxs;
    void _mark_settings(QMenu* menu);

    QString _anim_easing = QStringLiteral("InOutQuad");
    int _anim_speed_s = 1;
    int _cache_max_mb = 512;
    int _wave_points = 2000;
    int _chunk_points = 200;
};

}  // namespace vantoli
