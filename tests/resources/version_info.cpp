/*
 * Parses a version resource in two stages. ReadBlock recursively turns the bytes into a tree of
 * Blocks, rejecting any block that overruns its parent. ParseVersionInfo then walks the root's
 * children, collecting string tables and Translation words.
 */
#include "resources/version_info.h"

namespace restest {
namespace {

struct Block {
  std::string key;
  uint16_t valueLength = 0;  // characters for text values, bytes for binary ones
  uint16_t type = 0;         // 1 text, 0 binary
  const uint8_t *value = nullptr;
  size_t valueBytes = 0;  // what lies between the key and the first child
  std::vector<Block> children;
};

uint16_t WordAt(const uint8_t *p) {
  // Little-endian: bytes 0x34 0x12 give 0x1234.
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

size_t Align(size_t offset) {
  // Rounds up to a multiple of 4, e.g. 13 becomes 16 and 16 stays 16.
  return (offset + 3) & ~size_t{3};
}

// Reads the block at `offset` of `base`, which must end by `limit`.
std::optional<Block> ReadBlock(const uint8_t *base, size_t offset, size_t limit) {
  // A header is three words (length, value length, type); the length covers the key, value and all
  // children.
  if (limit - offset < 6) return std::nullopt;
  size_t length = WordAt(base + offset);
  if (length < 6 || length > limit - offset) return std::nullopt;
  size_t end = offset + length;
  Block block;
  block.valueLength = WordAt(base + offset + 2);
  block.type = WordAt(base + offset + 4);
  size_t at = offset + 6;
  for (;;) {
    // A key with no terminator before the block's end fails the whole block.
    if (end - at < 2) return std::nullopt;
    uint16_t c = WordAt(base + at);
    at += 2;
    if (c == 0) break;
    block.key.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  at = Align(at);
  if (at > end) return std::nullopt;
  // Text lengths count UTF-16 characters, so a valueLength of 5 is 10 bytes.
  size_t valueBytes = block.type == 1 ? block.valueLength * size_t{2} : block.valueLength;
  if (valueBytes > end - at) return std::nullopt;
  block.value = base + at;
  block.valueBytes = valueBytes;
  at = Align(at + valueBytes);
  while (at < end) {
    std::optional<Block> child = ReadBlock(base, at, end);
    if (!child) return std::nullopt;
    // The next sibling starts after the child's own length, padded: a child at 40 of length 22
    // puts the next at 64.
    at = Align(at + WordAt(base + at));
    block.children.push_back(std::move(*child));
  }
  return block;
}

// A text value up to its terminator (some compilers count it, some do not).
std::string Text(const Block &block) {
  std::string text;
  // The i + 1 bound ignores a lone trailing byte of an odd valueBytes.
  for (size_t i = 0; i + 1 < block.valueBytes; i += 2) {
    uint16_t c = WordAt(block.value + i);
    if (c == 0) break;
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return text;
}

}  // namespace

std::optional<VersionInfo> ParseVersionInfo(const uint8_t *data, size_t size) {
  std::optional<Block> root = ReadBlock(data, 0, size);
  if (!root || root->key != "VS_VERSION_INFO") return std::nullopt;
  VersionInfo info;
  info.fixed.assign(root->value, root->value + root->valueBytes);
  for (const Block &section : root->children) {
    if (section.key == "StringFileInfo") {
      for (const Block &table : section.children) {
        for (const Block &entry : table.children) {
          info.strings[table.key + "/" + entry.key] = Text(entry);
        }
      }
    } else if (section.key == "VarFileInfo") {
      for (const Block &var : section.children) {
        if (var.key != "Translation") continue;
        // Each word is read in pairs by position; no pairing is checked.
        for (size_t i = 0; i + 1 < var.valueBytes; i += 2) {
          info.translation.push_back(WordAt(var.value + i));
        }
      }
    }
  }
  return info;
}

}  // namespace restest
