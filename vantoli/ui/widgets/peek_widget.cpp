#include "vantoli/ui/widgets/peek_widget.h"

#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <algorithm>
#include <cmath>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/ui/menus/peek_context_menu.h"

namespace vantoli {

const std::vector<std::pair<QString, std::pair<double, double>>> StereoLevelMeter::RMS_SMOOTHING_PRESETS{
    {QStringLiteral("slow"), {30.0, 5.0}}, {QStringLiteral("medium"), {80.0, 10.0}}, {QStringLiteral("fast"), {140.0, 25.0}}};
const std::vector<std::pair<QString, std::pair<double, double>>> StereoLevelMeter::PEAK_SMOOTHING_PRESETS{
    {QStringLiteral("slow"), {80.0, 10.0}}, {QStringLiteral("medium"), {140.0, 20.0}}, {QStringLiteral("fast"), {200.0, 30.0}}};
const std::vector<std::pair<QString, QString>> StereoLevelMeter::LABELS{
    {QStringLiteral("slow"), QStringLiteral("Slow")},
    {QStringLiteral("medium"), QStringLiteral("Medium")},
    {QStringLiteral("fast"), QStringLiteral("Fast")}};
const std::vector<double> StereoLevelMeter::SPAN_PRESETS{144.0, 72.0, 36.0, 24.0, 12.0};
const std::vector<std::pair<QString, int>> StereoLevelMeter::RMS_WINDOW_PRESETS{
    {QStringLiteral("integral"), 1000000}, {QStringLiteral("medium"), 100}, {QStringLiteral("instant"), 10}};
const std::vector<std::pair<QString, QString>> StereoLevelMeter::RMS_WINDOW_LABELS{
    {QStringLiteral("integral"), QStringLiteral("Integral")},
    {QStringLiteral("medium"), QStringLiteral("Short")},
    {QStringLiteral("instant"), QStringLiteral("Momentary")}};

namespace {

// How far a scale label's chip reaches past its figures on either side, px.
constexpr double SCALE_CHIP_PAD_PX = 2.0;

// A thickness or span beyond this is no setting anyone makes; it is refused like a value that
// does not convert, so no height or label count is ever computed from it.
constexpr double MAX_METER_THICKNESS = 1000.0;

template <class Table>
bool has_key(const Table& table, const QString& key) {
    return std::any_of(table.begin(), table.end(), [&key](const auto& e) { return e.first == key; });
}

// A span the meter can show: a finite number, 0 or more.
std::optional<double> span_of(const QVariant& v) {
    const auto d = payload::to_float(v);
    if (!d || *d < 0) return std::nullopt;
    return d;
}

std::optional<double> thickness_of(double d) {
    if (!std::isfinite(d) || d < 0 || d > MAX_METER_THICKNESS) return std::nullopt;
    return d;
}

// Entry i of a level sequence: its value, nothing when the sequence is shorter, and false in
// `ok` when the entry is there but no number. NaN stands for no level.
std::optional<double> level_at(const QVariant& seq, int i, bool& ok) {
    if (seq.typeId() != QMetaType::QVariantList) {
        if (seq.isValid() && !seq.isNull() && seq.typeId() != QMetaType::QStringList) ok = false;
        return std::nullopt;
    }
    // Read in place: a frame arrives every 50 ms and needs no copy of its sequences.
    const auto* list = static_cast<const QVariantList*>(seq.constData());
    if (list->size() <= i) return std::nullopt;
    const QVariant& e = list->at(i);
    if (number_kind(e) != NumberKind::None) {
        const double d = e.toDouble();
        return std::isnan(d) ? -INFINITY : d;
    }
    if (auto d = payload::to_float(e)) return *d;
    ok = false;
    return std::nullopt;
}

}  // namespace

StereoLevelMeter::StereoLevelMeter(QWidget* parent) : QWidget(parent), _scale_fm(font()) {
    setObjectName(QStringLiteral("StereoLevelMeter"));
    _min_db = -_st.span_db;
    _max_db = 0.0;
    _peak_smooth_db.fill(_min_db);
    _rms_smooth_db.fill(_min_db);
    _peak_hold_db.fill(_min_db);
    _rms_hold_db.fill(_min_db);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    context_menu_controller = std::make_unique<PeekContextMenuController>(this);
    _scale_opacity = 0.0;
    _scale_font = font();
    _scale_fm = QFontMetrics(_scale_font);
    _scale_anim = new QPropertyAnimation(this, "scaleOpacity", this);
    _scale_anim->setDuration(_st.scale_anim_ms);
    _scale_anim->setEasingCurve(QEasingCurve::InOutQuad);
    setMouseTracking(true);
    _pen_scale = QPen(_st.scale_color);
    _seg_count = _st.segments;
    _apply_minimum_size();
    _recalc_scale_font();
    _rebuild_geometry_cache();
}

StereoLevelMeter::~StereoLevelMeter() = default;

// ---------------------------------------------------------------- settings

void StereoLevelMeter::apply_state(const QVariant& state_v) {
    if (state_v.typeId() != QMetaType::QVariantMap) return;
    const QVariantMap state = state_v.toMap();
    _suppress_settings_notify = true;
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
    if (const auto it = state.find(QStringLiteral("span_db")); it != state.end())
        if (auto d = span_of(*it)) _st.span_db = *d;
    if (const auto it = state.find(QStringLiteral("bar_thickness")); it != state.end())
        if (auto d = payload::to_float(*it))
            if (auto t = thickness_of(*d)) _st.bar_thickness = *t;
    mode("rms_window_mode", _rms_window_mode);
    if (const auto it = state.find(QStringLiteral("rms_window_n")); it != state.end()) {
        try {
            const std::int64_t n = whole_number_of(*it);
            if (n >= INT32_MIN && n <= INT32_MAX) _rms_window_n = static_cast<int>(n);
        } catch (const std::exception&) {
            // A window that does not convert keeps the one in use.
        }
    }
    mode("rms_smoothing_mode", _rms_smoothing_mode);
    mode("peak_smoothing_mode", _peak_smoothing_mode);
    real("peak_hold_s", _peak_hold_s);
    real("peak_fall_dbps", _peak_fall_dbps);
    real("rms_hold_s", _rms_hold_s);
    real("rms_fall_dbps", _rms_fall_dbps);
    _suppress_settings_notify = false;
    _min_db = -_st.span_db;
    _max_db = 0.0;
    _apply_minimum_size();
    _recalc_scale_font();
    _rebuild_geometry_cache();
    update();
}

QVariantMap StereoLevelMeter::export_state() const {
    return QVariantMap{
        {QStringLiteral("enable"), _running},
        {QStringLiteral("span_db"), _st.span_db},
        {QStringLiteral("bar_thickness"), _st.bar_thickness},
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

void StereoLevelMeter::_emit_settings_changed() {
    if (_suppress_settings_notify || !_settings_change_cb) return;
    try {
        _settings_change_cb(export_state());
    } catch (...) {
        // The meter's own settings are applied whatever the listener does with them.
    }
}

void StereoLevelMeter::setEnable(bool enabled) {
    _running = enabled;
    _enable = enabled;
    _emit_settings_changed();
}

void StereoLevelMeter::setSpanDb(const QVariant& span_db) {
    const auto d = span_of(span_db);
    if (!d) return;
    _st.span_db = *d;
    _min_db = -_st.span_db;
    _apply_minimum_size();
    _rebuild_geometry_cache();
    _emit_settings_changed();
    update();
}

void StereoLevelMeter::setBarThickness(const QVariant& px) {
    std::int64_t n = 0;
    try {
        n = whole_number_of(px);
    } catch (const std::exception&) {
        return;
    }
    const auto t = thickness_of(static_cast<double>(n));
    if (!t) return;
    _st.bar_thickness = *t;
    _apply_minimum_size();
    _rebuild_geometry_cache();
    _emit_settings_changed();
    update();
}

void StereoLevelMeter::setRmsWindowMode(const QString& mode) {
    _rms_window_mode = has_key(RMS_WINDOW_PRESETS, mode) ? mode : QStringLiteral("medium");
    _rms_window_n = 100;
    for (const auto& [k, n] : RMS_WINDOW_PRESETS)
        if (k == _rms_window_mode) _rms_window_n = n;
    _emit_settings_changed();
}

void StereoLevelMeter::setRmsSmoothingMode(const QString& mode) {
    _rms_smoothing_mode = has_key(RMS_SMOOTHING_PRESETS, mode) ? mode : QStringLiteral("medium");
    _emit_settings_changed();
}

void StereoLevelMeter::setPeakSmoothingMode(const QString& mode) {
    _peak_smoothing_mode = has_key(PEAK_SMOOTHING_PRESETS, mode) ? mode : QStringLiteral("fast");
    _emit_settings_changed();
}

// ---------------------------------------------------------------- level frames

void StereoLevelMeter::on_levels_frame(const QVariant& channels, const QVariant& rms_dbfs, const QVariant& peak_dbfs,
                                       const QVariant& rms_hold_dbfs, const QVariant& peak_hold_dbfs,
                                       const QVariant& /*frame_index*/) {
    bool ok = true;
    bool one = false;
    if (number_kind(channels) == NumberKind::Signed || number_kind(channels) == NumberKind::Unsigned)
        one = channels.toLongLong() == 1;
    else if (number_kind(channels) == NumberKind::Real)
        one = channels.toDouble() == 1.0;
    auto at = [&ok](const QVariant& seq, int i, double fallback) { return level_at(seq, i, ok).value_or(fallback); };
    double rms0 = at(rms_dbfs, 0, _min_db), peak0 = at(peak_dbfs, 0, _min_db);
    double rms_h0 = at(rms_hold_dbfs, 0, rms0), peak_h0 = at(peak_hold_dbfs, 0, peak0);
    double rms1 = rms0, peak1 = peak0, rms_h1 = rms_h0, peak_h1 = peak_h0;
    if (!one) {
        rms1 = at(rms_dbfs, 1, rms0);
        peak1 = at(peak_dbfs, 1, peak0);
        rms_h1 = at(rms_hold_dbfs, 1, rms_h0);
        peak_h1 = at(peak_hold_dbfs, 1, peak_h0);
    }
    if (!ok) return;  // a frame with a value that is no number is not shown at all
    auto clamp = [this](double v) { return std::max(_min_db, std::min(_max_db, v)); };
    _peak_smooth_db = {clamp(peak0), clamp(peak1)};
    _rms_smooth_db = {clamp(rms0), clamp(rms1)};
    _peak_hold_db = {clamp(peak_h0), clamp(peak_h1)};
    _rms_hold_db = {clamp(rms_h0), clamp(rms_h1)};
    ++_frames;
    update();
}

// ---------------------------------------------------------------- Qt handlers and the scale fade

void StereoLevelMeter::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    try {
        context_menu_controller->show(event->globalPos());
    } catch (...) {
        // A failing settings menu leaves the meter as it was.
    }
}

void StereoLevelMeter::_fade_scale(double to) {
    _scale_anim->stop();
    _scale_anim->setStartValue(_scale_opacity);
    _scale_anim->setEndValue(to);
    _scale_anim->start();
}

void StereoLevelMeter::enterEvent(QEnterEvent* event) {
    _fade_scale(_st.scale_minimum_opacity);
    QWidget::enterEvent(event);
}

void StereoLevelMeter::leaveEvent(QEvent* event) {
    _fade_scale(0.0);
    QWidget::leaveEvent(event);
}

void StereoLevelMeter::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _recalc_scale_font();
    _rebuild_geometry_cache();
}

void StereoLevelMeter::setScaleOpacity(const QVariant& v) {
    bool ok = false;
    const double d = v.toDouble(&ok);
    _scale_opacity = ok ? d : 0.0;
    update();
}

// ---------------------------------------------------------------- geometry

void StereoLevelMeter::_apply_minimum_size() {
    const int h = static_cast<int>(_st.bar_thickness * 2 + _st.bars_gap_y + 2);
    setMinimumSize(0, h);
    setMaximumSize(65535, h);
}

QSize StereoLevelMeter::sizeHint() const {
    const int h = static_cast<int>(_st.pad_top + _st.bar_thickness * 2 + _st.bars_gap_y + _st.pad_bottom + 2);
    return QSize(340, std::max(10, h));
}

void StereoLevelMeter::_recalc_scale_font() {
    const int avail_h = std::max(1, height() - 2);
    const int target_px = std::max(_st.scale_font_min_px, std::min(_st.scale_font_max_px, avail_h));
    QFont f = font();
    f.setPixelSize(target_px);
    _scale_font = f;
    _scale_fm = QFontMetrics(_scale_font);
}

void StereoLevelMeter::_rebuild_geometry_cache() {
    const QRect r = rect();
    const double bar_left = r.left() + _st.pad_left;
    const double bar_right = r.right() - _st.pad_right;
    const double bar_w = std::max(1.0, bar_right - bar_left);
    const double y0 = r.top() + 1;
    const double bar_h = _st.bar_thickness;
    const double y1 = y0 + bar_h + _st.bars_gap_y;
    _bar0 = QRectF(bar_left, y0, bar_w, bar_h);
    _bar1 = QRectF(bar_left, y1, bar_w, bar_h);
    const int segs = _st.segments;
    _seg_count = segs;
    if (segs <= 0) {
        _seg_rects0.clear();
        _seg_rects1.clear();
        return;
    }
    // Whole-pixel edges: segments of fractional width blend into their neighbours unevenly, which
    // shows as a moire across a wide meter. The bar's pixels (bar_left to bar_right, both
    // included) are shared out so that the segments still span it exactly and a level still
    // lights its share of it; each segment is 1 px or more with a gap after it where every
    // segment's pitch leaves room for one, and the segments touch in a narrower bar.
    const int gap = std::max(0, static_cast<int>(std::lround(_st.gap)));
    const int px_left = static_cast<int>(std::lround(bar_left));
    const int px_count = std::max(1, static_cast<int>(std::lround(bar_right)) - px_left + 1);
    const bool gapped = std::floor(static_cast<double>(px_count + gap) / segs) >= gap + 1;
    const double pitch = gapped ? static_cast<double>(px_count + gap) / segs : static_cast<double>(px_count) / segs;
    auto edge = [&](int i) { return px_left + static_cast<int>(std::lround(i * pitch)); };
    _seg_rects0.resize(static_cast<std::size_t>(segs));
    _seg_rects1.resize(static_cast<std::size_t>(segs));
    for (int i = 0; i < segs; ++i) {
        const int x = edge(i);
        const int w = std::max(0, edge(i + 1) - (gapped ? gap : 0) - x);
        _seg_rects0[static_cast<std::size_t>(i)] = QRectF(x, _bar0.top(), w, _bar0.height());
        _seg_rects1[static_cast<std::size_t>(i)] = QRectF(x, _bar1.top(), w, _bar1.height());
    }
    _pen_scale = QPen(_st.scale_color);
}

// ---------------------------------------------------------------- level mapping

double StereoLevelMeter::_norm(double db) const {
    if (_max_db == _min_db) return 0.0;
    const double v = std::max(_min_db, std::min(_max_db, db));
    return (v - _min_db) / (_max_db - _min_db);
}

int StereoLevelMeter::_lit_count(double db) const {
    const double n = round_half_even(_norm(db) * _st.segments);
    if (!(n > 0)) return 0;
    return n >= _st.segments ? _st.segments : static_cast<int>(n);
}

int StereoLevelMeter::_index_from_db(double db) const {
    return std::max(-1, std::min(_st.segments - 1, _lit_count(db) - 1));
}

// ---------------------------------------------------------------- painting

void StereoLevelMeter::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    _paint_horizontal(p);
    if (_scale_opacity > 0.001) _paint_scale_overlay(p);
    p.restore();
}

