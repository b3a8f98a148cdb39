/*
 * Program entry point: hands the process arguments to the GTK shell's start-up.
 */
#include "shell/gtk/shell_main.hpp"

int main(int argc, char** argv) { return velmora::shell::gtk::shell_main(argc, argv); }
