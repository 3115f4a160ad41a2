// C streams (std::FILE) of the platform layer: the files that the copy
// pass reads and writes, and the tool's own text on standard output and
// standard error.
//
// Streams are opened in binary mode; a stream's file is reached again as an
// open file (file.h) through a second handle of it (KeepStreamHandle,
// CreateOutputFile), which outlives the stream. Errors as in error.h: 0 or
// an error code. Nothing here prints except PrintText.
#ifndef KVFIX_PLATFORM_STREAM_H_
#define KVFIX_PLATFORM_STREAM_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/file.h"
#include "platform/printf_format.h"

// Opens an existing regular file for reading in binary mode; returns null
// when it cannot be opened or is no regular file (a directory, a FIFO ...).
// The path form of OpenForReadingIn (folder.h), through which a repair
// reads its bases; this one serves the check of a base given alone, the
// test entry points, tests and benchmarks.
std::FILE* OpenForReading(const char* path);

// Creates path as a new file for reading and writing in binary mode, never
// following a link at that name, readable and writable by its owner alone
// (mode 0600 on POSIX), and returns its stream (written by the
// caller); *kept receives a second handle of the same open file, which
// stays valid after the stream is closed and which the caller closes. Fails
// (null, *kept is kNoFile) when any file of that name exists.
std::FILE* CreateOutputFile(const char* path, FileHandle* kept);

// Creates a file without a name in the current directory, readable and
// writable by the caller alone, for writing as a stream; *kept receives a
// second handle of it, which the caller closes. The file is locked for
// this process while either is open (where there are locks), and gone
// with its last handle unless it is linked somewhere first (Linux:
// O_TMPFILE). Null with the error code where the system or file system has
// no such files (Windows: always).
std::FILE* CreateUnnamedOutput(FileHandle* kept);

// Moves a stream to a byte offset from its start (64-bit). Returns 0 or an
// error code.
int SeekStream(std::FILE* stream, std::int64_t offset);

// Returns the size of the file behind a stream without any operation on the
// stream itself (so its buffering may still be set), or -1 when unknown.
std::int64_t StreamFileSize(std::FILE* stream);

// Returns the number of bytes between a stream's position and the end of its
// file, or -1 when that cannot be told.
std::int64_t StreamBytesLeft(std::FILE* stream);

// Flushes a written stream's data to the storage device. Returns 0 or an
// error code.
int FlushToDisk(std::FILE* stream);

// Starts writing the data written so far on stream to the storage device,
// without waiting for it, so that a later FlushToDisk finds less to do
// (Linux; nothing elsewhere). Nothing is reported: a failure leaves the
// work to FlushToDisk, which tells it.
void StartWriteBack(std::FILE* stream);

// The error code of a write, flush or close of a stream that just failed
// (errno on POSIX, the system's error on Windows; an I/O error when the
// library left none).
int StreamWriteError();

// Closes a written stream whose output is of no use (a copy that could not
// be completed) and empties its file, so that none of its bytes stays to
// take room, also those the close itself writes from the stream's buffer.
// Returns 0 or an error code of the emptying.
int CloseEmptied(std::FILE* stream);

// One piece of bytes for WriteStreamPieces.
struct StreamPiece {
  const void* bytes;
  std::size_t size;
};

// Writes count pieces, one after the other, on a stream that buffers
// nothing (setvbuf _IONBF before its first use), with as few system calls
// as the system allows (POSIX: writev, repeated after a partial write).
// Returns 0 when every byte was written, or the error code of the write
// that failed.
int WriteStreamPieces(std::FILE* stream, const StreamPiece* pieces, int count);

// Fills *id for the file behind an open stream. Returns 0 or an error code.
int GetStreamId(std::FILE* stream, FileId* id);

// Returns in *kept a second handle of the open file behind stream, which
// stays valid after the stream is closed and which the caller closes.
// Returns 0 or an error code. Windows, where a file held open cannot be
// renamed over: *kept is kNoFile, and the file is reached by its name.
int KeepStreamHandle(std::FILE* stream, FileHandle* kept);

// True when stream is a terminal (on Windows: a console); false for files,
// pipes and closed streams.
bool IsTerminal(std::FILE* stream);

// True when what is written on stream can never show on a terminal: it goes
// to a regular file or to a device that is no terminal (the null device).
// False for terminals, pipes, sockets, and streams that cannot be told.
bool CannotShowOnTerminal(std::FILE* stream);

// Writes printf-formatted text of the tool's own (its lines, the names in
// them) on stream. POSIX: the bytes as they are formatted. Windows: the
// text is UTF-8; on a console it is shown through the console's UTF-16
// output, so that every name shows; to a file or pipe it goes in the ANSI
// code page, a character the code page lacks as the system's replacement.
// Bytes that are no UTF-8 are written as they stand (on a console: read in
// the ANSI code page). Takes heap memory only for a text longer than a few
// thousand bytes, and writes it unconverted when none is left.
void PrintText(std::FILE* stream, const char* format, std::va_list args) KVFIX_PRINTF_FORMAT(2, 0);

#endif  // KVFIX_PLATFORM_STREAM_H_