void StereoLevelMeter::_paint_horizontal(QPainter& p) {
    _draw_stacked_horizontal_cached(p, _seg_rects0, _peak_smooth_db[0], _rms_smooth_db[0], _peak_hold_db[0],
                                    _rms_hold_db[0]);
    _draw_stacked_horizontal_cached(p, _seg_rects1, _peak_smooth_db[1], _rms_smooth_db[1], _peak_hold_db[1],
                                    _rms_hold_db[1]);
}

void StereoLevelMeter::_draw_stacked_horizontal_cached(QPainter& p, const std::vector<QRectF>& seg_rects,
                                                       double peak_db, double rms_db, double peak_hold_db,
                                                       double rms_hold_db) {
    const int segs = std::min(_seg_count, static_cast<int>(seg_rects.size()));
    if (segs <= 0) return;
    const int peak_cnt = _lit_count(peak_db), rms_cnt = _lit_count(rms_db);
    const int peak_hold_idx = _index_from_db(peak_hold_db), rms_hold_idx = _index_from_db(rms_hold_db);
    for (int i = 0; i < segs; ++i) p.fillRect(seg_rects[static_cast<std::size_t>(i)], _st.inactive);
    if (peak_cnt > 0) {
        p.save();
        p.setOpacity(_st.peak_opacity);
        for (int i = 0; i < std::min(peak_cnt, segs); ++i) p.fillRect(seg_rects[static_cast<std::size_t>(i)], _st.peak_fill);
        p.restore();
    }
    if (rms_cnt > 0) {
        p.save();
        p.setOpacity(_st.rms_opacity);
        for (int i = 0; i < std::min(rms_cnt, segs); ++i) p.fillRect(seg_rects[static_cast<std::size_t>(i)], _st.rms_fill);
        p.restore();
    }
    // A marker shows even where its segment got no pixel of its own (more segments than pixels).
    auto marker = [&seg_rects](int idx) {
        QRectF r = seg_rects[static_cast<std::size_t>(idx)];
        if (r.width() < 1.0) r.setWidth(1.0);
        return r;
    };
    if (peak_hold_idx >= 0 && peak_hold_idx < segs) p.fillRect(marker(peak_hold_idx), _st.peak_hold_color);
    if (rms_hold_idx >= 0 && rms_hold_idx < segs) p.fillRect(marker(rms_hold_idx), _st.rms_hold_color);
}

