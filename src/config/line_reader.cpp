#include "config/line_reader.h"

#include <cstring>

namespace tarvo {

namespace {

constexpr std::size_t kBlockChars = 16384;

}  // namespace

LineReader::LineReader(const char *path) {
  // Binary, with the carriage returns dropped below, so that the result does
  // not depend on the platform's own text mode.
  file_ = std::fopen(path, "rb");
  if (file_ != nullptr) block_.resize(kBlockChars);
}

LineReader::~LineReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool LineReader::Refill() {
  at_ = 0;
  filled_ = std::fread(block_.data(), 1, block_.size(), file_);
  return filled_ > 0;
}

int LineReader::Peek() {
  if (at_ == filled_ && !Refill()) return EOF;
  return static_cast<unsigned char>(block_[at_]);
}

bool LineReader::Next(std::size_t maxChars, std::string *piece) {
  piece->clear();
  if (file_ == nullptr) return false;
  while (piece->size() < maxChars) {
    if (Peek() == EOF) break;
    // The run of plain characters up to the next line feed or carriage
    // return, the piece's limit or the block's end goes in at once.
    const std::size_t room = maxChars - piece->size();
    const std::size_t limit = filled_ - at_ < room ? filled_ : at_ + room;
    const char *const start = block_.data() + at_;
    const void *lineFeed = std::memchr(start, '\n', limit - at_);
    std::size_t end =
        lineFeed != nullptr ? at_ + (static_cast<const char *>(lineFeed) - start) : limit;
    const void *carriageReturn = std::memchr(start, '\r', end - at_);
    if (carriageReturn != nullptr) end = at_ + (static_cast<const char *>(carriageReturn) - start);
    piece->append(block_.data() + at_, end - at_);
    at_ = end;
    if (end == limit) continue;
    // A line feed, or a carriage return: one directly before a line feed
    // stands for the pair; any other stays as it is.
    char c = block_[at_++];
    if (c == '\r' && Peek() == '\n') {
      ++at_;
      c = '\n';
    }
    piece->push_back(c);
    if (c == '\n') break;
  }
  return !piece->empty();
}

std::string_view TextUpToZero(const std::string &piece) {
  const std::size_t zero = piece.find('\0');
  return std::string_view(piece).substr(0, zero);
}

}  // namespace tarvo
