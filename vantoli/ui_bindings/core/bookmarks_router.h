#pragma once

// The bookmarks service's router: the interface's bookmark requests go to the bookmarks service;
// its whole state after every change, and its errors, come back to the bookmarks view. The
// router keeps no copy of the bookmarks.

#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class BookmarksUIRouter : public DomainRouter {
public:
    using ErrorCallback = std::function<void(const QString&)>;

    explicit BookmarksUIRouter(std::shared_ptr<BookmarksView> view);

    bool op_filter(std::int64_t op) const override;
    void request_initial_state() override;
    void on_bus_msg(const BusMessage& msg) override;

    // When set, error texts go to it instead of the view; an empty one hands them to the view again.
    void set_error_callback(ErrorCallback cb);

    // Posts a copy of the snapshot (an empty map for none). TypeError for a value that is no map.
    void request_create(const UiArg& snapshot);
    // The id travels as text; none, 0 and "" give the empty text, which the service refuses.
    void request_delete(const UiArg& bookmark_id);
    void request_clear();
    // A copy of a map, or none for anything else (which removes the resume point).
    void request_update_last_playing(const UiArg& snapshot_or_none);
    void request_resolve(const UiArg& bookmark_id, const UiArg& corr_id = 0);

private:
    bool _publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0) const;
    void _error(const QString& text) const;

    std::shared_ptr<BookmarksView> _view;
    ErrorCallback _error_cb;
    std::vector<std::int64_t> _op_filter;
};

}  // namespace vantoli
