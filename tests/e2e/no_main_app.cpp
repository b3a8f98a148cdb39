// The program built with a configuration that lacks the "main" window record,
// to show how start-up fails.
#include "shell/gtk/shell_main.hpp"

int main(int argc, char** argv) {
  velmora::lib::StartupSteps steps;
  steps.adjust_context = [](velmora::config::AppContext& context) {
    context.config.windows.clear();
  };
  return velmora::shell::gtk::shell_main(argc, argv, steps);
}
