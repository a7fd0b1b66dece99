#pragma once

// What storage put aside because it could not be read (the state file, or a blob its owner could
// not read), and whether the state is being saved at all: the router asks storage for what it has
// put aside so far when the interface starts, and hears of each new file as it happens; its view
// is told of each file once, whichever way it came first, once that the state is not saved (and
// that it is again), and once of each part kept unread.

#include <QString>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class StateNoticeUIRouter : public DomainRouter {
public:
    explicit StateNoticeUIRouter(std::shared_ptr<StateNoticeView> view);

    bool op_filter(std::int64_t op) const override;
    // Asks storage for the files it has put aside this session.
    void request_initial_state() override;
    void on_bus_msg(const BusMessage& msg) override;

private:
    void _note(const wire::SetAside& entry);

    std::shared_ptr<StateNoticeView> _view;
    std::set<std::pair<std::int64_t, QString>> _shown;
    bool _told_not_saving = false;
    std::int64_t _saving_again_from = 0;  // the last round of not saving that has ended
    std::set<std::int64_t> _told_not_saved_keys;
};

}  // namespace vantoli
