// The asynchronous runtime behind the asynchronous commands: a few task threads that run short
// steps (reading arguments, preparing a run, replying), and a pool of blocking worker threads for
// the work that may take long (catalog paging, previews, scan set-up, copy loops). A task that
// hands work to the pool does not wait on a thread: it names a continuation, which a task thread
// runs when the work has ended. So any number of commands can be in flight while the window's
// event-loop thread stays free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/errors.hpp"

namespace oskavel_desktop::runtime {

// Blocking work that ended without a result: it was cancelled before it ran (the runtime was
// shutting down), or it ended by an exception. The description says which, with the exception's
// text; commands put it into their lost-worker message, with the code.
struct LostWork {
    std::string description;
    errors::Code code = errors::Code::Io;

    // The command's failure: `lead` (its lost-worker words) and the description.
    errors::Failure failure(std::string_view lead) const;
};

template <typename T>
using WorkResult = std::expected<T, LostWork>;

LostWork lost_by_exception(std::exception_ptr error);
LostWork lost_by_cancellation();

class Runtime {
public:
    struct Options {
        std::size_t task_threads = 0;  // 0: from the number of processors, between 2 and 8
        std::size_t max_blocking_threads = 64;
        // Idle pool threads end after this long; the pool starts new ones when work arrives.
        std::chrono::milliseconds blocking_keep_alive{10'000};
    };

    Runtime();
    explicit Runtime(Options options);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops: blocking work that has not started is reported to its continuation as cancelled,
    // work already running is waited for, and the continuations and tasks still queued run
    // before the threads end. The application leaves by ending the process and never waits
    // here; the headless driver and the tests do.
    ~Runtime();

    // Runs `task` on a task thread. An exception escaping it is swallowed: whoever must reply
    // catches its own.
    void spawn(std::move_only_function<void()> task);

    // Runs `work` on a pool thread, then `then` with its outcome on a task thread. Exceptions
    // thrown by `work` are caught and become LostWork; a lock of the application state that
    // `work` held while throwing stays poisoned (see base/sync.hpp).
    template <typename T>
    void spawn_blocking(std::move_only_function<T()> work, std::move_only_function<void(WorkResult<T>)> then);

    // Blocks until no task, continuation or blocking work is queued or running.
    void wait_idle();

private:
    struct BlockingJob {
        virtual ~BlockingJob() = default;
        virtual void run() = 0;     // on a pool thread
        virtual void cancel() = 0;  // instead of run, when shutting down
    };

    template <typename T>
    struct TypedJob final : BlockingJob {
        TypedJob(Runtime* owner, std::move_only_function<T()> work, std::move_only_function<void(WorkResult<T>)> then)
            : owner_(owner), work_(std::move(work)), then_(std::move(then)) {}

        void run() override {
            WorkResult<T> outcome = std::unexpected(lost_by_cancellation());
            try {
                if constexpr (std::is_void_v<T>) {
                    work_();
                    outcome = WorkResult<T>{};
                } else {
                    outcome = WorkResult<T>(work_());
                }
            } catch (...) {
                outcome = std::unexpected(lost_by_exception(std::current_exception()));
            }
            // Dropping the work's captures here, on the pool thread, releases what it held
            // (state clones, files) before the continuation replies.
            work_ = nullptr;
            deliver(std::move(outcome));
        }

        void cancel() override {
            work_ = nullptr;
            deliver(std::unexpected(lost_by_cancellation()));
        }

        void deliver(WorkResult<T> outcome) {
            owner_->spawn([then = std::move(then_), outcome = std::move(outcome)]() mutable {
                then(std::move(outcome));
            });
        }

        Runtime* owner_;
        std::move_only_function<T()> work_;
        std::move_only_function<void(WorkResult<T>)> then_;
    };

    struct Worker {
        std::thread thread;
        bool finished = false;
    };

    void submit_blocking(std::unique_ptr<BlockingJob> job);
    void task_loop();
    void worker_loop(std::list<Worker>::iterator self);
    void reap_finished_workers(std::unique_lock<std::mutex>& lock);
    void finish_one(std::unique_lock<std::mutex>& lock);
    std::size_t running_workers() const;  // under mutex_

    Options options_;
    std::mutex mutex_;
    std::condition_variable tasks_ready_;
    std::condition_variable blocking_ready_;
    std::condition_variable changed_;  // outstanding count, worker ends
    std::deque<std::move_only_function<void()>> tasks_;
    std::deque<std::unique_ptr<BlockingJob>> blocking_;
    std::vector<std::thread> task_threads_;
    std::list<Worker> workers_;
    std::size_t idle_workers_ = 0;
    std::size_t outstanding_ = 0;  // queued or running tasks and blocking jobs
    bool stopping_ = false;
    bool tasks_stopping_ = false;
};

template <typename T>
void Runtime::spawn_blocking(std::move_only_function<T()> work, std::move_only_function<void(WorkResult<T>)> then) {
    submit_blocking(std::make_unique<TypedJob<T>>(this, std::move(work), std::move(then)));
}

}  // namespace oskavel_desktop::runtime
