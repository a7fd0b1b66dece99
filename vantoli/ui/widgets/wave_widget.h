#pragma once

// The waveform view: the playing track's waveform as one vertical line per pixel column that grows
// out of the centre line, a progress rectangle with a cursor, the cached parts of a network file,
// the elapsed and total time, a loading pulse and short status messages. A left click asks to
// seek there; the main instance's right click opens the waveform settings. The main window holds
// one of normal size, the mini player a compact one; both are driven alike by the view facades
// and never talk to the bus. Everything runs on the GUI thread.
//
// One class; its code is spread over one source file per concern: frame and labels
// (wave_widget.cpp), play position (wave_widget_position.cpp), grow animation and loading pulse
// (wave_widget_animation.cpp), display lines (wave_widget_display.cpp), status messages
// (wave_widget_status.cpp), media and cache overlay (wave_widget_media.cpp), re-layout and stream
// mode (wave_widget_layout.cpp), wave intake (wave_widget_intake.cpp), animation settings
// (wave_widget_settings.cpp), seeking and the menu (wave_widget_input.cpp).

#include <QBrush>
#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QGraphicsItemGroup>
#include <QGraphicsView>
#include <QList>
#include <QPair>
#include <QPen>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vantoli/core/logger.h"

class QAction;
class QGraphicsLineItem;
class QGraphicsRectItem;
class QGraphicsScene;
class QGraphicsSimpleTextItem;
class QMenu;
class QPauseAnimation;
class QSequentialAnimationGroup;
class QSettings;
class QVariantAnimation;

namespace vantoli {

namespace wave_parts {
class FramePace;
class FrameTimer;
class ProgressRectItem;
class WaveColumnsItem;
}

// The INI group of the animation settings.
inline constexpr char WAVE_QSETTINGS_GROUP[] = "WaveWidget";

// A text the transport sent (an error, a buffering notice) in the interface's language: the
// transport's own texts come in English and are translated in its context "TransportService";
// any other text (a decoder's) is shown as it came.
QString transport_text_tr(const QString& text);

// One text, optionally over a filled rectangle, in a graphics scene. Its bounds are always those
// of what it shows now; only setPadding lays the text out (until then it sits at the origin).
class LabeledRectItem : public QGraphicsItemGroup {
public:
    explicit LabeledRectItem(const QString& text, const std::optional<QFont>& font = std::nullopt,
                             const QColor& text_color = QColor(Qt::white),
                             const std::optional<QColor>& bg_color = std::nullopt, double padding = 8);

    QRectF boundingRect() const override;
    void setText(const QString& text, std::optional<double> max_width_px = std::nullopt);
    // Lays `text` out whole where it can: in at most `max_lines` lines no wider than `max_width_px`
    // and no taller together than `max_height_px`, broken at blanks (a word wider than a line
    // anywhere) into lines of even length, at the largest font size from the item's own down to
    // `min_point_size` that holds it. A text that fits at none ends in an ellipsis at the smallest
    // size, and the whole text is the item's tool tip.
    void fitText(const QString& text, double max_width_px, double max_height_px, int max_lines, int min_point_size);
    // Whether the text shown is the whole text last given (nothing cut off).
    bool shows_whole_text() const { return _whole; }
    void setColors(const std::optional<QColor>& text_color = std::nullopt,
                   const std::optional<QColor>& bg_color = std::nullopt);
    void setPadding(double padding);

    int padding() const { return _padding; }
    QString text() const;

    QGraphicsRectItem* bg_item = nullptr;
    QGraphicsSimpleTextItem* text_item = nullptr;

private:
    void _recalc_layout();
    int _padding = 0;
    QFont _font;  // the size fitText starts from
    bool _whole = true;
};

// Options of the constructor besides the colour and the parent; a size given wins in both modes.
struct WaveWidgetOptions {
    bool compact = false;
    std::optional<int> min_width;
    std::optional<int> max_width;
    std::optional<int> fixed_height;
};

class WaveWidget : public QGraphicsView {
    Q_OBJECT

public:
    // A status text takes at most this many lines, at a font no smaller than this, inside the
    // strip's height less the margin.
    static constexpr int STATUS_TEXT_MAX_LINES = 2;
    static constexpr int STATUS_TEXT_MIN_POINT_SIZE = 9;
    static constexpr int STATUS_TEXT_MARGIN_PX = 4;

