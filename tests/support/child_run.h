// Running a function of the test in a forked child, for code that may fault or never end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace tktest {

struct ChildRun {
    std::string output;  // what the child wrote, as far as it came
    std::string stopped; // empty when the child ended normally; else what ended it
};

// Writes text back to the parent at once, so that a child that faults still shows how far it came.
using ChildWrite = std::function<void(std::string_view text)>;

// Runs fn in a forked child given `seconds` of wall time and returns what it wrote. A fault, an
// exit of its own or a run past the time ends only the child, and says so in `stopped`. With
// `timedFrom` the time counts from when the child has written that text: what comes before it (a
// slow start on a loaded machine) is not what the limit judges. With `doneAt` the run is over once the
// child has written that text: the child is ended there and reaped, its own end after it (a large
// process's teardown on a loaded machine) neither timed nor judged.
ChildRun runInChild(const std::function<void(const ChildWrite& write)>& fn, int seconds,
                    std::string_view timedFrom = {}, std::string_view doneAt = {});

// Runs fn in a forked child, waits for it and returns its exit code (-1 when a signal ended it).
int exitCodeInChild(const std::function<int()>& fn);

// Waits at most `seconds` for the forked child `pid` to end, kills it past that, and reaps it either way;
// whether it ended within the bound. Its wait status goes to `status`.
bool endedWithin(pid_t pid, int seconds, int* status);

} // namespace tktest
