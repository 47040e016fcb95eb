/*
 * Finds the idle and recording icons in the generated asset table and returns views of the table's
 * bytes without copying; a missing name gives an empty view.
 */
#include <string_view>

#include "host/assets.h"
#include "host/tray.h"

namespace murmel::host {

const AssetTable& IconFiles();  // generated from icons/

namespace {
std::string_view IconFile(std::string_view name) {
  const Asset* a = FindAsset(IconFiles(), name);
  return a ? std::string_view(reinterpret_cast<const char*>(a->data), a->size) : std::string_view();
}
}  // namespace

std::string_view IdleIconIco() { return IconFile("idle.ico"); }
std::string_view RecordingIconIco() { return IconFile("recording.ico"); }

}  // namespace murmel::host
