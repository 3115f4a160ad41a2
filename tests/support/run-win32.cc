// Running a program on Windows: CreateProcessA with the arguments quoted the
// way the C runtime splits them again, standard output and standard error
// written to temporary files.
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "tests/support/fixture.h"
#include "tests/support/run.h"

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

std::string TempDirectory() {
  char buffer[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof buffer, buffer);
  return length == 0 || length > MAX_PATH ? std::string(".\\") : std::string(buffer, length);
}

// A new, empty temporary file for one output stream of the child; "" when
// none could be made.
std::string NewTempFile(const char* prefix) {
  char name[MAX_PATH + 1];
  return GetTempFileNameA(TempDirectory().c_str(), prefix, 0, name) != 0 ? std::string(name) : std::string();
}

// Opens path for the child to inherit: the null device for reading, or a
// temporary file for writing.
HANDLE OpenInheritable(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The value of an environment variable of this process, or nothing.
std::optional<std::string> GetVariable(const std::string& name) {
  DWORD size = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::string value(size, '\0');
  DWORD length = GetEnvironmentVariableA(name.c_str(), value.data(), size);
  value.resize(length);
  return value;
}

// Removes a directory tree; read-only files are made writable first. Links
// are removed, never followed.
void RemoveTree(const std::string& path) {
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((path + "\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      std::string child = path + "\\" + name;
      bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (directory && !link) {
        RemoveTree(child);
      } else {
        SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (directory) {
          RemoveDirectoryA(child.c_str());
        } else {
          DeleteFileA(child.c_str());
        }
      }
    } while (FindNextFileA(find, &data));
    FindClose(find);
  }
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_DIRECTORY);
  RemoveDirectoryA(path.c_str());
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

// Standard output and standard error are read back as text (see
// FromTextMode). fileSizeLimit has no Windows counterpart and is ignored.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  std::string outName = NewTempFile("kvo");
  std::string errName = NewTempFile("kve");
  if (outName.empty() || errName.empty()) return result;

  HANDLE input = OpenInheritable("NUL", false);
  HANDLE output = OpenInheritable(outName, true);
  HANDLE error = OpenInheritable(errName, true);

  std::string commandLine = QuoteArgument(program);
  for (const std::string& arg : args) commandLine += " " + QuoteArgument(arg);

  // The child takes a copy of this process's environment when it is made.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : options.env) {
    saved.emplace_back(name, GetVariable(name));
    SetEnvironmentVariableA(name.c_str(), value.c_str());
  }

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process = {};
  bool started = input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE && error != INVALID_HANDLE_VALUE &&
                 CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                options.cwd.empty() ? nullptr : options.cwd.c_str(), &startup, &process);

  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    SetEnvironmentVariableA(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
  }

  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    // An exit by an exception (a crash) carries an NTSTATUS error code.
    if (GetExitCodeProcess(process.hProcess, &code) && (code & 0xC0000000u) != 0xC0000000u) {
      result.status = static_cast<int>(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  for (HANDLE handle : {input, output, error}) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  result.out = FromTextMode(ReadFileBytes(outName));
  result.err = FromTextMode(ReadFileBytes(errName));
  DeleteFileA(outName.c_str());
  DeleteFileA(errName.c_str());
  return result;
}

ScratchDir::ScratchDir() {
  std::string base = TempDirectory() + "kvfix-test-" + std::to_string(GetCurrentProcessId()) + "-";
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = base + std::to_string(GetTickCount()) + "-" + std::to_string(attempt);
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      path = candidate;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

ScratchDir::~ScratchDir() {
  if (!path.empty()) RemoveTree(path);
}

std::string ScratchDir::operator/(const std::string& name) const { return path + "\\" + name; }

// No second volume is assumed to be at hand on Windows.
std::string MakeDirElsewhere(const std::string&) { return ""; }

bool RunningAsRoot() { return false; }

std::string AlreadyExistsText() { return ErrorText(ERROR_ALREADY_EXISTS); }

std::string UnknownOptionText(const std::string& program, char letter) {
  return program + ": unknown option -- " + letter + "\n";
}

std::string MissingArgumentText(const std::string& program, char letter) {
  return program + ": option requires an argument -- " + letter + "\n";
}