QStringList StereoLevelMeter::scale_labels() const {
    QStringList out;
    const int step_db = std::max(1, _st.scale_label_step_db);
    // The settings take any finite span; one of more than ten times the widest preset would make
    // labels by the thousand, so the scale then shows none.
    if (!(_min_db >= -1440.0)) return out;
    const auto lowest = static_cast<long long>(std::ceil(_min_db));
    for (long long db = 0; db >= lowest; db -= step_db) out << QString::number(db);
    return out;
}

void StereoLevelMeter::_paint_scale_overlay(QPainter& p) {
    const QRect r = rect();
    p.save();
    p.setOpacity(_scale_opacity);
    p.setPen(_pen_scale);
    p.setFont(_scale_font);
    const int avail_h = std::max(1, r.height() - 2);
    if (_scale_fm.height() > avail_h) {
        const int px = std::max(_st.scale_font_min_px, std::min(_st.scale_font_max_px, avail_h));
        if (px != _scale_font.pixelSize()) {
            _scale_font.setPixelSize(px);
            _scale_fm = QFontMetrics(_scale_font);
            p.setFont(_scale_font);
        }
    }
    const QFontMetrics& fm = _scale_fm;
    // The labels' span across the widget, inset at both ends.
    const QRectF area(r.left() + _st.scale_pad_x, r.top(), std::max(1.0, r.width() - 2.0 * _st.scale_pad_x), r.height());
    const double shift = _st.scale_pad_top * height() * 0.01;
    // The labels stand over the bars: each is drawn on a chip of the unlit segments' colour as
    // tall as both bars, so its light figures never mix with lit segments (on the light style
    // the panel shows between them too). They are centred by the figures' own height, not the
    // font's line, which is taller than the bars and cut the figures at the top and bottom.
    const QRectF figures = fm.tightBoundingRect(QStringLiteral("-0123456789"));
    const double baseline = std::round(r.height() / 2.0 + figures.height() / 2.0 + shift);
    const double chip_top = std::min(_bar0.top(), _bar1.top());
    const double chip_height = std::max(_bar0.bottom(), _bar1.bottom()) - chip_top;
    for (const QString& text : scale_labels()) {
        const double n = _norm(text.toDouble());
        const double x = area.left() + n * area.width();
        const double tw = fm.horizontalAdvance(text);
        double tx = x - tw / 2;
        if (tx < area.left()) tx = area.left();
        if (tx + tw > area.right()) tx = area.right() - tw;
        tx = std::round(tx);
        p.fillRect(QRectF(tx - SCALE_CHIP_PAD_PX, chip_top, tw + 2 * SCALE_CHIP_PAD_PX, chip_height), _st.inactive);
        p.drawText(QPointF(tx, baseline), text);
    }
    p.restore();
}

}  // namespace vantoli
