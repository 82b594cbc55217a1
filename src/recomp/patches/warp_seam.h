// Kept for the room-visit ThreadSanitizer test program: it links the room visits without the developer tools.
// What the game patches ask of the developer tools: a warp to a map's appear point. The developer
// tools install their warp queue (which tells the room visits of every warp it queues); until then
// a requested warp only ends a running room visit.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

void setWarpQueue(void (*queue)(u32 map, u32 appearPoint));
void requestWarp(u32 map, u32 appearPoint);

} // namespace recomp
