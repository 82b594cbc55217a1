// Work that other threads hand to the main thread (settings changes that must be made and saved
// there), run by the main loop once per frame.
#pragma once

#include <cstddef>
#include <functional>

namespace port {

// Queues a task for the main thread and wakes a main loop that waits for window events; callable from
// any thread.
void postMainThreadTask(std::function<void()> task);
// Runs the tasks queued so far, in order; on the main thread. Returns how many ran.
size_t runMainThreadTasks();
// Whether a loop on the main thread has run the queue: before that a posted task waits indefinitely.
bool mainThreadTasksServed();

} // namespace port
