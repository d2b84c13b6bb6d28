// The entry of a test program that opens the program's window: GTK on X11 (as the program asks
// for), then the tests.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11,*");
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
