// What the game patches ask of the developer tools: a warp to a map's appear point. The developer
// tools install their warp queue (which tells the room visits of every warp it queues); until then
// a requested warp only ends a running room visit.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

void setWarpQueue(void (*queue)(u32 map, u32 appearPoint));
void requestWarp(u32 map, u32 appearPoint);

} // namespace recomp
