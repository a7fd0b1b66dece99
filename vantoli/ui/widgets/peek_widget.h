#pragma once

// The stereo level meter: two horizontal bars of 431 segments, each with a peak level, an RMS
// level and their hold markers, and a dB scale that fades in under the pointer. It computes no
// levels: the playback back end measures them and every progress event carries its results; the
// widget keeps the last values, clamped to its range, and draws them. It also keeps the meter
// settings, offers them in its own menu and reports every change made through its setters.

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPen>
#include <QPointer>
#include <QRectF>
#include <QRegion>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <vector>

class QPropertyAnimation;

namespace vantoli {

class PeekContextMenuController;

// The drawing's parameters; only the span and the bar thickness ever change.
struct MeterStyle {
    double span_db = 144.0;
    int segments = 431;
    double gap = 1.0;
    double bar_thickness = 5.0;
    double pad_left = 0.0;
    double pad_right = 0.0;
    double pad_top = 0.0;
    double pad_bottom = 0.0;
    double bars_gap_y = 2.0;
    QColor inactive{QStringLiteral("#2f3942")};
    QColor peak_fill{QStringLiteral("#FF8A00")};
    QColor rms_fill{QStringLiteral("#FF8A00")};
    QColor peak_hold_color{QStringLiteral("#afafaf")};
    QColor rms_hold_color{QStringLiteral("#afafaf")};
    double peak_opacity = 0.4;
    double rms_opacity = 1.0;
    double scale_minimum_opacity = 0.9;
    int scale_anim_ms = 1000;
    int scale_label_step_db = 12;
    QColor scale_color{255, 255, 255, 210};
    int scale_pad_x = 6;
    int scale_pad_top = -1;
    int scale_font_min_px = 7;
    int scale_font_max_px = 14;
};

class StereoLevelMeter : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double scaleOpacity READ getScaleOpacity WRITE setScaleOpacity)

