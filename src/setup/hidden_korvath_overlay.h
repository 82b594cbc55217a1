// The Hidden Korvath overlay: each of the US and European games gets the other's
// second-quest map and event scripts, and a lab choice between the two variants.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "setup/disc_image.h"

namespace setup {

// Events rewritten in each half, in manifest order.
inline constexpr std::array<const char*, 3> kOverlayEvents = {"08", "16", "73"};

// Builds both halves into the overlay folder; false with the error text set on failure; never throws.
bool buildHiddenKorvathOverlay(const DiscImage& us, const DiscImage& eu, const std::filesystem::path& folder,
                               std::string& error);

// Writes one half's event archives into half/Event and appends their manifest rows.
// A is the half's own release, B the other; prefix is "" for the top half, "usa/" for the other. Throws.
void rewriteOverlayArchives(const DiscImage& a, const DiscImage& b, const std::filesystem::path& half,
                            const std::string& prefix, std::string& manifest);

// The lab archive with the given lab script made into the variant choice. Throws.
std::vector<uint8_t> rewriteEventArchive(std::span<const uint8_t> archive, std::span<const uint8_t> labScript);

}  // namespace setup
