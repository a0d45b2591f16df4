// The installation of one seeded world and a small reference model of what
// the driver makes of each telegram it takes: which gates it puts, with which
// values. The model is written from the decoding rules alone; it shares no
// code with the driver.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace worlds {

// splitmix64: the same numbers on every standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1 (n > 0).
  uint64_t Below(uint64_t n) { return Next() % n; }
  // lo to hi, both included.
  int64_t Range(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo + 1)));
  }
  bool Percent(int p) { return Below(100) < static_cast<uint64_t>(p); }
  template <typename T>
  const T &Pick(const std::vector<T> &items) {
    return items[Below(items.size())];
  }

 private:
  uint64_t state_;
};

struct Station {
  std::string address;  // three digits
  char panel = 'A';     // 'A' Algorex, 'C' CZ10
  std::string types;    // letters in the order Z W L S G P K
};

struct MCode {
  std::string code;   // five characters
  uint32_t mask = 0;  // the bits it concerns
  bool sets = true;   // true: the gate becomes the mask; false: the bits are cleared
};

struct MSection {
  std::string name;  // ends in M
  std::vector<MCode> codes;
};

struct CSection {
  std::string name;                  // ends in C
  std::map<int, std::string> codes;  // bit number to code
};

struct Installation {
  std::string gatewayAddress = "000";
  int pollingTime = 30;
  int sectorPollingTime = 15;
  std::vector<Station> stations;
  std::vector<MSection> mSections;  // ascending by name
  std::vector<CSection> cSections;

  std::string InitFile() const;
  std::string ConfigFile() const;
  const Station *FindStation(const std::string &address) const;
  const MSection *FindMSection(const std::string &name) const;
  const CSection *FindCSection(const std::string &name) const;
};

// The gates the host knows: address to id, and which of them are bit gates.
struct GateBook {
  std::map<std::string, uint32_t> ids;
  std::map<uint32_t, std::string> bitGates;  // ascending id
  std::map<uint32_t, std::string> addressOf;
  bool Find(const std::string &address, uint32_t *id) const;
};

// One gate put the driver should make.
struct Put {
  uint32_t gate = 0;
  int32_t value = 0;
  bool operator==(const Put &) const = default;
};

// The states of the decoding tables (0: the telegram carries none).
int SensorState(const std::string &text);
int StationState(const std::string &text);

// What analysis of `text` puts, in order, given the gates' current values.
std::vector<Put> Analyse(const Installation &installation, const GateBook &gates,
                         const std::map<uint32_t, int32_t> &values, const std::string &text);

// The text a command write sends, or "" when the write sends nothing.
std::string CommandText(const Installation &installation, const std::string &address,
                        uint16_t value);

}  // namespace worlds
