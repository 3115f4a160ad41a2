// Running a program on Windows: CreateProcessW with the arguments quoted the
// way the C runtime splits them again, standard output and standard error
// written to temporary files. Texts are UTF-8, as kvfix's own, and reach the
// system as UTF-16, so that tests can use names outside the code page.
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/wide-win32.h"
#include "tests/support/fixture.h"
#include "tests/support/run.h"

namespace {

// The UTF-16 of a UTF-8 text ("" when it is no UTF-8), and back.
std::wstring Wide(const std::string& text) {
  std::wstring wide;
  return WideFromUtf8(text.c_str(), text.size(), &wide) == 0 ? wide : std::wstring();
}

std::string Narrow(const std::wstring& wide) {
  std::string text;
  Utf8FromWide(wide.c_str(), wide.size(), &text);
  return text;
}

// The form of path that the file functions take (long paths included).
std::wstring SystemForm(const std::string& path) {
  std::wstring wide;
  return SystemPath(path.c_str(), &wide) == 0 ? wide : std::wstring();
}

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
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  return length == 0 || length > MAX_PATH ? std::string(".\\") : Narrow(std::wstring(buffer, length));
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
  return CreateFileW(SystemForm(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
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

// Removes a directory tree; read-only files are made writable first. Links
// are removed, never followed.
void RemoveTree(const std::string& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(SystemForm(path + "\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = Narrow(data.cFileName);
      if (name == "." || name == "..") continue;
      std::string child = path + "\\" + name;
      const std::wstring wideChild = SystemForm(child);
      bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (directory && !link) {
        RemoveTree(child);
      } else {
        SetFileAttributesW(wideChild.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (directory) {
          RemoveDirectoryW(wideChild.c_str());
        } else {
          DeleteFileW(wideChild.c_str());
        }
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  const std::wstring widePath = SystemForm(path);
  SetFileAttributesW(widePath.c_str(), FILE_ATTRIBUTE_DIRECTORY);
  RemoveDirectoryW(widePath.c_str());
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
  std::wstring wideCommandLine = Wide(commandLine);

  // The child takes a copy of this process's environment when it is made.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : options.env) {
    saved.emplace_back(name, GetVariable(name));
    SetVariable(name, &value);
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process = {};
  bool started = input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE && error != INVALID_HANDLE_VALUE &&
                 CreateProcessW(Wide(program).c_str(), wideCommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                options.cwd.empty() ? nullptr : Wide(options.cwd).c_str(), &startup, &process);

  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    SetVariable(it->first, it->second ? &*it->second : nullptr);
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
  DeleteFileW(Wide(outName).c_str());
  DeleteFileW(Wide(errName).c_str());
  return result;
}

ScratchDir::ScratchDir() {
  std::string base = TempDirectory() + "kvfix-test-" + std::to_string(GetCurrentProcessId()) + "-";
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = base + std::to_string(GetTickCount()) + "-" + std::to_string(attempt);
    if (CreateDirectoryW(Wide(candidate).c_str(), nullptr)) {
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

std::string AlreadyExistsText() { return ErrorText(ERROR_ALREADY_EXISTS).text; }

std::string UnknownOptionText(const std::string& program, char letter) {
  return program + ": unknown option -- " + letter + "\n";
}

std::string MissingArgumentText(const std::string& program, char letter) {
  return program + ": option requires an argument -- " + letter + "\n";
}
