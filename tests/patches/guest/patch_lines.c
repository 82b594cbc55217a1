/* Guest code for the patch conventions: one instruction that runtime switches replace, and a
 * hooked function whose original is left by a host exception thrown from a function it calls. */
typedef unsigned int u32;

int bump(int x) { return x + 1; }

__attribute__((noinline)) u32 stop_here(u32 v);

u32 wrapped(u32 addr) {
    volatile u32* word = (volatile u32*)addr;
    return stop_here(*word) + 1;
}

__attribute__((noinline)) u32 stop_here(u32 v) { return v * 3; }
