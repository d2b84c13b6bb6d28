#include "platform/webkit/ui_thread.hpp"

#include <glib.h>

namespace vexa::platform {

void UiThread::post(std::function<void()> task) const {
    auto* boxed = new std::function<void()>(std::move(task));
    // An idle source rather than g_main_context_invoke: the latter runs at once when the caller
    // owns the context, which would let a later event overtake earlier queued ones.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vexa::platform
