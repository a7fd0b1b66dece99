#include "vantoli/services/bookmarks/bookmarks_bus_handler.h"

#include <QVariantList>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "vantoli/core/blocking_queue.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/bookmarks/bookmarks_service.h"

namespace vantoli {

namespace {

std::string describe(const std::exception& e) {
    if (dynamic_cast<const ValueError*>(&e)) return std::string("ValueError: ") + e.what();
    if (dynamic_cast<const TypeError*>(&e)) return std::string("TypeError: ") + e.what();
    if (dynamic_cast<const Error*>(&e)) return std::string("Error: ") + e.what();
    return std::string(typeid(e).name()) + ": " + e.what();
}

// The payload's elements, exactly `n` of them.
QVariantList unpack(const QVariant& payload, qsizetype n) {
    const int type = payload.typeId();
    if (type != QMetaType::QVariantList && type != QMetaType::QStringList)
        throw TypeError("cannot unpack a payload that is not a tuple");
    QVariantList v = payload.toList();
    if (v.size() < n)
        throw ValueError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                         std::to_string(v.size()) + ")");
    if (v.size() > n) throw ValueError("too many values to unpack (expected " + std::to_string(n) + ")");
    return v;
}

bool is_map(const QVariant& v) {
    return v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash;
}

QVariant id_value(std::int64_t id) { return QVariant::fromValue<qlonglong>(id); }

// The reason of an invalidation as text: empty values give the empty text.
QString reason_text(const QVariant& v) {
    if (counts_as_empty(v)) return QString();
    if (v.typeId() == QMetaType::QString) return v.toString();
    if (v.typeId() == QMetaType::QByteArray) return QString::fromUtf8(v.toByteArray());
    return QString::fromStdString(
        bookmark_json_from_variant(v).dump(-1, ' ', false, BookmarkJson::error_handler_t::replace));
}

}  // namespace

struct BookmarksBusHandler::Core {
    std::shared_ptr<EventBus> _bus;
    std::weak_ptr<BookmarksService> _svc;
    const std::int64_t _sender_id = T_BOOKMARKS_SERVICE;
    LoggerPtr _logger;
    BlockingQueue<BusMessagePtr> _inq{QUEUE_CAPACITY};
    CancelToken _stop;
    WorkerThread _thr;
    std::optional<EventBus::HandlerId> _subscription;
    std::optional<EventBus::HandlerId> _storage_subscription;
    // Worker only (set before it starts): requests held until storage has handed over the stored
    // bookmarks, in arrival order.
    bool _awaiting_stored_state = false;
    std::vector<BusMessagePtr> _held;
    // Worker only: the stored bookmarks could not be read for want of memory. They stay in the
    // state file as they are: nothing is exported over them this session.
    bool _stored_state_withheld = false;

    void _log(LogLevel level, const std::string& msg, const std::string& direction = "") const {
        log_line(_logger, level, "[BM-GW" + direction + "] ", msg);
    }

