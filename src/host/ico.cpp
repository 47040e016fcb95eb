/*
 * Reads PNG headers, and packs whole PNG files into an icon container or takes them out again. The
 * writer lays out a 6-byte header, one 16-byte directory entry per image, then the image bytes.
 * Both directions pass each image through PngInfo, so the dimensions come from the PNG itself: the
 * writer derives its directory from them and the reader compares its directory with them. The
 * first bad image ends the call with an error, so no partial result is returned.
 */
#include "host/ico.h"

#include <cstdint>
#include <cstring>

namespace murmel::host {

namespace {

constexpr unsigned char kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t BigEndian32(std::string_view s, size_t at) {
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over the higher
  // bits. There is no bounds check here, so callers must test the length first.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
uint32_t Little(std::string_view s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}
void PutLittle(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// The 33 bytes are the 8-byte signature plus a 25-byte IHDR chunk: length 4, type 4, data 13,
// checksum 4. The checksum and the pixel data are not examined.
Result<IcoImage> PngInfo(std::string_view png) {
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (png.size() < 33 || std::memcmp(png.data(), kPngMagic, 8) != 0 ||
      png.substr(12, 4) != "IHDR") {
    return Error::New("not a PNG image");
  }
  IcoImage info;
  uint32_t w = BigEndian32(png, 16), h = BigEndian32(png, 20);
  // The upper limit also makes the casts to int below lossless.
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) {
    return Error::New("PNG image with an invalid size");
  }
  info.width = static_cast<int>(w);
  info.height = static_cast<int>(h);
  info.png = std::string(png);
  return info;
}

Result<std::string> WriteIco(const std::vector<std::string>& pngs) {
  if (pngs.empty() || pngs.size() > 0xffff) return Error::New("icon needs 1 to 65535 images");
  std::string out;
  PutLittle(out, 0, 2);  // reserved
  PutLittle(out, 1, 2);  // type: icon
  PutLittle(out, static_cast<uint32_t>(pngs.size()), 2);
  // Offsets count from the start of the file. With two images the first begins at 6 + 32 = 38; if
  // it has 100 bytes, the second begins at 138.
  uint64_t offset = 6 + 16 * pngs.size();
  for (size_t i = 0; i < pngs.size(); ++i) {
    auto info = PngInfo(pngs[i]);
    if (!info) return Error::Wrap("icon image " + std::to_string(i), info.error());
    if (info->width > 256 || info->height > 256) {
      return Error::New("icon image " + std::to_string(i) + " is larger than 256 pixels");
    }
    if (offset + pngs[i].size() > 0xffffffffu) return Error::New("icon file too large");
    // One byte cannot hold 256, so that size is stored as 0; ReadIco maps it back.
    out.push_back(static_cast<char>(info->width == 256 ? 0 : info->width));
    out.push_back(static_cast<char>(info->height == 256 ? 0 : info->height));
    out.push_back(0);       // palette colours
    out.push_back(0);       // reserved
    PutLittle(out, 1, 2);   // colour planes
    PutLittle(out, 32, 2);  // bits per pixel
    PutLittle(out, static_cast<uint32_t>(pngs[i].size()), 4);
    PutLittle(out, static_cast<uint32_t>(offset), 4);
    offset += pngs[i].size();
  }
  // Must follow the order of the directory loop, or the offsets written there point at the wrong
  // images.
  for (const auto& p : pngs) out += p;
  return out;
}

Result<std::vector<IcoImage>> ReadIco(std::string_view ico) {
  if (ico.size() < 6 || Little(ico, 0, 2) != 0 || Little(ico, 2, 2) != 1) {
    return Error::New("not an icon file");
  }
  size_t count = Little(ico, 4, 2);
  if (count == 0) return Error::New("icon file without images");
  if (ico.size() < 6 + 16 * count) return Error::New("icon file truncated");
  std::vector<IcoImage> images;
  for (size_t i = 0; i < count; ++i) {
    size_t e = 6 + 16 * i;
    // Held in 64 bits so that the sum of two 32-bit fields cannot wrap round and pass the check
    // below.
    uint64_t size = Little(ico, e + 8, 4), offset = Little(ico, e + 12, 4);
    if (offset + size > ico.size()) return Error::New("icon file truncated");
    auto info = PngInfo(ico.substr(offset, size));
    if (!info) return Error::Wrap("icon image " + std::to_string(i), info.error());
    int dw = static_cast<unsigned char>(ico[e]), dh = static_cast<unsigned char>(ico[e + 1]);
    if ((dw == 0 ? 256 : dw) != info->width || (dh == 0 ? 256 : dh) != info->height) {
      return Error::New("icon image " + std::to_string(i) + ": directory size differs from image");
    }
    images.push_back(std::move(*info));
  }
  return images;
}

}  // namespace murmel::host
