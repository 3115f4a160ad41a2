#include "cli/kvfix.h"

#include <cstring>

#include "cli/check_mode.h"
#include "cli/exit_status.h"
#include "cli/options.h"
#include "cli/repair_mode.h"
#include "cli/restore_mode.h"
#include "engine/attach_warnings.h"
#include "platform/alloc.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "report/report.h"

namespace {

// What the options gave; each text is a heap copy owned for the whole run.
struct RunSettings {
  bool mailboxFlag = false;
  HeapPtr<char> mailboxDir;
  HeapPtr<char> basePath;
  HeapPtr<char> attachDir;
  bool dryRun = false;         // -n, --dry-run
  bool progress = true;        // false after --no-progress
  bool summary = false;        // --summary
  bool check = false;          // --check
  bool restore = false;        // --restore
  HeapPtr<char> attachFolder;  // --attach-folder
  bool helpAsked = false;      // an argument "/?", as cmd.exe users ask for help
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
constexpr int kOptionSummary = 263;
constexpr int kOptionCheck = 260;
constexpr int kOptionRestore = 261;
constexpr int kOptionAttachFolder = 262;

const LongOption kLongOptions[] = {
    {"help", false, kOptionHelp},
    {"version", false, kOptionVersion},
    {"dry-run", false, kOptionDryRun},
    {"no-progress", false, kOptionNoProgress},
    {"summary", false, kOptionSummary},
    {"check", false, kOptionCheck},
    {"restore", false, kOptionRestore},
    {"attach-folder", true, kOptionAttachFolder},
    {nullptr, false, 0},
};

// Returns a heap copy of text, or null.
char* CopyText(const char* text) {
  std::size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(AllocBytes(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// Where help goes: ReportOut, or ReportErr.
using Printer = void (*)(const char* format, ...);

void PrintHelp(Printer print) {
  print("%s", "Usage: kvfix {-a path [-p path]|-f filename -p path} [-d] [-h]\n");
  print("%s", "Options:\n");
  print("%s", "   -a path                   - path to Kelvane mailbox directory\n");
  print("%s", "   -f                        - path and filename of Kelvane mail database (*.kvb file)\n");
  print("%s", "   -p                        - path to directory with attaches\n");
  print("%s", "   -d                        - debug mode\n");
  print("%s", "   -h                        - this help\n");
}

// The block that --help adds after the help text; its lines fit 80
// columns. The last line names the manual.
void PrintLongOptionHelp(Printer print) {
  print("%s", "Further options:\n");
  print("%s", "   -n, --dry-run             - show what a repair would change; write nothing\n");
  print("%s", "       --no-progress         - no progress line on a terminal\n");
  print("%s", "       --summary             - end a repair or a restore with a line of counts\n");
  print("%s", "       --check               - report what is wrong in the bases; write nothing\n");
  print("%s", "       --attach-folder DIR   - with --check: the local attachment folder\n");
  print("%s", "       --restore             - put each base's latest backup back, if unchanged\n");
  print("%s", "       --help                - this help\n");
  print("%s", "       --version             - print the version\n");
#ifdef _WIN32
  print("%s", "The manual: kvfix.txt, beside kvfix.exe in its zip.\n");
#else
  print("%s", "The manual: man kvfix\n");
#endif
}

void PrintLongUsage() {
  ReportOut(
      "Usage: kvfix {-a path_to_mailbox [-p path_to_attach_dir] | -f path_to_messages.kvb -p path_to_attach_dir } "
      "[-d] [-h]\n");
}

// True when an argument is "/?". It is no option to the scanner: it only
// adds the help on standard error where the usage line is printed.
bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/?") == 0) return true;
  }
  return false;
}

// The usage line of a run that has nothing to work on; after "/?" the whole
// help follows on standard error, so that standard output and the status
// stay those of the usage line.
void PrintUsageOf(const RunSettings& settings) {
  PrintLongUsage();
  if (!settings.helpAsked) return;
  PrintHelp(ReportErr);
  PrintLongOptionHelp(ReportErr);
}

// The first line is the one that scripts read.
void PrintVersion() {
  ReportOut("kvfix %s\n", KVFIX_VERSION);
  ReportOut("Copyright (C) 2026 the kvfix authors\n");
  ReportOut("License MIT: <https://opensource.org/licenses/MIT>\n");
}

// Outcome of the option scan: go on with the run, or end with a status.
struct ScanResult {
  bool endRun;
  int status;
};

// The option scan goes on.
constexpr ScanResult kGoOn = {false, kExitDone};

// Copies an option's text into *into, refusing an empty one when it names a
// file. Returns kGoOn, or the end of the run after a refusal or without
// memory for the copy.
ScanResult TakeText(const char* argument, bool namesFile, HeapPtr<char>* into) {
  if (namesFile && *argument == '\0') {
    ReportErr("Illegal file name: %s\n", argument);
    return {true, kExitDone};
  }
  into->reset(CopyText(argument));
  if (!*into) return {true, kExitStopped};
  return kGoOn;
}

// Handles one option as the scanner returned it.
ScanResult TakeOption(int option, const char* argument, RunSettings* settings) {
  switch (option) {
    case 'a': settings->mailboxFlag = true; return TakeText(argument, false, &settings->mailboxDir);
    case 'f': return TakeText(argument, true, &settings->basePath);
    case 'p': {
      // A directory that no path of the mail client can hold is refused
      // as an empty one is, when it is parsed.
      switch (RefuseIllegalAttachDir(argument)) {
        case AttachDirCheck::kUsable: break;
        case AttachDirCheck::kRefused: return {true, kExitDone};
        case AttachDirCheck::kNoMemory: return {true, kExitStopped};
      }
      return TakeText(argument, true, &settings->attachDir);
    }
    case 'd': SetDebugMode(true); return kGoOn;
    case 'h': PrintHelp(ReportOut); return {true, kExitDone};
    case 'n':
    case kOptionDryRun: settings->dryRun = true; return kGoOn;
    case kOptionNoProgress: settings->progress = false; return kGoOn;
    case kOptionSummary: settings->summary = true; return kGoOn;
    case kOptionCheck: settings->check = true; return kGoOn;
    case kOptionRestore: settings->restore = true; return kGoOn;
    case kOptionAttachFolder: return TakeText(argument, true, &settings->attachFolder);
    case kOptionHelp:
      PrintHelp(ReportOut);
      PrintLongOptionHelp(ReportOut);
      return {true, kExitDone};
    case kOptionVersion: PrintVersion(); return {true, kExitDone};
    default: return kGoOn;  // the scanner has printed its diagnostic
  }
}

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
      // A check that did not run must not read as a clean one.
      return {true, settings->check ? kCheckUnreadable : kExitDone};
    }
    const ScanResult result = TakeOption(option, argument, settings);
    if (result.endRun) return result;
  }
  return kGoOn;
}

