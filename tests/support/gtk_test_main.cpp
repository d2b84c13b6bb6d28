// The entry of a test program that opens the program's window: GTK on X11 and the web engine's
// texts in the page's language (as the program sets them up), a configuration directory and a
// per-user data folder of its own for the program under test (the key of its protected saves
// lives there), then the tests.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "context/page_look.hpp"
#include "platform/temp_dir.hpp"
#include "platform/webkit/engine_language.hpp"

int main(int argc, char** argv) {
    std::optional<vexa::platform::TempDir> data(std::in_place);
    ::setenv("XDG_DATA_HOME", data->path().c_str(), 1);
    vexa::platform::use_engine_language(
        vexa::context::read_page_look(vexa::context::embedded_page_assets()).language.value_or(""));
    gdk_set_allowed_backends("x11,*");
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    std::optional<vexa::platform::TempDir> config(std::in_place);
    ::setenv("VEXA_ROOM_CONFIG_DIR", config->path().c_str(), 1);
    const int status = RUN_ALL_TESTS();
    config.reset();
    data.reset();
    // The program's threads still hold its state: end without running destructors under them, as
    // the program itself does.
    std::fflush(nullptr);
    std::_Exit(status);
}
