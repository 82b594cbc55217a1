// The runtime's log, silent, for the fuzz targets that compile readers without the runtime.
#include "recomp/log.h"

namespace recomp {
void log(const char*, ...) {}
} // namespace recomp