    // The worker's answers and hand-backs are awaited (the state bytes by a save, a blob it
    // could not read by storage, which keeps its copy before the bookmarks are written again, a
    // resolution by the coordinator), so on a full bus it waits for room, until the gateway
    // stops. It holds no lock here.
    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0,
                 std::int64_t reply_to = 0) {
        auto msg = make_message(target, opcode, payload, corr_id, reply_to, _sender_id);
        if (_logger) _log(LogLevel::Debug, msg->short_text(), " ->");
        if (!_bus->post_until_queued(msg, _stop) && !_stop.cancelled())
            _log(LogLevel::Warning, "not sent, the bus has stopped: " + msg->short_text());
    }

    // ---- bus thread

    void _on_bus_msg(const BusMessagePtr& msg) {
        if (!msg) return;
        if (!_inq.try_push(msg)) _log(LogLevel::Warning, "drop incoming msg (queue full): " + msg->short_text());
    }

    // ---- worker

    void _worker_loop() {
        while (!_stop.cancelled()) {
            auto item = _inq.pop(_stop);
            if (!item || !*item) continue;
            _take(*item);
        }
        if (!_held.empty())
            _log(LogLevel::Warning, std::to_string(_held.size()) +
                                        " bookmark requests were never handled: the stored bookmarks they waited for never came");
    }

    // The user interfaces start while storage still reads the state file: a change they send
    // before the stored bookmarks arrive would be replaced by them, so it waits for them and is
    // applied on top. Storage's report of the load ends the wait whether a state came or not
    // (it hands the owner its state first).
    void _take(const BusMessagePtr& msg) {
        if (msg->target == T_STORAGE) {
            if (_awaiting_stored_state && msg->opcode == STE_BLOB_LOADED && msg->sender == T_STORAGE &&
                msg->payload.toList().value(0).toLongLong() == STORE_KEY_BOOKMARKS)
                _release_held();
            return;
        }
        const bool from_storage = msg->opcode == BM_IMPORT_STATE_BYTES && msg->sender == T_STORAGE;
        if (_awaiting_stored_state && !from_storage) {
            _held.push_back(msg);
            return;
        }
        _guarded(*msg);
        if (_awaiting_stored_state && from_storage) _release_held();
    }

    void _release_held() {
        _awaiting_stored_state = false;
        std::vector<BusMessagePtr> held = std::move(_held);
        _held.clear();
        for (const BusMessagePtr& m : held) _guarded(*m);
    }

    void _guarded(const BusMessage& msg) {
        try {
            _handle_msg(msg);
        } catch (const std::exception& e) {
            _log(LogLevel::Error, "handler error: " + describe(e));
        } catch (...) {
            _log(LogLevel::Error, "handler error: unknown failure");
        }
    }

    void _emit_state_changed(BookmarksService& svc, const QString& reason, std::int64_t corr_id) {
        publish(T_UI, BME_STATE_CHANGED, QVariantList{svc.export_state_dict(), reason}, corr_id);
    }
    void _emit_error(const QString& message, std::int64_t corr_id) {
        publish(T_UI, BME_ERROR, QVariantList{message}, corr_id);
    }

    void _handle_msg(const BusMessage& msg) {
        if (_logger) _log(LogLevel::Debug, msg.short_text(), " <-");
        const std::shared_ptr<BookmarksService> svc = _svc.lock();
        if (!svc) return;
        const std::int64_t op = msg.opcode;
        const std::int64_t corr = msg.corr_id;
        try {
            _dispatch(msg, *svc, op, corr);
        } catch (const std::exception& e) {
            _log(LogLevel::Error, "ERROR op=" + std::to_string(op) + " err=" + describe(e));
            _emit_error(QString::fromUtf8(e.what()), corr);
        }
    }

    // The bookmarks storage read from the state file. Nothing of them is lost and the saves go on:
    // what could not be read goes back to storage, which keeps a copy beside the state file
    // before it writes the bookmarks again and tells the listener what was left out and where,
    // so no error is shown on top; from then on the session's bookmarks and resume point are
    // saved as they are. A blob that could not be read for want of memory is no damage: it is
    // neither copied nor written over.
    void _import_stored(BookmarksService& svc, const wire::StoredImport& stored, std::int64_t corr) {
        const StoredChoice choice =
            read_stored(STORE_KEY_BOOKMARKS, stored, [&](const QByteArray& b) { return svc.import_stored_state(b); });
        const BlobRead& read = choice.read;
        if (read.unavailable()) {
            _stored_state_withheld = true;
            _log(LogLevel::Error, "the stored bookmarks could not be read (" + read.why +
                                      "); they are kept as stored and not saved this session");
            publish(T_STORAGE, ST_KEY_WITHHELD, wire::KeyWithheld{STORE_KEY_BOOKMARKS, QString::fromStdString(read.why)}.encode(),
                    corr);
            return;
        }
        if (read.read_at_all()) _emit_state_changed(svc, "import", corr);
        if (choice.restored)
            _log(LogLevel::Warning, "the stored bookmarks could not be read whole; those of the save before were taken, "
                                    "and storage keeps a copy of the stored ones");
        else if (!choice.hand_back.empty())
            _log(LogLevel::Warning, read.read_at_all()
                                        ? "some of the stored bookmarks could not be read and were left out; storage keeps a copy of them"
                                        : "the stored bookmarks could not be read; storage keeps a copy of them");
        for (const wire::SetAsideBlob& aside : choice.hand_back) publish(T_STORAGE, ST_SET_ASIDE_BLOB, aside.encode(), corr);
    }

    void _dispatch(const BusMessage& msg, BookmarksService& svc, std::int64_t op, std::int64_t corr) {
        switch (op) {
            case BM_REQUEST_STATE:
                _emit_state_changed(svc, "request_state", corr);
                return;
            case BM_EXPORT_STATE_BYTES: {
                if (_stored_state_withheld) {
                    const std::int64_t to = msg.reply_to != 0 ? msg.reply_to : T_STORAGE;
                    if (to != T_STORAGE)
                        publish(to, BME_STATE_BYTES, QVariantList{id_value(STORE_KEY_BOOKMARKS), QVariant()}, corr);
                    return;
                }
                QByteArray blob = svc.export_state_bytes();
                if (blob.isEmpty()) {
                    // Storage would replace the stored bookmarks with nothing; the quit still
                    // needs its save report, so the last good blob goes instead.
                    _log(LogLevel::Error, "state export failed: sending the last blob imported or written");
                    blob = svc.last_blob();
                }
                publish(msg.reply_to != 0 ? msg.reply_to : T_STORAGE, BME_STATE_BYTES,
                        QVariantList{id_value(STORE_KEY_BOOKMARKS), blob}, corr);
                return;
            }
            case BM_IMPORT_STATE_BYTES: {
                if (msg.sender == T_STORAGE) {
                    _import_stored(svc, wire::StoredImport::decode(msg.payload), corr);
                    return;
                }
                const QVariantList v = unpack(msg.payload, 1);
                QByteArray blob;
                if (counts_as_empty(v[0]))
                    blob = QByteArray();
                else if (v[0].typeId() == QMetaType::QByteArray)
                    blob = v[0].toByteArray();
                else if (v[0].typeId() == QMetaType::QString)
                    blob = v[0].toString().toUtf8();
                else
                    throw TypeError("the bookmarks blob must be bytes");
                if (svc.import_state_bytes(blob))
                    _emit_state_changed(svc, "import", corr);
                else
                    _emit_error("Failed to import bookmarks state", corr);
                return;
            }
            case BM_CREATE: {
                const QVariantList v = unpack(msg.payload, 1);
                if (!is_map(v[0])) {
                    _emit_error("Invalid bookmark snapshot", corr);
                    return;
                }
                svc.create(v[0]);
                _emit_state_changed(svc, "create", corr);
                return;
            }
            case BM_UPDATE: {
                const QVariantList v = unpack(msg.payload, 2);
                const std::int64_t id = _to_int(v[0], -1);
                if (!is_map(v[1]) || id <= 0) {
                    _emit_error("Invalid bookmark update", corr);
                    return;
                }
                if (!svc.update(id_value(id), v[1])) {
                    _emit_error("Bookmark not found: " + QString::number(id), corr);
                    return;
                }
                _emit_state_changed(svc, "update", corr);
                return;
            }
            case BM_DELETE: {
                const QVariantList v = unpack(msg.payload, 1);
                const std::int64_t id = _to_int(v[0], -1);
                if (id <= 0) {
                    _emit_error("Invalid bookmark delete", corr);
                    return;
                }
                if (!svc.delete_bookmark(id_value(id))) {
                    _emit_error("Bookmark not found: " + QString::number(id), corr);
                    return;
                }
                _emit_state_changed(svc, "delete", corr);
                return;
            }
            case BM_CLEAR:
                svc.clear();
                _emit_state_changed(svc, "clear", corr);
                return;
            case BM_UPDATE_LAST_PLAYING: {
                const QVariantList v = unpack(msg.payload, 1);
                svc.update_last_playing(is_map(v[0]) ? v[0] : QVariant());
                _emit_state_changed(svc, "update_resume", corr);
                return;
            }
            case BM_INVALIDATE: {
                const QVariantList v = unpack(msg.payload, 2);
                const std::int64_t id = _to_int(v[0], -1);
                if (id <= 0) return;
                if (svc.invalidate(id_value(id), reason_text(v[1]))) _emit_state_changed(svc, "invalidate", corr);
                return;
            }
            case BM_RESTORE: {
                const QVariantList v = unpack(msg.payload, 1);
                const std::int64_t id = _to_int(v[0], -1);
                if (id <= 0) return;
                if (svc.restore(id_value(id))) _emit_state_changed(svc, "restore", corr);
                return;
            }
            case BM_RESOLVE: {
                const QVariantList v = unpack(msg.payload, 1);
                const std::int64_t id = _to_int(v[0], -1);
                const std::int64_t to = msg.reply_to != 0 ? msg.reply_to : T_PLAYBACK;
                if (id < 0) {
                    publish(to, BME_RESOLVE_FAILED, QVariantList{id_value(id), "INVALID_ID", QString("")}, corr);
                    return;
                }
                const Bookmark* b = svc.resolve(id_value(id));
                if (!b) {
                    publish(to, BME_RESOLVE_FAILED, QVariantList{id_value(id), "BOOKMARK_NOT_FOUND", QString("")},
                            corr);
                    return;
                }
                publish(to, BME_RESOLVED, QVariantList{b->to_dict()}, corr);
                return;
            }
            default:
                return;  // not a bookmarks request, the wake-up message of shutdown among them
        }
    }
};

