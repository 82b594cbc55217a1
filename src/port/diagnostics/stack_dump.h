// Stack dumps of every other thread of the process, for hang reports.
#pragma once

#include <sys/types.h>

namespace port {

// Prints every other thread's stack on stderr under a title.
void dumpAllThreadStacks(const char* title);
// One thread's stack: the thread captures its own frames in a signal handler; false when it did not answer.
bool dumpThreadStack(pid_t tid);

} // namespace port
