/*
 * Turns messages sent to T_MEDIA_CACHE into calls on MediaCacheService and posts the outcome back
 * under the request's correlation id. The subscription pushes a message into a bounded queue; one
 * worker pops it, unpacks its positional payload, makes the service call and publishes the answer.
 * The unpacking helpers throw on malformed input, and the worker loop turns an exception into an
 * MCE_ERROR answer, so a bad request does not end the worker. The shared Core holds the queue,
 * stop token and thread. Shutdown must unsubscribe first, then cancel, then join.
 */
#include "vantoli/services/media_cache/media_cache_bus_handler.h"

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <optional>
#include <string>
#include <vector>

#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/core/blocking_queue.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

namespace {

// Zero means unset: with reply_to 0 and sender 7 the answer goes to 7, and with both 0 it goes to
// T_UI.
std::int64_t reply_target(const BusMessage& m) {
    if (m.reply_to != 0) return m.reply_to;
    if (m.sender != 0) return m.sender;
    return T_UI;
}

// Numbers and booleans fall to the default, so 0 and false count as values, not as empty.
bool is_empty_value(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return true;
    switch (v.typeId()) {
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
            return v.toList().isEmpty();
        case QMetaType::QString:
            return v.toString().isEmpty();
        case QMetaType::QVariantMap:
            return v.toMap().isEmpty();
        default:
            return false;
    }
}

// An empty string or map passes here as an empty list and is refused later by expect_count; a
// non-empty map or a bare number throws at once.
QVariantList payload_values(const QVariant& payload) {
    if (is_empty_value(payload)) return {};
    if (payload.typeId() == QMetaType::QVariantList || payload.typeId() == QMetaType::QStringList)
        return payload.toList();
    throw TypeError("media cache request payload must be a tuple");
}

// The text reaches the asker through MCE_ERROR, for example "MC_CMD_CLEAR expects 2 values, got
// 1".
void expect_count(const QVariantList& values, int n, const char* what) {
    if (values.size() != n)
        throw ValueError(std::string(what) + " expects " + std::to_string(n) + " value" +
                         (n == 1 ? "" : "s") + ", got " + std::to_string(values.size()));
}

// Strings and byte arrays are let through for BusInt to parse. Whatever standard exception it
// throws is replaced by one that names the field, such as "max_bytes must be an integer".
std::int64_t to_int(const QVariant& v, const char* what) {
    const bool number = number_kind(v) != NumberKind::None;
    if (!number && v.typeId() != QMetaType::QString && v.typeId() != QMetaType::QByteArray)
        throw ValueError(std::string(what) + " must be an integer");
    try {
        return BusInt(v).value();
    } catch (const std::exception&) {
        throw ValueError(std::string(what) + " must be an integer");
    }
}

std::string text_of(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return {};
    return v.toString().toStdString();
}

// A bare string is refused, not taken as a list of one. Null items become empty strings, so the
// result keeps the input's length and order.
std::vector<std::string> text_list(const QVariant& v, const char* what) {
    if (v.typeId() != QMetaType::QVariantList && v.typeId() != QMetaType::QStringList)
        throw TypeError(std::string(what) + " must be a list of URLs");
    std::vector<std::string> out;
    for (const QVariant& item : v.toList()) out.push_back(text_of(item));
    return out;
}

}  // namespace

struct MediaCacheBusHandler::Core {
    std::shared_ptr<EventBus> bus;
    std::shared_ptr<MediaCacheService> service;
    LoggerPtr logger;
    BlockingQueue<BusMessagePtr> queue{QUEUE_CAPACITY};
    // Cancelling this ends the worker's loop, its wait for a request and its wait for room on the
    // bus.
    CancelToken stop;
    WorkerThread thread;
    std::optional<EventBus::HandlerId> subscription;

