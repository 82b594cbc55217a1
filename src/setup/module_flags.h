// The compiler and linker options of every game module. They enter the module
// key, so the module build and the tests' module builder take them from here.
#pragma once

#include <string>
#include <vector>

namespace setup {

// clang++ options of each module source (besides -I, -c and -o).
inline const std::vector<std::string> kClangFlags = {
    "--target=x86_64-pc-linux-gnu",
    "-std=c++20",
    "-O2",
    "-ffreestanding",
    "-nostdinc",
    "-fno-exceptions",
    "-fno-rtti",
    "-fno-threadsafe-statics",
    "-fno-math-errno",
    "-fno-stack-protector",
    "-funwind-tables",
    "-Wno-unused-label",
    "-Wno-unused-variable",
    // A shared object whose only visible symbol is tk_module_init.
    "-fPIC",
    "-fvisibility=hidden",
};

// ld.lld options of the module link (besides -o and the objects). -Bsymbolic
// binds the module's own symbols inside it; --eh-frame-hdr lets the unwinder
// find the module's frames when a guest thread's exit passes through
// translated code.
inline const std::vector<std::string> kLinkFlags = {
    "-shared", "-Bsymbolic", "--eh-frame-hdr", "--no-undefined", "-nostdlib", "--gc-sections",
};

} // namespace setup
