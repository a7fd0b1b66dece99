/*
 * Posts bookmark requests to the bookmarks service and turns its state and error events into calls
 * on the interface. Two different events can carry an error text, and both end in _error, which
 * picks the callback if one is set and the view otherwise. The events handled here must have an
 * exact number of values; a payload of another length throws before anything is shown.
 */
#include "vantoli/ui_bindings/core/bookmarks_router.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

using namespace payload;

BookmarksUIRouter::BookmarksUIRouter(std::shared_ptr<BookmarksView> view)
    : _view(std::move(view)), _op_filter{BME_STATE_CHANGED, BME_ERROR, BME_RESOLVED, BME_RESOLVE_FAILED} {}

bool BookmarksUIRouter::op_filter(std::int64_t op) const {
    return std::find(_op_filter.begin(), _op_filter.end(), op) != _op_filter.end();
}

void BookmarksUIRouter::set_error_callback(ErrorCallback cb) { _error_cb = std::move(cb); }

bool BookmarksUIRouter::_publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) const {
    return _publish_to(T_BOOKMARKS_SERVICE, opcode, payload, corr_id);
}

// ---------------------------------------------------------------- requests

void BookmarksUIRouter::request_initial_state() { _publish(BM_REQUEST_STATE, QVariantList{}); }

void BookmarksUIRouter::request_create(const UiArg& snapshot) {
    const QVariant& v = snapshot.value();
    QVariantMap copy;
    if (!counts_as_empty(v)) {
        if (!is_map(v)) throw TypeError(std::string("a bookmark snapshot must be a dictionary, not '") + v.typeName() + "'");
        copy = map_copy(v);
    }
    _publish(BM_CREATE, QVariantList{copy});
}

void BookmarksUIRouter::request_delete(const UiArg& bookmark_id) {
    _publish(BM_DELETE, QVariantList{to_text_or_empty(bookmark_id.value())});
}

void BookmarksUIRouter::request_clear() { _publish(BM_CLEAR, QVariantList{}); }

void BookmarksUIRouter::request_update_last_playing(const UiArg& snapshot_or_none) {
    const QVariant& v = snapshot_or_none.value();
    // The payload holds one value in both cases: a value that is no map becomes an invalid variant
    // inside the list, not an empty list.
    _publish(BM_UPDATE_LAST_PLAYING, QVariantList{is_map(v) ? QVariant(map_copy(v)) : QVariant()});
}

void BookmarksUIRouter::request_resolve(const UiArg& bookmark_id, const UiArg& corr_id) {
    // Both arguments are converted before _publish runs, and the correlation id has no fallback:
    // one that does not convert throws and nothing is posted.
    const QVariantList p{to_text_or_empty(bookmark_id.value())};
    _publish(BM_RESOLVE, p, to_int(corr_id.value()));
}

// ---------------------------------------------------------------- events

void BookmarksUIRouter::_error(const QString& text) const {
    // The callback replaces the view, so an error is not shown in both places.
    if (_error_cb) {
        _error_cb(text);
        return;
    }
    if (ui_values::offers(_view, BookmarksView::Op::show_error)) _view->show_error(text);
}

void BookmarksUIRouter::on_bus_msg(const BusMessage& msg) {
    switch (msg.opcode) {
        case BME_STATE_CHANGED: {
            // The payload must have two values although only the first, the state, is passed on,
            // unconverted.
            const QVariant state = exactly(msg.payload, 2).at(0);
            if (ui_values::offers(_view, BookmarksView::Op::set_state)) _view->set_state(state);
            return;
        }
        case BME_ERROR: {
            const QVariant m = exactly(msg.payload, 1).at(0);
            // An empty message still goes out, as an empty text. A failed resolve below is treated
            // differently: without a message it is dropped.
            _error(counts_as_empty(m) ? QString() : ui_values::render(m));
            return;
        }
        case BME_RESOLVE_FAILED: {
            const QVariant m = exactly(msg.payload, 3).at(2);
            if (counts_as_empty(m)) return;
            _error(ui_values::render(m));
            return;
        }
        default:
            // BME_RESOLVED: the coordinator asks for resolves; an answer here has nothing to show.
            return;
    }
}

}  // namespace vantoli
