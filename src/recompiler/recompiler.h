// Public entry of the static recompiler: main.dol plus a release's texts in, C++ sources out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tkrc {

// Everything one recompilation needs; the texts are the ones the program carries for a release.
struct Input {
    std::vector<uint8_t> dol;  // the whole main.dol
    std::string version;       // game ID: "GTKE52", "GTKP52" or "GTKJ52"
    std::string symbols;       // symbol map
    std::string splits;        // splits; read only when versionMap is empty
    std::string hooks;         // hook list (hooks.txt)
    std::string versionMap;    // version map; empty for the US release
    // NaN results by the processor's rules (frA's NaN, then frB's, then frC's,
    // quieted, else the default NaN with its sign clear), at the cost of a test of
    // every arithmetic result. Off, a NaN's bits are the host's: the differential
    // tests and the fuzzers, which compare NaNs bit for bit, turn it on.
    bool exactNans = false;
};

// The generated module sources and the run's summary.
struct Output {
    std::vector<std::pair<std::string, std::string>> files;  // (name, text) in write order
    std::string summary;
    uint32_t functions = 0;  // rows of the function table
};

// Number of chunk files the function bodies are spread over.
inline constexpr int kChunks = 32;

// Recompiles main.dol; false with a one-line error when it cannot.
bool recompile(const Input& in, Output& out, std::string& error);

// "funcs.h", the chunk files and "func_table.cpp", in write order.
std::vector<std::string> outputFileNames();

}  // namespace tkrc
