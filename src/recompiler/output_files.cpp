// The generated files: the declarations header, the balanced chunk files and the module tables.
#include <vector>

#include "recompiler/func_emitter.h"
#include "recompiler/recompiler_core.h"
#include "recompiler/text.h"

namespace tkrc::detail {

namespace {

// Turns the recompiler's functions into source text: a header of declarations and memory helpers,
// kChunks chunk files and a file of tables. A first pass classes each function as
// host-implemented, hooked or plainly translated, and every later pass walks that one list, so the
// names declared, defined and tabled agree. Each function becomes a wrapper that reports its entry
// address and then calls a host routine found by name, tries a hook before the translation, or
// holds the translated body itself. Finished texts are moved into out.files: header first, then
// chunks in order, then tables.
constexpr const char* kBanner = "// Generated from the user's main.dol by the TK recompiler. Do not commit.\n";

// Accesses in the loop copies whose addresses the loop's entry test proved
// below kDirectLimit (stores only with the watch off), and that test: whether
// first + step * k lies in [0, kDirectLimit) for every k in 0..n. Then the
// other helpers only translated code uses.
constexpr const char* kDirectAccesses = R"(inline bool directSpan(s64 first, s64 step, u32 n) {
    const s64 last = first + step * s64(n);
    return (first < last ? first : last) >= 0 && (first < last ? last : first) < s64(kDirectLimit);
}
// The greatest values a loop's masked, shifted or combined index takes, from the
// registers at its entry: of a register stepped from first by step n times (all
// 32 bits' worth when it wraps); of an xor or or of a and b (no bit above
// theirs); of an and (the lesser).
inline s64 stepTop(s64 first, s64 step, u32 n) {
    const s64 last = first + step * s64(n);
    return (first < last ? first : last) >= 0 && (first < last ? last : first) <= 0xFFFFFFFFll ? (first < last ? last : first)
                                                                                             : 0xFFFFFFFFll;
}
inline s64 bitTop(s64 a, s64 b) {
    const u64 v = u64(a > b ? a : b);
    return v ? s64(~0ull >> __builtin_clzll(v)) : 0;
}
inline s64 minTop(s64 a, s64 b) { return a < b ? a : b; }
inline u32 ld8d(const u8* m, u32 a) { return m[a & kHostMemMask]; }
inline u32 ld16d(const u8* m, u32 a) {
    u16 v;
    __builtin_memcpy(&v, m + (a & kHostMemMask), 2);
    return bswap16(v);
}
inline u32 ld32d(const u8* m, u32 a) {
    u32 v;
    __builtin_memcpy(&v, m + (a & kHostMemMask), 4);
    return bswap32(v);
}
inline void st8d(u8* m, u32 a, u32 v) { m[a & kHostMemMask] = static_cast<u8>(v); }
inline void st16d(u8* m, u32 a, u32 v) {
    const u16 b = bswap16(static_cast<u16>(v));
    __builtin_memcpy(m + (a & kHostMemMask), &b, 2);
}
inline void st32d(u8* m, u32 a, u32 v) {
    const u32 b = bswap32(v);
    __builtin_memcpy(m + (a & kHostMemMask), &b, 4);
}
inline u32 ld16rd(const u8* m, u32 a) {
    u16 v;
    __builtin_memcpy(&v, m + (a & kHostMemMask), 2);
    return v;
}
inline u32 ld32rd(const u8* m, u32 a) {
    u32 v;
    __builtin_memcpy(&v, m + (a & kHostMemMask), 4);
    return v;
}
inline void st16rd(u8* m, u32 a, u32 v) {
    const u16 b = static_cast<u16>(v);
    __builtin_memcpy(m + (a & kHostMemMask), &b, 2);
}
inline void st32rd(u8* m, u32 a, u32 v) { __builtin_memcpy(m + (a & kHostMemMask), &v, 4); }
// The same for the copies of loops bounded per entry (emit_ranges.cpp) and the
// stack accesses of a function (emit_stack.cpp), whose test proves the range
// within the cached MEM1 window, 64 MiB from 0x80000000:
// there an address is its window offset plus the base, which folds into the
// address arithmetic instead of a mask on every access. A loop over another
// mirror runs as it was, with its tests.
inline constexpr u32 kWindowBase = 0x80000000u;
inline bool windowSpan(s64 first, s64 step, u32 n) {
    const s64 last = first + step * s64(n);
    return (first < last ? first : last) >= s64(kWindowBase) && (first < last ? last : first) < s64(kWindowBase) + kHostMemSize;
}
inline u32 ld8w(const u8* m, u32 a) { return m[a - kWindowBase]; }
inline u32 ld16w(const u8* m, u32 a) {
    u16 v;
    __builtin_memcpy(&v, m + (a - kWindowBase), 2);
    return bswap16(v);
}
inline u32 ld32w(const u8* m, u32 a) {
    u32 v;
    __builtin_memcpy(&v, m + (a - kWindowBase), 4);
    return bswap32(v);
}
inline void st8w(u8* m, u32 a, u32 v) { m[a - kWindowBase] = static_cast<u8>(v); }
inline void st16w(u8* m, u32 a, u32 v) {
    const u16 b = bswap16(static_cast<u16>(v));
    __builtin_memcpy(m + (a - kWindowBase), &b, 2);
}
inline void st32w(u8* m, u32 a, u32 v) {
    const u32 b = bswap32(v);
    __builtin_memcpy(m + (a - kWindowBase), &b, 4);
}
inline u32 ld16rw(const u8* m, u32 a) {
    u16 v;
    __builtin_memcpy(&v, m + (a - kWindowBase), 2);
    return v;
}
inline u32 ld32rw(const u8* m, u32 a) {
    u32 v;
    __builtin_memcpy(&v, m + (a - kWindowBase), 4);
    return v;
}
inline void st16rw(u8* m, u32 a, u32 v) {
    const u16 b = static_cast<u16>(v);
    __builtin_memcpy(m + (a - kWindowBase), &b, 2);
}
inline void st32rw(u8* m, u32 a, u32 v) { __builtin_memcpy(m + (a - kWindowBase), &v, 4); }
inline double ldf64w(const u8* m, u32 a) {
    u64 v;
    __builtin_memcpy(&v, m + (a - kWindowBase), 8);
    return dbl(__builtin_bswap64(v));
}
inline void stf64w(u8* m, u32 a, double v) {
    const u64 b = __builtin_bswap64(bits64(v));
    __builtin_memcpy(m + (a - kWindowBase), &b, 8);
}
// A copy's table index scaled back to the guest register's value, out of the
// compiler's sight, so that it does not share this shift with the accesses'
// addresses, which then keep the scale in the access itself.
inline u32 scaledIndex(u32 x, u32 s) {
    __asm__("" : "+r"(x));
    return x << s;
}
// The interrupt poll's slow path, as a call that keeps every general register:
// the loop around a poll then keeps its values in the registers an ordinary call
// would clobber, instead of moving them aside for a call that hardly ever runs.
// The vector registers stay the caller's to keep: a callee that keeps them
// clears their upper halves on return (the compiler's vzeroupper follows the
// restore), which loses the values a loop holds in a wide register.
[[gnu::cold, gnu::noinline]] __attribute__((preserve_most)) inline void pollIrq(Ctx& c) { service_irq(c); }
// fctiw and fctiwz of a single: its double is exact, so the single converts
// directly. No single lies between 2147483647.0 and 2^31, so the upper bound is 2^31.
inline double fctiwSingle(float v, bool truncate) {
#if defined(__x86_64__)
    if (truncate) {
        using v4f = float __attribute__((vector_size(16)));
        s32 i = __builtin_ia32_cvttss2si(v4f{v, 0.0f, 0.0f, 0.0f});
        if (v >= 2147483648.0f) i = 0x7FFFFFFF;
        return dbl(0xFFF8000000000000ull | static_cast<u32>(i));
    }
#endif
    return fctiw(static_cast<double>(v), truncate);
}
)";

