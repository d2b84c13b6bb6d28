#pragma once
// What the program does when the web process behind the page ends without being asked to (a
// crash, the system's memory limit): the page is loaded again, unless that keeps happening.
#include <chrono>
#include <deque>
#include <memory>
#include <string_view>

#include "platform/clock.hpp"

namespace vexa::main {

struct AppState;

// The third end within a minute stops the program instead of loading the page once more.
inline constexpr int PAGE_PROCESS_ENDS_ALLOWED = 3;
inline constexpr std::chrono::seconds PAGE_PROCESS_ENDS_WINDOW{60};
// The status of a program that gave up on its page: that of every other fatal end.
inline constexpr int PAGE_PROCESS_GAVE_UP_STATUS = 101;
inline constexpr std::string_view PAGE_PROCESS_GAVE_UP_TEXT =
    "the page's web process ended unexpectedly 3 times within a minute; the program stops instead of loading the page again";

enum class PageProcessAnswer { reload, give_up };

// The ends seen lately. Pure: the caller brings the time.
class PageProcessEnds {
public:
    PageProcessAnswer record(platform::Instant now);

private:
    std::deque<platform::Instant> recent_;  // ends younger than the window, oldest first
};

// On the UI thread, when the main window's web process has ended: the running component is
// stopped, then the page is loaded again, so the user is back in a working lobby. Too many ends
// in a row end the program with a message on standard error and a failure status.
void on_page_process_ended(const std::shared_ptr<AppState>& state);

}  // namespace vexa::main