// Runs --check or --restore, which need a base or a mailbox but no -p.
int RunCompanionMode(const RunSettings& settings) {
  const char* mailboxDir = settings.mailboxFlag ? settings.mailboxDir.get() : nullptr;
  if (settings.check && settings.restore) {
    ReportErr("--check and --restore cannot be given together\n");
    PrintLongUsage();
    return kCheckUnreadable;
  }
  if (mailboxDir == nullptr && !settings.basePath) {
    PrintUsageOf(settings);
    return settings.check ? kCheckUnreadable : kExitDone;
  }
  if (settings.check) {
    return RunCheckMode({settings.basePath.get(), mailboxDir, settings.attachDir.get(), settings.attachFolder.get()});
  }
  return RunRestoreMode({settings.basePath.get(), mailboxDir, settings.dryRun, settings.summary});
}

// Runs the options and the chosen mode; returns the exit status.
int RunOptionsAndMode(int argc, char** argv) {
  RunSettings settings;
  settings.helpAsked = AsksForHelp(argc, argv);
  ScanResult scan = ScanOptions(argc, argv, &settings);
  if (scan.endRun) return scan.status;

  // A repair or a restore that is interrupted ends cleanly between its
  // steps; a check, which writes nothing, ends at once.
  if (!settings.check) CatchInterruptions();
  if (settings.check || settings.restore) return RunCompanionMode(settings);
  if (!settings.mailboxFlag && !(settings.basePath && settings.attachDir)) {
    PrintUsageOf(settings);
    return kExitDone;
  }
  return RunRepairMode({settings.basePath.get(), settings.mailboxFlag ? settings.mailboxDir.get() : nullptr,
                        settings.attachDir.get(), settings.dryRun, settings.progress, settings.summary});
}

// Says on standard error when text of the run never reached standard output
// (a full disk, a device that takes nothing); the exit status stays the
// mode's.
void CheckStandardOutput() {
  const int error = FlushStandardOutput();
  if (error != 0) ReportErr("kvfix: write error: %s\n", std::strerror(error));
}

}  // namespace

int RunKvfix(int argc, char** argv) {
  // Before anything else: no file of the run may get a standard descriptor,
  // a file-size limit makes writes fail instead of ending the run, and as
  // many files may be open as the system lets the process have.
  OpenNullOnClosedStandardFiles();
  IgnoreFileSizeLimitSignal();
  RaiseOpenFileLimit();
  // Names on a terminal are shown with their control bytes escaped.
  SetOutputEscapes(IsTerminal(stdout));
  const int status = RunOptionsAndMode(argc, argv);
  CheckStandardOutput();
  // An interruption after the last step still ends the run by it.
  if (Interrupted()) EndByInterruption();
  return status;
}
