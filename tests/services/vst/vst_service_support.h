#pragma once

// What the effects service tests share: a stand-in back end for the effects bridge and a service
// over a private copy of the gain plug-in.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <mutex>
#include <vector>

#include "support/chain_printers.h"
#include "support/vst_fixtures.h"
#include "vantoli/services/vst/vst_service.h"

namespace vantoli::test {

// The two effects-bridge operations of a back end whose real-time side the test plays: `in_use`
// is what it reports (0: none), unless `fail_polls` makes it fail or `unknown` say it cannot tell;
// every address it was given is recorded.
struct FakeBridge {
    std::mutex lock;
    std::vector<std::uintptr_t> installed;
    std::atomic<std::uintptr_t> in_use{0};
    std::atomic<int> polls{0};
    std::atomic<bool> fail_polls{false};
    std::atomic<bool> unknown{false};

    void connect(VstService& svc) { svc.connect_effects_bridge(set_op(), in_use_op(), this); }
    void attach(VstService& svc) { svc.attach_effects_bridge(set_op(), in_use_op(), this); }
    VstService::SetChainHandle set_op() {
        return [this](std::uintptr_t a) {
            std::lock_guard g(lock);
            installed.push_back(a);
        };
    }
    VstService::GetChainHandleInUse in_use_op() {
        return [this] {
            polls.fetch_add(1);
            if (fail_polls.load()) throw std::runtime_error("back end is gone");
            return unknown.load() ? ChainInUse::unknown() : ChainInUse::of(in_use.load());
        };
    }
    std::vector<std::uintptr_t> sets() {
        std::lock_guard g(lock);
        return installed;
    }
    std::uintptr_t last() {
        std::lock_guard g(lock);
        return installed.empty() ? 0 : installed.back();
    }
};

class VstServiceTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::string gain = copy_vst_fixture("vst_gain", dir.path());
    FixtureLib lib{gain};
    // Declared before the service, so it outlives the service's release threads.
    FakeBridge bridge;
    VstService svc;

    Hostling& plugin_at(int i) { return *svc.slot_state(i)->plugin; }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& v : svc.list_views()) out.push_back(v.toMap().value("id").toString().toStdString());
        return out;
    }
    // Runs `fn` on a thread of its own and returns what it threw ("" when nothing).
    static std::string error_on_other_thread(const std::function<void()>& fn);
};

inline std::string VstServiceTest::error_on_other_thread(const std::function<void()>& fn) {
    std::string what;
    std::thread t([&] {
        try {
            fn();
        } catch (const std::exception& e) {
            what = e.what();
        }
    });
    t.join();
    return what;
}

}  // namespace vantoli::test
