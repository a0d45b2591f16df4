/*
 * Builds the list of gates ezohost declares and explains refusals. Entries come from a --gate
 * option or a gates file, or from the defaults: COMM, CBUS and TIME, plus one type-0 gate for each
 * station that the driver's own init-file reader finds in a cold-start request. AddGates merges
 * lists without adding an entry whose address and type are both already present. DefaultGates
 * changes the process's current directory for the read and restores it on both the success and the
 * read-failure path. RefusalReason only inspects the shape of the address and the type.
 */
#include "gate_list.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "config/init_file.h"
#include "config/maps.h"
#include "dizuvor9.h"
#include "instance/instance.h"
#include "tovpro.h"

namespace ezohost {
namespace {

// Accepts one to three decimal digits, so 0 to 999, and "07" gives 7. "-1" and "1000" are refused,
// and the size limit keeps stoi clear of overflow. Whether the number is a valid host type is left
// to RefusalReason.
bool ParseType(const std::string &text, int *type) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  *type = std::stoi(text);
  return true;
}

bool AllDigits(const std::string &text) {
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  // An empty text is not all digits, so "" never passes as a number.
  return !text.empty();
}

// The first eight characters must be a letter, three digits and four hex digits, as in "W0020001"
// of "W0020001ZoneM". Whatever follows is the section name.
bool HasBitPrefix(const std::string &address) {
  if (address.size() < 8 || !std::isalpha(static_cast<unsigned char>(address[0]))) return false;
  if (!AllDigits(address.substr(1, 3))) return false;
  for (std::size_t i = 4; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(address[i]))) return false;
  }
  return true;
}

}  // namespace

// Splits at the last colon, so "A:B:7" gives the address "A:B" with type 7. With no colon the
// whole text is the address and the type stays 0. The gate is written only on success.
bool ParseGateOption(const std::string &text, GateEntry *gate, std::string *error) {
  GateEntry parsed;
  const std::size_t colon = text.rfind(':');
  parsed.address = text.substr(0, colon);
  if (colon != std::string::npos && !ParseType(text.substr(colon + 1), &parsed.type)) {
    *error = "the gate type after ':' must be a number, not '" + text.substr(colon + 1) + "'";
    return false;
  }
  // Catches ":5", where the number is valid but nothing comes before the colon.
  if (parsed.address.empty()) {
    *error = "a gate needs an address";
    return false;
  }
  *gate = parsed;
  return true;
}

// Gates from lines before a failing line stay appended. The line number counts every line,
// including blank and comment lines, so it matches an editor's count.
bool ParseGatesFile(const std::string &text, const std::string &fileName,
                    std::vector<GateEntry> *gates, std::string *error) {
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const std::size_t hash = line.find('#');
    // Everything after the first '#' is cut off before splitting, so "COMM 7 # text" parses as
    // COMM with type 7.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> parts;
    // Splitting with >> treats '\r' as a blank, so files with CRLF line ends parse the same.
    for (std::string word; words >> word;) parts.push_back(word);
    if (parts.empty()) continue;
    auto fail = [&](const std::string &reason) {
      *error = fileName + ":" + std::to_string(number) + ": " + reason;
      return false;
    };
    if (parts.size() > 2) return fail("more than an address and a gate type");
    GateEntry gate;
    gate.address = parts[0];
    // Only gates-file addresses have a length limit; an address given with --gate has none here.
    if (gate.address.size() > 63) return fail("the address is longer than 63 characters");
    if (parts.size() == 2 && !ParseType(parts[1], &gate.type)) {
      return fail("the gate type must be a number, not '" + parts[1] + "'");
    }
    gates->push_back(gate);
  }
  return true;
}

// The file is read whole in binary mode and parsed as text, so error messages name the path as
// given.
bool ReadGatesFile(const std::string &path, std::vector<GateEntry> *gates, std::string *error) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    // It would open and read as an empty file.
    *error = path + ": is a directory, not a gate list";
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return ParseGatesFile(text.str(), path, gates, error);
}

