// A guest made of host functions at fixed addresses under their US symbol names, for tests of game
// hooks: calls reach hooks as translated code's would (a registered hook first, else the body), the
// originals are callable by name, and every body call is recorded with its arguments.
#pragma once

#include "recomp/ctx.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace tktest {

// One call of a guest function's body: its name, r3 to r8, f1 to f8 and lr at entry.
struct FakeCall {
    std::string name;
    recomp::u32 r[6]; // r[0] is r3
    double f[9];      // f[1] to f[8]
    recomp::u32 lr;
};

class FakeGuest {
public:
    struct Symbol {
        const char* name;
        recomp::u32 addr;
        bool data = false; // a datum: a symbol without a function
        bool sdk = false;  // an SDK function: its body runs even when a replacement is registered
    };
    // Allocates guest memory and installs the symbols as the game module's tables. The runtime
    // indexes symbols once per process, so every call must name the same set (later calls only
    // return the guest).
    static FakeGuest& install(std::initializer_list<Symbol> symbols);

    // What the body of a function does after its call is recorded (default: nothing).
    void body(const char* name, std::function<void(recomp::Ctx&)> fn);
    // Calls of bodies so far.
    const std::vector<FakeCall>& calls() const { return calls_; }
    // The names of the calls so far, in order.
    std::vector<std::string> callNames() const;
    // Forgets bodies and calls and zeroes MEM1.
    void reset();
    // Whether body calls are recorded (on by default; benchmarks turn it off).
    void recording(bool on) { recording_ = on; }

    // Used by the trampolines.
    void run(unsigned slot, recomp::Ctx& c, bool original);

private:
    struct Fn {
        const char* name;
        recomp::u32 addr;
        bool sdk;
        std::function<void(recomp::Ctx&)> body;
    };
    std::vector<Fn> fns_;
    std::vector<FakeCall> calls_;
    bool recording_ = true;
};

} // namespace tktest
