#include "config/bit_config.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "config/line_notes.h"
#include "config/line_reader.h"
#include "config/maps.h"
#include "instance/instance.h"

namespace tarvo {

namespace {

// One read takes at most 999 characters, the line feed included.
constexpr std::size_t kConfigPieceChars = 999;
constexpr std::size_t kCodeLength = 5;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool IsCodeLetter(char c) {
  return c == 'M' || c == 'N' || c == 'Q' || c == 'R' || c == 'U';
}

bool IsCodeAt(std::string_view line, std::size_t at) {
  if (at + kCodeLength > line.size() || !IsCodeLetter(line[at])) return false;
  for (std::size_t i = 1; i < kCodeLength; ++i) {
    if (!IsHexDigit(line[at + i])) return false;
  }
  return true;
}

// The decimal number starting at the line's first digit, wherever it stands.
// Empty without a digit, or when the number does not fit an int.
std::optional<int32_t> FirstNumber(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && !IsDigit(line[at])) ++at;
  if (at == line.size()) return std::nullopt;
  long long value = 0;
  for (; at < line.size() && IsDigit(line[at]); ++at) {
    value = value * 10 + (line[at] - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

class ConfigParser {
 public:
  ConfigParser(DriverInstance *instance, const char *fileName, const LineNoteSink *notes)
      : instance_(instance),
        fileName_(fileName),
        notes_(notes != nullptr && *notes ? notes : nullptr) {}

  void Line(int lineNumber, std::string_view line) {
    lineNumber_ = lineNumber;
    line_ = line;
    CleanConfigLine(line, &cleaned_);
    const std::string &cleaned = cleaned_;
    if (Header(lineNumber, cleaned)) return;
    if (cleaned.find("Bit") != std::string::npos) {
      BitLine(cleaned);
    } else if (notes_ != nullptr && !cleaned.empty() && cleaned[0] == '[') {
      // Taken for a header by a reader, it is none: the lines below go on to
      // the section before it.
      Note(LineNote::Kind::kRefused,
           "no section header: the name must end in M or C right before ']'");
    } else if (notes_ != nullptr && cleaned.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
      Note(LineNote::Kind::kIgnored, "neither a section header nor a bit line");
    }
  }

 private:
  // True when the line is a section header (accepted or not).
  bool Header(int lineNumber, std::string_view cleaned) {
    if (cleaned.empty() || cleaned[0] != '[') return false;
    std::size_t end = cleaned.find("M]");
    const bool isM = end != std::string_view::npos;
    if (!isM) end = cleaned.find("C]");
    if (end == std::string_view::npos) return false;

    // The name runs from behind '[' up to and including the section letter.
    const std::optional<TextString> name = TextString::From(cleaned.substr(1, end));
    if (!name) {
      // A cut name could merge two sections, so the header is refused and the
      // bit lines behind it go nowhere.
      err(32, "RUZEV9>Section name too long in line %d of %s, section ignored.", lineNumber,
          fileName_);
      if (notes_ != nullptr) {
        Note(LineNote::Kind::kRefused, "the section name is longer than " +
                                           std::to_string(TextString::kMaxLength) +
                                           " characters; the bit lines below it go nowhere");
      }
      current_ = TextString();
      FindCurrent();
      return true;
    }
    const bool inserted = isM ? instance_->mSections->try_emplace(*name).second
                              : instance_->cSections->try_emplace(*name).second;
    // A repeated header leaves the current section as it was.
    if (inserted) {
      current_ = *name;
      FindCurrent();
    } else if (notes_ != nullptr) {
      Note(LineNote::Kind::kIgnored,
           "section " + std::string(name->view()) + " exists already: the lines below go on to " +
               (current_.empty() ? std::string("no section") : std::string(current_.view())),
           current_.view());
    }
    return true;
  }

  void BitLine(std::string_view cleaned) {
    const std::optional<int32_t> bit = FirstNumber(cleaned);
    if (!bit) {
      if (notes_ != nullptr) {
        Note(LineNote::Kind::kIgnored, "a bit line without a bit number (no decimal digit)");
      }
      return;
    }

    const auto mSection = mSection_;
    const auto cSection = cSection_;
    if (mSection == instance_->mSections->end() && cSection == instance_->cSections->end()) {
      if (notes_ != nullptr) {
        Note(LineNote::Kind::kRefused,
             "a bit line outside any section (before the first header, or behind a refused one)",
             {}, *bit);
      }
      return;
    }
    // A BitEntry has bits 0 to 31 only.
    if (mSection != instance_->mSections->end() && *bit >= kBitEntryBits) {
      if (notes_ != nullptr) {
        Note(LineNote::Kind::kRefused,
             "bit " + std::to_string(*bit) + ": an M-section has bits 0 to 31 only",
             current_.view(), *bit);
      }
      return;
    }

    bool slashSeen = false;
    bool anyCode = false;
    for (std::size_t at = 0; at < cleaned.size();) {
      if (!IsCodeAt(cleaned, at)) {
        if (cleaned[at] == '/') slashSeen = true;
        ++at;
        continue;
      }
      const std::string_view codeText = std::string_view(cleaned).substr(at, kCodeLength);
      at += kCodeLength;
      anyCode = true;
      if (mSection != instance_->mSections->end()) {
        CodeBitsMap &codes = mSection->second;
        // Looked up by its text; a TextString is made only for a new code.
        auto entry = codes.lower_bound(TextString::Key(codeText));
        if (entry == codes.end() || entry->first != codeText) {
          entry = codes.emplace_hint(entry, *TextString::From(codeText), BitEntry{});
          // The first line a code stands on decides whether it sets or clears.
          entry->second.setsBits = slashSeen ? 0 : 1;
        }
        entry->second.bits[*bit] = 1;
        if (notes_ != nullptr) CodeNote(codeText, *bit, slashSeen);
      } else {
        const TextString code = *TextString::From(codeText);
        const auto [entry, inserted] = cSection->second.try_emplace(*bit, code);
        if (notes_ == nullptr) continue;
        if (inserted) {
          CodeNote(code.view(), *bit, slashSeen);
        } else {
          Note(LineNote::Kind::kIgnored,
               "bit " + std::to_string(*bit) + " sends " + std::string(entry->second.view()) +
                   " already; " + std::string(code.view()) + " is not stored",
               current_.view(), *bit);
        }
      }
    }
    if (!anyCode && notes_ != nullptr) {
      Note(LineNote::Kind::kIgnored,
           "no message code (M, N, Q, R or U and four hexadecimal digits) on the line",
           current_.view(), *bit);
    }
  }

  // The maps' entries of current_: they change only when current_ does, since
  // entries stay where they are while others are added. No section name is
  // empty, so an empty current_ finds nothing.
  void FindCurrent() {
    mSection_ = instance_->mSections->find(current_);
    cSection_ = instance_->cSections->find(current_);
  }

  void Note(LineNote::Kind kind, std::string reason, std::string_view section = {},
            int32_t bit = -1) const {
    LineNote note;
    note.kind = kind;
    note.fileName = fileName_;
    note.lineNumber = lineNumber_;
    note.line = LineForNote(line_);
    note.reason = std::move(reason);
    note.section = section;
    note.bit = bit;
    (*notes_)(note);
  }

  void CodeNote(std::string_view code, int32_t bit, bool afterSlash) const {
    LineNote note;
    note.kind = LineNote::Kind::kCode;
    note.fileName = fileName_;
    note.lineNumber = lineNumber_;
    note.line = LineForNote(line_);
    note.section = current_.view();
    note.bit = bit;
    note.code = code;
    note.afterSlash = afterSlash;
    (*notes_)(note);
  }

  DriverInstance *instance_;
  const char *fileName_;
  const LineNoteSink *notes_;  // null when nobody asked for notes
  TextString current_;
  MSectionMap::iterator mSection_ = instance_->mSections->end();
  CSectionMap::iterator cSection_ = instance_->cSections->end();
  std::string cleaned_;  // the line being parsed, cleaned
  int lineNumber_ = 0;
  std::string_view line_;
};

}  // namespace

void CleanConfigLine(std::string_view line, std::string *cleaned) {
  cleaned->clear();
  std::size_t at = 0;
  while (at < line.size()) {
    // The run up to the next blank or slash goes in at once.
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '/') ++end;
    cleaned->append(line.data() + at, end - at);
    if (end == line.size()) break;
    if (line[end] == '/') {
      if (end + 1 < line.size() && line[end + 1] == '/') break;
      cleaned->push_back('/');
    }
    at = end + 1;
  }
}

std::string CleanConfigLine(std::string_view line) {
  std::string cleaned;
  cleaned.reserve(line.size());
  CleanConfigLine(line, &cleaned);
  return cleaned;
}

bool ReadConfigFile(const DriverRequest *request, const LineNoteSink *notes) {
  DriverInstance *instance = InstanceOf(request);
  char name[32];
  std::snprintf(name, sizeof name, "Config%02d.INT", static_cast<int>(request->instanceNumber));

  instance->mSections = new MSectionMap();
  instance->cSections = new CSectionMap();
  instance->bitGates = new BitGateMap();

  LineReader reader(name);
  if (!reader.IsOpen()) {
    err(32, "RUZEV9>Fail to read Config file.%s", name);
    return false;
  }

  ConfigParser parser(instance, name, notes);
  std::string piece;
  int lineNumber = 0;
  while (reader.Next(kConfigPieceChars, &piece)) {
    lineNumber = NextLineNumber(lineNumber);
    parser.Line(lineNumber, TextUpToZero(piece));
  }
  return true;
}

}  // namespace tarvo
