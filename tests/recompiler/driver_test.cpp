// tkrc::recompile end to end: input checks and their messages, the hook and patch
// checks, the summary line and the generated files with their chunk balancing.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "ppc_builder.h"
#include "recompiler/recompiler.h"

namespace {

using namespace rctest;

// Load address of the single section input() builds; the symbol addresses in these tests are
// offsets from it.
constexpr u32 A = 0x80003100;

// Builds a DOL with one section at A. The version also decides which tagged lines of hooks apply.
// Splits and the version map stay empty for the test to fill in.
tkrc::Input input(const std::vector<u32>& words, std::string map, std::string hooks = "") {
    tkrc::Input in;
    in.dol = makeDol({{A, words}});
    in.version = "GTKE52";
    in.symbols = std::move(map);
    in.hooks = std::move(hooks);
    return in;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. If the recompile wrongly succeeds, the caller's message comparison
// normally fails too.
std::string errorOf(const tkrc::Input& in) {
    tkrc::Output out;
    std::string error;
    EXPECT_FALSE(tkrc::recompile(in, out, error));
    return error;
}

tkrc::Output run(const tkrc::Input& in) {
    tkrc::Output out;
    std::string error;
    EXPECT_TRUE(tkrc::recompile(in, out, error)) << error;
    return out;
}

// Returns a reference into out, so out must outlive its use. An unknown name gives an empty
// string, which makes the caller's text checks fail instead of crashing.
const std::string& file(const tkrc::Output& out, const std::string& name) {
    for (const auto& [n, text] : out.files)
        if (n == name) return text;
    static const std::string none;
    return none;
}

TEST(Recompile, MainDolChecks) {
    tkrc::Input in;
    in.version = "GTKE52";
    in.dol.assign(0xFF, 0);
    EXPECT_EQ(errorOf(in), "main.dol is too small");
    // 0x100 bytes is exactly the DOL header. All zero, it describes no sections, so the size check
    // passes and the next check is the one that fails.
    in.dol.assign(0x100, 0);
    EXPECT_EQ(errorOf(in), "no functions in the symbol map (0 bytes, 0 symbols, 0 DOL sections)");

    // A section ending exactly at the end of the file is fine; one byte more is not.
    in = input({blr()}, sym("f", A, 4));
    EXPECT_EQ(run(in).functions, 1u);
    // Text section sizes start at 0x90 in the DOL header as big-endian words. This byte is the low
    // one of the first size, so it goes from 4 to 5 while the file keeps its length.
    in.dol[0x90 + 3] = 5;
    EXPECT_EQ(errorOf(in), "main.dol section out of range");
}

TEST(Recompile, NoFunctionsMessageCountsEverySymbolEntry) {
    // None of the three entries yields a function: one has size 0, one lies outside the section
    // and one is a label. The nonzero counts tell such a map from an empty one.
    std::string map = sym("zero", A, 0) + sym("outside", 0x80009000, 8) + sym("lbl", A + 4, 0, "label");
    EXPECT_EQ(errorOf(input({blr(), blr()}, map)),
              "no functions in the symbol map (" + std::to_string(map.size()) + " bytes, 2 symbols, 1 DOL sections)");
}

TEST(Recompile, HookAndPatchChecks) {
    std::string map = sym("f", A, 8) + sym("g", A + 8, 4);
    std::vector<u32> words = {bl(A, A + 4), blr(), blr()};  // f calls into itself: no entry
    // "g pal" is tagged for another release, so missing_one is the only name reported.
    EXPECT_EQ(errorOf(input(words, map, "f\nmissing_one\ng pal\n")),
              "hooks.txt names functions the GTKE52 build does not have (missing_one): re-run tools/recomp/gen_version_map");
    // f covers 80003100 to 80003107 and g 80003108 to 8000310B, so 8000310C is the first address
    // past both. The next case tries an address below them.
    EXPECT_EQ(errorOf(input(words, map, "patch 1 8000310C 60000000\n")),
              "hooks.txt patch at 8000310C is outside every GTKE52 function");
    EXPECT_EQ(errorOf(input(words, map, "patch 1 80003000 60000000\n")),
              "hooks.txt patch at 80003000 is outside every GTKE52 function");
    // Tagged for another release: not checked here.
    run(input(words, map, "patch 1 8000310C 60000000 pal\nnowhere jp\n"));

    // Entry names count as function names for hooks.
    std::vector<u32> calls = {bl(A, A + 12), blr(), blr(), blr()};
    // The call from a lands at 8000310C in the middle of b, which creates b_entry_8000310C. Hook
    // names must therefore be checked after discovery. The _orig declaration shows that the hook
    // was applied.
    tkrc::Output out = run(input(calls, sym("a", A, 8) + sym("b", A + 8, 8), "b_entry_8000310C\n"));
    EXPECT_NE(file(out, "funcs.h").find("void f_8000310C_orig(Ctx& c);"), std::string::npos);
}

TEST(Recompile, SummaryLine) {
    // lis and addi form 0x80003108, f's last instruction, which becomes the third function. The
    // words 1u << 26 and 0x7C000028 in h are instructions the recompiler does not support.
    tkrc::Input in = input({lis(3, 0x8000), addi(3, 3, 0x3108), blr(), 1u << 26, 1u << 26, 0x7C000028, blr()},
                           sym("f", A, 0xC) + sym("h", A + 0xC, 0x10));
    in.splits = "os/OSThread.c:\n\t.text start:0x8000310C end:0x8000311C\n";
    // The split range covers h, so h is HLE and its body is not translated: no unsupported lines
    // appear. The 32 files are the code chunks, without the header and the table.
    EXPECT_EQ(run(in).summary,
              "recomp GTKE52: 3 functions (1 HLE) -> 32 files; 0 jump tables, 1 address-taken interior entries");

    in.splits.clear();
    // Now h is translated and its words are counted by opcode. 0x7C000028 has primary opcode 31
    // and extended opcode (0x28 >> 1) = 20.
    EXPECT_EQ(run(in).summary,
              "recomp GTKE52: 3 functions (0 HLE) -> 32 files; 0 jump tables, 1 address-taken interior entries\n"
              "  unsupported op1: 2\n  unsupported op31 xo20: 1");

    // A version map replaces the splits entirely.
    in.splits = "os/OSThread.c:\n\t.text start:0x8000310C end:0x8000311C\n";
    // h is not in the map. If the splits still counted, it would be HLE.
    in.versionMap = "80003100 f -\n";
    EXPECT_NE(run(in).summary.find("(0 HLE)"), std::string::npos);
}

TEST(Recompile, OutputFilesAndTables) {
    tkrc::Input in = input({blr(), blr(), blr()}, sym("f", A, 4) + sym("OSInit", A + 4, 4) + sym("hooked", A + 8, 4),
                           "hooked\nOSInit\n");
    in.splits = "os/OSInit.c:\n\t.text start:0x80003104 end:0x80003108\n";
    tkrc::Output out = run(in);
    std::vector<std::string> names;
    for (const auto& [n, text] : out.files) names.push_back(n);
    EXPECT_EQ(names, tkrc::outputFileNames());
    ASSERT_EQ(names.size(), 34u);
    // Names 1 to 32 are the chunks; functionsPerChunk relies on this order when it skips the first
    // file.
    EXPECT_EQ(names[1], "funcs_000.cpp");
    EXPECT_EQ(names[32], "funcs_031.cpp");

    // The header: the loop copies' direct accesses, then every function's declaration.
    const std::string header = file(out, "funcs.h");
    // 154 is the length of the expected text, so the two must be changed together.
    EXPECT_EQ(header.substr(0, 154), "#pragma once\n// Generated from the user's main.dol by the TK recompiler. Do not commit.\n"
                                     "#include \"recomp/ctx.h\"\nnamespace recomp {\ninline bool directSpan(");
    EXPECT_NE(header.find("inline void st32d(u8* m, u32 a, u32 v) {"), std::string::npos);
    // OSInit is hooked as well, but being HLE it has no translated body and so gets no _orig
    // declaration.
    EXPECT_TRUE(header.ends_with("}\nvoid f_80003100(Ctx& c);\nvoid f_80003104(Ctx& c);\n"
                                 "void f_80003108(Ctx& c);\nvoid f_80003108_orig(Ctx& c);\n}\n"));
    // Searching the joined text keeps the checks independent of which chunk a function is put in.
    std::string all;
    for (const auto& [n, text] : out.files) all += text;
    // HLE and hooked at once: the HLE block only.
    EXPECT_NE(all.find("// OSInit\nvoid f_80003104(Ctx& c) {\n    c.enter(0x80003104u);\n"
                       "    static const HleFn s = hleLookup(\"OSInit\");\n"
                       "    if (s) { s(c); } else { hleMissing(\"OSInit\", 0x80003104u, c); }\n}\n"),
              std::string::npos);
    // The wrapper keeps the function's normal name, so calls to f_80003108 reach the hook first.
    // Without a registered hook it falls through to the translated body in _orig, which does not
    // call c.enter again.
    EXPECT_NE(all.find("// hooked\nvoid f_80003108(Ctx& c) {\n    c.enter(0x80003108u);\n"
                       "    static const HleFn hook = hleLookup(\"hooked\");\n    if (hook) { hook(c); return; }\n"
                       "    f_80003108_orig(c);\n}\nvoid f_80003108_orig(Ctx& c) {\n    { return; }\n}\n"),
              std::string::npos);
    EXPECT_EQ(file(out, "func_table.cpp"),
              "// Generated from the user's main.dol by the TK recompiler. Do not commit.\n#include \"funcs.h\"\n"
              "namespace recomp {\nextern const FuncEntry kFuncTable[] = {\n    {0x80003100u, &f_80003100},\n"
              "    {0x80003104u, &f_80003104},\n    {0x80003108u, &f_80003108},\n};\n"
              "extern const SymEntry kSymTable[] = {\n    {\"f\", 0x80003100u},\n    {\"OSInit\", 0x80003104u},\n"
              "    {\"hooked\", 0x80003108u},\n};\nextern const FuncEntry kOrigTable[] = {\n"
              "    {0x80003108u, &f_80003108_orig},\n};\nextern const GameModule kGameModule = {\n"
              "    kModuleAbiVersion, \"GTKE52\",\n    kFuncTable, 3u, kSymTable, 3u, kOrigTable, 1u,\n};\n}\n");

    in.hooks.clear();
    // The copy is needed: file() returns a reference into the temporary Output, which is gone
    // after this statement.
    std::string table = file(run(in), "func_table.cpp");
    // C++ has no zero-length arrays, so an empty table still gets one filler row. The count of 0
    // tells readers to ignore it.
    EXPECT_NE(table.find("kOrigTable[] = {\n    {0, nullptr},\n};"), std::string::npos);
    EXPECT_NE(table.find("kOrigTable, 0u,"), std::string::npos);
}

// A symbol name ending in a backslash would join the next line to its comment line.
TEST(Recompile, SymbolNamesInCommentsAreEscaped) {
    tkrc::Output out = run(input({li(3, 1), blr()}, sym("odd\\", A, 8)));
    std::string all;
    for (const auto& [n, text] : out.files) all += text;
    EXPECT_NE(all.find("// odd\\x5C\nvoid f_80003100(Ctx& c) {\n"), std::string::npos) << all.substr(0, 400);
    EXPECT_EQ(all.find("\\\n"), std::string::npos);  // no line ends in a backslash
    // In a string literal the backslash is doubled instead, so the compiled table still holds the
    // name as the map spelled it.
    EXPECT_NE(file(out, "func_table.cpp").find("{\"odd\\\\\", 0x80003100u}"), std::string::npos);
}

// Counts functions by their c.enter( call, which appears once for each, since a hooked function
// has it in the wrapper and not in _orig. Chunk i is file i + 1 because the header comes first.
std::vector<size_t> functionsPerChunk(const tkrc::Output& out) {
    std::vector<size_t> counts;
    for (int i = 0; i < tkrc::kChunks; i++) {
        const std::string& text = file(out, out.files[size_t(i) + 1].first);
        size_t n = 0;
        for (size_t p = 0; (p = text.find("c.enter(", p)) != std::string::npos; p++) n++;
        counts.push_back(n);
    }
    return counts;
}

TEST(Recompile, ChunkBalancing) {
    // 32 functions of equal size: one per chunk.
    std::vector<u32> words;
    std::string map;
    for (u32 i = 0; i < 32; i++) {
        words.push_back(blr());
        map += sym("f" + std::to_string(i), A + 4 * i, 4);
    }
    EXPECT_EQ(functionsPerChunk(run(input(words, map))), std::vector<size_t>(32, 1));

    // One heavy function first: it fills chunk 0 and the chunks up to its weight stay empty;
    // the last chunk takes whatever is left.
    words.assign(200, nop());
    // The heavy function has 201 of 204 words. An even share is 204 / 32, about 6.4 words, so it
    // alone is worth some 31 chunks.
    words.push_back(blr());
    map = sym("heavy", A, 201 * 4);
    for (u32 i = 0; i < 3; i++) {
        words.push_back(blr());
        map += sym("small" + std::to_string(i), A + 201 * 4 + 4 * i, 4);
    }
    std::vector<size_t> counts = functionsPerChunk(run(input(words, map)));
    EXPECT_EQ(counts[0], 1u);
    // One heavy and three small functions: none is lost or written twice.
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), size_t(0)), 4u);
    EXPECT_EQ(counts[1], 0u);
    // Leaves open where the small functions are cut off: all three in the last chunk gives 3 - 0,
    // one of them in an earlier chunk gives 3 - 1. Two together in a middle chunk would fail.
    EXPECT_EQ(counts[31], 3u - size_t(std::count(counts.begin() + 1, counts.end() - 1, 1u)));
}

}  // namespace
