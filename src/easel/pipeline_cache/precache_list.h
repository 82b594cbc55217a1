// The precache list file: known configurations shipped beside the program, and the exporter.
#pragma once

#include <cstdint>
#include <string>

namespace easel::gfx {

/// Reads the list into the known-config table; the number of configurations accepted.
uint32_t load_precache_list(const std::string& path);
/// Writes the known configurations (through a synced temporary file); false when the file was not written.
bool export_precache_list(const std::string& path);
/// Row decoders: null when accepted (noted as known), else the reason.
const char* decode_clear_row(uint32_t version, const uint8_t* bytes, uint32_t size, uint32_t first_frame);
const char* decode_gx_row(uint32_t version, const uint8_t* bytes, uint32_t size, uint32_t first_frame);

} // namespace easel::gfx
