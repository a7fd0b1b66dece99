#include "vantoli/ui/widgets/peek_widget.h"

#include <QChildEvent>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QPaintEvent>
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
    _watch_parent();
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
    // A frame every 50 ms mostly moves a level by less than a segment: only what it changes is
    // repainted, and a frame that changes nothing shown is not painted at all.
    // The changes of both bars are asked for at once: each ask of its own marks the window again.
    QRegion changed;
    for (int bar = 0; bar < 2; ++bar) {
        const BarShown now = _bar_shown(bar);
        auto& before = _shown[static_cast<std::size_t>(bar)];
        if (now == before) continue;
        _update_changed(bar, before, now, changed);
        before = now;
    }
    if (!changed.isEmpty()) update(changed);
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
    _drop_backdrop();
    _recalc_scale_font();
    _rebuild_geometry_cache();
}

bool StereoLevelMeter::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange) {
        _watch_parent();
        _drop_backdrop();
    } else if (event->type() == QEvent::Move) {
        _drop_backdrop();
    }
    return QWidget::event(event);
}

// Whatever may change what the window paints under the meter: its size (a gradient spans it),
// its style, palette and state, and the widgets beside the meter.
bool StereoLevelMeter::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _watched_parent) {
        switch (event->type()) {
            case QEvent::Resize:
            case QEvent::StyleChange:
            case QEvent::PaletteChange:
            case QEvent::EnabledChange:
            case QEvent::WindowActivate:
            case QEvent::WindowDeactivate:
            case QEvent::LayoutDirectionChange:
                _drop_backdrop();
                break;
            case QEvent::ChildAdded:
            case QEvent::ChildRemoved:
                if (static_cast<QChildEvent*>(event)->child()->isWidgetType()) _drop_backdrop();
                break;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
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
    _strips_valid = false;
    if (segs <= 0) {
        _seg_rects0.clear();
        _seg_rects1.clear();
        _refresh_shown();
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
    _refresh_shown();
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

StereoLevelMeter::BarShown StereoLevelMeter::_bar_shown(int bar) const {
    const auto b = static_cast<std::size_t>(bar);
    return BarShown{_lit_count(_peak_smooth_db[b]), _lit_count(_rms_smooth_db[b]), _index_from_db(_peak_hold_db[b]),
                    _index_from_db(_rms_hold_db[b])};
}

void StereoLevelMeter::_refresh_shown() {
    _shown = {_bar_shown(0), _bar_shown(1)};
}

// The pixel rows a bar's segments may touch.
QRect StereoLevelMeter::_bar_rows(int bar) const {
    const QRectF& r = bar == 0 ? _bar0 : _bar1;
    const int top = static_cast<int>(std::floor(r.top()));
    const int bottom = static_cast<int>(std::ceil(r.bottom()));
    return QRect(0, top, width(), std::max(0, bottom - top));
}

// The pixels of segments first to end - 1 of a bar and the gaps after them; segments lie on whole
// pixels, left to right, so this is one run of columns.
QRect StereoLevelMeter::_segment_columns(int bar, int first, int end) const {
    const auto& rects = bar == 0 ? _seg_rects0 : _seg_rects1;
    const int segs = std::min(_seg_count, static_cast<int>(rects.size()));
    first = std::clamp(first, 0, segs);
    end = std::clamp(end, first, segs);
    if (first == end) return {};
    const auto left_of = [&](int i) {
        return i < segs ? static_cast<int>(std::floor(rects[static_cast<std::size_t>(i)].left()))
                        : std::max(width(), static_cast<int>(std::ceil(rects.back().right())));
    };
    const QRect rows = _bar_rows(bar);
    return QRect(left_of(first), rows.top(), left_of(end) - left_of(first), rows.height());
}

// A marker shows even where its segment got no pixel of its own (more segments than pixels).
QRectF StereoLevelMeter::_marker_rect(int bar, int idx) const {
    QRectF r = (bar == 0 ? _seg_rects0 : _seg_rects1)[static_cast<std::size_t>(idx)];
    if (r.width() < 1.0) r.setWidth(1.0);
    return r;
}

void StereoLevelMeter::_update_changed(int bar, const BarShown& before, const BarShown& after, QRegion& changed) {
    const int segs = std::min(_seg_count, static_cast<int>((bar == 0 ? _seg_rects0 : _seg_rects1).size()));
    if (segs <= 0) return;
    const QRect rows = _bar_rows(bar);
    const auto run = [&](int a, int b) {
        if (a != b) changed += _segment_columns(bar, std::min(a, b), std::max(a, b));
    };
    const auto marker = [&](int old_idx, int new_idx) {
        if (old_idx == new_idx) return;
        for (const int idx : {old_idx, new_idx}) {
            if (idx < 0 || idx >= segs) continue;
            const QRectF m = _marker_rect(bar, idx);
            const int left = static_cast<int>(std::floor(m.left()));
            changed += QRect(left, rows.top(), static_cast<int>(std::ceil(m.right())) - left, rows.height());
        }
    };
    run(before.peak_cnt, after.peak_cnt);
    run(before.rms_cnt, after.rms_cnt);
    marker(before.peak_hold_idx, after.peak_hold_idx);
    marker(before.rms_hold_idx, after.rms_hold_idx);
}

// The strips are painted with the very fills the bars would get segment by segment, at the same
// coordinates and device scale, over transparency: a run copied from one of them puts the pixels
// those fills would have put there. The unlit colour is opaque, so each lit look over it is too.
void StereoLevelMeter::_ensure_strips(qreal scale) {
    if (_strips_valid && _strips_size == size() && _strips_scale == scale) return;
    const QSize px(static_cast<int>(std::ceil(width() * scale)), static_cast<int>(std::ceil(height() * scale)));
    const int segs = std::min(_seg_count, static_cast<int>(std::min(_seg_rects0.size(), _seg_rects1.size())));
    const auto fill_all = [&](QPainter& p, const QColor& color, double opacity) {
        p.save();
        p.setOpacity(opacity);
        for (const auto* rects : {&_seg_rects0, &_seg_rects1})
            for (int i = 0; i < segs; ++i) p.fillRect((*rects)[static_cast<std::size_t>(i)], color);
        p.restore();
    };
    for (int s = 0; s < STRIP_COUNT; ++s) {
        QImage img(px, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(scale);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, false);
        fill_all(p, _st.inactive, 1.0);
        if (s == STRIP_PEAK || s == STRIP_RMS_OVER_PEAK) fill_all(p, _st.peak_fill, _st.peak_opacity);
        if (s == STRIP_RMS || s == STRIP_RMS_OVER_PEAK) fill_all(p, _st.rms_fill, _st.rms_opacity);
        p.end();
        _strips[static_cast<std::size_t>(s)] = std::move(img);
    }
    _strips_size = size();
    _strips_scale = scale;
    _strips_valid = true;
}

void StereoLevelMeter::_watch_parent() {
    QWidget* parent = parentWidget();
    if (parent == _watched_parent) return;
    if (_watched_parent) _watched_parent->removeEventFilter(this);
    _watched_parent = parent;
    if (parent) parent->installEventFilter(this);
}

// The next paint renders the backdrop again; until then the meter is painted over what the
// window paints, as any widget with gaps is.
void StereoLevelMeter::_drop_backdrop() {
    _backdrop_valid = false;
    if (testAttribute(Qt::WA_OpaquePaintEvent)) setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// Only a window's own background is rendered: under a parent inside the window would lie what
// that parent's own parents paint, and under a lower sibling over the meter what it paints. A
// backdrop with any pixel that is not opaque (a translucent window) is not used: painted over
// the last frame's pixels it would not give what the window gives.
bool StereoLevelMeter::_ensure_backdrop(qreal scale) {
    QWidget* parent = parentWidget();
    const QSize parent_size = parent ? parent->size() : QSize();
    if (_backdrop_valid && _backdrop_scale == scale && _backdrop_geometry == geometry() &&
        _backdrop_parent_size == parent_size)
        return _backdrop_opaque;
    _backdrop_valid = true;
    _backdrop_scale = scale;
    _backdrop_geometry = geometry();
    _backdrop_parent_size = parent_size;
    _backdrop_opaque = false;
    _backdrop = QImage();
    if (!parent || !parent->isWindow() || width() <= 0 || height() <= 0 || !(scale > 0)) return false;
    for (QObject* child : parent->children()) {
        if (child == this) break;
        if (!child->isWidgetType()) continue;
        const auto* sibling = static_cast<const QWidget*>(child);
        if (!sibling->isWindow() && sibling->isVisible() && sibling->geometry().intersects(geometry())) return false;
    }
    QImage img(QSize(static_cast<int>(std::ceil(width() * scale)), static_cast<int>(std::ceil(height() * scale))),
               QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(scale);
    img.fill(Qt::transparent);
    parent->render(&img, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
    for (int y = 0; y < img.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(line[x]) != 255) return false;
    }
    _backdrop = std::move(img);
    _backdrop_opaque = true;
    return true;
}

namespace {

// The scale of a painter's device where it is a plain one (as a widget's painter has), else 0.
qreal plain_scale(const QPainter& p) {
    const QTransform t = p.deviceTransform();
    const bool plain = t.type() <= QTransform::TxScale && t.m11() > 0 && t.m11() == t.m22();
    return plain ? t.m11() : 0.0;
}

}  // namespace

void StereoLevelMeter::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    const qreal scale = plain_scale(p);
    if (scale > 0 && _ensure_backdrop(scale)) {
        for (const QRect& r : event->region())
            p.drawImage(QRectF(r), _backdrop, QRectF(r.x() * scale, r.y() * scale, r.width() * scale, r.height() * scale));
        // From the next paint on, the window need not paint under the meter.
        if (!testAttribute(Qt::WA_OpaquePaintEvent)) setAttribute(Qt::WA_OpaquePaintEvent, true);
    } else if (testAttribute(Qt::WA_OpaquePaintEvent)) {
        // No backdrop for this device: the window paints under the meter again, from the next
        // paint on.
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        update();
    }
    _paint_horizontal(p, event->rect());
    if (_scale_opacity > 0.001) _paint_scale_overlay(p);
    p.restore();
}

void StereoLevelMeter::_paint_horizontal(QPainter& p, const QRect& dirty) {
    if (_seg_count <= 0) return;
    // The strips are copied pixel for pixel at the device's scale (a plain scale, as a widget's
    // painter has); under any other transform they are rendered as if unscaled.
    const qreal scale = plain_scale(p);
    _ensure_strips(scale > 0 ? scale : 1.0);
    _draw_stacked_horizontal_cached(p, 0, _shown[0], dirty);
    _draw_stacked_horizontal_cached(p, 1, _shown[1], dirty);
}

// Each step paints over what the steps before it painted, as a fill per segment would: the runs
// below both counts, between them and above them come from the strip of their look, and the hold
// markers go on top, the RMS hold last.
void StereoLevelMeter::_draw_stacked_horizontal_cached(QPainter& p, int bar, const BarShown& shown,
                                                       const QRect& dirty) {
    const auto& seg_rects = bar == 0 ? _seg_rects0 : _seg_rects1;
    const int segs = std::min(_seg_count, static_cast<int>(seg_rects.size()));
    if (segs <= 0) return;
    const int lo = std::min(shown.peak_cnt, shown.rms_cnt), hi = std::max(shown.peak_cnt, shown.rms_cnt);
    const auto copy = [&](Strip strip, int first, int end) {
        const QRect cols = _segment_columns(bar, first, end);
        if (cols.isEmpty() || !cols.intersects(dirty)) return;
        const QImage& img = _strips[static_cast<std::size_t>(strip)];
        const qreal s = img.devicePixelRatio();
        p.drawImage(QRectF(cols), img, QRectF(cols.x() * s, cols.y() * s, cols.width() * s, cols.height() * s));
    };
    copy(STRIP_RMS_OVER_PEAK, 0, lo);
    copy(shown.peak_cnt > shown.rms_cnt ? STRIP_PEAK : STRIP_RMS, lo, hi);
    copy(STRIP_UNLIT, hi, segs);
    if (shown.peak_hold_idx >= 0 && shown.peak_hold_idx < segs)
        p.fillRect(_marker_rect(bar, shown.peak_hold_idx), _st.peak_hold_color);
    if (shown.rms_hold_idx >= 0 && shown.rms_hold_idx < segs)
        p.fillRect(_marker_rect(bar, shown.rms_hold_idx), _st.rms_hold_color);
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
