#pragma once

// What the launch service could not add from a request (a path that is not there, a chapter no
// path can open): the router asks for the announcements so far when the interface starts, and
// hears of each new one as it happens; its view is told of each once, whichever way it came
// first.

#include <cstdint>
#include <memory>
#include <set>

#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class AddNoticeUIRouter : public DomainRouter {
public:
    explicit AddNoticeUIRouter(std::shared_ptr<AddNoticeView> view);

    bool op_filter(std::int64_t op) const override;
    // Asks the launch service for what it announced this session.
    void request_initial_state() override;
    void on_bus_msg(const BusMessage& msg) override;

private:
    void _note(const QVariant& entry);

    std::shared_ptr<AddNoticeView> _view;
    std::set<std::int64_t> _shown;
};

}  // namespace vantoli
