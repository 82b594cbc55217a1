// The queue of tasks for the main thread.
#include "port/main_thread_tasks.h"

#include "easel/window.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace port {

namespace {
struct Queue {
    std::mutex mu; // leaf lock; tasks run outside it
    std::vector<std::function<void()>> tasks;
};
Queue& queue() {
    static Queue* q = new Queue; // detached threads may post while the process exits
    return *q;
}
std::atomic<bool> gServed{false};
} // namespace

void postMainThreadTask(std::function<void()> task) {
    Queue& q = queue();
    {
        std::lock_guard<std::mutex> g(q.mu);
        q.tasks.push_back(std::move(task));
    }
    // A paused window's loop sleeps until an event comes; the task alone would wait for the next one.
    easel::window::wake();
}

size_t runMainThreadTasks() {
    gServed.store(true, std::memory_order_relaxed);
    std::vector<std::function<void()>> ready;
    {
        Queue& q = queue();
        std::lock_guard<std::mutex> g(q.mu);
        ready.swap(q.tasks);
    }
    for (auto& t : ready) t();
    return ready.size();
}

bool mainThreadTasksServed() { return gServed.load(std::memory_order_relaxed); }

} // namespace port
