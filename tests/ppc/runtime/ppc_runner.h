/* The table of functions a qemu-side runner linked with them calls by name (the fuzzer's). */
#pragma once

struct fx_fn {
    const char* name;
    char* fn;
};

extern const struct fx_fn fx_funcs[];
