// Base64 codec for the encoded file names of attachment headers.
//
// Alphabet and padding of RFC 4648, with contracts of its own: encoding
// checks the caller's capacity first and writes nothing when it is too small;
// decoding skips bytes outside the alphabet, stops after the first group of
// fewer than three bytes and writes no terminating NUL.
#ifndef KVFIX_CODEC_BASE64_H_
#define KVFIX_CODEC_BASE64_H_

#include <cstdint>

extern const char Base64Alphabet[];
extern const char Base64Padding;
extern const char Base64Sentinel[];

// Encodes 3 bytes into exactly 4 characters of out (no NUL).
void Base64EncodeGroup(const unsigned char* in, char* out);

// Encodes length bytes of data into out as Base64 text and a NUL. Returns 1,
// or 0 when capacity cannot hold the text and its NUL (nothing written).
int Base64Encode(const unsigned char* data, std::uint32_t length, char* out, std::uint32_t capacity);

// Returns the 6-bit value (0 to 63) of an alphabet character, -1 otherwise.
int Base64Value(char c);

// Decodes 4 characters into out; returns the number of bytes written (0-3).
int Base64DecodeGroup(const char* in, unsigned char* out);

// Decodes a NUL-terminated Base64 text into out. Returns the number of bytes
// written, or -1 when a group does not fit capacity (earlier groups stay in
// out) or the working copy cannot be allocated (nothing written). The count
// has 64 bits: a text of more than 2 GiB decodes to more than 2^31 bytes.
std::int64_t Base64Decode(const char* text, unsigned char* out, std::uint32_t capacity);

// The same decoding; *noMemory (when not null) is set to true when the -1
// came from a working copy that could not be allocated, false otherwise.
std::int64_t Base64Decode(const char* text, unsigned char* out, std::uint32_t capacity, bool* noMemory);

#endif  // KVFIX_CODEC_BASE64_H_
