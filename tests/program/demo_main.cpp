// The demo and test build of the program: the page embeds the demo market's trust list and address,
// and a test can drive the window through the automation socket.
#include "automation.hpp"
#include "main/app/program.hpp"

int main(int argc, char** argv) {
    vexa::app::run_program(argc, argv, {.after_setup = [](vexa::app::Application&) { vexa::testing::start_automation(); }});
}
