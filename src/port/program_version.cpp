#include "port/program_version.h"

#ifndef TK_PROGRAM_VERSION
#error "TK_PROGRAM_VERSION must be defined by the build"
#endif

namespace port::update {

const char* programVersion() { return TK_PROGRAM_VERSION; }

} // namespace port::update
