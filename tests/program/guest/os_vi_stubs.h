/* The console SDK's OS and VI functions as the program-test games stub them: each keeps a body of its
 * own in the SDK section, and the module routes the calls to the host replacements. */
#pragma once

#include "game_start.h"

SDK void OSInit(void) { sdkSink = 1; }
SDK void OSReport(const char* text) { sdkSink = text[0]; }
SDK void VIInit(void) { sdkSink = 2; }
SDK void VISetNextFrameBuffer(void* fb) { sdkSink = 3; }
SDK void VIFlush(void) { sdkSink = 4; }
SDK void VIWaitForRetrace(void) { sdkSink = 5; }
