// The host GX API: C functions named like the console SDK's that write the GX command stream.
#pragma once

#include <stdint.h>

extern "C" {

/// The host FIFO object: opaque, only its address travels.
typedef struct GXFifoObj {
  uint8_t pad[128];
} GXFifoObj;

// Debug labels.
void GXPushDebugGroup(const char* label);
void GXPopDebugGroup(void);
void GXInsertDebugMarker(const char* text);

// Console FIFO functions: the stream has no hardware FIFO, so these keep only the objects.
void GXGetGPStatus(uint8_t* overhi, uint8_t* underlow, uint8_t* read_idle, uint8_t* cmd_idle, uint8_t* brkpt);
void GXGetFifoPtrs(GXFifoObj* fifo, void** read_ptr, void** write_ptr);
void GXSetCPUFifo(GXFifoObj* fifo);
void GXSetGPFifo(GXFifoObj* fifo);
GXFifoObj* GXGetCPUFifo(void);
GXFifoObj* GXGetGPFifo(void);
void GXInitFifoBase(GXFifoObj* fifo, void* base, uint32_t size);
void GXInitFifoPtrs(GXFifoObj* fifo, void* read_ptr, void* write_ptr);
void GXInitFifoLimits(GXFifoObj* fifo, uint32_t hi_watermark, uint32_t lo_watermark);
}
