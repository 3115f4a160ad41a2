// The tool's fixed texts as the end-to-end tests expect them.
#ifndef KVFIX_TESTS_E2E_EXPECTED_TEXT_H_
#define KVFIX_TESTS_E2E_EXPECTED_TEXT_H_

#include <string>

// Printed for options that name no complete task or cannot be accepted. The tests compare it
// whole, so a change of the tool's wording has to be made here too.
inline const std::string kLongUsage =
    "Usage: kvfix {-a path_to_mailbox [-p path_to_attach_dir] | -f path_to_messages.kvb -p path_to_attach_dir } "
    "[-d] [-h]\n";

// The answer to -h alone; the text for --help begins with it.
inline const std::string kHelp =
    "Usage: kvfix {-a path [-p path]|-f filename -p path} [-d] [-h]\n"
    "Options:\n"
    "   -a path                   - path to Kelvane mailbox directory\n"
    "   -f                        - path and filename of Kelvane mail database (*.kvb file)\n"
    "   -p                        - path to directory with attaches\n"
    "   -d                        - debug mode\n"
    "   -h                        - this help\n";

#endif  // KVFIX_TESTS_E2E_EXPECTED_TEXT_H_
