// The process entry of the node program.
#include "pellan/main_entry.h"

int main(int argc, char** argv) { return pellan::ProcessMain(argc, argv); }
