// A reader of the version resource (VS_VERSIONINFO): a tree of blocks, each
// a length, a value length, a type, a zero-terminated UTF-16 key, its value
// and its children, each of these starting on a 32-bit boundary.
#ifndef TARVO_TESTS_RESOURCES_VERSION_INFO_H
#define TARVO_TESTS_RESOURCES_VERSION_INFO_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace restest {

struct VersionInfo {
  std::vector<uint8_t> fixed;  // the VS_FIXEDFILEINFO bytes of the root block
  // Every string of every string table, keyed "<table>/<name>", e.g.
  // "040904B0/ProductName".
  std::map<std::string, std::string> strings;
  std::vector<uint16_t> translation;  // the words of VarFileInfo's "Translation"
};

// Reads a whole VS_VERSIONINFO resource; nothing when a block overruns its
// parent or the bytes, or the root's key is not "VS_VERSION_INFO".
std::optional<VersionInfo> ParseVersionInfo(const uint8_t *data, size_t size);

}  // namespace restest

#endif
