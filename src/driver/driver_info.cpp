/*
 * Builds at compile time the banner shown to the host and answers the driver-info request. Each
 * framed line is filled by a lambda into a fixed buffer, a static_assert checks that every line
 * came out exactly full, and BuildBanner joins a leading newline and the six lines into one
 * zero-terminated array. HandleDriverInfo fills the host's DriverInfo with the code, name, banner,
 * instance block size and default line settings.
 */
#include "driver/driver_info.h"

#include <array>
#include <cstring>

#include "instance/instance.h"

namespace tarvo {

const char kDisplayName[] = "TARVO 9 Fire Alarm System";

namespace {

// A space, two borders and a newline around these 59 bytes make the 63 of kBannerLineLength.
constexpr std::size_t kInner = 59;

// One banner line: a space, the left border, 59 inner bytes, the right border
// and a newline.
struct BannerLine {
  char bytes[kBannerLineLength] = {};
  std::size_t used = 0;

  constexpr void Put(char c, std::size_t count = 1) {
    // Put does no bounds check; because kLines is built in a constant expression, a write past
    // bytes fails to compile instead.
    for (std::size_t i = 0; i < count; ++i) bytes[used++] = c;
  }
  constexpr void Put(const char *text) {
    while (*text != '\0') bytes[used++] = *text++;
  }
};

constexpr char Byte(unsigned value) {
  return static_cast<char>(value);
}

// Frames inner content built by fill() between left and right borders.
template <typename Fill>
constexpr BannerLine Framed(char left, char right, Fill fill) {
  BannerLine line;
  line.Put(' ');
  line.Put(left);
  fill(line);
  line.Put(right);
  line.Put('\n');
  return line;
}

constexpr char kTopLeft = Byte(0xC9), kTopRight = Byte(0xBB), kBottomLeft = Byte(0xC8),
               kBottomRight = Byte(0xBC), kHorizontal = Byte(0xCD), kVertical = Byte(0xBA),
               kFull = Byte(0xDB), kDark = Byte(0xB2), kMedium = Byte(0xB1), kLight = Byte(0xB0);

constexpr std::array<BannerLine, 6> kLines = {
    Framed(kTopLeft, kTopRight, [](BannerLine &l) { l.Put(kHorizontal, kInner); }),
    Framed(kVertical, kVertical,
           [](BannerLine &l) {
             l.Put(' ');
             // 1+5+6+6+3+17+3+6+6+5+1 adds up to the 59 inner bytes.
             l.Put(kFull, 5);
             l.Put(kDark, 6);
             l.Put(kMedium, 6);
             l.Put(kLight, 3);
             l.Put(" E Z O W N L T 9 ");
             l.Put(kLight, 3);
             l.Put(kMedium, 6);
             l.Put(kDark, 6);
             l.Put(kFull, 5);
             l.Put(' ');
           }),
    Framed(kVertical, kVertical,
           [](BannerLine &l) {
             // 10 spaces, 44 characters of text and 5 spaces make 59.
             l.Put(' ', 10);
             l.Put("TARVO 9 Fire Alarm System, Driver installed.");
             l.Put(' ', 5);
           }),
    Framed(kVertical, kVertical,
           [](BannerLine &l) {
             // 14 + 33 + 12 = 59.
             l.Put(' ', 14);
             l.Put("ISO 1745 Protocol and Data Format");
             l.Put(' ', 12);
           }),
    // The fifth line is an empty framed line.
    Framed(kVertical, kVertical, [](BannerLine &l) { l.Put(' ', kInner); }),
    Framed(kBottomLeft, kBottomRight, [](BannerLine &l) { l.Put(kHorizontal, kInner); }),
};

constexpr bool AllLinesFull() {
  for (const BannerLine &line : kLines) {
    // A short line would leave zero bytes inside the banner and cut the text short where it is
    // read as a C string.
    if (line.used != kBannerLineLength) return false;
  }
  return true;
}
static_assert(AllLinesFull(), "every banner line is exactly 63 bytes");

constexpr std::array<char, kBannerLength + 1> BuildBanner() {
  // 1 + 6 × 63 = 379 bytes plus the terminator.
  std::array<char, kBannerLength + 1> text = {};
  std::size_t at = 0;
  text[at++] = '\n';
  for (const BannerLine &line : kLines) {
    for (char c : line.bytes) text[at++] = c;
  }
  text[at] = '\0';
  return text;
}

constexpr std::array<char, kBannerLength + 1> kBannerText = BuildBanner();

}  // namespace

const char *BannerText() {
  return kBannerText.data();
}

int HandleDriverInfo(DriverRequest *request) {
  auto *info = static_cast<DriverInfo *>(request->params);
  // With no DriverInfo to fill, nothing is written.
  if (info == nullptr) return RESULT_NOT_SUPPORTED;
  info->driverCode = kDriverCode;
  info->displayName = kDisplayName;
  info->banner = BannerText();
  info->instanceSize = sizeof(DriverInstance);
  info->readTimeout = 4;
  info->lineParams = LineParams{2400, 7, 2, 2};
  info->zero = 0;
  return RESULT_DONE;
}

}  // namespace tarvo
