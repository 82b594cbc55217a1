// Dawn's persistent cache as the device layer sees it (load, store, close).
#pragma once

#include <cstddef>

namespace easel {

/// The stored value's size for the key (0 when none); copies it when `value` is given.
size_t dawn_cache_load(const void* key, size_t key_size, void* value, size_t value_size);
void dawn_cache_store(const void* key, size_t key_size, const void* value, size_t value_size);
void close_dawn_cache();

} // namespace easel
