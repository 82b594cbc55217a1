// The early hero model left on the disc ("/model/tamre.szp"): every hero model the game sets up is
// replaced by a copy of it whose sampler table starts with the retail model's samplers, re-indexed
// to the copy's textures, so the game's materials and the early ones both find their textures.
#pragma once

#include "recomp/ctx.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace recomp {

// The early copies' own guest region (end exclusive), above the extra guest memory.
inline constexpr u32 kEarlyCopyStart = 0x81F00000;
inline constexpr u32 kEarlyCopyEnd = 0x81FF0000;

// Texel bytes of a model texture by its format code; 0 for a code the models do not use.
u32 modelTextureSize(u32 format, u32 width, u32 height);

// TK_EARLY_TAMRO (read once) or the setting.
bool earlyTamroOn();
// Reads the early model from the disc once; later calls do nothing.
void loadEarlyTamroModel();
// Whether the model in guest memory has the early model's skeleton byte for byte (the hero's).
bool earlyTamroSkeleton(u32 model);
// After the game set up a model registry entry (its address).
void swapEarlyTamroModel(Ctx& c, u32 entry);
// The early copy that stands in for a hero model, built on first need; 0 when none.
u32 earlyTamroReplacement(Ctx& c, u32 model, const std::string& name);
// Textures and samplers of a model: hero models with equal keys share one copy.
u64 tamroModelKey(u32 model);
// Builds the copy for a hero model in the early-copy region; 0 when it cannot.
u32 buildEarlyTamroModel(Ctx& c, u32 model);
// Why the tables of a model file do not fit the file, or empty when they all do.
std::string earlyModelFileProblem(std::span<const uint8_t> file);

namespace testing {
// Forgets the file, the copies, the counters and the cached variable; the region starts over at next.
void resetEarlyTamro(u32 next = kEarlyCopyStart);
u32 earlyCopyNext();
} // namespace testing

} // namespace recomp
