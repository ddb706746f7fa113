#include "page/runtime.hpp"

#include <algorithm>
#include <stdexcept>

namespace oskavel_desktop::runtime {

LostWork lost_by_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return LostWork{std::string("the work ended by a fatal error: ") + e.what()};
    } catch (...) {
        return LostWork{"the work ended by a fatal error of unknown kind"};
    }
}

LostWork lost_by_cancellation() { return LostWork{"the work was cancelled before it ran", errors::Code::Cancelled}; }

errors::Failure LostWork::failure(std::string_view lead) const {
    return errors::Failure(code, std::string(lead) + description);
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : options_(options) {
    std::size_t count = options_.task_threads;
    if (count == 0) count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
    options_.max_blocking_threads = std::max<std::size_t>(options_.max_blocking_threads, 1);
    task_threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) task_threads_.emplace_back([this] { task_loop(); });
}

Runtime::~Runtime() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // Work that never started is told so; its continuation still runs, so a command replies.
    std::deque<std::unique_ptr<BlockingJob>> unstarted;
    unstarted.swap(blocking_);
    lock.unlock();
    for (auto& job : unstarted) {
        job->cancel();
        job.reset();
        lock.lock();
        finish_one(lock);
        lock.unlock();
    }
    lock.lock();
    blocking_ready_.notify_all();
    changed_.wait(lock, [this] { return running_workers() == 0; });
    reap_finished_workers(lock);
    // Continuations of the work above may still be queued: let the task threads drain them.
    changed_.wait(lock, [this] { return outstanding_ == 0; });
    tasks_stopping_ = true;
    tasks_ready_.notify_all();
    lock.unlock();
    for (auto& thread : task_threads_) thread.join();
}

void Runtime::spawn(std::move_only_function<void()> task) {
    std::lock_guard hold(mutex_);
    ++outstanding_;
    tasks_.push_back(std::move(task));
    tasks_ready_.notify_one();
}

void Runtime::submit_blocking(std::unique_ptr<BlockingJob> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        job->cancel();
        return;
    }
    ++outstanding_;
    blocking_.push_back(std::move(job));
    reap_finished_workers(lock);
    // Idle workers that have not woken yet still count as idle: each takes one queued job.
    if (idle_workers_ >= blocking_.size()) {
        blocking_ready_.notify_one();
        return;
    }
    blocking_ready_.notify_one();
    if (running_workers() >= options_.max_blocking_threads) return;  // a busy worker takes it when free
    auto self = workers_.emplace(workers_.end());
    try {
        self->thread = std::thread([this, self] { worker_loop(self); });
    } catch (...) {
        // No new thread: the job stays queued for the workers there are. With none at all it
        // could never run, so it is reported lost instead.
        workers_.erase(self);
        if (workers_.empty()) {
            auto stranded = std::move(blocking_.back());
            blocking_.pop_back();
            lock.unlock();
            stranded->cancel();
            lock.lock();
            finish_one(lock);
        }
    }
}

void Runtime::task_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        tasks_ready_.wait(lock, [this] { return !tasks_.empty() || tasks_stopping_; });
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
        }
        task = nullptr;  // captures go before the task counts as done
        lock.lock();
        finish_one(lock);
    }
}

void Runtime::worker_loop(std::list<Worker>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_workers_;
        const bool woken = blocking_ready_.wait_for(lock, options_.blocking_keep_alive,
                                                    [this] { return !blocking_.empty() || stopping_; });
        --idle_workers_;
        if (!woken || blocking_.empty()) break;
        auto job = std::move(blocking_.front());
        blocking_.pop_front();
        lock.unlock();
        job->run();  // never throws: the job catches the work's exceptions itself
        job.reset();
        lock.lock();
        finish_one(lock);
    }
    self->finished = true;
    changed_.notify_all();
}

void Runtime::reap_finished_workers(std::unique_lock<std::mutex>&) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished) {
            // A finished worker has done its last touch of shared state; joining only waits for
            // its thread to return.
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t Runtime::running_workers() const {
    return static_cast<std::size_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.finished; }));
}

void Runtime::finish_one(std::unique_lock<std::mutex>&) {
    if (--outstanding_ == 0) changed_.notify_all();
}

void Runtime::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return outstanding_ == 0; });
}

}  // namespace oskavel_desktop::runtime
