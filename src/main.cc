// The program entry; the command line arrives with the start-up code.
#include "brova/log/log.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  brova::log::Info("Vimo node: nothing to run yet");
  return 0;
}
