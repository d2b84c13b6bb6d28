/*
 * FakeWebWindow, FakeWebShell and FakeSessionLock implement the platform interfaces in memory,
 * each with its own mutex around its recorded state, so code under test can call from several
 * threads while the test reads. Tests set the public fields or call add_window and set first, then
 * read back scripts(), reloads(), exits() and timer_delays(). run_later only queues: tasks run
 * when the test calls fire_timers, so time moves only when the test says.
 */
#pragma once
// A web-view shell in memory, for tests: records scripts and exits, answers queries with set values.
#include <map>
#include <mutex>
#include <vector>

#include "platform/session_lock.hpp"
#include "platform/web_shell.hpp"

namespace vexa::platform {

class FakeWebWindow final : public WebWindow {
public:
    explicit FakeWebWindow(std::string label = "main", std::string url = "vexa://localhost/index.html")
        : label_(std::move(label)), url_(std::move(url)) {}

    std::string label() const override { return label_; }
    // script_outcome is read under the lock, but done is called after the lock is released and
    // before evaluate_script returns, so done may call back into this window without deadlocking
    // on the non-recursive mutex.
    void evaluate_script(std::string script, ScriptDone done = {}) override {
        std::expected<void, std::string> outcome;
        {
            std::lock_guard lock(mutex_);
            scripts_.push_back(std::move(script));
            outcome = script_outcome;
        }
        if (done) done(outcome);
    }
    void reload() override {
        std::lock_guard lock(mutex_);
        ++reloads_;
    }
    std::expected<std::string, std::string> current_url() override {
        std::lock_guard lock(mutex_);
        return url_;
    }
    // A non-empty fullscreen_error makes the call fail and leaves fullscreen unchanged.
    std::expected<void, std::string> set_fullscreen(bool enabled) override {
        std::lock_guard lock(mutex_);
        if (!fullscreen_error.empty()) return std::unexpected(fullscreen_error);
        fullscreen = enabled;
        return {};
    }
    std::expected<bool, std::string> is_fullscreen() override { return locked(fullscreen); }
    // A non-empty state_error fails both this query and is_minimized; is_fullscreen is not
    // affected.
    std::expected<bool, std::string> is_visible() override { return query(visible); }
    std::expected<bool, std::string> is_minimized() override { return query(minimized); }
    std::expected<Point, std::string> outer_position() override { return locked(position); }
    std::expected<Size, std::string> outer_size() override { return locked(size); }
    // monitor_error wins over monitor; a monitor set to nullopt gives success with no area.
    std::expected<std::optional<MonitorArea>, std::string> current_monitor() override {
        std::lock_guard lock(mutex_);
        if (!monitor_error.empty()) return std::unexpected(monitor_error);
        return monitor;
    }
    std::optional<double> scale_factor() override { return locked(scale); }
    std::optional<std::uint64_t> native_window_id() override { return locked(window_id); }

    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    int reloads() const {
        std::lock_guard lock(mutex_);
        return reloads_;
    }
    void set_url(std::string url) {
        std::lock_guard lock(mutex_);
        url_ = std::move(url);
    }

    // Set directly by tests before the code under test runs.
    std::expected<void, std::string> script_outcome;
    std::string fullscreen_error;
    std::string monitor_error;
    std::string state_error;  // makes the visibility and minimised queries fail
    bool fullscreen = false;
    bool visible = true;
    bool minimized = false;
    Point position{10, 20};
    Size size{1120, 800};
    std::optional<MonitorArea> monitor = MonitorArea{{0, 0}, {1920, 1080}};
    std::optional<double> scale = 1.0;
    std::optional<std::uint64_t> window_id = 0x3a00007;

private:
    // Returns a copy taken under the lock, so the value is read whole even while another locked
    // call writes it.
    template <class T>
    T locked(const T& value) const {
        std::lock_guard lock(mutex_);
        return value;
    }
    std::expected<bool, std::string> query(const bool& value) const {
        std::lock_guard lock(mutex_);
        if (!state_error.empty()) return std::unexpected(state_error);
        return value;
    }

    mutable std::mutex mutex_;
    std::string label_;
    std::string url_;
    std::vector<std::string> scripts_;
    int reloads_ = 0;
};

class FakeWebShell final : public WebShell {
public:
    // A label with no window gives nullptr; remove_window makes a label unknown again.
    std::shared_ptr<WebWindow> find_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return nullptr;
        return it->second;
    }
    void exit(int status) override {
        std::lock_guard lock(mutex_);
        exits_.push_back(status);
    }

    // The delay is only recorded, for timer_delays, and never waited on.
    void run_later(std::chrono::milliseconds delay, std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        timers_.push_back({delay, std::move(task)});
    }
    // Runs the tasks handed to run_later so far, in order; gives how many ran.
    std::size_t fire_timers() {
        // The queue is swapped out under the lock and run outside it, so a task may call
        // run_later; the task it queues waits for the next fire_timers call.
        std::vector<Timer> due;
        {
            std::lock_guard lock(mutex_);
            due.swap(timers_);
        }
        for (auto& timer : due) timer.task();
        return due.size();
    }
    std::vector<std::chrono::milliseconds> timer_delays() const {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::milliseconds> out;
        for (const auto& timer : timers_) out.push_back(timer.delay);
        return out;
    }

    // A window already under this label is replaced; the concrete type is returned so the test can
    // set its public fields.
    std::shared_ptr<FakeWebWindow> add_window(std::string label = "main") {
        auto window = std::make_shared<FakeWebWindow>(label);
        std::lock_guard lock(mutex_);
        windows_[label] = window;
        return window;
    }
    void remove_window(const std::string& label) {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
    }
    std::vector<int> exits() const {
        std::lock_guard lock(mutex_);
        return exits_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeWebWindow>> windows_;
    std::vector<int> exits_;
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> task;
    };
    std::vector<Timer> timers_;
};

// query returns unknown until a test calls set.
class FakeSessionLock final : public SessionLock {
public:
    SessionLockState query() override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void set(SessionLockState state) {
        std::lock_guard lock(mutex_);
        state_ = state;
    }

private:
    std::mutex mutex_;
    SessionLockState state_ = SessionLockState::unknown;
};

}  // namespace vexa::platform
