// The single-instance id derived from the application's GUID. Kept apart from the host's core so
// that the small `murmel` launcher, which links no toolkit, computes the same id.
#include <cctype>
#include <string>
#include <string_view>

#include "host/host.h"

namespace murmel::host {

std::string ApplicationIdFromGuid(std::string_view guid) {
  if (guid.size() != 36) return "";
  std::string hex;
  for (size_t i = 0; i < guid.size(); ++i) {
    char c = guid[i];
    bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_at) {
      if (c != '-') return "";
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return "io.murmel.Murmel.g" + hex;
}

bool IsValidApplicationId(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.' || id.back() == '.') return false;
  int elements = 0;
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find('.', start);
    if (end == std::string_view::npos) end = id.size();
    std::string_view e = id.substr(start, end - start);
    if (e.empty() || std::isdigit(static_cast<unsigned char>(e.front()))) return false;
    for (char c : e) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    }
    ++elements;
    start = end + 1;
  }
  return elements >= 2;
}

}  // namespace murmel::host
