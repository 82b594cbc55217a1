// Writes synthetic C sources for the recompiler benchmark: many functions of mixed
// integer work (loops, branches, memory, calls, calls through pointers) so that
// the cross compiler turns them into a large main.dol.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Builds a random expression by recursion. It stops at depth 0 or, one time in three, earlier,
// with a bare variable or constant; anything larger comes back in parentheses, so callers can
// append an operator without changing the grouping.
std::string expr(std::mt19937& rng, int depth) {
    static const char* vars[] = {"a", "b", "c", "i", "s"};
    static const char* ops[] = {"+", "-", "*", "^", "&", "|", "<<", ">>"};
    if (depth == 0 || rng() % 3 == 0) {
        if (rng() % 2) return vars[rng() % 5];
        return std::to_string(rng() % 1000) + "u";
    }
    std::string op = ops[rng() % 8];
    std::string rhs = expr(rng, depth - 1);
    // Shifting a 32-bit value by 32 or more is undefined in C, so the count is masked to 0 to 31:
    // 500u becomes 20.
    if (op == "<<" || op == ">>") rhs = "(" + rhs + " & 31u)";
    return "(" + expr(rng, depth - 1) + " " + op + " " + rhs + ")";
}

std::string body(std::mt19937& rng, int file, int fn, int fnsPerFile) {
    std::string s;
    int stmts = 6 + int(rng() % 10);
    for (int k = 0; k < stmts; k++) {
        switch (rng() % 7) {
        case 0: s += "    a = " + expr(rng, 3) + ";\n"; break;
        case 1: s += "    if (" + expr(rng, 2) + " > " + expr(rng, 1) + ") b = " + expr(rng, 3) + "; else c ^= " + expr(rng, 2) + ";\n"; break;
        // The bound is worked out again on each pass and may itself use i or s, but the mask holds
        // it to 15 at most, so the loop ends within 15 passes.
        case 2: s += "    for (i = 0; i < (" + expr(rng, 1) + " & 15u); i++) s += " + expr(rng, 2) + ";\n"; break;
        case 3: s += "    g_buf" + std::to_string(file) + "[" + expr(rng, 1) + " & 63u] = " + expr(rng, 2) + ";\n"; break;
        case 4: s += "    s += g_buf" + std::to_string(file) + "[" + expr(rng, 1) + " & 63u];\n"; break;
        case 5:
            // Calls go only to lower-numbered functions of the same file, which are already
            // defined above and can't lead back here. The test also avoids a remainder by zero for
            // function 0.
            if (fn > 0) s += "    c += f" + std::to_string(file) + "_" + std::to_string(rng() % fn) + "(a, b, " + expr(rng, 1) + ");\n";
            break;
        case 6: s += "    s = g_ptrs[" + expr(rng, 1) + " & 7u](s, a);\n"; break;
        }
    }
    (void)fnsPerFile;
    return s + "    return a ^ b ^ c ^ s;\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: synth_gen <out dir> <files> <functions per file>\n");
        return 2;
    }
    std::string dir = argv[1];
    int files = std::atoi(argv[2]), perFile = std::atoi(argv[3]);
    // Runs one pass more than the file count: with 3 files, synth_0.c to synth_2.c hold the
    // functions and synth_3.c defines g_ptrs.
    for (int f = 0; f <= files; f++) {
        std::mt19937 rng(unsigned(f) * 7919u + 1);
        std::string text = "typedef unsigned int u32;\ntypedef u32 (*binop)(u32, u32);\nextern binop g_ptrs[8];\n";
        if (f == files) {
            // The shared table of pointer targets.
            text += "static u32 p0(u32 x, u32 y) { return x + y; }\nstatic u32 p1(u32 x, u32 y) { return x ^ (y << 3); }\n";
            text += "binop g_ptrs[8] = {p0, p1, p0, p1, p1, p0, p1, p0};\n";
        } else {
            text += "u32 g_buf" + std::to_string(f) + "[64];\n";
            for (int n = 0; n < perFile; n++) {
                text += "__attribute__((noinline)) u32 f" + std::to_string(f) + "_" + std::to_string(n) +
                        "(u32 a, u32 b, u32 c) {\n    u32 i, s = a;\n" + body(rng, f, n, perFile) + "}\n";
            }
        }
        std::string path = dir + "/synth_" + std::to_string(f) + ".c";
        FILE* out = std::fopen(path.c_str(), "w");
        // Buffered text may be written out only at fclose, so its result is checked as well as
        // that of fwrite.
        if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
            std::fprintf(stderr, "synth_gen: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
