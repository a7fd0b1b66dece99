#pragma once

// Stands in for the main router's publish function in router tests: keeps every message a
// router posts.

#include <QVariant>
#include <cstdint>
#include <vector>

#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli::test {

struct Published {
    std::int64_t target = 0;
    std::int64_t opcode = 0;
    QVariant payload;
    std::int64_t corr_id = 0;
};

class PublishRecorder {
public:
    PublishFn fn() {
        return [this](std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) {
            sent.push_back(Published{target, opcode, payload, corr_id});
        };
    }
    // Every message posted since the last take, in order.
    std::vector<Published> take() {
        std::vector<Published> out;
        out.swap(sent);
        return out;
    }

    std::vector<Published> sent;
};

}  // namespace vantoli::test