    WaveWidget(const QColor& color, QWidget* parent, const WaveWidgetOptions& options = {});
    // The window's and the mini player's form: the line colour of the mode.
    explicit WaveWidget(QWidget* parent = nullptr, bool compact = false);
    ~WaveWidget() override;

    // One monotonic clock in seconds for the flush budget and the grow animation; tests set their own.
    using Clock = std::function<double()>;
    void set_clock(Clock clock);
    double now() const { return _clock(); }
    // Where a caller's fault (a malformed cache range) is reported; silent without one.
    void set_logger(LoggerPtr logger) { _logger = std::move(logger); }

    // -- wave intake
    void begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points, const QVariant& duration_ms);
    void apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins, const QVariant& maxs);
    void finish_wave(const QVariant& wave_id);

    // -- display
    void clear_wave(std::optional<double> position = std::nullopt, bool preserve_seek_overlay = false);

    // -- play position and time
    void set_play_position(double position, bool force = false);
    double get_play_position() const { return play_position; }
    void set_duration_ms(const QVariant& duration_ms);
    void set_seek_enabled(bool enabled);
    bool is_stream_mode() const { return _stream_mode.value_or(false); }
    void set_stream_position_seconds(const QVariant& sec);

    // -- status messages
    void show_message(const QString& message, const QString& status = QStringLiteral("info"), int hold_ms = 1000,
                      bool sticky = false, bool stop_wave = false, bool fade_only = false, bool instant = false);
    void show_error(const QString& message, bool sticky = false);
    void hide_message(bool animated = true);

    // -- media and cache
    bool prepare_media(const QString& path);
    void set_media_cache_status(const QString& state, std::int64_t cached_bytes, std::int64_t total_bytes,
                                const QVariantList& ranges_norm, const QString& message, const QString& path);
    static QString _media_path_key(const QString& path);

    // -- service settings, reset
    void set_state(const QVariant& state, const QVariant& reason = QVariant());
    void reset(const QString& message = QString());

    // -- animation settings
    void set_wave_animation_speed(const QVariant& seconds, bool save = true);
    void set_wave_animation_speed_ms(const QVariant& duration_ms, bool save = true);
    void set_wave_animation_easing(const QString& easing_name, bool save = true);
    static int _nearest_allowed_duration_ms(std::int64_t value_ms);

    // -- layout
    void set_stream_mode(bool enabled);
    void update_view();

    // The waveform settings menu; the window hands it to the waveform command adapter.
    QMenu* context_menu = nullptr;

    // What is shown, for the window and for tests.
    bool compact() const { return _compact; }
    // The status text as shown: its lines joined by line breaks; empty when none shows.
    QString status_text() const;
    // Whether the status shows its whole text (else the rest is on hover), where it is drawn in
    // the viewport's coordinates (empty when none shows), and what the pointer resting on it shows.
    bool status_shown_whole() const;
    QRect status_rect() const;
    QString status_tool_tip() const;
    QString status_kind() const { return _status_kind; }
    bool status_sticky() const { return _status_sticky; }
    double status_opacity() const;
    std::optional<bool> stream_mode() const { return _stream_mode; }
    double stream_position_seconds() const { return _stream_position_sec; }
    double duration_seconds() const { return duration_sec; }
    bool seek_enabled() const { return _seek_enabled; }
    QString current_media() const { return _media_path; }
    bool media_active() const { return _media_active; }
    QList<QPair<double, double>> cached_ranges() const { return _cache_ranges_norm; }
    int cache_band_count() const { return static_cast<int>(_cache_rects.size()); }
    QString time_text() const;
    bool time_label_visible() const;
    QVariant wave_id() const { return _wave_id.isEmpty() ? QVariant() : QVariant(_wave_id); }
    bool wave_complete() const { return !_wave_id.isEmpty() && loading_is_done; }
    int base_points() const { return _base_points; }
    int display_points() const { return _disp_points; }
    int line_count() const { return static_cast<int>(_disp_lines.size()); }
    // Column x's line ends (y1, y2); nothing for a column without a line.
    std::optional<QPair<double, double>> line_ends(int x) const;
    int pending_animations() const { return static_cast<int>(animated_lines.size()); }
    bool loading_visible() const;
    int wave_points() const { return _wave_points; }
    int chunk_points() const { return _chunk_points; }
    int cache_max_mb() const { return _cache_size_mb; }
    QString anim_easing() const { return _wave_easing_name; }
    int anim_speed_seconds() const { return wave_anim_duration_ms / 1000; }
    int anim_duration_ms() const { return wave_anim_duration_ms; }
    QRectF progress_rect() const;
    QLineF cursor_line() const;
    bool progress_visible() const;
    // Whether the progress rectangle and cursor draw with their normal brush and pens.
    bool progress_has_normal_look() const;
    int layouts_done() const { return _layouts_done; }
    int resize_bursts() const { return _resize_bursts; }

    // The context menu's commands the view carries out itself (the menu is the waveform
    // adapter's command source too, which knows none of them).
    static QStringList local_menu_commands();

