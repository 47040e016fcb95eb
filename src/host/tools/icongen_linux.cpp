// Draws the tray icons (a white microphone on a dark or red rounded square) at the six icon sizes
// and writes them as ICO files, plus the page's favicon:
//   murmel-icongen <out dir>   ->  idle.ico, recording.ico, favicon.png
// The outputs are kept in the source tree (src/host/icons, frontend/public); run this again only
// to change the pictures.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/ico.h"

namespace {

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

std::string Draw(int size, bool recording) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  double S = size;
  // Background: a rounded square filling the icon.
  RoundedRect(cr, 0, 0, S, S, S * 0.22);
  if (recording) {
    cairo_set_source_rgb(cr, 0xd6 / 255.0, 0x36 / 255.0, 0x3a / 255.0);
  } else {
    cairo_set_source_rgb(cr, 0x24 / 255.0, 0x27 / 255.0, 0x2c / 255.0);
  }
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // Capsule.
  double cw = S * 0.26, ch = S * 0.40, cx = S * 0.5, top = S * 0.16;
  RoundedRect(cr, cx - cw / 2, top, cw, ch, cw / 2);
  cairo_fill(cr);
  // Holder: a U around the lower half of the capsule, the stem and the base.
  double lw = std::max(1.0, S * 0.065);
  cairo_set_line_width(cr, lw);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  double r = S * 0.21, cy = top + ch - cw / 2;
  cairo_new_path(cr);
  cairo_arc_negative(cr, cx, cy, r, M_PI, 0);
  cairo_stroke(cr);
  double stem_top = cy + r, stem_bottom = S * 0.82;
  cairo_move_to(cr, cx, stem_top);
  cairo_line_to(cr, cx, stem_bottom);
  cairo_move_to(cr, cx - S * 0.13, stem_bottom);
  cairo_line_to(cr, cx + S * 0.13, stem_bottom);
  cairo_stroke(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(s, Append, &png);
  cairo_surface_destroy(s);
  return png;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: murmel-icongen <out dir>\n");
    return 2;
  }
  std::string dir = argv[1];
  for (bool recording : {false, true}) {
    std::vector<std::string> pngs;
    for (int size : {16, 24, 32, 48, 64, 256}) pngs.push_back(Draw(size, recording));
    auto ico = murmel::host::WriteIco(pngs);
    if (!ico) {
      std::fprintf(stderr, "murmel-icongen: %s\n", ico.error().message().c_str());
      return 1;
    }
    std::string path = dir + (recording ? "/recording.ico" : "/idle.ico");
    if (!WriteFile(path, *ico)) {
      std::fprintf(stderr, "murmel-icongen: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  if (!WriteFile(dir + "/favicon.png", Draw(64, false))) {
    std::fprintf(stderr, "murmel-icongen: cannot write favicon.png\n");
    return 1;
  }
  return 0;
}
