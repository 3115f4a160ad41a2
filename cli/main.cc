#include "cli/kvfix.h"

int main(int argc, char** argv) { return RunKvfix(argc, argv); }
