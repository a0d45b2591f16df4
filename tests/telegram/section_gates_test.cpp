#include "instance/section_gates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {
namespace {

uint64_t Prefix(int n) {
  const std::string text = "W" + std::to_string(1000000 + n);  // eight characters
  return AbsentSectionGates::Key(text.c_str());
}

// Learns section `section` absent under prefix n.
void LearnAbsent(AbsentSectionGates *memory, int n, std::size_t sections, std::size_t section,
                 uint64_t declarations = 0) {
  std::vector<uint64_t> &bits = memory->Known(Prefix(n), declarations, sections);
  bits[section / 64] |= uint64_t{1} << (section % 64);
  memory->Learn(Prefix(n), declarations, sections);
}

bool KnownAbsent(AbsentSectionGates *memory, int n, std::size_t sections, std::size_t section,
                 uint64_t declarations = 0) {
  const std::vector<uint64_t> &bits = memory->Known(Prefix(n), declarations, sections);
  return (bits[section / 64] >> (section % 64) & 1) != 0;
}

TEST(AbsentSectionGatesTest, RemembersPerPrefixUntilTheNextDeclaration) {
  AbsentSectionGates memory;
  LearnAbsent(&memory, 1, 300, 250);
  LearnAbsent(&memory, 1, 300, 3);
  EXPECT_TRUE(KnownAbsent(&memory, 1, 300, 250));
  EXPECT_TRUE(KnownAbsent(&memory, 1, 300, 3));
  EXPECT_FALSE(KnownAbsent(&memory, 1, 300, 4));
  EXPECT_FALSE(KnownAbsent(&memory, 2, 300, 250)) << "another prefix knows nothing";

  EXPECT_FALSE(KnownAbsent(&memory, 1, 300, 250, 1)) << "a declaration forgets all";
  EXPECT_EQ(memory.Words(), 0u);
}

TEST(AbsentSectionGatesTest, AnswersLearntBeforeADeclarationAreDropped) {
  AbsentSectionGates memory;
  std::vector<uint64_t> &bits = memory.Known(Prefix(1), 0, 64);
  bits[0] |= 1;
  memory.Learn(Prefix(1), 1, 64);  // a declaration came while the host was asked
  EXPECT_FALSE(KnownAbsent(&memory, 1, 64, 0, 1));
}

// Thousands of sections under a great many prefixes: the memory stays within
// its bound in words, not in prefixes, and what was just learnt is kept.
TEST(AbsentSectionGatesTest, StaysWithinItsBoundInWords) {
  AbsentSectionGates memory;
  constexpr std::size_t kSections = 10000;  // 157 words per prefix
  const std::size_t perPrefix = (kSections + 63) / 64;
  const int prefixes = static_cast<int>(AbsentSectionGates::kMaxWords / perPrefix) + 50;
  for (int n = 0; n < prefixes; ++n) {
    LearnAbsent(&memory, n, kSections, static_cast<std::size_t>(n) % kSections);
    ASSERT_LE(memory.Words(), AbsentSectionGates::kMaxWords) << "after prefix " << n;
    ASSERT_TRUE(KnownAbsent(&memory, n, kSections, static_cast<std::size_t>(n) % kSections))
        << "prefix " << n << " was forgotten as soon as it was learnt";
  }
  EXPECT_GT(memory.Words(), 0u);
}

}  // namespace
}  // namespace tarvo
