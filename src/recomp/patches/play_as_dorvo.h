// Playing as the hero's brother: his unused model from the disc drawn wherever the game draws the
// hero's model, or given to player 2 of the two-player mode.
#pragma once

#include "recomp/ctx.h"

#include <cstdint>
#include <span>
#include <string>

namespace recomp {

// After the game set up a model registry entry (its address).
void dorvoModelSwap(Ctx& c, u32 entry);
// Once per game frame: player 2's model instance gets or gives back the brother's model.
void dorvoPlayer2Frame(Ctx& c);
// The brother model built for a hero model (one with the early model's skeleton), 0 when the model
// is not the hero's or none was built.
u32 registerDorvoModel(Ctx& c, u32 model);
bool isDorvoModel(u32 model);
// Builds the brother's model with a sampler table for a hero model with that many samplers.
u32 buildDorvoModel(Ctx& c, u16 heroSamplers);
void hookDorvoMorphs(Ctx& c); // replaces "fn_8005C760"
// Why the model file's tables do not fit the file, or empty when every table lies inside it.
std::string dorvoModelFileProblem(std::span<const uint8_t> file);

namespace testing {
// Forgets the file, the built models and the cached variables.
void resetDorvo();
// Answers whether a model is the hero's in place of the early model's skeleton (null: the skeleton
// again). The tests describe small hero models this way instead of the whole early model.
void setHeroModelTest(bool (*isHero)(u32 model));
} // namespace testing

} // namespace recomp
