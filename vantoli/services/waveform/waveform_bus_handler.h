#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <memory>
#include <vector>

#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class WaveformService;
struct WaveformResult;

// The waveform service's only connection to the bus. The bus thread only queues what reaches
// the waveform target; the worker "WaveformWorker" handles it in arrival order: the transport's
// playing and stopped events start and cancel builds (for a network track through the media
// cache's entry of it: partial waveforms while it downloads, the full one once complete), and
// the settings requests are answered. On the build threads the listener operations forward the
// events of the active wave to the user interfaces and drop every other build's.
//
// The listener side is shared with the builds, which may outlive the gateway's shutdown: from
// then on it forwards nothing.
class WaveformBusHandler {
public:
    static constexpr long long QUEUE_CAPACITY = 2048;

    // Subscribes to the waveform target and starts the worker. The service is held weakly: it
    // owns the gateway.
    WaveformBusHandler(std::shared_ptr<EventBus> bus, std::weak_ptr<WaveformService> service,
                       LoggerPtr logger = {});
    // Stops the worker if shutdown has not, and unsubscribes.
    ~WaveformBusHandler();
    WaveformBusHandler(const WaveformBusHandler&) = delete;
    WaveformBusHandler& operator=(const WaveformBusHandler&) = delete;

    // Posts one message with the waveform target as sender.
    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                 std::int64_t corr_id = 0, std::int64_t reply_to = 0);

    // Stops forwarding, stops the worker (waiting up to `drain_timeout_sec`; queued messages are
    // dropped), then shuts the service down, which cancels and briefly waits for its builds.
    void shutdown(double drain_timeout_sec = 0.5);

    // Listener operations, called on build threads.
    void on_started(const WaveformResult& result);
    void on_chunk(const QString& wave_id, std::int64_t start, const std::vector<float>& mins,
                  const std::vector<float>& maxs);
    void on_done(const QString& wave_id);
    void on_error(const QString& wave_id, const QString& message);

    // The active wave, for tests and logs.
    struct ActiveWave {
        QString path;
        QString wave_id;
        std::int64_t duration_ms = 0;
        QString cache_wave_path;
        std::int64_t partial_prefix_bytes = 0;
    };
    ActiveWave active() const;

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

}  // namespace vantoli
