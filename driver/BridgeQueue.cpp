// SPDX-License-Identifier: MIT
// One worker thread, a queue of tasks in the order the console made its
// calls, and the results and errors handed back to the caller that waits.
#include "driver/BridgeQueue.h"

#include "driver/ChildProcess.h"
#include "driver/DriverBindingError.h"

#include <utility>

BridgeQueue::BridgeQueue() : worker_(&BridgeQueue::work, this) {}

BridgeQueue::~BridgeQueue()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        tasks_.clear();
        // A console that ends does not wait for a prefix to be made or for
        // a call nobody waits for.
        if (running_)
            ChildProcess::abandon();
        changed_.notify_all();
    }
    worker_.join();
}

void BridgeQueue::raisePending()
{
    if (error_)
        throw DriverBindingError(*std::exchange(error_, std::nullopt));
}

void BridgeQueue::post(Task task)
{
    std::lock_guard<std::mutex> lock(mutex_);
    raisePending();
    tasks_.push_back(std::move(task));
    ++posted_;
    changed_.notify_all();
}

unsigned char BridgeQueue::wait(Task task)
{
    std::unique_lock<std::mutex> lock(mutex_);
    raisePending();
    // The result and error of this task alone: the worker notes them for the
    // task whose number is awaited.
    tasks_.emplace_back([this, task = std::move(task)] {
        try {
            lastResult_ = task();
        } catch (const DriverBindingError &failure) {
            std::lock_guard<std::mutex> inner(mutex_);
            waitedError_ = failure.what();
        }
        return lastResult_;
    });
    const unsigned long long number = ++posted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_ >= number || ending_; });
    if (waitedError_)
        throw DriverBindingError(*std::exchange(waitedError_, std::nullopt));
    // An earlier queued task that failed is told now, to the caller that
    // waited for it.
    raisePending();
    return lastResult_;
}

void BridgeQueue::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
        if (ending_)
            return;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
        lock.unlock();
        std::optional<std::string> failure;
        try {
            task();
        } catch (const DriverBindingError &error) {
            failure = error.what();
        }
        lock.lock();
        running_ = false;
        if (failure && !error_)
            error_ = std::move(failure);
        ++done_;
        changed_.notify_all();
    }
}
