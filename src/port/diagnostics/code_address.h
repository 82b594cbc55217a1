// Names a code address (module and exported symbol) without the dynamic loader's lock and without the heap,
// so crash handlers can use it while another thread is inside dlopen.
#pragma once

#include <cstdint>

namespace port::detail {

struct CodeAddress {
    const char* module = "?";      // full path of the module that maps the address; "?" when none does
    uintptr_t moduleOffset = 0;    // the address minus the module's start; the address itself without a module
    const char* symbol = nullptr;  // exported symbol that contains the address; null when none does
    uintptr_t symbolOffset = 0;    // the address minus the symbol's start
};

// Remembers what a handler may not look up itself (the program's own path); call once outside any handler.
void prepareCodeAddresses();
// Async-signal-safe: the loader's lock-free object lookup and the module's own dynamic symbol table.
CodeAddress describeCodeAddress(const void* address);

} // namespace port::detail
