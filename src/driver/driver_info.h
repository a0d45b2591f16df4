// The driver's description: display name, banner and the defaults that
// REQ_DRIVER_INFO hands the host.
#pragma once

#include <cstddef>

#include "dizuvor9.h"

namespace tarvo {

extern const char kDisplayName[];
// A newline and six framed lines of 63 bytes each (code page 437 box
// characters), zero-terminated; static for as long as the driver is loaded.
const char *BannerText();
constexpr std::size_t kBannerLineLength = 63;
constexpr std::size_t kBannerLength = 1 + 6 * kBannerLineLength;
constexpr int kDriverCode = 70;

int HandleDriverInfo(DriverRequest *request);

}  // namespace tarvo
