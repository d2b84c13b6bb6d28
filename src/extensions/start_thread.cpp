/*
 * Starts `body` on a detached thread and answers false instead of throwing when the thread cannot
 * be created.
 */
#include <system_error>
#include <thread>

#include "extensions/component_services.hpp"

namespace vexa::extensions {

bool start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace vexa::extensions
