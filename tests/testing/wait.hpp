// Polls a condition every 2 ms until it holds or `limit` passes: for tests
// that wait on other threads. Returns whether it held.
#pragma once

#include <chrono>
#include <thread>

namespace velmora::testing {

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace velmora::testing
