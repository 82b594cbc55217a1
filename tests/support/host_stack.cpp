// The calling thread's stack size from its pthread attributes.
#include "host_stack.h"

#include <pthread.h>

namespace tktest {

size_t hostStackBytes() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    size_t bytes = 0;
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
    return bytes;
}

} // namespace tktest
