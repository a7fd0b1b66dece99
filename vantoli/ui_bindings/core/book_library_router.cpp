/*
 * Posts the library window's requests to one bus topic and turns the service's events into calls
 * on the view. Cover and download events check that the view offers the call, read the payload and
 * convert its values before the call, so a bad payload throws before the view hears of it. Two
 * values outlive an event: the last download folder, refreshed by snapshots and by a direct
 * answer, and the last refusal, which holds back repeats.
 */
#include "vantoli/ui_bindings/core/book_library_router.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>
#include <string>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

using namespace payload;

namespace {

const QString CANCELED = QStringLiteral("Canceled");

// Ids and counts: empty values give 0; NaN, infinities and reals past the integer range throw.
std::int64_t int_of(const QVariant& v) {
    return whole_number_of(v);
}

// Texts: empty values give "", anything else its readable form; never fails.
QString text_of(const QVariant& v) {
    return counts_as_empty(v) ? QString() : ui_values::render(v);
}

// The event's values, `defaults` standing in for an empty payload. A payload with values but
// fewer than the defaults is refused, never padded; values past them are not read.
QVariantList values_of(const QVariant& pl, const QVariantList& defaults) {
    if (counts_as_empty(pl)) return defaults;
    QVariantList t = ui_values::to_list(pl);
    // With the defaults (0, "") a payload of one value throws here, since 1 < 2, while an empty
    // payload was already answered with the defaults above.
    if (t.size() < defaults.size())
        throw ValueError("expected at least " + std::to_string(defaults.size()) + " values, got " +
                         std::to_string(t.size()));
    // The whole list comes back, extra values included. The progress event counts on this: it
    // gives four defaults and then looks for an optional fifth value itself.
    return t;
}

}  // namespace

// The list holds the same nine opcodes that on_bus_msg has cases for, so the two have to be
// changed together.
BookLibraryUIRouter::BookLibraryUIRouter(std::shared_ptr<BookLibraryView> view)
    : _view(std::move(view)),
      _op_filter{BLE_STATE,
                 BLE_ERROR,
                 BLE_COVER_READY,
                 BLE_BOOK_DOWNLOAD_STARTED,
                 BLE_BOOK_DOWNLOAD_PROGRESS,
                 BLE_BOOK_DOWNLOAD_DONE,
                 BLE_BOOK_DOWNLOAD_FAILED,
                 BLE_BOOK_DOWNLOAD_CANCELED,
                 BLE_LAST_DOWNLOAD_DIR} {}

bool BookLibraryUIRouter::op_filter(std::int64_t op) const {
    return std::find(_op_filter.begin(), _op_filter.end(), op) != _op_filter.end();
}

bool BookLibraryUIRouter::_publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) const {
    return _publish_to(T_BOOK_LIBRARY, opcode, payload, corr_id);
}

// ---------------------------------------------------------------- requests

void BookLibraryUIRouter::request_initial_state() { _publish(BL_REQUEST_STATE, QVariantList{}); }

// The answer arrives later as BLE_LAST_DOWNLOAD_DIR; until on_bus_msg has stored it,
// get_last_download_dir still returns the previous folder.
void BookLibraryUIRouter::request_last_download_dir() { _publish(BL_GET_LAST_DOWNLOAD_DIR, QVariantList{}); }

void BookLibraryUIRouter::request_cover(const UiArg& book_uid) {
    _publish(BL_REQUEST_COVER, QVariantList{qint(int_of(book_uid.value()))});
}

void BookLibraryUIRouter::request_download(const UiArg& book_uid, const UiArg& dest_dir) {
    const QVariantList p{qint(int_of(book_uid.value())), text_of(dest_dir.value())};
    _publish(BL_DOWNLOAD_BOOK, p);
}

void BookLibraryUIRouter::request_cancel_download(const UiArg& book_uid) {
    _publish(BL_CANCEL_BOOK_DOWNLOAD, QVariantList{qint(int_of(book_uid.value()))});
}

void BookLibraryUIRouter::request_add_to_new_playlist(const UiArg& book_uid) {
    _publish(BL_ADD_BOOK_TO_NEW_PLAYLIST, QVariantList{qint(int_of(book_uid.value()))});
}

void BookLibraryUIRouter::request_add_to_playlist(const UiArg& book_uid, const UiArg& playlist_id) {
    const QVariantList p{qint(int_of(book_uid.value())), qint(int_of(playlist_id.value()))};
    _publish(BL_ADD_BOOK_TO_PLAYLIST, p);
}

// ---------------------------------------------------------------- events

// A snapshot that is not what it should be never keeps the view from its call: unreadable books
// count as none, and an unreadable folder leaves the one remembered.
void BookLibraryUIRouter::_on_state(const QVariant& pl) {
    QVariant books = QVariantList{};
    // Stays an empty map when the state carries no refusal. Comparing that empty map with _refusal
    // further down is also how the view learns that a refusal has ended.
    QVariantMap refusal;
    const auto t = as_tuple(pl);
    // A payload that is no tuple, or an empty one, skips this block: the view then gets an empty
    // book list and the remembered folder is kept.
    if (t && !t->isEmpty()) {
        const QVariant& snap = t->at(0);
        if (is_map(snap)) {
            const QVariantMap m = map_copy(snap);
            const QVariant b = m.value(QStringLiteral("books"));
            // A value that is not empty is handed on as it is, whatever its kind; the view
            // receives it unconverted.
            if (!counts_as_empty(b)) books = b;
            const QVariant r = m.value(QStringLiteral("catalogue_refused"));
            if (is_map(r)) refusal = map_copy(r);
        }
        // An empty snapshot, or one without "meta", names no folder: the remembered one goes.
        if (counts_as_empty(snap)) {
            _last_download_dir.clear();
        } else if (is_map(snap)) {
            // A "meta" that is neither empty nor a map matches neither branch below, so the
            // remembered folder stays. A "meta" map without the folder's key clears it, because
            // the lookup gives an empty value.
            const QVariant meta = map_copy(snap).value(QStringLiteral("meta"));
            if (counts_as_empty(meta))
                _last_download_dir.clear();
            else if (is_map(meta))
                _last_download_dir = text_of(map_copy(meta).value(QStringLiteral("last_download_dir")));
        }
    }
    // There is no check for set_books here because on_bus_msg calls this method only after making
    // it.
    _view->set_books(books);
    // Every state carries a refusal while it stands; the view hears of each one once.
    if (refusal != _refusal && ui_values::offers(_view, BookLibraryView::Op::show_catalogue_refusal)) {
        // Stored only when the view offers the call, and before the call is made. States carrying
        // refusal A, A and then none lead to two calls, one with A and one with an empty map, as
        // the second A equals _refusal.
        _refusal = refusal;
        _view->show_catalogue_refusal(refusal);
    }
}

