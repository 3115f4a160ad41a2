// All of the platform layer at once, for callers not yet moved to the
// header of what they use: error.h, file.h, stream.h, folder.h, claim.h,
// process.h. New code includes those instead.
#ifndef KVFIX_PLATFORM_PLATFORM_H_
#define KVFIX_PLATFORM_PLATFORM_H_

#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/stream.h"

#endif  // KVFIX_PLATFORM_PLATFORM_H_
