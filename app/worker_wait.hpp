#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

// Runs `work` on a thread of its own while the calling (GUI) thread calls `between` and sleeps 50 ms, until
// the work has ended. The thread is always joined before the result, or the error the work raised, comes
// back, also when `between` throws.
template <typename Result>
Result run_on_worker(std::function<Result()> work, const std::function<void()>& between)
{
    std::packaged_task<Result()> task(std::move(work));
    std::future<Result> future = task.get_future();
    std::thread worker(std::move(task));
    try {
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            between();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (...) {
        worker.join();
        throw;
    }
    worker.join();
    return future.get();
}
