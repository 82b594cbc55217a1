// Instruction semantics as data: one row per opcode, looked up by the decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tkrc::detail {

// How a row is emitted. Template rows are expanded by one generic emitter; the
// others are the control-flow oddities and the hand-offs to other decoders.
enum class Family : uint8_t {
    Template,
    Branch,      // b, ba, bl, bla
    BranchCond,  // bc and its forms
    BranchLr,    // bclr, bclrl
    BranchCtr,   // bcctr, bcctrl
    Op19,        // extended opcodes of primary 19
    Op31,        // extended opcodes of primary 31
    Fp,          // primary 59 and 63
    Ps,          // primary 4
    Spr,         // mfspr, mtspr: by special-register number
    Compare,     // cmp, cmpl, cmpi, cmpli: "a|b|s" (signed) or "a|b|u"
    CrLogic,     // condition-register bit logic: the template is the bit's value
    Multiple,    // lmw, stmw
    Mtcrf,       // mtcrf: by field mask
    LoadSingle,  // lfs and its forms: the template is the address ($U, $Y: update forms)
    StoreSingle, // stfs and its forms, the same way
    PsqLoad,     // psq_l, psq_lu: the template is the address
};

// Which CR0 record follows the template.
enum class Rec : uint8_t {
    None,
    AlwaysD,  // addic.: always records rD
    AlwaysA,  // andi., andis.: always record rA
    RcD,      // records rD when Rc is set
    RcA,      // records rA when Rc is set
};

// Which field selects the row under its primary opcode.
enum class Key : uint8_t {
    Primary,  // the primary opcode alone
    Xo10,     // bits 21-30
    Xo9,      // bits 22-30: the OE bit (21) selects the row's overflow column
};

// One opcode. The template is C++ text with $-placeholders (expandTemplate).
struct OpRow {
    uint8_t op;
    uint16_t xo;
    Key key;
    const char* mnem;
    Family fam;
    const char* tmpl;
    Rec rec;
    // Xo9 arithmetic: OV of the overflow-enable form (OE, bit 21), computed from the operands
    // before the template runs; null where the form has none.
    const char* ov = nullptr;
};

std::span<const OpRow> primaryRows();
std::span<const OpRow> op19Rows();
std::span<const OpRow> op31Rows();

// Row decoding a word, or null when no row covers it.
const OpRow* lookupPrimary(uint32_t w);
const OpRow* lookupOp19(uint32_t w);
const OpRow* lookupOp31(uint32_t w);

// Duplicate keys in the floating-point and paired-single tables, one line each.
std::vector<std::string> floatTableProblems();

// Duplicate keys across the tables, one line each; empty when every opcode appears once.
std::vector<std::string> opcodeTableProblems();

// Expands a row's template for one instruction word. Placeholders:
//   $D $A $B  c.r[] of fields d, a, b      $0  rA or "0u" (ra0)
//   $d $a $b  the field numbers            $f $g  d >> 2, a >> 2 (CR fields)
//   $I $H     sign-extended immediate, and shifted left 16 (h8)
//   $s        signed immediate in decimal  $x $y  unsigned immediate, and << 16 ("0x%Xu")
//   $E $U     D-form address with rA|0, and with rA (update)
//   $X $Y     indexed address with rA|0, and with rA (update)
//   $M $N     rotate mask MB..ME and its complement (h8)
//   $c        mtcrf field mask             $n  special-register number
//   $P $Q     quantized D-form address with rA|0, and with rA   $W $i  W bit, GQR index
//   $p $q     the value (0 or 1) of condition-register bits a and b
// Registers are the translated function's locals (r3, not c.r[3]).
std::string expandTemplate(const char* tmpl, uint32_t w);

// The value (0 or 1) of condition-register bit n (bit 0 is LT of cr0).
std::string crBitValue(uint32_t n);

}  // namespace tkrc::detail
