// The claim of claim.h on Windows: the named mutex on the current
// directory's temporary output, and whether others may change names in the
// current directory (its security descriptor).
//
// Error codes are GetLastError() values: a failure returns the code of the
// call that failed. The functions that return a pointer leave that code in
// GetLastError() and also set errno to the nearest C library value, as their
// POSIX twins do. Paths are UTF-8 texts; every file call goes through its
// "W" function with the path's form of SystemPath (wide-win32.h), so any
// name Windows allows is reached, and a path past MAX_PATH too. Both '\\'
// and '/' separate their parts. Handles are closed on every path.
#include "platform/claim.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <new>
#include <string>

#include "platform/wide-win32.h"
#include "platform/win32-internal.h"

namespace {

// The rights by which a user adds, removes or renames names in a folder, or
// gives himself those rights.
constexpr ACCESS_MASK kNameChangingRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
                                            WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// True when sid is one of those whose rights on the folder do not count:
// the caller, the folder's owner, SYSTEM and the Administrators.
bool IsTrusted(PSID sid, PSID caller, PSID owner) {
  if (caller != nullptr && EqualSid(sid, caller)) return true;
  if (owner != nullptr && EqualSid(sid, owner)) return true;
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The SID of the user that this process runs as, in *buffer.
bool CallerSid(std::string* buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  bool ok = false;
  try {
    buffer->resize(size);
    ok = size != 0 && GetTokenInformation(token, TokenUser, buffer->data(), size, &size);
  } catch (const std::bad_alloc&) {
  }
  CloseHandle(token);
  return ok;
}

}  // namespace

bool DescriptorLetsOthersChangeNames(const void* descriptor, const void* callerSid) {
  auto* sd = static_cast<PSECURITY_DESCRIPTOR>(const_cast<void*>(descriptor));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return false;
  // No access list at all lets everyone do everything.
  if (!present || dacl == nullptr) return true;
  PSID owner = nullptr;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) owner = nullptr;
  PSID caller = const_cast<void*>(callerSid);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries only handed down to what is made in the folder do not apply
    // to the folder itself; denials are not weighed against grants, which
    // can only make the answer more careful.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kNameChangingRights) == 0) continue;
    if (!IsTrusted(const_cast<DWORD*>(&allowed->SidStart), caller, owner)) return true;
  }
  return false;
}

// The current directory's security descriptor is read through a handle of
// it; one that cannot be read counts as not shared (the operations on the
// directory fail later with their own lines).
bool CurrentDirectoryIsShared(char* path, std::size_t size) {
  HANDLE folder = CreateFileW(L".", READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &descriptor);
  CloseHandle(folder);
  if (got != ERROR_SUCCESS) return false;
  std::string caller;
  const bool shared =
      CallerSid(&caller) &&
      DescriptorLetsOthersChangeNames(descriptor, reinterpret_cast<const TOKEN_USER*>(caller.data())->User.Sid);
  LocalFree(descriptor);
  if (!shared) return false;
  std::snprintf(path, size, ".");
  try {
    std::wstring full(GetCurrentDirectoryW(0, nullptr), L'\0');
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(full.size()), full.data());
    std::string text;
    if (length > 0 && length < full.size() && Utf8FromWide(full.data(), length, &text) == 0 && text.size() < size) {
      std::snprintf(path, size, "%s", text.c_str());
    }
  } catch (const std::bad_alloc&) {
  }
  return true;
}

const int kClaimBusy = WAIT_TIMEOUT;

void RemoveUnusedClaimFile(DirClaim* /* claim */) {}

namespace {

// The claim is a named mutex of this session, named after the current
// directory's volume and file index; the system releases it (abandoned)
// when its process ends.
int OpenClaimMutex(HANDLE* mutex) {
  BY_HANDLE_FILE_INFORMATION info;
  int error = QueryFile(L".", &info);
  if (error != 0) return error;
  wchar_t name[80];
  std::swprintf(name, sizeof name / sizeof name[0], L"Local\\kvfix-claim-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  *mutex = CreateMutexW(nullptr, FALSE, name);
  return *mutex != nullptr ? 0 : LastError();
}

// Waits for the mutex up to timeout; an abandoned one is taken over.
int TakeMutex(HANDLE mutex, DWORD timeout) {
  switch (WaitForSingleObject(mutex, timeout)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: return 0;
    case WAIT_TIMEOUT: return WAIT_TIMEOUT;
    default: return LastError();
  }
}

}  // namespace

int TryClaimCurrentDirectory(DirClaim* claim) {
  ReleaseClaim(claim);
  HANDLE mutex = nullptr;
  int error = OpenClaimMutex(&mutex);
  if (error != 0) return error;
  error = TakeMutex(mutex, 0);
  if (error != 0 && error != WAIT_TIMEOUT) {
    CloseHandle(mutex);
    return error;
  }
  claim->handle = reinterpret_cast<std::intptr_t>(mutex);
  return error;
}

int WaitClaimCurrentDirectory(DirClaim* claim) {
  if (claim->handle == -1) return ERROR_INVALID_HANDLE;
  // Waited for in steps, so that an interruption ends the wait.
  int error = WAIT_TIMEOUT;
  while (error == WAIT_TIMEOUT) {
    error = Interrupted() ? ERROR_OPERATION_ABORTED : TakeMutex(reinterpret_cast<HANDLE>(claim->handle), 50);
  }
  if (error != 0) {
    CloseHandle(reinterpret_cast<HANDLE>(claim->handle));
    claim->handle = -1;
  }
  return error;
}

void ReleaseClaim(DirClaim* claim) {
  if (claim->handle == -1) return;
  HANDLE mutex = reinterpret_cast<HANDLE>(claim->handle);
  ReleaseMutex(mutex);  // fails harmlessly when the wait never succeeded
  CloseHandle(mutex);
  claim->handle = -1;
}

bool CurrentDirectoryRemoved() { return false; }

bool CanReplaceLeftover(const char* path) {
  std::wstring wide;
  if (SystemPath(path, &wide) != 0) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  // A read-only file cannot be removed, nor can a folder be taken for a file.
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) return false;
  return CanWriteFolder(".");
}

// The claim here is a mutex, not the output file: the output is made anew
// by its name.
std::FILE* OutputOfClaim(const DirClaim* /* claim */, FileHandle* kept) {
  *kept = kNoFile;
  return nullptr;
}

int ClaimNewOutput(DirClaim* /* claim */, FileHandle /* output */) { return 0; }
