/*
 * Checks run_on_context_thread from inside the builder: the thread's name, its stack size and that
 * it is not the caller's thread. A second test shows that a builder which throws still yields a
 * started thread, with no context.
 */
#include "main/app/context_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace vexa::app {
namespace {

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
    std::string name;
    std::size_t stack = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    const auto built = run_on_context_thread([&] {
        // Sixteen bytes hold the 15-character maximum name plus the terminating NUL.
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        // The check below is "at least" because the system may round the requested stack size up.
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(caller, pthread_self());
        return context::build_app_context(context::PageAssets{});
    });
    ASSERT_TRUE(built);
    ASSERT_TRUE(built->has_value());
    EXPECT_EQ((*built)->configuration.version, "0.9.6");
    EXPECT_TRUE(other_thread);
    EXPECT_EQ(name, "vexa-context");
    EXPECT_GE(stack, CONTEXT_STACK_BYTES);
}

TEST(ContextThread, ABuildThatThrowsGivesNoContext) {
    // The outer expected holds a value because the thread did start; the inner optional is empty
    // because build threw.
    const auto built = run_on_context_thread([]() -> context::AppContext { throw std::runtime_error("bad version"); });
    ASSERT_TRUE(built);
    EXPECT_FALSE(built->has_value());
}

}  // namespace
}  // namespace vexa::app
