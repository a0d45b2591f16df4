#include "config/line_reader.h"

namespace tarvo {

LineReader::LineReader(const char *path) {
  // Binary, with the carriage returns dropped below, so that the result does
  // not depend on the platform's own text mode.
  file_ = std::fopen(path, "rb");
}

LineReader::~LineReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool LineReader::Next(std::size_t maxChars, std::string *piece) {
  piece->clear();
  if (file_ == nullptr) return false;
  while (piece->size() < maxChars) {
    int c = std::getc(file_);
    if (c == EOF) break;
    if (c == '\r') {
      const int following = std::getc(file_);
      if (following == '\n') {
        c = '\n';
      } else if (following != EOF) {
        std::ungetc(following, file_);
      }
    }
    piece->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !piece->empty();
}

std::string_view TextUpToZero(const std::string &piece) {
  const std::size_t zero = piece.find('\0');
  return std::string_view(piece).substr(0, zero);
}

}  // namespace tarvo
