// An empty Dawn cache: nothing is kept until the SQLite blob cache takes its place.
#include "easel/dawn_cache.h"

namespace easel {

size_t dawn_cache_load(const void*, size_t, void*, size_t) { return 0; }
void dawn_cache_store(const void*, size_t, const void*, size_t) {}
void close_dawn_cache() {}

} // namespace easel
