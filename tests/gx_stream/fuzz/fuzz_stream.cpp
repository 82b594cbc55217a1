// Mutation fuzzing of whole command streams: the processor, register handlers, extension commands and
// their pointer checks, draw decoding with merging and array uploads. Any crash, sanitizer report or
// fatal error (the error-rate rule is kept out of reach by the clock) is a finding.
#include "fuzz_frame.h"

namespace {
gxfuzz::CopyingFrame g_frame;
} // namespace

GXFUZZ_ENTRY_POINTS(g_frame)
