/*
 * Runs a context builder on a new pthread with a CONTEXT_STACK_BYTES stack and joins it at once.
 * The job lives on the caller's stack and the thread writes its result into that job. This holds
 * up only because the caller joins the thread before it returns. If build throws, its text is
 * printed and the result stays empty. If the thread cannot be created, the system's error text is
 * returned.
 */
#include "main/app/context_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace vexa::app {

namespace {

// Shared by the caller and the thread; result stays nullopt when build throws.
struct ContextJob {
    std::function<context::AppContext()> build;
    std::optional<context::AppContext> result;
};

void* context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    // The name is set from inside the thread, on pthread_self().
    pthread_setname_np(pthread_self(), CONTEXT_THREAD_NAME);
    try {
        job->result = job->build();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed to build the application context: %s\n", error.what());
    }
    return nullptr;
}

}  // namespace

std::expected<std::optional<context::AppContext>, std::string> run_on_context_thread(
    std::function<context::AppContext()> build) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
    ContextJob job{std::move(build), std::nullopt};
    pthread_t thread;
    // pthread_create returns an error number rather than setting errno, so that number goes to
    // strerror.
    const int rc = pthread_create(&thread, &attr, context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    // The join must come before the return: the thread holds &job until it ends.
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

}  // namespace vexa::app
