// The GX texture copy as the command processor executes it: the EFB rectangle into a copy texture that
// stands for the destination address.
#pragma once

#include <cstdint>

namespace easel::gx {

/// Executes one texture copy of the current GX copy state into `destination` (a host pointer into guest
/// memory), clearing the EFB afterwards when `clear` is set. GX FIFO thread.
void copy_efb_to_texture(const void* destination, bool clear);

/// The copy size at the current render resolution (viewport-scaling mode 2, or an unknown size: as given).
void scale_copy_size(uint32_t width, uint32_t height, uint32_t& out_width, uint32_t& out_height);

} // namespace easel::gx