Q_SIGNALS:
    // (command, arguments): "CMD_SEEK" with {"position": fraction} on a left click, and the
    // settings menu's commands other than the animation's.
    void controls_emited(const QString& cmd, const QVariant& args);

protected:
    bool viewportEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    friend struct WaveWidgetProbe;  // the tests' view of the inner steps

    struct PendingChunk {
        QString wave_id;
        std::int64_t start = 0;
        std::vector<float> mins;
        std::vector<float> maxs;
    };
    // A wave refused because its source was not current. The transport tells the waveform
    // service that a track plays before it tells the views, and the service may answer at once
    // from its cache, so a wave can come just before its source becomes current; it is never sent
    // again. The latest such wave waits here with what came of it (its chunks merged in order),
    // and is taken up when its source becomes current.
    struct EarlyWave {
        QString wave_id;
        QString path;
        std::int64_t points = 0;
        QVariant duration_ms;
        std::vector<float> mins;
        std::vector<float> maxs;
        bool done = false;
    };
    struct AnimEntry {
        QGraphicsLineItem* item = nullptr;
        int column = 0;
        double start_y1 = 0, start_y2 = 0, target_y1 = 0, target_y2 = 0, start_ts = 0;
    };

    void _center_graphics_item(QGraphicsItem* item, int ady = -2);
    void _flush_pending_chunks(bool force_all = false);
    void _hold_early_wave(const QString& wave_id, const QString& path, std::int64_t points,
                          const QVariant& duration_ms);
    // After a source became current: draws the waiting wave that is for it; drops it when the
    // source changed to another.
    void _take_up_early_wave(bool source_changed);
    void _resample_base_to_display(bool animate_new);
    void _rebuild_display();
    void _clear_wave_items();
    void _reindex_animations();
    void _apply_wave_line_opacity(QGraphicsLineItem* line_item, double y1, double y2);
    void _animate_wave_lines();
    void _animate_loading_pulse(wave_parts::FrameTimer* timer);
    QString _format_time(std::int64_t seconds) const;
    void _update_time_label();
    void _update_time_label_position();
    void _apply_status_style(const QString& status);
    void _apply_status_anim(const QVariant& v);
    // Shows a fade step that waits for the next frame, now.
    void _settle_status_opacity();
    void _on_status_fade_out_finished();
    void _start_status_fade_out();
    void _apply_pending_status_text();
    int _status_width() const;
    void _set_status_text(const QString& text);
    void _clear_media_visuals(bool clear_status = true);
    void _clear_cache_overlay();
    void _rebuild_cache_overlay();
    void _sync_context_menu_checks();
    static std::pair<QString, QVariantMap> _decode_menu_action(const QAction* action);
    bool _apply_local_menu_command(const QString& cmd, const QVariantMap& args);
    std::unique_ptr<QSettings> _qsettings() const;
    void _load_local_settings();
    void _save_wave_easing();
    void _save_wave_anim_duration_ms();
    void _sync_wave_anim_menu_checks();
    void _on_resize_finished();
    void _restore_overlay_look();

    Clock _clock;
    LoggerPtr _logger;

    std::optional<bool> _stream_mode;
    bool _resize_started = false;
    bool _seek_enabled = false;
    bool _compact = false;
    QTimer* _resize_finish_timer = nullptr;
    int _text_width_corr = 160;
    QGraphicsScene* scene = nullptr;
    QPen line_pen;
    double _wave_zero_line_opacity = 0.05;
    QPen line_pos_pen;
    QGraphicsItemGroup* waveform_group = nullptr;
    QList<QPair<double, double>> _cache_ranges_norm;
    QString _cache_state;
    QString _cache_message;
    // The cached bands in the scene: one per range, or one for ranges that share pixel columns.
    std::vector<QGraphicsRectItem*> _cache_rects;
    QBrush _cache_brush;
    QPen _cache_pen;
    wave_parts::ProgressRectItem* play_rect = nullptr;
    QBrush _play_rect_brush;
    QPen _play_rect_pen;
    int play_rect_width = 0;
    QGraphicsLineItem* line_pos = nullptr;
    LabeledRectItem* time_label = nullptr;
    std::int64_t _last_time_value = 0;
    // The time label's text and the view's height when the label was last placed.
    QString _time_label_placed_text;
    int _time_label_placed_height = -1;
    QGraphicsRectItem* loading_rect = nullptr;
    int loading_alpha = 0;
    int loading_direction = 1;
    bool loading_is_done = false;
    int animate_pulse_cycles = 0;
    std::vector<AnimEntry> animated_lines;
    // Column -> index of its entry in animated_lines, or -1: a pass finds a line's entry at once.
    std::vector<int> _anim_index;
    // The grow's and the pulse's paces share one frame clock (`_frame_pace`).
    std::unique_ptr<wave_parts::FramePace> _frame_pace;
    wave_parts::FrameTimer* animation_timer = nullptr;
    int wave_anim_duration_ms = 8000;
    QString _wave_easing_name = QStringLiteral("InOutBounce");
    QEasingCurve wave_easing{QEasingCurve::OutCubic};
    wave_parts::FrameTimer* loading_timer = nullptr;
    std::deque<PendingChunk> _pending_chunks;
    std::optional<EarlyWave> _early_wave;
    QTimer* _flush_timer = nullptr;
    int _max_chunks_per_flush = 4;
    int _max_flush_ms = 6;
    int _width = 0;
    int _height = 0;
    QString _wave_id;
    QString _media_path;
    bool _media_active = false;
    int _base_points = 0;
    bool _base_present = false;
    std::vector<float> _base_min;
    std::vector<float> _base_max;
    int _disp_points = 0;
    std::vector<float> _disp_min;
    std::vector<float> _disp_max;
    // The columns, owned here and kept out of the scene; `_disp_columns` paints them.
    std::vector<QGraphicsLineItem*> _disp_lines;
    wave_parts::WaveColumnsItem* _disp_columns = nullptr;
    double play_position = 0.0;
    double duration_sec = 0.0;
    bool change_play_position_clicked_emitted = false;
    int _cache_size_mb = 8;
    int _wave_points = 1024;
    int _chunk_points = 16;
    QColor _status_label_bg_color{0, 0, 0, 0};
    LabeledRectItem* _status_label = nullptr;
    QString _status_kind = QStringLiteral("info");
    bool _status_sticky = false;
    QSequentialAnimationGroup* _status_anim = nullptr;
    QVariantAnimation* _status_fade_in = nullptr;
    QPauseAnimation* _status_pause = nullptr;
    QVariantAnimation* _status_fade_out = nullptr;
    QVariantAnimation* _status_quick_fade_out = nullptr;
    // A fade step waiting for the next frame.
    std::optional<double> _status_opacity_later;
    QString _status_last_text;
    QTimer* _status_debounce_timer = nullptr;
    std::optional<QString> _status_pending_text;
    QTimer* _status_update_timer = nullptr;
    double _stream_position_sec = 0.0;
    int _layouts_done = 0;
    int _resize_bursts = 0;
};

}  // namespace vantoli
