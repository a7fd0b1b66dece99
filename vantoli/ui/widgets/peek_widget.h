#pragma once

// The stereo level meter: two horizontal bars, each with a peak level, an RMS level and their
// hold markers. It computes no levels: the playback back end measures them and every progress
// event carries its results; the widget keeps the last values, clamped to its range, and draws
// them. It also keeps the meter settings and reports every change made through its setters.

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>
#include <array>
#include <functional>

namespace vantoli {

class StereoLevelMeter : public QWidget {
    Q_OBJECT

public:
    using SettingsCallback = std::function<void(const QVariantMap& settings)>;

    explicit StereoLevelMeter(QWidget* parent = nullptr);

    // One level frame: the channel count, then the per-channel RMS, peak, RMS hold and peak hold
    // levels in dBFS, then the frame's index. One channel feeds both bars; a missing second
    // value repeats the first; an empty sequence gives the lowest level.
    void on_levels_frame(const QVariant& channels, const QVariant& rms_dbfs, const QVariant& peak_dbfs,
                         const QVariant& rms_hold_dbfs, const QVariant& peak_hold_dbfs, const QVariant& frame_index);

    // Applies the keys the map holds, without reporting them.
    void apply_state(const QVariantMap& state);
    // All 11 settings.
    QVariantMap export_state() const;
    // Called with the whole settings map after each change made through a setter; what it
    // throws is swallowed.
    void set_settings_change_callback(SettingsCallback cb) { _settings_cb = std::move(cb); }
    void setEnable(bool enabled);
    void setSpanDb(double span_db);

    // Levels shown, bar 0 and bar 1 (for the window and tests).
    double peak_db(int bar) const { return _peak_db[bar]; }
    double rms_db(int bar) const { return _rms_db[bar]; }
    double peak_hold_db(int bar) const { return _peak_hold_db[bar]; }
    double rms_hold_db(int bar) const { return _rms_hold_db[bar]; }
    double min_db() const { return -_span_db; }
    long long frames_seen() const { return _frames; }

    bool _running = true;

protected:
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override { return QSize(200, 16); }

private:
    void _notify();
    double _level(const QVariant& seq, int bar) const;

    std::array<double, 2> _peak_db{};
    std::array<double, 2> _rms_db{};
    std::array<double, 2> _peak_hold_db{};
    std::array<double, 2> _rms_hold_db{};
    long long _frames = 0;

    bool _enable = true;
    double _span_db = 144.0;
    double _bar_thickness = 5.0;
    QString _rms_window_mode = QStringLiteral("medium");
    int _rms_window_n = 100;
    QString _rms_smoothing_mode = QStringLiteral("medium");
    QString _peak_smoothing_mode = QStringLiteral("fast");
    double _peak_hold_s = 0.6;
    double _peak_fall_dbps = 36.0;
    double _rms_hold_s = 0.6;
    double _rms_fall_dbps = 24.0;
    SettingsCallback _settings_cb;
};

}  // namespace vantoli
