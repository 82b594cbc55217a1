// Polling wait for tests whose threads report through shared state.
#pragma once

#include <chrono>
#include <functional>

namespace tktest {

// Polls pred until it holds; false once the timeout has passed.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace tktest