// One function to emit. func points into the recompiler's own map, so that map must not change
// while the list is in use. hle and hooked are never both set.
struct Entry {
    uint32_t addr;
    const Func* func;
    bool hle;
    bool hooked;
};

}  // namespace

// Fills out.files and out.functions. Hooks and patches must be set on the recompiler beforehand,
// since the hook set is read at the start to decide which functions get a second, _orig symbol.
void Recompiler::run(Output& out, const std::string& version) {
    std::vector<Entry> all;
    all.reserve(funcs.size());
    size_t hookedCount = 0;
    for (const auto& [addr, f] : funcs) {
        bool isHle = hle.count(addr) != 0;
        // A host implementation wins over a hook of the same name: such a function has no
        // translated body, so there would be nothing to put behind _orig.
        bool hooked = !isHle && hooks.count(f.name) != 0;
        hookedCount += hooked;
        all.push_back({addr, &f, isHle, hooked});
    }

    std::string header = "#pragma once\n";
    header += kBanner;
    header += "#include \"recomp/ctx.h\"\nnamespace recomp {\n";
    // The helpers go after the ctx.h include and inside the namespace because they use its types
    // and constants, such as Ctx and kHostMemMask.
    header += kDirectAccesses;
    for (const Entry& e : all) header += "void " + fname(e.addr) + "(Ctx& c);\n";
    // The _orig forms need declaring too: a hooked wrapper calls its _orig before the chunk
    // defines it, and the table file takes its address from another translation unit.
    for (const Entry& e : all)
        if (e.hooked) header += "void " + fname(e.addr) + "_orig(Ctx& c);\n";
    header += "}\n";
    out.files.push_back({"funcs.h", std::move(header)});

    // Contiguous runs of roughly equal instruction counts, so that the parallel
    // compile of the chunks is balanced.
    uint64_t total = 0;
    // A function's weight is its instruction count (4 bytes each) plus 8 for the fixed text around
    // it, so a 4-byte function weighs 9 and many tiny ones still count. The same formula must be
    // used where taken grows, or the goals drift from what is really consumed.
    for (const Entry& e : all) total += e.func->size / 4 + 8;
    size_t next = 0;
    uint64_t taken = 0;
    for (int ch = 0; ch < kChunks; ch++) {
        // The goal is cumulative, so a chunk that overshoots leaves less for the next. With a
        // total of 1000 and four chunks the goals would be 250, 500, 750 and 1000; if the first
        // stops at 300, the second takes only about 200.
        const uint64_t goal = total * uint64_t(ch + 1) / kChunks;
        std::string text = kBanner;
        text += "#include \"funcs.h\"\nnamespace recomp {\n";
        // A function is never divided, so a chunk may pass its goal by part of one function's
        // weight. One huge function can pass several goals, and the chunks after it come out
        // without functions but are still written, which keeps the set of file names fixed. The
        // last chunk takes whatever remains.
        while (next < all.size() && (taken < goal || ch == kChunks - 1)) {
            const Entry& e = all[next++];
            taken += e.func->size / 4 + 8;
            const std::string fn = fname(e.addr);
            const std::string name = cppStringBody(e.func->name);
            // The translation first: a cold copy of it goes before the function. It runs with
            // the store watch on or a stack outside the cached window: compiled for size, it
            // costs the module's build less than a second copy of the fast code would.
            std::vector<std::string> body;
            StackSplit split;
            // The translation of a hooked function lives in its _orig symbol, so its cold copy is
            // named after that one: fn_orig_checked rather than fn_checked.
            const std::string own = e.hooked ? fn + "_orig" : fn;
            // Host-implemented functions are not translated; body and split stay empty for them,
            // and no cold copy is written.
            if (!e.hle) {
                FuncEmitter em(*this, e.addr, e.func->size);
                body = em.translate();
                split = directStackAccesses(body, own + "_checked");
            }
            if (!split.checked.empty()) {
                // static keeps the copy private to its chunk. The extra parameter exists only when
                // split.resumes is set, so the signature has to stay in step with the calls made
                // to the copy.
                text += "[[gnu::cold, gnu::noinline, clang::minsize]] static void " + own + "_checked" +
                        (split.resumes ? "(Ctx& c, u32 at) {\n" : "(Ctx& c) {\n");
                for (const std::string& line : split.checked) text += line + '\n';
                text += "}\n";
            }
            text += "// " + commentText(e.func->name) + "\n";
            text += "void " + fn + "(Ctx& c) {\n";
            // The entry is reported in the wrapper, ahead of any host routine or hook. The _orig
            // form does not report it again, so a call that falls through from wrapper to _orig is
            // reported once.
            text += fmt("    c.enter(0x%08Xu);\n", e.addr);
            if (e.hle) {
                // A function-local static in the generated code means the lookup by name runs
                // once, on the first call, and its result is kept. A null result goes to
                // hleMissing with the name and address on every call.
                text += "    static const HleFn s = hleLookup(\"" + name + "\");\n";
                text += fmt("    if (s) { s(c); } else { hleMissing(\"%s\", 0x%08Xu, c); }\n", name.c_str(), e.addr);
                text += "}\n";
                // The host branch has closed its own function; going on would append a second
                // closing brace.
                continue;
            }
            // The wrapper returns after a hook that was found and otherwise runs the translation.
            // It is closed here and _orig is opened, so the body loop below fills _orig for hooked
            // functions and fn for the rest.
            if (e.hooked) {
                text += "    static const HleFn hook = hleLookup(\"" + name + "\");\n";
                text += "    if (hook) { hook(c); return; }\n";
                text += "    " + fn + "_orig(c);\n}\n";
                text += "void " + fn + "_orig(Ctx& c) {\n";
            }
            for (const std::string& line : body) {
                text += line;
                text += '\n';
            }
            text += "}\n";
        }
        text += "}\n";
        out.files.push_back({chunkName(ch), std::move(text)});
    }

    std::string table = kBanner;
    // The tables are const at namespace scope, which C++ gives internal linkage by default; extern
    // makes them visible to other translation units.
    table += "#include \"funcs.h\"\nnamespace recomp {\nextern const FuncEntry kFuncTable[] = {\n";
    for (const Entry& e : all) table += fmt("    {0x%08Xu, &", e.addr) + fname(e.addr) + "},\n";
    table += "};\nextern const SymEntry kSymTable[] = {\n";
    // The symbol rows follow the same order as the function rows, so row i of both tables
    // describes the same function.
    for (const Entry& e : all) table += "    {\"" + cppStringBody(e.func->name) + fmt("\", 0x%08Xu},\n", e.addr);
    table += "};\nextern const FuncEntry kOrigTable[] = {\n";
    for (const Entry& e : all)
        if (e.hooked) table += fmt("    {0x%08Xu, &", e.addr) + fname(e.addr) + "_orig},\n";
    // C++ has no zero-length arrays, so a filler row stands in when nothing is hooked. It is not
    // counted: the module record below still gives kOrigTable a length of 0.
    if (hookedCount == 0) table += "    {0, nullptr},\n";
    table += "};\nextern const GameModule kGameModule = {\n";
    // The ABI version is written as a name, not a number, so the module takes the value from the
    // headers it is compiled against.
    table += "    kModuleAbiVersion, \"" + cppStringBody(version) + "\",\n";
    table += fmt("    kFuncTable, %zuu, kSymTable, %zuu, kOrigTable, %zuu,\n", all.size(), all.size(), hookedCount);
    table += "};\n}\n";
    out.files.push_back({"func_table.cpp", std::move(table)});
    // Counts host-implemented functions as well as translated ones.
    out.functions = uint32_t(all.size());
}

}  // namespace tkrc::detail
