// Guest code for the disc and card replacement tests, written as translated functions are:
// against ctx.h only, SDK calls through hleLookup, guest memory through the inline helpers.
#include "recomp/module_abi.h"

#include "io_layout.h"

namespace recomp {

namespace {

void logPair(Ctx& c, u32 a, u32 b) {
    u32 keep3 = c.r[3], keep4 = c.r[4];
    c.r[3] = a;
    c.r[4] = b;
    static HleFn fn = nullptr;
    if (!fn) fn = hleLookup("TestLogPair");
    if (!fn) hleMissing("TestLogPair", 0, c);
    fn(c);
    c.r[3] = keep3;
    c.r[4] = keep4;
}

void callByName(Ctx& c, u32 nameAddr) {
    const char* name = reinterpret_cast<const char*>(hostp(nameAddr));
    HleFn fn = hleLookup(name);
    if (!fn) hleMissing(name, 0, c);
    fn(c);
}

} // namespace

void f_80003000(Ctx& c) {
    using namespace ioguest;
    c.enter(kScriptFn);
    u32 pc = c.r[3];
    for (;;) {
        u32 op = rd32(pc);
        u32 a = rd32(pc + 4);
        pc += 8;
        switch (op) {
        case kOpEnd: return;
        case kOpLog: logPair(c, a, 0); break;
        case kOpLogR3: logPair(c, c.r[3], 0); break;
        case kOpSet: c.r[a & 31] = rd32(pc); pc += 4; break;
        case kOpCall: callByName(c, a); break;
        default: c.unimplemented(pc - 8, op);
        }
        c.poll();
    }
}

void f_80003400(Ctx& c) {
    c.enter(ioguest::kCallbackFn);
    logPair(c, c.r[3], c.r[4]);
}

// The hooked unpacker's own body; its entry (below) calls the host hook, which may run this.
void orig_80003800(Ctx& c) { logPair(c, ioguest::kYay0Mark, c.r[4]); }

namespace {
constexpr const char* kYay0Name = "fn_800071D0__18TKDvdFileInfoBlockFP18TKDvdFileInfoBlock";
void f_80003800(Ctx& c) {
    c.enter(ioguest::kYay0Fn);
    static HleFn fn = nullptr;
    if (!fn) fn = hleLookup(kYay0Name);
    if (!fn) hleMissing(kYay0Name, 0, c);
    fn(c);
}
const FuncEntry kFuncs[] = {
    {ioguest::kScriptFn, &f_80003000},
    {ioguest::kCallbackFn, &f_80003400},
    {ioguest::kYay0Fn, &f_80003800},
};
const SymEntry kSyms[] = {
    {"run_script", ioguest::kScriptFn},
    {"callback", ioguest::kCallbackFn},
    {kYay0Name, ioguest::kYay0Fn},
};
const FuncEntry kOrig[] = {{ioguest::kYay0Fn, &orig_80003800}};
} // namespace

extern const GameModule kGameModule = {
    kModuleAbiVersion, "GTKE52", kFuncs, sizeof kFuncs / sizeof kFuncs[0], kSyms, sizeof kSyms / sizeof kSyms[0],
    kOrig, sizeof kOrig / sizeof kOrig[0]};

} // namespace recomp
