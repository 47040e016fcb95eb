// Windows icon (ICO) files holding PNG images, as the tray icons are stored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmel::host {

struct IcoImage {
  int width = 0;
  int height = 0;
  std::string png;  // a whole PNG file
};

// The width and height from a PNG file's header; an error when it is not a PNG.
Result<IcoImage> PngInfo(std::string_view png);

// An ICO file with one 32-bit entry per image, images stored as PNG, in the given order.
// Each image must be a PNG of 1 to 256 pixels square or not; the count must be 1 to 65535.
Result<std::string> WriteIco(const std::vector<std::string>& pngs);

// The PNG images of an ICO file (entries stored as bitmaps are refused).
Result<std::vector<IcoImage>> ReadIco(std::string_view ico);

}  // namespace murmel::host
