#include "package/native/compiled/threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaly::additions::compiled {

namespace {

std::atomic<int> threads{1};

// Below this many operations per thread, waking a thread costs more than it saves.
constexpr double kWorkPerThread = 2e5;

// Work shared out already runs its inner loops on the thread it was given.
thread_local bool sharing = false;

// Threads started once and woken for each piece of shared work, so that a training run does not
// start thousands of them (and their memory comes back warm).
class WorkerPool {
public:
    // Runs part(0) here and part(1) .. part(parts - 1) on the workers, and waits for all.
    void run(std::size_t parts, const std::function<void(std::size_t)>& part) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (workers_.size() < parts - 1) {
                const std::size_t index = workers_.size() + 1;
                workers_.emplace_back([this, index] { serve(index); });
            }
            job_ = &part;
            parts_ = parts;
            waiting_ = parts - 1;
            ++generation_;
        }
        wake_.notify_all();
        part(0);
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [this] { return waiting_ == 0; });
        job_ = nullptr;
    }

    // One piece of shared work at a time: a caller that finds the pool busy works alone.
    std::mutex& user() { return user_; }

private:
    void serve(std::size_t index) {
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t)>* job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                if (index >= parts_) continue;
                job = job_;
            }
            (*job)(index);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                --waiting_;
            }
            finished_.notify_one();
        }
    }

    std::mutex user_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread> workers_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t parts_ = 0, waiting_ = 0;
    std::uint64_t generation_ = 0;
};

// Never destroyed: its threads wait until the process ends. A child made by fork() has none of
// them, so it starts a pool of its own; the copy of the parent's is set aside, untouched.
WorkerPool* pool = nullptr;
std::vector<WorkerPool*>* setAside = nullptr;
std::once_flag registered;

WorkerPool& workerPool() {
    std::call_once(registered, [] {
        pool = new WorkerPool();
        setAside = new std::vector<WorkerPool*>();
        pthread_atfork(nullptr, nullptr, [] {
            setAside->push_back(pool);
            pool = new WorkerPool();
        });
    });
    return *pool;
}

}  // namespace

void setThreadCount(int count) { threads.store(std::max(1, count)); }

int threadCount() { return threads.load(); }

void parallelFor(std::size_t count, double costPerItem,
                 const std::function<void(std::size_t, std::size_t)>& body) {
    const double work = static_cast<double>(count) * costPerItem;
    const auto useful = static_cast<std::size_t>(std::max(1.0, work / kWorkPerThread));
    const std::size_t parts =
        std::min({static_cast<std::size_t>(threadCount()), useful, std::max<std::size_t>(count, 1)});
    if (parts <= 1 || sharing) {
        body(0, count);
        return;
    }
    WorkerPool& workers = workerPool();
    std::unique_lock<std::mutex> alone(workers.user(), std::try_to_lock);
    if (!alone.owns_lock()) {
        body(0, count);
        return;
    }
    std::vector<std::exception_ptr> failures(parts);
    workers.run(parts, [&](std::size_t part) {
        const bool outer = sharing;
        sharing = true;
        try {
            body(count * part / parts, count * (part + 1) / parts);
        } catch (...) {
            failures[part] = std::current_exception();
        }
        sharing = outer;
    });
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace tessaly::additions::compiled
