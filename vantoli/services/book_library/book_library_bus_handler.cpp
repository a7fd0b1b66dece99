#include "vantoli/services/book_library/book_library_bus_handler.h"

#include <QVariantList>

#include <mutex>
#include <optional>
#include <string>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/task_group.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/book_library/book_library_service.h"

namespace vantoli {

namespace {

// What posting needs, shared with the service's publish function so that neither keeps the
// other alive.
struct Poster {
    std::shared_ptr<EventBus> bus;
    LoggerPtr logger;
    std::int64_t sender_id = T_BOOK_LIBRARY;
    // The gateway's shutdown.
    CancelToken stop;

    // A book downloaded or chosen is handed to the playlists from a worker, and its end is told
    // to the window that waits for it; a lost message would leave the book out of every
    // playlist, or the window waiting. So a worker waits for room on a full bus, until the
    // gateway stops (the library's workers post holding no lock a handler takes); on the bus
    // thread, where the exports and the quick answers go, nothing waits. A download's progress
    // is posted plainly: the next report replaces it, and it is sent from inside the transfer,
    // which must not stall.
    void post(std::int64_t target, std::int64_t opcode, const QVariant& payload,
              std::int64_t corr_id) const {
        auto msg = make_message(target, opcode, payload, corr_id, 0, sender_id);
        if (logger) log_line(logger, LogLevel::Debug, "[BOOKLIB-GW ->] ", msg->short_text());
        if (opcode == BLE_BOOK_DOWNLOAD_PROGRESS)
            bus->post(std::move(msg));
        else
            bus->post_until_queued(std::move(msg), stop);
    }
};

bool is_sequence(const QVariant& v) {
    return v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QStringList;
}

// A payload of exactly one value; an absent or empty payload stands for the default.
QVariant single_value(const QVariant& payload, const QVariant& fallback) {
    if (counts_as_empty(payload)) return fallback;
    if (!is_sequence(payload)) throw TypeError("request payload is not a tuple");
    const QVariantList items = payload.toList();
    if (items.size() != 1)
        throw ValueError("request payload must hold one value, got " + std::to_string(items.size()));
    return items[0];
}

QString text_of(const QVariant& v) { return counts_as_empty(v) ? QString("") : v.toString(); }

QByteArray bytes_of(const QVariant& v) {
    if (counts_as_empty(v)) return QByteArray();
    if (v.typeId() != QMetaType::QByteArray) throw TypeError("state blob is not a byte string");
    return v.toByteArray();
}

// The first two values of a payload by their rules; any failure gives both defaults.
std::pair<std::int64_t, QVariant> leading_values(const QVariant& payload, bool second_is_text) {
    const QVariant second_default = second_is_text ? QVariant(QString("")) : QVariant(0);
    try {
        if (counts_as_empty(payload)) return {0, second_default};
        if (!is_sequence(payload)) throw TypeError("request payload is not a tuple");
        const QVariantList items = payload.toList();
        std::int64_t first = 0;
        QVariant second = second_default;
        if (!items.isEmpty()) first = whole_number_of(items[0]);
        if (items.size() >= 2)
            second = second_is_text ? QVariant(text_of(items[1]))
                                    : QVariant::fromValue<qlonglong>(whole_number_of(items[1]));
        return {first, second};
    } catch (const std::exception&) {
        return {0, second_default};
    }
}

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

struct BookLibraryBusHandler::Core {
    std::shared_ptr<Poster> poster;
    std::shared_ptr<BookLibraryService> svc;
    LoggerPtr logger;
    std::mutex sub_lock;
    std::optional<EventBus::HandlerId> subscription;
    // Cancelled at shutdown: a refresh still running then answers nothing.
    CancelToken stop;
    TaskGroup refreshes;

    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                 std::int64_t corr_id) {
        poster->post(target, opcode, payload, corr_id);
    }

    void refresh_and_answer(std::int64_t target, std::int64_t corr) {
        try {
            const bool changed = svc->refresh_remote_db(false);
            if (changed && !stop.cancelled())
                publish(target, BLE_STATE,
                        QVariantList{svc->snapshot_state(), QStringLiteral("remote_updated")}, corr);
        } catch (const std::exception& e) {
            if (!stop.cancelled())
                publish(target, BLE_ERROR,
                        QVariantList{QStringLiteral("Book library refresh failed: ") + error_text(e)},
                        corr);
        }
    }

