// How far a piece of code raises the process's peak resident memory: the kernel's peak is reset first,
// so what earlier tests touched does not count.
#pragma once

#include <cstdint>
#include <functional>

namespace tktest {

// Runs f and returns by how many bytes the peak resident size rose above the resident size at its
// start. Throws std::runtime_error when the kernel's figures cannot be reset or read.
uint64_t peakGrowth(const std::function<void()>& f);

} // namespace tktest
