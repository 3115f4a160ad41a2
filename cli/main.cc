#include "cli/exit_status.h"
#include "cli/kvfix.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // The arguments in the encoding of the program's paths (UTF-8 on
  // Windows); without memory for them the run ends as for an option's text.
  if (!TakeCommandLine(&argc, &argv)) return kExitStopped;
  return RunKvfix(argc, argv);
}
