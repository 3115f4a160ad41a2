// The tests of error.h: how error codes are told apart.
#include "platform/error.h"
#include "platform/claim.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "platform/alloc.h"
#ifdef _WIN32
#include <winerror.h>
#endif
#include "platform/platform_test.h"

namespace {

// Runs one table of the platform's own codes through four predicates, and each row states every
// expected answer, so a predicate that accepts too much fails as well as one that misses a code.
// The answers may overlap: EXDEV is both a refused link and a cross-device error.
TEST(PlatformErrors, ClassifiesErrorCodes) {
  struct Case {
    int error;
    bool linkRefused;
    bool crossDevice;
    bool noMemory;
    // Defaults to false so that rows may leave it out; only the last row of each table sets it.
    bool tooLong = false;
  };
#ifdef _WIN32
  // The two codes for a taken name expect false throughout: a taken name must not pass for a
  // volume that refuses links.
  const Case cases[] = {
      {ERROR_INVALID_FUNCTION, true, false, false},     {ERROR_NOT_SUPPORTED, true, false, false},
      {ERROR_CALL_NOT_IMPLEMENTED, true, false, false}, {ERROR_TOO_MANY_LINKS, true, false, false},
      {ERROR_NOT_SAME_DEVICE, true, true, false},       {ERROR_FILE_EXISTS, false, false, false},
      {ERROR_ALREADY_EXISTS, false, false, false},      {ERROR_FILE_NOT_FOUND, false, false, false},
      {ERROR_ACCESS_DENIED, false, false, false},       {ERROR_NOT_ENOUGH_MEMORY, false, false, true},
      {ERROR_OUTOFMEMORY, false, false, true},          {ERROR_FILENAME_EXCED_RANGE, false, false, false, true},
  };
#else
  // EACCES expects false for linkRefused, since denied access is no reason to let a copy stand in
  // for the link.
  const Case cases[] = {
      {EPERM, true, false, false},   {ENOTSUP, true, false, false},
      {ENOSYS, true, false, false},  {EMLINK, true, false, false},
      {EXDEV, true, true, false},    {EEXIST, false, false, false},
      {ENOENT, false, false, false}, {EACCES, false, false, false},
      {ENOMEM, false, false, true},  {ENAMETOOLONG, false, false, false, true},
  };
#endif
  for (const Case& c : cases) {
    // Every row shares the expectations below, so the system's text for the code tells which row
    // failed.
    SCOPED_TRACE(ErrorText(c.error).text);
    EXPECT_EQ(IsLinkRefused(c.error), c.linkRefused);
    EXPECT_EQ(IsCrossDevice(c.error), c.crossDevice);
    EXPECT_EQ(IsNoMemory(c.error), c.noMemory);
    EXPECT_EQ(IsPathTooLong(c.error), c.tooLong);
  }
}

}  // namespace
