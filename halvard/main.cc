#include "halvard/launch.h"

// The shipped service runs with the deadlines of utils/limits.h; nothing
// on its command line or in its environment changes them.
int main(int argc, char** argv) { return halvard::RunProgram(argc, argv, halvard::Deadlines{}); }
