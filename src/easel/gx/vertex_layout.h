// The CP's vertex layout registers (descriptor VCD_LO/HI, attribute formats VAT_A/B/C) decoded into
// per-attribute types and formats, and the bytes of one vertex under them.
#pragma once

#include "easel/gx/state.h"

#include <cstdint>

namespace easel::gx {

/// How each attribute (GX_VA_PNMTXIDX..GX_VA_TEX7) is sent: GX_NONE, GX_DIRECT, GX_INDEX8, GX_INDEX16.
void decode_vertex_descriptor_lo(uint32_t vcd_lo, uint32_t desc[26]);
void decode_vertex_descriptor_hi(uint32_t vcd_hi, uint32_t desc[26]);
/// The attribute formats one VAT word holds (each word fills its own attributes only).
void decode_vertex_format_a(uint32_t vat_a, VtxAttrFmt fmt[26]);
void decode_vertex_format_b(uint32_t vat_b, VtxAttrFmt fmt[26]);
void decode_vertex_format_c(uint32_t vat_c, VtxAttrFmt fmt[26]);
/// Bytes of attribute `attr` in one vertex, sent as `desc` with format `fmt`; -1 for a type or count the
/// tables do not know.
int32_t layout_attribute_size(uint32_t attr, uint32_t desc, const VtxAttrFmt& fmt);
/// Bytes of one vertex under the descriptor and one format's attribute formats, or kInvalidVertexSize
/// when they hold a type or count the tables do not know.
uint32_t layout_vertex_size(const uint32_t desc[26], const VtxAttrFmt fmt[26]);

} // namespace easel::gx
