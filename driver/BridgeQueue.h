// SPDX-License-Identifier: MIT
// The bridge's calls made on a thread of their own, so that the console's
// GUI thread never waits for Wine except where the operator sees it wait: a
// call that needs no answer is queued and returns at once, and a call that
// needs one waits for everything queued before it and then for itself.
#ifndef TARVIK_BRIDGEQUEUE_H
#define TARVIK_BRIDGEQUEUE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class BridgeQueue {
public:
    using Task = std::function<unsigned char()>;

    BridgeQueue();
    // Drops what is still queued; one task still running is cut short
    // (ChildProcess::abandon) rather than waited for.
    ~BridgeQueue();
    BridgeQueue(const BridgeQueue &) = delete;
    BridgeQueue &operator=(const BridgeQueue &) = delete;

    // Queues task and returns at once. A DriverBindingError that a queued
    // task raised is raised again by the next post or wait, before it queues.
    void post(Task task);
    // Queues task, waits for it and returns its result; raises its
    // DriverBindingError, or an earlier task's.
    unsigned char wait(Task task);

private:
    void work();
    void raisePending();

    // Guards every member below but worker_ (and lastResult_, written by the
    // worker only while a waiting caller waits for it, read by that caller
    // once done_ has told it so); changed_ is signalled under it when
    // tasks_, done_ or ending_ change.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Task> tasks_;
    bool running_ = false; // a task is being done
    bool ending_ = false;
    unsigned long long posted_ = 0;
    unsigned long long done_ = 0;
    unsigned char lastResult_ = 0;
    std::optional<std::string> error_;
    std::optional<std::string> waitedError_;
    std::thread worker_;
};

#endif
