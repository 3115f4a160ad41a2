#include "cli/kvfix.h"

#include <cstdio>
#include <cstring>

#include "base/copy_pass.h"
#include "base/message_base.h"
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
  HeapPtr<char> backupName;  // FileName_old: the base path and ".old"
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

// Returns a heap copy of text with extra spare bytes, or null.
char* CopyText(const char* text, std::size_t extra) {
  std::size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(AllocBytes(n + 1 + extra));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

void PrintHelp() {
  std::printf("Usage: kvfix {-a path [-p path]|-f filename -p path} [-d] [-h]\n");
  std::printf("Options:\n");
  std::printf("   -a path                   - path to Kelvane mailbox directory\n");
  std::printf("   -f                        - path and filename of Kelvane mail database (*.kvb file)\n");
  std::printf("   -p                        - path to directory with attaches\n");
  std::printf("   -d                        - debug mode\n");
  std::printf("   -h                        - this help\n");
}

// The block that --help adds after the help text.
void PrintLongOptionHelp() {
  std::printf("Further options:\n");
  std::printf("   -n, --dry-run             - show what a repair would change; write nothing\n");
  std::printf("       --no-progress         - no progress line on a terminal\n");
  std::printf("       --help                - this help\n");
  std::printf("       --version             - print the version\n");
}

void PrintLongUsage() {
  std::printf(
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
      return {true, 0};
    }
    switch (option) {
      case 'a':
        settings->mailboxFlag = true;
        settings->mailboxDir.reset(CopyText(argument, 0));
        if (!settings->mailboxDir) return {true, 1};
        break;
      case 'f': {
        if (*argument == '\0') {
          std::fprintf(stderr, "Illegal file name: %s\n", argument);
          return {true, 0};
        }
        settings->basePath.reset(CopyText(argument, 0));
        if (!settings->basePath) return {true, 1};
        settings->backupName.reset(CopyText(argument, 4));
        if (!settings->backupName) return {true, 1};
        std::strcat(settings->backupName.get(), ".old");
        break;
      }
      case 'p':
        if (*argument == '\0') {
          std::fprintf(stderr, "Illegal file name: %s\n", argument);
          return {true, 0};
        }
        settings->attachDir.reset(CopyText(argument, 0));
        if (!settings->attachDir) return {true, 1};
        break;
      case 'd':
        debugMode = 1;
        break;
      case 'h':
        PrintHelp();
        return {true, 0};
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
        return {true, 0};
      case kOptionVersion:
        std::printf("kvfix %s\n", KVFIX_VERSION);
        return {true, 0};
      default:
        break;  // the scanner has printed its diagnostic
    }
  }
  return {false, 0};
}

// Repairs one base and puts the repaired copy in its place. Returns 1 after
// a successful repair and 0 after a failed one. The base is reached through
// the folder that holds it, and the current directory's repaired copy is
// claimed from the removal of a leftover until the replacement has ended.
int RunSingleFile(const RunSettings& settings) {
  const char* basePath = settings.basePath.get();
  if (RefuseCurrentDirectory()) return 0;
  Folder* folder = OpenFolderOf(basePath);
  if (folder == nullptr) {
    if (IsNoMemory(LastErrorCode())) {
      std::printf("Can't alloc memory for the folder of %s\n", basePath);
    } else {
      std::printf("File %s not found\n", basePath);
    }
    return 0;
  }
  RepairInProgress repair;
  int status = 0;
  if (RepairBase(&repair, folder, basePath, settings.attachDir.get()) == kRepairOk) {
    bool changed;
    status = PutRepairInPlace(&repair, folder, basePath, settings.backupName.get(), &changed) ? 1 : 0;
  }
  EndRepair(&repair);
  CloseFolder(folder);
  return status;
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
    return 0;
  }
  FinishRepairs();
  return status;
}
