// Prints the cost of recomp::frame::guestGate on its uncontended path (a frame requested, no host
// hold), in nanoseconds per call, over several rounds; the best round is the figure.
#include "recomp/core/frame_gate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 50'000'000;
    const int rounds = 5;

    // A game that runs one frame for as long as the measurement takes.
    std::atomic<bool> started{false}, done{false};
    recomp::frame::start([&] {
        started = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::thread main([] { recomp::frame::runLockstepFrame(); });
    while (!started) std::this_thread::yield();

    double best = 1e30, sum = 0;
    for (int r = 0; r < rounds; r++) {
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < calls; i++) recomp::frame::guestGate();
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls;
        best = std::min(best, ns);
        sum += ns;
    }
    std::printf("guestGate uncontended: %.2f ns/call (best of %d rounds of %ld calls; mean %.2f ns)\n", best, rounds,
                calls, sum / rounds);
    done = true;
    main.join();
    return 0;
}
