// The attachment folder on this machine, as the check looks file names up
// in it: every name it lists, read once, for exact lookups and for lookups
// that take the letters A-Z in either case.
//
// Calling sequence: ReadAttachFolder once; FindAttachment for every name.
//
// Error handling: ReadAttachFolder prints its own line when the folder
// cannot be listed or no memory is left for its names.
#ifndef KVFIX_ENGINE_ATTACH_FOLDER_H_
#define KVFIX_ENGINE_ATTACH_FOLDER_H_

#include <string>
#include <string_view>
#include <vector>

struct AttachFolder {
  std::vector<std::string> names;  // every entry but "." and "..", sorted with A-Z as a-z
};

// Lists the folder at path into *folder. Returns false after its line
// ("%s: No such file or directory.\n", or the lack of memory).
bool ReadAttachFolder(const char* path, AttachFolder* folder);

// How a name was found.
enum class AttachLookup {
  kFound,      // the folder holds the name, byte for byte
  kOtherCase,  // only in another letter case; *found names it
  kMissing,
};

// Looks name up; *found is set for kOtherCase. Takes no memory.
AttachLookup FindAttachment(const AttachFolder& folder, std::string_view name, std::string_view* found);

#endif  // KVFIX_ENGINE_ATTACH_FOLDER_H_
