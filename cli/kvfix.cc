#include "cli/kvfix.h"

#include <cstring>

#include "base/report.h"
#include "cli/exit_status.h"
#include "cli/mailbox.h"
#include "cli/repair_step.h"
#include "platform/alloc.h"
#include "platform/platform.h"

namespace {

// What the options gave; each text is a heap copy owned for the whole run.
struct RunSettings {
  bool mailboxFlag = false;
  HeapPtr<char> mailboxDir;
  HeapPtr<char> basePath;
  HeapPtr<char> attachDir;
  RepairExtras extras;  // -n and the long options
};

// The project's version, given by the build.
#ifndef KVFIX_VERSION
#error "KVFIX_VERSION must be defined by the build"
#endif

// What the scanner returns for the long options: values above every letter.
// --dry-run is taken as -n.
constexpr int kOptionHelp = 256;
constexpr int kOptionVersion = 257;
constexpr int kOptionNoProgress = 258;
constexpr int kOptionDryRun = 259;

const LongOption kLongOptions[] = {
    {"help", false, kOptionHelp},
    {"version", false, kOptionVersion},
    {"dry-run", false, kOptionDryRun},
    {"no-progress", false, kOptionNoProgress},
    {nullptr, false, 0},
};

// Returns a heap copy of text, or null.
char* CopyText(const char* text) {
  std::size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(AllocBytes(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

void PrintHelp() {
  ReportOut("Usage: kvfix {-a path [-p path]|-f filename -p path} [-d] [-h]\n");
  ReportOut("Options:\n");
  ReportOut("   -a path                   - path to Kelvane mailbox directory\n");
  ReportOut("   -f                        - path and filename of Kelvane mail database (*.kvb file)\n");
  ReportOut("   -p                        - path to directory with attaches\n");
  ReportOut("   -d                        - debug mode\n");
  ReportOut("   -h                        - this help\n");
}

// The block that --help adds after the help text.
void PrintLongOptionHelp() {
  ReportOut("Further options:\n");
  ReportOut("   -n, --dry-run             - show what a repair would change; write nothing\n");
  ReportOut("       --no-progress         - no progress line on a terminal\n");
  ReportOut("       --help                - this help\n");
  ReportOut("       --version             - print the version\n");
}

void PrintLongUsage() {
  ReportOut(
      "Usage: kvfix {-a path_to_mailbox [-p path_to_attach_dir] | -f path_to_messages.kvb -p path_to_attach_dir } "
      "[-d] [-h]\n");
}

// Outcome of the option scan: go on with the run, or end with a status.
struct ScanResult {
  bool endRun;
  int status;
};

// Scans the command line into *settings, handling each option as it comes.
ScanResult ScanOptions(int argc, char** argv, RunSettings* settings) {
  const char* argument = nullptr;
  int option;
  bool longError = false;
  while ((option = ScanLongOption(argc, argv, "f:p:hda:n", kLongOptions, &argument, &longError)) != -1) {
    if (longError) {
      // The scanner has printed its diagnostic. A long option is never
      // skipped: what was meant is not known, so nothing is done.
      PrintLongUsage();
      return {true, kExitDone};
    }
    switch (option) {
      case 'a':
        settings->mailboxFlag = true;
        settings->mailboxDir.reset(CopyText(argument));
        if (!settings->mailboxDir) return {true, kExitStopped};
        break;
      case 'f': {
        if (*argument == '\0') {
          ReportErr("Illegal file name: %s\n", argument);
          return {true, kExitDone};
        }
        settings->basePath.reset(CopyText(argument));
        if (!settings->basePath) return {true, kExitStopped};
        break;
      }
      case 'p':
        if (*argument == '\0') {
          ReportErr("Illegal file name: %s\n", argument);
          return {true, kExitDone};
        }
        settings->attachDir.reset(CopyText(argument));
        if (!settings->attachDir) return {true, kExitStopped};
        break;
      case 'd':
        SetDebugMode(true);
        break;
      case 'h':
        PrintHelp();
        return {true, kExitDone};
      case 'n':
      case kOptionDryRun:
        settings->extras.dryRun = true;
        break;
      case kOptionNoProgress:
        settings->extras.progress = false;
        break;
      case kOptionHelp:
        PrintHelp();
        PrintLongOptionHelp();
        return {true, kExitDone};
      case kOptionVersion:
        ReportOut("kvfix %s\n", KVFIX_VERSION);
        return {true, kExitDone};
      default:
        break;  // the scanner has printed its diagnostic
    }
  }
  return {false, kExitDone};
}

// Repairs the base of -f in place and returns the exit status. The base is
// reached through the folder that holds it.
int RunSingleFile(const RunSettings& settings) {
  const char* basePath = settings.basePath.get();
  if (RefuseCurrentDirectory()) return kExitFileNotRepaired;
  Folder* folder = OpenFolderOf(basePath);
  if (folder == nullptr) {
    if (IsNoMemory(LastErrorCode())) {
      ReportOut("Can't alloc memory for the folder of %s\n", basePath);
    } else {
      ReportOut("File %s not found\n", basePath);
    }
    return kExitFileNotRepaired;
  }
  const RepairOutcome outcome = RepairInPlace(folder, basePath, settings.attachDir.get());
  CloseFolder(folder);
  switch (outcome) {
    case RepairOutcome::kReplaced: return kExitFileRepaired;
    case RepairOutcome::kNoMemory: return kExitStopped;  // as for an option's text: no line
    case RepairOutcome::kNotReplaced:
    case RepairOutcome::kCopyChanged:
    case RepairOutcome::kPassFailed: return kExitFileNotRepaired;
  }
  return kExitFileNotRepaired;
}

}  // namespace

int RunKvfix(int argc, char** argv) {
  // Before anything else: no file of the run may get a standard descriptor,
  // and a file-size limit makes writes fail instead of ending the run.
  OpenNullOnClosedStandardFiles();
  IgnoreFileSizeLimitSignal();
  RunSettings settings;
  ScanResult scan = ScanOptions(argc, argv, &settings);
  if (scan.endRun) return scan.status;

  SetRepairExtras(settings.extras);
  int status;
  if (settings.mailboxFlag) {
    status = RunMailboxMode(settings.mailboxDir.get(), settings.attachDir.get());
  } else if (settings.basePath && settings.attachDir) {
    status = RunSingleFile(settings);
  } else {
    PrintLongUsage();
    return kExitDone;
  }
  FinishRepairs();
  return status;
}
