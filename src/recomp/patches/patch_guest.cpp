// Guest access of the game patches.
#include "recomp/patches/patch_guest.h"

#include "recomp/release.h"

namespace recomp {

// Gives patches translated addresses, temporary guest writes and guest calls that leave the
// caller's registers untouched.
u32 VA(u32 usAddress) { return tryReleaseAddress(usAddress).value_or(0); }

void GuestWordGuard::set(u32 addr, u32 value) {
    if (addr == 0) return;
    bool known = false;
    for (const auto& [a, old] : kept_) known = known || a == addr;
    // A second write to an address must not replace the kept value, or restore would bring back a
    // patched word.
    if (!known) kept_.emplace_back(addr, rd32(addr));
    wr32(addr, value);
}

void GuestWordGuard::restore() {
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) wr32(it->first, it->second);
    kept_.clear();
}

u32 callGuestSaved(Ctx& c, u32 addr, std::initializer_list<u32> args, std::initializer_list<double> floats,
                   double* f1Out) {
    const Ctx saved = c;
    int reg = 3;
    for (u32 a : args) c.r[reg++] = a;
    reg = 1;
    for (double f : floats) setFloatReg(c, reg++, f);
    c.call(addr);
    // Both results are taken before the saved context overwrites them.
    const u32 r3 = c.r[3];
    if (f1Out) *f1Out = c.f[1];
    c = saved;
    return r3;
}

} // namespace recomp