void BookLibraryUIRouter::on_bus_msg(const BusMessage& msg) {
    const QVariant& pl = msg.payload;
    switch (msg.opcode) {
        case BLE_STATE:
            // A view without set_books skips the whole state, so neither the remembered folder nor
            // the refusal is updated from it.
            if (ui_values::offers(_view, BookLibraryView::Op::set_books)) _on_state(pl);
            return;
        case BLE_ERROR: {
            if (!ui_values::offers(_view, BookLibraryView::Op::show_error)) return;
            QString text;
            if (!counts_as_empty(pl)) {
                const auto t = as_tuple(pl);
                // Both shapes of error are accepted: a tuple gives the text of its first value,
                // anything else its own text. An empty payload leaves the text empty, and the view
                // is still called.
                text = t ? text_of(t->at(0)) : text_of(pl);
            }
            _view->show_error(text);
            return;
        }
        case BLE_COVER_READY: {
            if (!ui_values::offers(_view, BookLibraryView::Op::on_cover_ready)) return;
            const QVariantList v = values_of(pl, {qint(0), QString()});
            const std::int64_t uid = int_of(v.at(0));
            const QString path = text_of(v.at(1));
            _view->on_cover_ready(uid, path);
            return;
        }
        case BLE_BOOK_DOWNLOAD_STARTED: {
            if (!ui_values::offers(_view, BookLibraryView::Op::on_download_started)) return;
            const QVariantList v = values_of(pl, {qint(0), qint(0)});
            // Separate statements fix the order of conversion, which C++ leaves open for call
            // arguments: when both values are bad, the error is the id's.
            const std::int64_t uid = int_of(v.at(0));
            const std::int64_t total = int_of(v.at(1));
            _view->on_download_started(uid, total);
            return;
        }
        case BLE_BOOK_DOWNLOAD_PROGRESS: {
            if (!ui_values::offers(_view, BookLibraryView::Op::on_download_progress)) return;
            const QVariantList v = values_of(pl, {qint(0), qint(0), qint(0), QString()});
            const std::int64_t uid = int_of(v.at(0));
            const std::int64_t done = int_of(v.at(1));
            const std::int64_t total = int_of(v.at(2));
            const QString phase = text_of(v.at(3));
            // A copy, so the view keeps what it got whatever happens to the sender's record.
            QVariantMap details;
            // The fifth value is optional: a payload of four values, or a fifth one that is no
            // map, gives the view an empty map instead of an error.
            if (v.size() >= 5 && is_map(v.at(4))) details = map_copy(v.at(4));
            _view->on_download_progress(uid, done, total, phase, details);
            return;
        }
        case BLE_BOOK_DOWNLOAD_DONE: {
            if (!ui_values::offers(_view, BookLibraryView::Op::on_download_done)) return;
            const QVariantList v = values_of(pl, {qint(0), QString()});
            const std::int64_t uid = int_of(v.at(0));
            const QString name = text_of(v.at(1));
            _view->on_download_done(uid, name);
            return;
        }
        case BLE_BOOK_DOWNLOAD_FAILED: {
            if (!ui_values::offers(_view, BookLibraryView::Op::on_download_failed)) return;
            const QVariantList v = values_of(pl, {qint(0), QString()});
            const std::int64_t uid = int_of(v.at(0));
            const QString message = text_of(v.at(1));
            _view->on_download_failed(uid, message);
            return;
        }
        case BLE_LAST_DOWNLOAD_DIR: {
            QString dir;
            try {
                dir = text_of(values_of(pl, {QString()}).at(0));
            } catch (const Error&) {
                dir.clear();  // an unreadable answer names no folder
            }
            // Assigned in either case, so an unreadable answer wipes a folder learned earlier.
            // _on_state differs here: it keeps the old folder when the snapshot cannot be read.
            _last_download_dir = dir;
            return;
        }
        case BLE_BOOK_DOWNLOAD_CANCELED: {
            // The id is converted before the view is asked what it offers, so a malformed payload
            // throws even when neither call below would be made.
            const std::int64_t uid = int_of(values_of(pl, {qint(0)}).at(0));
            // A view without a call of its own for cancellation hears of it as a failed download
            // with the text "Canceled". The order matters: a view that offers both calls must get
            // only the first.
            if (ui_values::offers(_view, BookLibraryView::Op::on_download_canceled))
                _view->on_download_canceled(uid);
            else if (ui_values::offers(_view, BookLibraryView::Op::on_download_failed))
                _view->on_download_failed(uid, CANCELED);
            return;
        }
        default:
            return;
    }
}

}  // namespace vantoli