public:
    using SettingsCallback = std::function<void(const QVariantMap& settings)>;

    // The menu's choices and the keys the setters accept.
    static const std::vector<std::pair<QString, std::pair<double, double>>> RMS_SMOOTHING_PRESETS;
    static const std::vector<std::pair<QString, std::pair<double, double>>> PEAK_SMOOTHING_PRESETS;
    static const std::vector<std::pair<QString, QString>> LABELS;
    static const std::vector<double> SPAN_PRESETS;
    static const std::vector<std::pair<QString, int>> RMS_WINDOW_PRESETS;
    static const std::vector<std::pair<QString, QString>> RMS_WINDOW_LABELS;

    explicit StereoLevelMeter(QWidget* parent = nullptr);
    ~StereoLevelMeter() override;

    // One level frame: the channel count, then the per-channel RMS, peak, RMS hold and peak hold
    // levels in dBFS, then the frame's index. One channel feeds both bars; a missing second
    // value repeats the first. A frame with a value that is no number is dropped whole.
    void on_levels_frame(const QVariant& channels = QVariant(), const QVariant& rms_dbfs = QVariant(),
                         const QVariant& peak_dbfs = QVariant(), const QVariant& rms_hold_dbfs = QVariant(),
                         const QVariant& peak_hold_dbfs = QVariant(), const QVariant& frame_index = QVariant());

    // Applies the keys the map holds, without reporting them.
    void apply_state(const QVariant& state);
    // All 11 settings.
    QVariantMap export_state() const;
    // Called with the whole settings map after each change made through a setter; what it
    // throws is swallowed.
    void set_settings_change_callback(SettingsCallback cb) { _settings_change_cb = std::move(cb); }

    // The menu's setters: each is a listener's change and is reported.
    void setEnable(bool enabled);
    void setSpanDb(const QVariant& span_db);
    void setBarThickness(const QVariant& px);
    void setRmsWindowMode(const QString& mode);
    void setRmsSmoothingMode(const QString& mode);
    void setPeakSmoothingMode(const QString& mode);

    double getScaleOpacity() const { return _scale_opacity; }
    void setScaleOpacity(const QVariant& v);

    // The level mapping.
    double _norm(double db) const;
    int _lit_count(double db) const;
    int _index_from_db(double db) const;

    // Levels shown, bar 0 and bar 1 (for the window and tests).
    double peak_db(int bar) const { return _peak_smooth_db[bar & 1]; }
    double rms_db(int bar) const { return _rms_smooth_db[bar & 1]; }
    double peak_hold_db(int bar) const { return _peak_hold_db[bar & 1]; }
    double rms_hold_db(int bar) const { return _rms_hold_db[bar & 1]; }
    double min_db() const { return _min_db; }
    long long frames_seen() const { return _frames; }
    const MeterStyle& style() const { return _st; }
    const std::vector<QRectF>& segment_rects(int bar) const { return bar == 0 ? _seg_rects0 : _seg_rects1; }
    QFont scale_font() const { return _scale_font; }
    // The labels the scale shows for the current range, in drawing order.
    QStringList scale_labels() const;

    bool _running = true;
    bool _enable = true;
    QString _rms_window_mode = QStringLiteral("medium");
    int _rms_window_n = 100;
    QString _rms_smoothing_mode = QStringLiteral("medium");
    QString _peak_smoothing_mode = QStringLiteral("fast");
    std::unique_ptr<PeekContextMenuController> context_menu_controller;

    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // What one bar shows, in segments: the lit counts of its peak and RMS levels and the
    // segments of its two hold markers (-1: none). Two frames that show the same draw the same.
    struct BarShown {
        int peak_cnt = 0;
        int rms_cnt = 0;
        int peak_hold_idx = -1;
        int rms_hold_idx = -1;
        bool operator==(const BarShown&) const = default;
    };
    // The bars' looks the strips hold, each over every segment of both bars.
    enum Strip { STRIP_UNLIT, STRIP_PEAK, STRIP_RMS, STRIP_RMS_OVER_PEAK, STRIP_COUNT };

    void _emit_settings_changed();
    void _apply_minimum_size();
    void _recalc_scale_font();
    void _rebuild_geometry_cache();
    void _fade_scale(double to);
    void _paint_horizontal(QPainter& p, const QRect& dirty);
    void _draw_stacked_horizontal_cached(QPainter& p, int bar, const BarShown& shown, const QRect& dirty);
    void _paint_scale_overlay(QPainter& p);
    BarShown _bar_shown(int bar) const;
    void _refresh_shown();
    // Adds to `changed` the pixels of a bar that differ between what it showed and shows now.
    void _update_changed(int bar, const BarShown& before, const BarShown& after, QRegion& changed);
    QRect _bar_rows(int bar) const;
    QRect _segment_columns(int bar, int first, int end) const;
    QRectF _marker_rect(int bar, int idx) const;
    void _ensure_strips(qreal scale);
    void _watch_parent();
    void _drop_backdrop();
    bool _ensure_backdrop(qreal scale);

    MeterStyle _st;
    SettingsCallback _settings_change_cb;
    bool _suppress_settings_notify = false;
    double _peak_hold_s = 0.6;
    double _peak_fall_dbps = 36.0;
    double _rms_hold_s = 0.6;
    double _rms_fall_dbps = 24.0;
    double _min_db = -144.0;
    double _max_db = 0.0;
    std::array<double, 2> _peak_smooth_db{};
    std::array<double, 2> _rms_smooth_db{};
    std::array<double, 2> _peak_hold_db{};
    std::array<double, 2> _rms_hold_db{};
    double _scale_opacity = 0.0;
    QFont _scale_font;
    QFontMetrics _scale_fm;
    QPropertyAnimation* _scale_anim = nullptr;
    QPen _pen_scale;
    QRectF _bar0;
    QRectF _bar1;
    std::vector<QRectF> _seg_rects0;
    std::vector<QRectF> _seg_rects1;
    int _seg_count = 431;
    long long _frames = 0;
    // What the bars show as last scheduled for painting.
    std::array<BarShown, 2> _shown{};
    // Every segment of both bars in one look each, rendered once per size, device scale and
    // geometry, from which a paint copies each bar's runs of like segments.
    std::array<QImage, STRIP_COUNT> _strips;
    QSize _strips_size;
    qreal _strips_scale = 0.0;
    bool _strips_valid = false;
    // What the window paints under the meter, rendered once per size, place, device scale and
    // look of the window: while it is opaque the meter paints it itself and is an opaque widget,
    // so a frame's repaint no longer has the window paint its styled background first.
    QImage _backdrop;
    QRect _backdrop_geometry;
    QSize _backdrop_parent_size;
    qreal _backdrop_scale = 0.0;
    bool _backdrop_valid = false;
    bool _backdrop_opaque = false;
    QPointer<QWidget> _watched_parent;
};

}  // namespace vantoli
