#include "support/wait.h"

#include <chrono>
#include <thread>

namespace vantoli {

bool wait_until(const std::function<bool()>& done, double timeout_sec) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace vantoli
