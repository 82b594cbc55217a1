// The console FIFO functions of the host GX API: stubs that only keep the FIFO objects handed around.
#include "easel/gx/api/gx_api.h"

namespace {
GXFifoObj* g_cpu_fifo = nullptr;
GXFifoObj* g_gp_fifo = nullptr;
} // namespace

extern "C" {

void GXGetGPStatus(uint8_t* overhi, uint8_t* underlow, uint8_t* read_idle, uint8_t* cmd_idle, uint8_t* brkpt) {
  *overhi = 0;
  *underlow = 0;
  *read_idle = 1;
  *cmd_idle = 0;
  *brkpt = 0;
}

void GXGetFifoPtrs(GXFifoObj*, void** read_ptr, void** write_ptr) {
  *read_ptr = nullptr;
  *write_ptr = nullptr;
}

void GXSetCPUFifo(GXFifoObj* fifo) { g_cpu_fifo = fifo; }
void GXSetGPFifo(GXFifoObj* fifo) { g_gp_fifo = fifo; }
GXFifoObj* GXGetCPUFifo(void) { return g_cpu_fifo; }
GXFifoObj* GXGetGPFifo(void) { return g_gp_fifo; }
void GXInitFifoBase(GXFifoObj*, void*, uint32_t) {}
void GXInitFifoPtrs(GXFifoObj*, void*, void*) {}
void GXInitFifoLimits(GXFifoObj*, uint32_t, uint32_t) {}

} // extern "C"