BookmarksBusHandler::BookmarksBusHandler(std::shared_ptr<EventBus> bus, std::weak_ptr<BookmarksService> service,
                                         LoggerPtr logger, bool stored_state_follows)
    : _core(std::make_shared<Core>()) {
    _core->_bus = std::move(bus);
    _core->_svc = std::move(service);
    _core->_logger = std::move(logger);
    _core->_awaiting_stored_state = stored_state_follows;
    // The worker owns the core, so it may outlive a timed-out join safely.
    _core->_thr.start("BookmarksWorker", [core = _core] { core->_worker_loop(); });
    std::weak_ptr<Core> weak = _core;
    // Storage's load reports reach the worker through the same queue, in their order on the bus.
    if (stored_state_follows)
        _core->_storage_subscription = _core->_bus->subscribe(T_STORAGE, [weak](const BusMessagePtr& msg) {
            if (msg && msg->opcode == STE_BLOB_LOADED)
                if (auto core = weak.lock()) core->_on_bus_msg(msg);
        });
    _core->_subscription = _core->_bus->subscribe(T_BOOKMARKS_SERVICE, [weak](const BusMessagePtr& msg) {
        if (auto core = weak.lock()) core->_on_bus_msg(msg);
    });
    _core->_log(LogLevel::Debug, "init sender_id '" + std::to_string(_core->_sender_id) + "'");
}

BookmarksBusHandler::~BookmarksBusHandler() {
    try {
        if (_core->_subscription) _core->_bus->unsubscribe(T_BOOKMARKS_SERVICE, *_core->_subscription);
        if (_core->_storage_subscription) _core->_bus->unsubscribe(T_STORAGE, *_core->_storage_subscription);
        if (!_core->_stop.cancelled()) shutdown(0.5);
    } catch (...) {
        // Destruction goes on: the worker owns what it still touches.
    }
}

void BookmarksBusHandler::shutdown(double drain_timeout_sec) {
    try {
        _core->_stop.cancel();  // wakes the worker if it waits for a message
        _core->_thr.join_for(drain_timeout_sec);
    } catch (...) {
        // Shutting down never fails: a worker that did not end goes on owning the core.
    }
}

bool BookmarksBusHandler::worker_alive() const { return _core->_thr.running(); }

void BookmarksBusHandler::publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                  std::int64_t corr_id, std::int64_t reply_to) {
    _core->publish(target, opcode, payload, corr_id, reply_to);
}

}  // namespace vantoli
