#include "vantoli/ui/widgets/peek_widget.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

StereoLevelMeter::StereoLevelMeter(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("StereoLevelMeter"));
    setMinimumHeight(12);
    _peak_db.fill(min_db());
    _rms_db.fill(min_db());
    _peak_hold_db.fill(min_db());
    _rms_hold_db.fill(min_db());
}

double StereoLevelMeter::_level(const QVariant& seq, int bar) const {
    // Read in place: a frame arrives every 50 ms and needs no copy of its sequences.
    const QVariantList* list = nullptr;
    if (seq.typeId() == QMetaType::QVariantList) list = static_cast<const QVariantList*>(seq.constData());
    double v = min_db();
    if (list && !list->isEmpty()) {
        const QVariant& e = list->size() > bar ? list->at(bar) : list->at(0);
        bool ok = false;
        const double d = e.toDouble(&ok);
        if (ok && !std::isnan(d)) v = d;
    }
    return std::clamp(v, min_db(), 0.0);
}

void StereoLevelMeter::on_levels_frame(const QVariant& channels, const QVariant& rms_dbfs, const QVariant& peak_dbfs,
                                       const QVariant& rms_hold_dbfs, const QVariant& peak_hold_dbfs,
                                       const QVariant& /*frame_index*/) {
    const bool mono = channels.toLongLong() == 1;
    for (int bar = 0; bar < 2; ++bar) {
        const int idx = mono ? 0 : bar;
        _rms_db[bar] = _level(rms_dbfs, idx);
        _peak_db[bar] = _level(peak_dbfs, idx);
        _rms_hold_db[bar] = _level(rms_hold_dbfs, idx);
        _peak_hold_db[bar] = _level(peak_hold_dbfs, idx);
    }
    ++_frames;
    update();
}

void StereoLevelMeter::apply_state(const QVariantMap& state) {
    auto real = [&state](const char* key, double& field) {
        const auto it = state.find(QString::fromLatin1(key));
        if (it == state.end()) return;
        if (auto d = payload::to_float(*it)) field = *d;
    };
    auto mode = [&state](const char* key, QString& field) {
        const auto it = state.find(QString::fromLatin1(key));
        if (it == state.end() || counts_as_empty(*it)) return;
        field = it->toString();
    };
    if (const auto it = state.find(QStringLiteral("enable")); it != state.end()) {
        _running = !counts_as_empty(*it);
        _enable = _running;
    }
    double span = _span_db;
    real("span_db", span);
    if (span > 0 && span != _span_db) {
        _span_db = span;
        for (auto* a : {&_peak_db, &_rms_db, &_peak_hold_db, &_rms_hold_db})
            for (double& v : *a) v = std::clamp(v, min_db(), 0.0);
    }
    real("bar_thickness", _bar_thickness);
    mode("rms_window_mode", _rms_window_mode);
    if (const auto it = state.find(QStringLiteral("rms_window_n")); it != state.end())
        if (auto d = payload::to_float(*it)) _rms_window_n = static_cast<int>(std::trunc(std::clamp(*d, -1e9, 1e9)));
    mode("rms_smoothing_mode", _rms_smoothing_mode);
    mode("peak_smoothing_mode", _peak_smoothing_mode);
    real("peak_hold_s", _peak_hold_s);
    real("peak_fall_dbps", _peak_fall_dbps);
    real("rms_hold_s", _rms_hold_s);
    real("rms_fall_dbps", _rms_fall_dbps);
    update();
}

QVariantMap StereoLevelMeter::export_state() const {
    return QVariantMap{
        {QStringLiteral("enable"), _running},
        {QStringLiteral("span_db"), _span_db},
        {QStringLiteral("bar_thickness"), _bar_thickness},
        {QStringLiteral("rms_window_mode"), _rms_window_mode},
        {QStringLiteral("rms_window_n"), _rms_window_n},
        {QStringLiteral("rms_smoothing_mode"), _rms_smoothing_mode},
        {QStringLiteral("peak_smoothing_mode"), _peak_smoothing_mode},
        {QStringLiteral("peak_hold_s"), _peak_hold_s},
        {QStringLiteral("peak_fall_dbps"), _peak_fall_dbps},
        {QStringLiteral("rms_hold_s"), _rms_hold_s},
        {QStringLiteral("rms_fall_dbps"), _rms_fall_dbps},
    };
}

void StereoLevelMeter::_notify() {
    if (!_settings_cb) return;
    try {
        _settings_cb(export_state());
    } catch (...) {
        // The meter's own settings are applied whatever the listener does with them.
    }
}

void StereoLevelMeter::setEnable(bool enabled) {
    _running = enabled;
    _enable = enabled;
    update();
    _notify();
}

void StereoLevelMeter::setSpanDb(double span_db) {
    if (!(span_db > 0)) return;
    apply_state(QVariantMap{{QStringLiteral("span_db"), span_db}});
    _notify();
}

void StereoLevelMeter::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, QColor(0x18, 0x19, 0x1C));
    const double gap = 2.0;
    const double thick = std::max(2.0, std::min(_bar_thickness, (r.height() - 3 * gap) / 2.0));
    auto x_of = [&](double db) { return (db - min_db()) / _span_db * r.width(); };
    for (int bar = 0; bar < 2; ++bar) {
        const double y = gap + bar * (thick + gap);
        p.fillRect(QRectF(0, y, r.width(), thick), QColor(0x30, 0x32, 0x36));
        if (!_running) continue;
        p.fillRect(QRectF(0, y, x_of(_peak_db[bar]), thick), QColor(0x7A, 0x4A, 0x10));
        p.fillRect(QRectF(0, y, x_of(_rms_db[bar]), thick), QColor(0xD9, 0x74, 0x00));
        p.fillRect(QRectF(x_of(_peak_hold_db[bar]) - 1, y, 2, thick), QColor(0xFF, 0xFF, 0xFF));
        p.fillRect(QRectF(x_of(_rms_hold_db[bar]) - 1, y, 2, thick), QColor(0xFF, 0xC0, 0x60));
    }
}

}  // namespace vantoli
