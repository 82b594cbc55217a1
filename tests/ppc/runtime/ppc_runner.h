/* The table of fixture functions the qemu-side runner calls by name. */
#pragma once

struct fx_fn {
    const char* name;
    char* fn;
};

extern const struct fx_fn fx_funcs[];
