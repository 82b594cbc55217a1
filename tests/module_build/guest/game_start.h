/* What every cross-compiled test game has around its own code: the marker of its console SDK stubs
 * (a section of their own, which the splits make one SDK unit, so the module routes their calls to
 * the host replacements), the arena its own code keeps as the console's arena unit does, the
 * initial stack and small-data registers, and the run of its static constructors. */
#pragma once

#define SDK __attribute__((noipa, noinline, used, section(".text.sdk")))
/* What the stubs touch, so that each keeps a body of its own. */
static volatile int sdkSink;

static void* arenaLo;
static void* arenaHi;
__attribute__((noipa, used)) void OSSetArenaLo(void* p) { arenaLo = p; }
__attribute__((noipa, used)) void OSSetArenaHi(void* p) { arenaHi = p; }

/* Initial stack and small-data registers, as lis/ori pairs. */
__asm__(".text\n.globl __init_registers\n.type __init_registers,@function\n__init_registers:\n"
        "lis 1,0x8040\nori 1,1,0x0000\nlis 2,0x8050\nori 2,2,0x8000\nlis 13,0x8052\nori 13,13,0x1234\nblr\n"
        ".size __init_registers,.-__init_registers\n");

extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
void __init_user(void) {
    for (void (**p)(void) = __init_array_start; p < __init_array_end; p++) (*p)();
}
