#pragma once
// Sharing one large piece of work out to a few threads for its duration: the loading and saving
// of a user's file list, where a million entries lie at places in memory that follow no order and
// one thread would wait for each of them in turn.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace KoviUtils {

// How many threads a piece of work of `items` items uses: one for every `perThread` items, at
// least one, at most the processors (and `most`).
inline unsigned workersFor(std::size_t items, std::size_t perThread, unsigned most = 16)
{
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp<std::size_t>(items / std::max<std::size_t>(perThread, 1), 1,
                                                         std::min(processors, std::max(most, 1u))));
}

// Runs work(worker) on up to `count` threads, the calling thread being worker 0, and returns once
// all have returned. The work must divide itself (each worker takes the next piece until none is
// left), so that a thread that cannot be started costs only time. The first exception sets `stop`,
// at which the others are to end at their next look, and passes on once all have returned, the
// calling thread's first.
template <class Work>
void runWorkers(unsigned count, std::atomic<bool>& stop, Work&& work)
{
    count = std::max(count, 1u);
    std::vector<std::exception_ptr> errors(count);
    const auto guarded = [&](unsigned worker) {
        try {
            work(worker);
        } catch (...) {
            errors[worker] = std::current_exception();
            stop = true;
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(count - 1);
    for (unsigned worker = 1; worker < count; ++worker) {
        try {
            threads.emplace_back(guarded, worker);
        } catch (const std::system_error&) {
            break;
        }
    }
    guarded(0);
    for (auto& thread : threads)
        thread.join();
    for (const auto& error : errors) {
        if (error)
            std::rethrow_exception(error);
    }
}

} // namespace KoviUtils
