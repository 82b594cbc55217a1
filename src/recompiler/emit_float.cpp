// Floating-point (opcodes 59, 63) and paired-single (opcode 4) decoders.
// TODO: no floating-point or paired-single arithmetic is translated yet; every such
// word takes the unsupported path with its kind's text.
#include "recompiler/func_emitter.h"
#include "recompiler/ppc_fields.h"
#include "recompiler/text.h"

namespace tkrc::detail {

void FuncEmitter::fp(uint32_t w, uint32_t op, uint32_t d, uint32_t a, uint32_t b) {
    throw Unsupported{fmt("fp op%u xo%u", op, xo10Of(w))};
}

void FuncEmitter::ps(uint32_t w, uint32_t d, uint32_t a, uint32_t b) {
    throw Unsupported{fmt("ps xo%u/%u", xo10Of(w), xo5Of(w))};
}

}  // namespace tkrc::detail