    void on_msg(const std::shared_ptr<Core>& self, const BusMessagePtr& msg) {
        if (logger) log_line(logger, LogLevel::Debug, "[BOOKLIB-GW <-] ", msg->short_text());
        switch (msg->opcode) {
            case BL_EXPORT_STATE_BYTES:
            case BL_IMPORT_STATE_BYTES:
                // The metadata needs no catalogue, and the quit's save must not wait for one.
                handle(self, msg);
                return;
            default:
                // Everything else names books, or comes in order with what does: it is handled
                // once the catalogue has been read, in the order it came (on the reading thread
                // for what came before).
                svc->when_catalogue_loaded([self, msg] {
                    if (!self->stop.cancelled()) self->handle(self, msg);
                });
                return;
        }
    }

    void handle(const std::shared_ptr<Core>& self, const BusMessagePtr& msg) {
        const std::int64_t op = msg->opcode;
        const std::int64_t corr = msg->corr_id;
        const auto answer_to = [&msg](std::int64_t fallback) {
            return msg->reply_to != 0 ? msg->reply_to : fallback;
        };
        switch (op) {
            case BL_EXPORT_STATE_BYTES: {
                if (svc->stored_state_withheld()) {
                    // Nothing to write over the stored state, which could not be read; storage
                    // itself is never handed such an answer.
                    if (answer_to(T_STORAGE) != T_STORAGE)
                        publish(answer_to(T_STORAGE), BLE_STATE_BYTES,
                                QVariantList{QVariant::fromValue<qlonglong>(STORE_KEY_BOOK_LIBRARY), QVariant()}, corr);
                    return;
                }
                const QByteArray blob = svc->export_state_bytes();
                publish(answer_to(T_STORAGE), BLE_STATE_BYTES,
                        QVariantList{QVariant::fromValue<qlonglong>(STORE_KEY_BOOK_LIBRARY), blob},
                        corr);
                return;
            }
            case BL_IMPORT_STATE_BYTES: {
                const wire::StoredImport stored = msg->sender == T_STORAGE
                                                      ? wire::StoredImport::decode(msg->payload)
                                                      : wire::StoredImport{bytes_of(single_value(msg->payload, QByteArray())), {}};
                if (msg->sender != T_STORAGE || stored.blob.isEmpty()) {
                    svc->import_state_bytes(stored.blob);
                    return;
                }
                // The state file's blob. One that cannot be read has a copy kept beside the state
                // file (the save before's taken in its place when that one reads), and the listener
                // is told where; one that could not be read for want of memory is no damage:
                // neither copied nor written over this session.
                const StoredChoice choice = read_stored(STORE_KEY_BOOK_LIBRARY, stored,
                                                        [&](const QByteArray& b) { return svc->import_stored_state(b); });
                if (choice.read.unavailable()) {
                    log_line(logger, LogLevel::Error, "[BOOKLIB-GW] ",
                             "the stored book library state could not be read (" + choice.read.why +
                                 "); it is kept as stored and not saved this session");
                    publish(T_STORAGE, ST_KEY_WITHHELD,
                            wire::KeyWithheld{STORE_KEY_BOOK_LIBRARY, QString::fromStdString(choice.read.why)}.encode(), corr);
                } else if (!choice.hand_back.empty()) {
                    log_line(logger, LogLevel::Warning, "[BOOKLIB-GW] ",
                             choice.restored ? "the stored book library state could not be read; that of the save before "
                                               "was taken, and storage keeps a copy of the stored one"
                                             : "the stored book library state could not be read; storage keeps a copy of it");
                    for (const wire::SetAsideBlob& aside : choice.hand_back)
                        publish(T_STORAGE, ST_SET_ASIDE_BLOB, aside.encode(), corr);
                }
                return;
            }
            case BL_REQUEST_STATE:
                publish(answer_to(T_UI), BLE_STATE,
                        QVariantList{svc->snapshot_state(), QStringLiteral("request")}, corr);
                return;
            case BL_REFRESH_REMOTE: {
                const std::int64_t target = answer_to(T_UI);
                try {
                    if (!refreshes.start("booklib-refresh", [self, target, corr](const CancelToken&) {
                            self->refresh_and_answer(target, corr);
                        }))
                        throw Error("cannot start the thread booklib-refresh");
                } catch (const std::exception& e) {
                    publish(target, BLE_ERROR,
                            QVariantList{QStringLiteral("Book library refresh failed: ") + error_text(e)},
                            corr);
                }
                return;
            }
            case BL_GET_LAST_DOWNLOAD_DIR: {
                QString dir;
                try {
                    dir = svc->get_last_download_dir();
                } catch (const std::exception&) {
                    dir = QString("");
                }
                publish(answer_to(T_UI), BLE_LAST_DOWNLOAD_DIR, QVariantList{dir}, corr);
                return;
            }
            case BL_REQUEST_COVER: {
                const QVariant uid = single_value(msg->payload, 0);
                try {
                    svc->request_cover(whole_number_of(uid));
                } catch (const std::exception& e) {
                    // Cover requests are best effort: the window simply shows no cover.
                    log_line(logger, LogLevel::Warning, "[BOOKLIB-GW] ",
                             std::string("a cover could not be asked for: ") + e.what());
                }
                return;
            }
            case BL_DOWNLOAD_BOOK: {
                const auto [uid, folder] = leading_values(msg->payload, true);
                try {
                    svc->download_book_to_folder(uid, folder.toString());
                } catch (const std::exception& e) {
                    publish(answer_to(T_UI), BLE_BOOK_DOWNLOAD_FAILED,
                            QVariantList{QVariant::fromValue<qlonglong>(uid),
                                         QStringLiteral("Download failed: ") + error_text(e)},
                            corr);
                }
                return;
            }
            case BL_CANCEL_BOOK_DOWNLOAD: {
                const QVariant uid = single_value(msg->payload, 0);
                try {
                    svc->cancel_download(whole_number_of(uid));
                } catch (const std::exception&) {
                    // Nothing to cancel is no error; the download reports its own end.
                }
                return;
            }
            case BL_ADD_BOOK_TO_NEW_PLAYLIST: {
                const QVariant uid = single_value(msg->payload, 0);
                try {
                    svc->add_book_to_new_playlist(whole_number_of(uid));
                } catch (const std::exception& e) {
                    publish(answer_to(T_UI), BLE_ERROR,
                            QVariantList{QStringLiteral("Failed to add book: ") + error_text(e)}, corr);
                }
                return;
            }
            case BL_ADD_BOOK_TO_PLAYLIST: {
                const auto [uid, pid] = leading_values(msg->payload, false);
                try {
                    svc->add_book_to_playlist(uid, pid.toLongLong());
                } catch (const std::exception& e) {
                    publish(answer_to(T_UI), BLE_ERROR,
                            QVariantList{QStringLiteral("Failed to add book: ") + error_text(e)}, corr);
                }
                return;
            }
            default:
                return;
        }
    }
};

BookLibraryBusHandler::BookLibraryBusHandler(std::shared_ptr<EventBus> bus,
                                             std::shared_ptr<BookLibraryService> service,
                                             LoggerPtr logger)
    : _core(std::make_shared<Core>()) {
    _core->poster = std::make_shared<Poster>(Poster{std::move(bus), logger, T_BOOK_LIBRARY, _core->stop});
    _core->svc = std::move(service);
    _core->logger = std::move(logger);
    std::weak_ptr<Core> weak = _core;
    _core->subscription =
        _core->poster->bus->subscribe(T_BOOK_LIBRARY, [weak](const BusMessagePtr& m) {
            if (auto core = weak.lock()) core->on_msg(core, m);
        });
    log_line(_core->logger, LogLevel::Debug, "[BOOKLIB-GW] ",
             "init sender_id '" + std::to_string(T_BOOK_LIBRARY) + "'");
    const std::shared_ptr<Poster> poster = _core->poster;
    try {
        _core->svc->start([poster](std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                   std::int64_t corr_id) { poster->post(target, opcode, payload, corr_id); });
    } catch (const std::exception& e) {
        // The program runs on without the start-up refresh.
        log_line(_core->logger, LogLevel::Error, "[BOOKLIB-GW] ",
                 std::string("book library start failed: ") + e.what());
    }
}

BookLibraryBusHandler::~BookLibraryBusHandler() { shutdown(); }

void BookLibraryBusHandler::on_msg(const BusMessagePtr& msg) { _core->on_msg(_core, msg); }

void BookLibraryBusHandler::publish(std::int64_t target, std::int64_t opcode,
                                    const QVariant& payload, std::int64_t corr_id) {
    _core->publish(target, opcode, payload, corr_id);
}

void BookLibraryBusHandler::shutdown() noexcept {
    _core->stop.cancel();
    try {
        std::lock_guard g(_core->sub_lock);
        if (_core->subscription) {
            _core->poster->bus->unsubscribe(T_BOOK_LIBRARY, *_core->subscription);
            _core->subscription.reset();
        }
    } catch (...) {
        // Unsubscribing cannot be undone or retried; stopping the service still matters more.
    }
    try {
        _core->svc->stop();
    } catch (...) {
        // stop() does not throw; nothing more to do at quit.
    }
}

bool BookLibraryBusHandler::wait_idle(double seconds) { return _core->refreshes.join_for(seconds); }

}  // namespace vantoli
