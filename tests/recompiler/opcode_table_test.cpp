// The opcode tables: every opcode appears once, and each row decodes the word that
// the cross assembler's own disassembler names by the row's mnemonic.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "recompiler/opcode_table.h"
#include "recompiler/ppc_fields.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tkrc::detail {
namespace {

TEST(OpcodeTable, EveryOpcodeAppearsOnce) {
    EXPECT_TRUE(opcodeTableProblems().empty()) << opcodeTableProblems().front();
    std::set<std::string> mnemonics;
    for (auto rows : {primaryRows(), op19Rows(), op31Rows()})
        for (const OpRow& r : rows) EXPECT_TRUE(mnemonics.insert(r.mnem).second) << r.mnem;
}

// A word for a row: its opcode fields and operands that keep the disassembler from
// printing a simplified mnemonic or rejecting a reserved field (distinct registers,
// rA not 0 and below rD for lmw, an even rD for the compares' L bit).
uint32_t sampleWord(const OpRow& r) {
    const std::string m = r.mnem;
    uint32_t d = 6, a = 4, b = 5;
    if (m == "neg" || m == "addze" || m == "addme" || m == "subfze" || m == "subfme" || m == "cntlzw" ||
        m == "extsh" || m == "extsb")
        b = 0;
    if (m == "mcrf") d = 4, a = 8, b = 0;
    if (m == "rfi" || m == "isync") d = a = b = 0;
    if (m == "mfcr") a = b = 0;
    if (m == "mtcrf") b = 4;
    if (m == "cmp" || m == "cmpl") d = 4;
    if (m == "mcrxr") d = 4, a = b = 0;
    if (m == "mfmsr" || m == "mtmsr") a = b = 0;
    if (m == "mfsr" || m == "mtsr") a = 3, b = 0;
    if (m == "mfsrin" || m == "mtsrin") a = 0;
    if (m == "mftb") a = 12, b = 8;  // time base lower, 268
    if (m == "sync" || m == "eieio") d = a = b = 0;
    if (m.rfind("dcb", 0) == 0 || m == "icbi") d = 0;
    uint32_t w = uint32_t(r.op) << 26 | d << 21 | a << 16 | b << 11;
    if (r.key == Key::Primary) return w | 0x0123;
    return w | uint32_t(r.xo) << 1;
}

#ifdef TK_PPC_OBJDUMP
TEST(OpcodeTable, AgreesWithTheCrossDisassembler) {
    // Rows that are not one instruction, and the objdump spellings of the others.
    const std::set<std::string> skip = {"sc", "ps", "op19", "op31", "fp59", "fp63", "b", "bc", "bclr", "bcctr", "mfspr", "mtspr",
                                      // Not in the disassembler's 750 table.
                                      "dcba", "mftb"};
    const std::map<std::string, std::string> alias = {
        {"cmpi", "cmpwi"}, {"cmpli", "cmplwi"}, {"cmp", "cmpw"}, {"cmpl", "cmplw"}, {"twi", "twllei"}, {"tw", "twlle"},
    };
    std::vector<const OpRow*> rows;
    for (auto table : {primaryRows(), op19Rows(), op31Rows()})
        for (const OpRow& r : table)
            if (!skip.count(r.mnem)) rows.push_back(&r);

    tktest::TempDir tmp("tk-optable");
    std::string bytes;
    for (const OpRow* r : rows) {
        uint32_t w = sampleWord(*r);
        for (int i = 3; i >= 0; i--) bytes += char(w >> (8 * i));
    }
    tktest::writeFile(tmp / "words.bin", bytes);
    auto res = tktest::runProgram({TK_PPC_OBJDUMP, "-D", "-b", "binary", "-m", "powerpc:750", "-EB",
                                   (tmp / "words.bin").string()});
    ASSERT_EQ(res.exitCode, 0) << res.output;

    std::istringstream in(res.output);
    size_t i = 0;
    for (std::string line; std::getline(in, line) && i < rows.size();) {
        // "   0:\t38 64 01 23 \taddi    r3,r4,291"
        auto tab = line.find('\t');
        if (tab == std::string::npos || line.find(':') > tab) continue;
        auto tab2 = line.find('\t', tab + 1);
        if (tab2 == std::string::npos) continue;
        std::string mnem = line.substr(tab2 + 1);
        mnem = mnem.substr(0, mnem.find_first_of(" \t"));
        const OpRow* r = rows[i++];
        std::string want = alias.count(r->mnem) ? alias.at(r->mnem) : r->mnem;
        uint32_t w = sampleWord(*r);
        // Record forms show a trailing dot where the sample word has Rc set.
        if ((r->rec == Rec::RcD || r->rec == Rec::RcA) && (w & 1)) want += ".";
        EXPECT_EQ(mnem, want) << "row " << r->mnem << ": " << line;
        // And the tables decode that word back to the same row.
        const OpRow* back = lookupPrimary(w);
        if (back && back->fam == Family::Op19) back = lookupOp19(w);
        if (back && back->fam == Family::Op31) back = lookupOp31(w);
        EXPECT_EQ(back, r) << r->mnem;
    }
    EXPECT_EQ(i, rows.size()) << res.output;
}
#endif

TEST(OpcodeTable, OverflowFormsDecodeToTheirPlainRows) {
    for (const OpRow& r : op31Rows()) {
        if (r.key != Key::Xo9) continue;
        uint32_t plain = 31u << 26 | uint32_t(r.xo) << 1, oe = plain | 1u << 10;
        EXPECT_EQ(lookupOp31(plain), &r);
        EXPECT_EQ(lookupOp31(oe), &r) << r.mnem;
    }
}

}  // namespace
}  // namespace tkrc::detail
