// The entry point of kvfix: options, the choice of mode and single-file mode.
#ifndef KVFIX_CLI_KVFIX_H_
#define KVFIX_CLI_KVFIX_H_

// Runs kvfix on a command line; returns the process exit status (one of
// cli/exit_status.h).
int RunKvfix(int argc, char** argv);

#endif  // KVFIX_CLI_KVFIX_H_
