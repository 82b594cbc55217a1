// The game side of EFB copies in guest memory and of frame captures: the GX replacements' copy,
// cache and frame-end calls go to the frame-dump layer.
#include "app/program/app_main.h"
#include "recomp/devtools/frame_dump.h"

namespace port {

void installEfbCopyHooks() { recomp::framedump::install(); }

} // namespace port