    // Each answer ends a wait of its asker (a playlist's cache clear, the waveform's cache
    // entry, a settings page), so the worker waits for room on a full bus, until the gateway
    // stops; on the bus thread (a command refused for a full queue) it never waits.
    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                 std::int64_t corr_id = 0) {
        bus->post_until_queued(BusMessage(target, opcode, payload, corr_id, 0, T_MEDIA_CACHE), stop);
    }

    QVariantList state_payload() {
        return QVariantList{service->policy().to_variant_map(),
                            QVariant::fromValue<qlonglong>(service->size_bytes())};
    }

    // Runs on the bus thread, so it must not block: with 256 requests waiting, the next is refused
    // at once under its own correlation id.
    void enqueue(const BusMessagePtr& msg) {
        if (!msg) return;
        if (!queue.try_push(msg))
            publish(reply_target(*msg), MCE_ERROR,
                    QVariantList{QStringLiteral("Media cache command queue is full")},
                    msg->corr_id);
    }

    void handle(const BusMessage& msg) {
        const std::int64_t target = reply_target(msg);
        const std::int64_t corr = msg.corr_id;
        switch (msg.opcode) {
            case MC_CMD_REQUEST_STATE:
                publish(target, MCE_STATE, state_payload(), corr);
                return;
            case MC_CMD_CONFIGURE: {
                const QVariantList v = payload_values(msg.payload);
                expect_count(v, 2, "MC_CMD_CONFIGURE");
                // Both numbers are converted before the policy is touched, so a bad second value
                // leaves the old policy in place.
                const std::int64_t max_bytes = to_int(v[0], "max_bytes");
                const std::int64_t retention_days = to_int(v[1], "retention_days");
                service->configure_policy(max_bytes, retention_days);
                // The trim comes before the state is read, so the reported size is the one after
                // it.
                service->trim();
                publish(target, MCE_STATE, state_payload(), corr);
                return;
            }
            case MC_CMD_CLEAR: {
                const QVariantList v = payload_values(msg.payload);
                expect_count(v, 2, "MC_CMD_CLEAR");
                std::optional<std::vector<std::string>> urls;
                // A null first value leaves urls unset, while an empty list gives a set but empty
                // vector; is_empty_value would blur the two, which clear() receives as different
                // arguments.
                if (v[0].isValid() && !v[0].isNull()) urls = text_list(v[0], "urls");
                std::vector<std::string> keep;
                if (!is_empty_value(v[1])) keep = text_list(v[1], "keep_urls");
                const MediaCacheClearResult result = service->clear(urls, std::nullopt, keep);
                // A clear gets two answers with the same correlation id, the result first and then
                // the new state.
                publish(target, MCE_CLEARED, QVariantList{result.to_variant_map()}, corr);
                publish(target, MCE_STATE, state_payload(), corr);
                return;
            }
            case MC_CMD_TRIM:
                service->trim();
                publish(target, MCE_STATE, state_payload(), corr);
                return;
            case MC_CMD_REQUEST_ENTRY: {
                const QVariantList v = payload_values(msg.payload);
                expect_count(v, 1, "MC_CMD_REQUEST_ENTRY");
                const std::string key = is_empty_value(v[0]) ? std::string() : text_of(v[0]);
                MediaCacheStatus info = service->prefix_info(key);
                // The exact status is looked up only when the prefix lookup finds nothing. The
                // answer goes out even if this is empty too, with the key echoed.
                if (info.empty()) info = service->status(key);
                publish(target, MCE_ENTRY,
                        QVariantList{QString::fromStdString(key), info.to_variant_map()}, corr);
                return;
            }
            // An unknown opcode is dropped without an answer.
            default:
                return;
        }
    }

    void run() {
        while (!stop.cancelled()) {
            auto item = queue.pop(stop);
            // A pop that yields nothing, as on a stop, goes back to the loop condition.
            if (!item || !*item) continue;
            // The reference stays valid through the catch blocks because item holds the message
            // until the next turn.
            const BusMessage& msg = **item;
            try {
                handle(msg);
            } catch (const std::exception& e) {
                publish(reply_target(msg), MCE_ERROR, QVariantList{QString::fromStdString(e.what())},
                        msg.corr_id);
            } catch (...) {
                publish(reply_target(msg), MCE_ERROR, QVariantList{QStringLiteral("unknown error")},
                        msg.corr_id);
            }
        }
    }
};

MediaCacheBusHandler::MediaCacheBusHandler(std::shared_ptr<EventBus> bus,
                                           std::shared_ptr<MediaCacheService> service,
                                           LoggerPtr logger)
    : _core(std::make_shared<Core>()) {
    _core->bus = std::move(bus);
    _core->service = std::move(service);
    _core->logger = std::move(logger);
    std::weak_ptr<Core> weak = _core;
    // The core holds the bus, so a strong capture here would let the subscription keep the core
    // alive in a cycle.
    _core->subscription = _core->bus->subscribe(T_MEDIA_CACHE, [weak](const BusMessagePtr& msg) {
        if (auto core = weak.lock()) core->enqueue(msg);
    });
    // The worker owns the core, so it may outlive a timed-out join safely.
    _core->thread.start("MediaCacheControl", [core = _core] { core->run(); });
}

MediaCacheBusHandler::~MediaCacheBusHandler() {
    try {
        shutdown();
    } catch (const std::exception& e) {
        log_line(_core->logger, LogLevel::Warning, "media cache control: ", e.what());
    }
}

void MediaCacheBusHandler::shutdown() {
    // The reset lets shutdown run twice: the destructor calls it again after an explicit call and
    // skips this part.
    if (_core->subscription) {
        _core->bus->unsubscribe(T_MEDIA_CACHE, *_core->subscription);
        _core->subscription.reset();
    }
    _core->stop.cancel();  // wakes the thread if it waits for a request
    // A request still running (a clear or trim of a large cache) keeps the thread going; it
    // owns the core, so what it touches stays alive, and it takes no new request.
    if (!_core->thread.join_for(1.0))
        log_line(_core->logger, LogLevel::Warning, "media cache control: ",
                 "MediaCacheControl still runs after its shutdown");
}

}  // namespace vantoli
