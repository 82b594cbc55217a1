// The stack size of the calling host thread, for tests of threads that run guest code.
#pragma once

#include <cstddef>

namespace tktest {

// Bytes of stack the calling thread was created with (0 when the system cannot say).
size_t hostStackBytes();

} // namespace tktest
