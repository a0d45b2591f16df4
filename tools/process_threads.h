// The threads of this process, for the tools that tell their own threads from
// the driver's: ids as Linux lists them in /proc/self/task (none on Windows,
// where the tools take the process's times instead).
#pragma once

#include <set>

#if !defined(_WIN32)
#include <dirent.h>

#include <cstdlib>
#endif

namespace tarvo::tools {

inline std::set<long> ThreadIds() {
  std::set<long> ids;
#if !defined(_WIN32)
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
  }
  closedir(dir);
#endif
  return ids;
}

}  // namespace tarvo::tools
