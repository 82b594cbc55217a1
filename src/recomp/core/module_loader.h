// Loading the game module and handing it the runtime's service table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "recomp/module_abi.h"

namespace recomp {

// Loads the module, calls tk_module_init with the process-lifetime table and
// keeps its tables. Guest memory, time base, trace and watch must be set up
// first (the module copies them once). On failure error holds one line.
bool loadGameModule(const std::filesystem::path& path, std::string& error);
// The same for the file behind an open descriptor (bytes a caller has
// checked), so nothing put at the path afterwards is loaded; `path` names the
// module in error texts. The descriptor must stay open for the life of the
// process.
bool loadGameModuleFromDescriptor(int fd, const std::filesystem::path& path, std::string& error);

// Fills a table from the runtime's current state.
void fillRuntimeApi(RuntimeApi& api);

// Makes tables the loaded module without loading a library.
void setGameModule(const GameModule* module);

// The loaded module's tables, or null.
const GameModule* gameModule();

// Entries of the table that adapt runtime functions to its signatures.
[[noreturn]] void apiCallMissing(Ctx& c, u32 addr);
[[noreturn]] void apiUnimplemented(Ctx& c, u32 addr, u32 insn);
u32 apiMfspr(Ctx& c, u32 spr);
void apiMtspr(Ctx& c, u32 spr, u32 value);
u32 apiMftb(Ctx& c, u32 tbr);
double apiFma(double a, double b, double c);
double apiTrunc(double v);
double apiNearbyint(double v);
double apiSqrt(double v);

namespace testing {
// Hands modules this set of kCpu* extensions as the processor's (nullopt: the real one).
void setHostCpuFeatures(std::optional<u32> features);
} // namespace testing

} // namespace recomp