// The three fixed gates go in first, even when the init file then fails. Station gates follow in
// init-file order.
bool DefaultGates(const std::string &directory, int instanceNumber, std::vector<GateEntry> *gates,
                  std::string *error) {
  gates->push_back(GateEntry{"COMM", 0});
  gates->push_back(GateEntry{"CBUS", 0});
  gates->push_back(GateEntry{"TIME", 7});

  std::error_code failure;
  const std::filesystem::path previous = std::filesystem::current_path(failure);
  // The reader is given only the instance number, not a directory, so the directory to check
  // becomes the current one. An empty directory means the current one.
  std::filesystem::current_path(directory.empty() ? "." : directory, failure);
  if (failure) {
    *error = "cannot enter " + directory + ": " + failure.message();
    return false;
  }
  // A fresh instance with a cold-start request, as the driver would build one, so the reader runs
  // its cold-start path.
  auto instance = std::make_unique<tarvo::DriverInstance>();
  DriverRequest request{};
  request.instance = instance.get();
  request.opcode = REQ_COLD_START;
  request.instanceNumber = instanceNumber;
  // The reader logs what it refuses; the cold start logs it again.
  tovpro::LogToCapture();
  const bool read = tarvo::ReadInitFile(&request);
  tovpro::ClearCapturedLog();
  // Restored before either result is handled, so neither return leaves the process in the checked
  // directory.
  std::filesystem::current_path(previous, failure);
  if (!read) {
    char name[32];
    std::snprintf(name, sizeof name, "ruzEV9%02d.INT", instanceNumber);
    *error = std::string(name) + " cannot be read in " + (directory.empty() ? "." : directory);
    // The maps the reader built belong to the instance and are freed on both paths before it is
    // destroyed.
    tarvo::DestroyConfigMaps(instance.get());
    return false;
  }
  // Caps the count at the size of the stations array.
  const int count =
      instance->stationCount < tarvo::kMaxStations ? instance->stationCount : tarvo::kMaxStations;
  std::vector<GateEntry> stations;
  for (int i = 0; i < count; ++i) stations.push_back(GateEntry{instance->stations[i].address, 0});
  tarvo::DestroyConfigMaps(instance.get());
  // Added through AddGates, so a station that is already listed with type 0 is not added a second
  // time.
  AddGates(stations, gates);
  return true;
}

// Compares both address and type, so "002" with type 0 and "002" with type 5 both stay. Duplicates
// inside more are dropped too, because gates grows as entries are added.
void AddGates(const std::vector<GateEntry> &more, std::vector<GateEntry> *gates) {
  for (const GateEntry &gate : more) {
    bool there = false;
    for (const GateEntry &have : *gates) there = there || have == gate;
    if (!there) gates->push_back(gate);
  }
}

// Checks in a fixed order and the first match wins. For example, "TIME" with type 0 gives the TIME
// text, "002" gives the station text, "W0020001" gives the missing-section text, and
// "W0020001Zone" gives the section text naming 'Zone'.
std::string RefusalReason(const GateEntry &gate) {
  if (gate.type != 0 && gate.type != 5 && gate.type != 7) {
    return "the host gate type " + std::to_string(gate.type) + " is not 0, 5 or 7";
  }
  if (gate.address == "TIME") return "TIME must be a text gate (type 7)";
  if (gate.address.size() == 3 && AllDigits(gate.address)) {
    return "station " + gate.address + " is not in the init file";
  }
  if (HasBitPrefix(gate.address)) {
    if (gate.address.size() == 8)
      return "a bit address needs a section name after its 8 characters";
    return "section '" + gate.address.substr(8) +
           "' is no M or C section of the bit configuration file (or the address is too long)";
  }
  return "not an address the driver knows: COMM, CBUS, TIME, a station (002), a sensor "
         "(0021234) or a bit or command address (W0020001ZoneM)";
}

// Unknown numbers are shown as "kind N" rather than dropped.
std::string KindInWords(int addressKind) {
  switch (addressKind) {
    case KIND_COMM:
      return "COMM";
    case KIND_CBUS:
      return "CBUS";
    case KIND_TIME:
      return "TIME";
    case KIND_STATION:
      return "station";
    case KIND_SENSOR:
      return "sensor";
    case KIND_BIT:
      return "bit";
    case KIND_COMMAND:
      return "command";
    default:
      return "kind " + std::to_string(addressKind);
  }
}

}  // namespace ezohost
