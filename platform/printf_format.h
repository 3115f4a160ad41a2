// KVFIX_PRINTF_FORMAT(formatAt, argsAt): lets the compiler check the format
// and arguments of a call, with the printf dialect that the C library of
// the build uses (argsAt 0: the arguments come as a va_list).
#ifndef KVFIX_PLATFORM_PRINTF_FORMAT_H_
#define KVFIX_PLATFORM_PRINTF_FORMAT_H_

#include <cstdio>  // on MinGW it defines the printf dialect below

#if defined(__MINGW_PRINTF_FORMAT)
#define KVFIX_PRINTF_FORMAT(formatAt, argsAt) __attribute__((format(__MINGW_PRINTF_FORMAT, formatAt, argsAt)))
#elif defined(__GNUC__)
#define KVFIX_PRINTF_FORMAT(formatAt, argsAt) __attribute__((format(printf, formatAt, argsAt)))
#else
#define KVFIX_PRINTF_FORMAT(formatAt, argsAt)
#endif

#endif  // KVFIX_PLATFORM_PRINTF_FORMAT_H_
