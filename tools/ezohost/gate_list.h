// The gates ezohost declares for an instance: the ones its init file
// determines, those of a gates file and those given one by one on the command
// line.
#pragma once

#include <string>
#include <vector>

namespace ezohost {

struct GateEntry {
  std::string address;
  int type = 0;  // the host gate type: 0 a 16-bit value, 5 a 32-bit value, 7 text
};

inline bool operator==(const GateEntry &a, const GateEntry &b) {
  return a.address == b.address && a.type == b.type;
}

// "ADDRESS" or "ADDRESS:TYPE" (as --gate takes it). False with a reason.
bool ParseGateOption(const std::string &text, GateEntry *gate, std::string *error);

// A gates file: one address and an optional host gate type a line, separated
// by blanks; '#' starts a comment; blank lines are skipped. Appends to gates;
// on the first wrong line false with "FILE:LINE: reason".
bool ParseGatesFile(const std::string &text, const std::string &fileName,
                    std::vector<GateEntry> *gates, std::string *error);
// The same, read from a file.
bool ReadGatesFile(const std::string &path, std::vector<GateEntry> *gates, std::string *error);

// COMM, CBUS, TIME (a text gate) and each station of the instance's init file
// ruzEV9NN.INT in the directory, read with the driver's own reader. False with
// a reason when the file cannot be read (the three fixed gates are given even
// then).
bool DefaultGates(const std::string &directory, int instanceNumber, std::vector<GateEntry> *gates,
                  std::string *error);

// Adds the gates that are not there yet (same address and type).
void AddGates(const std::vector<GateEntry> &more, std::vector<GateEntry> *gates);

// Why the driver may have refused a declaration, guessed from the address
// and type alone (the driver answers only "rejected").
std::string RefusalReason(const GateEntry &gate);

// The address kind the driver reported, in words ("COMM", "sensor", ...).
std::string KindInWords(int addressKind);

}  // namespace ezohost
