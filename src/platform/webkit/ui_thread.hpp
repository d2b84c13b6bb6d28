#pragma once
// Carrying work to the GTK UI thread.
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

namespace vexa::platform {

class UiThread {
public:
    // The thread that constructs this object is the UI thread.
    UiThread() : id_(std::this_thread::get_id()) {}

    bool is_current() const { return std::this_thread::get_id() == id_; }

    // Queues `task` for the UI thread and returns at once; tasks run in the order queued.
    void post(std::function<void()> task) const;
    // Queues `task` for the UI thread once `delay` has passed.
    void post_after(std::chrono::milliseconds delay, std::function<void()> task) const;

    // Runs `work` on the UI thread and waits for its result; in place when already there.
    template <class Work>
    std::invoke_result_t<Work> run(Work work) const {
        if (is_current()) return work();
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Work>()>>(std::move(work));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

private:
    std::thread::id id_;
};

}  // namespace vexa::platform
