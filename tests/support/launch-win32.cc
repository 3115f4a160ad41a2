// Starting programs on Windows: CreateProcessW with the arguments quoted the
// way the C runtime splits them again, standard output and standard error
// written to temporary files that Finish reads back as text. Texts are
// UTF-8 and reach the system as UTF-16, so that tests can use names outside
// the code page.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace {

// arg quoted so that the C runtime's command-line splitting yields it again:
// inside quotes, backslashes are doubled where a quote follows them (the
// closing quote included) and every quote is escaped.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

// A new, empty temporary file for one output stream of the child; "" when
// none could be made.
std::string NewTempFile(const char* prefix) {
  wchar_t name[MAX_PATH + 1];
  return GetTempFileNameW(Wide(TempDirectory()).c_str(), Wide(prefix).c_str(), 0, name) != 0 ? Narrow(name)
                                                                                             : std::string();
}

// Opens path for the child to inherit: the null device for reading, or a
// temporary file for writing.
HANDLE OpenInheritable(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileW(Wide(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The value of an environment variable of this process, or nothing.
std::optional<std::string> GetVariable(const std::string& name) {
  const std::wstring wideName = Wide(name);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  value.resize(length);
  return Narrow(value);
}

void SetVariable(const std::string& name, const std::string* value) {
  SetEnvironmentVariableW(Wide(name).c_str(), value != nullptr ? Wide(*value).c_str() : nullptr);
}

// The text that a program wrote through the C runtime's text mode, which puts
// CR LF for every line end: each CR LF becomes '\n' again (the exact inverse).
std::string FromTextMode(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text.push_back(bytes[i]);
  }
  return text;
}

}  // namespace

struct ProcessState {
  std::string outName, errName;  // the temporary files of the two streams
  HANDLE streams[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  PROCESS_INFORMATION process = {};
  bool started = false;
  int hangSeconds = 0;
  std::string program;   // for the lines that say why a run has no status
  DWORD startError = 0;  // GetLastError() of a CreateProcessW that failed
};

namespace {

// Ends a process never finished (a test that stopped early), closes what
// it held and removes its files.
void EndUnfinished(Process* p) {
  if (p->state == nullptr) return;
  ProcessState& st = *p->state;
  if (st.started) {
    TerminateProcess(st.process.hProcess, 1);
    WaitForSingleObject(st.process.hProcess, INFINITE);
    CloseHandle(st.process.hThread);
    CloseHandle(st.process.hProcess);
  }
  for (HANDLE handle : st.streams) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  for (const std::string& name : {st.outName, st.errName}) {
    if (!name.empty()) DeleteFileW(Wide(name).c_str());
  }
  p->state.reset();
}

}  // namespace

Process::Process() = default;
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    EndUnfinished(this);
    state = std::move(other.state);
  }
  return *this;
}
Process::~Process() { EndUnfinished(this); }

// Only the fields that Windows has are taken: every stream is read back as
// a pipe's would be, and fileSizeLimit, userId, closed, preload and wrapper
// have no counterpart here.
Process Start(const Launch& l) {
  Process p;
  p.state = std::make_unique<ProcessState>();
  ProcessState& st = *p.state;
  st.hangSeconds = l.hangSeconds;
  st.outName = NewTempFile("kvo");
  st.errName = NewTempFile("kve");
  if (st.outName.empty() || st.errName.empty()) return p;
  st.streams[0] = OpenInheritable("NUL", false);
  st.streams[1] = OpenInheritable(st.outName, true);
  st.streams[2] = OpenInheritable(st.errName, true);

  std::string commandLine = QuoteArgument(l.program);
  for (const std::string& arg : l.args) commandLine += " " + QuoteArgument(arg);
  std::wstring wideCommandLine = Wide(commandLine);

  // The child takes a copy of this process's environment when it is made.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : l.env) {
    saved.emplace_back(name, GetVariable(name));
    SetVariable(name, &value);
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = st.streams[0];
  startup.hStdOutput = st.streams[1];
  startup.hStdError = st.streams[2];
  st.started = st.streams[0] != INVALID_HANDLE_VALUE && st.streams[1] != INVALID_HANDLE_VALUE &&
               st.streams[2] != INVALID_HANDLE_VALUE &&
               CreateProcessW(Wide(l.program).c_str(), wideCommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              l.cwd.empty() ? nullptr : Wide(l.cwd).c_str(), &startup, &st.process);
  st.program = l.program;
  if (!st.started) st.startError = GetLastError();

  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    SetVariable(it->first, it->second ? &*it->second : nullptr);
  }
  return p;
}

RunResult Finish(Process* p) {
  RunResult r;
  if (p->state == nullptr) return r;
  ProcessState& st = *p->state;
  if (st.started) {
    const DWORD wait = st.hangSeconds > 0 ? static_cast<DWORD>(st.hangSeconds) * 1000 : INFINITE;
    if (WaitForSingleObject(st.process.hProcess, wait) == WAIT_TIMEOUT) {
      r.hung = true;
      TerminateProcess(st.process.hProcess, 1);
      WaitForSingleObject(st.process.hProcess, INFINITE);
    }
    DWORD code = 0;
    // An exit by an exception (a crash) carries an NTSTATUS error code.
    if (!r.hung && GetExitCodeProcess(st.process.hProcess, &code) && (code & 0xC0000000u) != 0xC0000000u) {
      r.status = static_cast<int>(code);
    } else if (!r.hung) {
      // Said on the test's standard error, since the status (-1) cannot.
      std::fprintf(stderr, "%s ended with the exception code 0x%08lX\n", st.program.c_str(),
                   static_cast<unsigned long>(code));
    }
    CloseHandle(st.process.hThread);
    CloseHandle(st.process.hProcess);
    st.started = false;
  }
  for (HANDLE& handle : st.streams) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  if (st.startError != 0) {
    std::fprintf(stderr, "%s could not be started: error %lu\n", st.program.c_str(),
                 static_cast<unsigned long>(st.startError));
  }
  r.out = FromTextMode(ReadFileBytes(st.outName));
  r.err = FromTextMode(ReadFileBytes(st.errName));
  EndUnfinished(p);
  return r;
}

std::string UnknownOptionText(const std::string& program, char letter) {
  return program + ": unknown option -- " + letter + "\n";
}

std::string MissingArgumentText(const std::string& program, char letter) {
  return program + ": option requires an argument -- " + letter + "\n";
}
