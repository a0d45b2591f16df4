// The fuzz targets without libFuzzer: runs the target once on every file named
// on the command line, or on every file of every directory named there (in
// name order), so that the seed corpora and the inputs faults were found with
// are regression cases of every build. A broken invariant aborts the program.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

int main(int argc, char **argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      std::printf(
          "usage: %s [FILE|DIR]...\n"
          "Runs this fuzz target once on every FILE, and on every file of every DIR\n"
          "in name order (names starting with a dot are skipped); a broken invariant\n"
          "aborts. Built with libFuzzer (the fuzz build), the target takes\n"
          "libFuzzer's own options instead.\n",
          argv[0]);
      return 0;
    }
    const std::filesystem::path path = argv[i];
    if (std::filesystem::is_directory(path)) {
      std::vector<std::filesystem::path> inside;
      for (const auto &entry : std::filesystem::directory_iterator(path)) {
        // A name that starts with a dot (.keep) only keeps the directory in the tree.
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
          inside.push_back(entry.path());
        }
      }
      std::sort(inside.begin(), inside.end());
      files.insert(files.end(), inside.begin(), inside.end());
    } else if (std::filesystem::is_regular_file(path)) {
      files.push_back(path);
    } else {
      std::fprintf(stderr, "replay: no such file or directory: %s\n", argv[i]);
      return 2;
    }
  }
  // The targets may change the working directory: read every input first.
  std::vector<std::string> inputs;
  for (const std::filesystem::path &file : files) {
    std::ifstream in(file, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::fprintf(stderr, "replay: %s\n", files[i].c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(inputs[i].data()), inputs[i].size());
  }
  std::printf("replay: %zu inputs, no broken invariant\n", files.size());
  return 0;
}
