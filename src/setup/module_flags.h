// The compiler and linker options of every game module. They enter the module
// key, so the module build and the tests' module builder take them from here.
#pragma once

#include <string>
#include <vector>

#include "recomp/core/cpu_features.h"

namespace setup {

// clang++ options of each module source that do not depend on the machine
// (besides -I, -c and -o). -ffp-contract=off: the compiler fuses no multiply
// and add on its own; only the guest's fused instructions are fused.
// -fno-vectorize: clang 19's loop vectorizer (and 16's, with AVX2) moves the
// loads of a loop counted to a constant above the stores of the rounds before
// where the loop stores a word and then a halfword where it loads a halfword,
// stepped by 2 (or a halfword and a byte, stepped by 1): the load misses what
// the last round stored. It does so at -O2 as well as in the cold copies, which
// are compiled for size; translated code gives it hardly a loop to widen.
inline const std::vector<std::string> kBaseClangFlags = {
    "--target=x86_64-pc-linux-gnu",
    "-std=c++20",
    "-O2",
    "-fno-vectorize",
    "-ffreestanding",
    "-nostdinc",
    "-fno-exceptions",
    "-fno-rtti",
    "-fno-threadsafe-statics",
    "-fno-math-errno",
    "-ffp-contract=off",
    "-fno-stack-protector",
    "-funwind-tables",
    "-Wno-unused-label",
    "-Wno-unused-variable",
    // A shared object whose only visible symbol is tk_module_init.
    "-fPIC",
    "-fvisibility=hidden",
};

// The options of a module built for a processor with these kCpu* extensions:
// the base list, then one -m flag per extension.
inline std::vector<std::string> clangFlagsFor(recomp::u32 cpuFeatures) {
    std::vector<std::string> flags = kBaseClangFlags;
    for (const recomp::CpuFeature& f : recomp::kCpuFeatureTable)
        if (cpuFeatures & f.bit) flags.push_back(f.clangFlag);
    return flags;
}

// The module is compiled on the machine that runs it, for its processor.
inline const std::vector<std::string> kClangFlags = clangFlagsFor(recomp::hostCpuFeatures());

// ld.lld options of the module link (besides -o and the objects). -Bsymbolic
// binds the module's own symbols inside it; --eh-frame-hdr lets the unwinder
// find the module's frames when a guest thread's exit passes through
// translated code.
inline const std::vector<std::string> kLinkFlags = {
    "-shared", "-Bsymbolic", "--eh-frame-hdr", "--no-undefined", "-nostdlib", "--gc-sections",
};

} // namespace setup
