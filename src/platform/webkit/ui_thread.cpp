#include "platform/webkit/ui_thread.hpp"

#include <glib.h>

namespace vexa::platform {

namespace {

using Task = std::function<void()>;

// A boxed task that runs once; the source frees it.
gboolean run_task(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}
void drop_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void UiThread::post(Task task) const {
    // An idle source rather than g_main_context_invoke: the latter runs at once when the caller
    // owns the context, which would let a later event overtake earlier queued ones.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)), drop_task);
}

void UiThread::post_after(std::chrono::milliseconds delay, Task task) const {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task, new Task(std::move(task)),
                       drop_task);
}

}  // namespace vexa::platform
