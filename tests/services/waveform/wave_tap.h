#pragma once

// Stands in for the waveform view in tests: records the bus and assembles the waveform chunk
// events on T_UI per wave id, as the view does: a start event begins a fresh picture, chunks
// land by their start index (a pair of unequal lengths is clipped to the shorter), and a done or
// error event ends it.

#include <QString>
#include <QVariantList>
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "support/bus_tap.h"
#include "support/wait.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_messages.h"

namespace vantoli::waveform_test {

struct Wave {
    int starts = 0;
    QString path;
    qint64 points = 0;
    qint64 duration_ms = 0;
    std::vector<double> mins, maxs;
    std::vector<std::pair<qint64, qint64>> chunks;  // (start, count) in arrival order
    bool done = false;
    bool failed = false;
    QString error;
    // Whether anything came after the end.
    bool after_end = false;

    bool ended() const { return done || failed; }
    // The columns whose maximum is above `level`.
    std::vector<int> columns_above(double level) const {
        std::vector<int> out;
        for (std::size_t i = 0; i < maxs.size(); ++i)
            if (maxs[i] > level) out.push_back(static_cast<int>(i));
        return out;
    }
};

inline bool is_wave_event(const BusMessage& m) {
    return m.target == T_UI && m.opcode >= WFE_WAVE_STARTED && m.opcode <= WFE_WAVE_ERROR;
}

inline QString wave_id_of(const BusMessage& m) { return m.payload.toList().value(0).toString(); }

class WaveTap {
public:
    explicit WaveTap(EventBus& bus) : _tap(bus) {}

    test::BusTap& tap() { return _tap; }
    const test::BusTap& tap() const { return _tap; }

    std::map<QString, Wave> waves() const {
        std::map<QString, Wave> out;
        for (const auto& m : _tap.matching(is_wave_event)) apply(out[wave_id_of(*m)], *m);
        return out;
    }
    Wave wave(const QString& id) const {
        Wave w;
        for (const auto& m : _tap.matching(is_wave_event))
            if (wave_id_of(*m) == id) apply(w, *m);
        return w;
    }
    // The wave ids in the order their first start event arrived.
    std::vector<QString> started_ids() const {
        std::vector<QString> ids;
        for (const auto& m : _tap.with_opcode(WFE_WAVE_STARTED))
            if (std::find(ids.begin(), ids.end(), wave_id_of(*m)) == ids.end()) ids.push_back(wave_id_of(*m));
        return ids;
    }
    // Waits until a wave's done or error event arrived.
    bool wait_end(const QString& id, double seconds = HANG_GUARD_SEC) const {
        return _tap.wait_count(
            [id](const BusMessage& m) {
                return is_wave_event(m) && (m.opcode == WFE_WAVE_DONE || m.opcode == WFE_WAVE_ERROR) &&
                       wave_id_of(m) == id;
            },
            1, seconds);
    }
    // Waits until some wave ended; returns its id, empty when none did in time.
    QString wait_any_end(std::size_t n = 1, double seconds = HANG_GUARD_SEC) const {
        const auto ended = [](const BusMessage& m) {
            return is_wave_event(m) && (m.opcode == WFE_WAVE_DONE || m.opcode == WFE_WAVE_ERROR);
        };
        if (!_tap.wait_count(ended, n, seconds)) return {};
        return wave_id_of(*_tap.matching(ended).at(n - 1));
    }
    std::vector<BusMessagePtr> wave_events() const { return _tap.matching(is_wave_event); }

private:
    static void apply(Wave& w, const BusMessage& m) {
        const QVariantList p = m.payload.toList();
        if (w.ended() && m.opcode != WFE_WAVE_STARTED) w.after_end = true;
        switch (m.opcode) {
            case WFE_WAVE_STARTED: {
                const int starts = w.starts + 1;
                w = Wave{};
                w.starts = starts;
                w.path = p.value(1).toString();
                w.points = p.value(2).toLongLong();
                w.duration_ms = p.value(3).toLongLong();
                break;
            }
            case WFE_WAVE_CHUNK: {
                const qint64 start = p.value(1).toLongLong();
                const QVariantList mins = p.value(2).toList();
                const QVariantList maxs = p.value(3).toList();
                const qint64 n = std::min(mins.size(), maxs.size());
                w.chunks.emplace_back(start, n);
                if (start < 0) break;
                const auto need = static_cast<std::size_t>(start + n);
                if (w.mins.size() < need) {
                    w.mins.resize(need);
                    w.maxs.resize(need);
                }
                for (qint64 i = 0; i < n; ++i) {
                    w.mins[static_cast<std::size_t>(start + i)] = mins[i].toDouble();
                    w.maxs[static_cast<std::size_t>(start + i)] = maxs[i].toDouble();
                }
                break;
            }
            case WFE_WAVE_DONE: w.done = true; break;
            case WFE_WAVE_ERROR:
                w.failed = true;
                w.error = p.value(1).toString();
                break;
            default: break;
        }
    }

    test::BusTap _tap;
};

// The transport's playback event as the waveform gateway receives it.
inline BusMessage playback_event(const QString& path, int state, qint64 duration_ms = 0,
                                 std::int64_t sender = T_TRANSPORT) {
    return BusMessage(T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED,
                      QVariantList{1, 2, path, state, 0.0, QVariant::fromValue<qlonglong>(duration_ms)}, 0, 0,
                      sender);
}

}  // namespace vantoli::waveform_test
