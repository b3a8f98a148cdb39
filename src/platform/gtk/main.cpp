/*
 * Hands the command line to the GTK shell's startup and returns its exit status.
 */
#include "platform/gtk/shell_main.hpp"

int main(int argc, char** argv) { return velmora::platform::gtk::shell_main(argc, argv); }
