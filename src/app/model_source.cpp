/*
 * Filters two test-only options out of the command line. One pass sorts the arguments into option
 * values and words to keep, then the values are checked, and only after that is argv rewritten.
 * Each refusal returns before the rewrite, which is what leaves the caller's arguments intact.
 */
#include "app/model_source.h"

#include <fstream>
#include <string_view>
#include <vector>

namespace murmel::app {

namespace {

constexpr std::string_view kSource = "--model-source";
constexpr std::string_view kCa = "--model-ca";

Error Refuse(const std::string& text) { return Error::New(text); }

}  // namespace

// For "app --model-ca=a.pem --automation -- f", four words are kept, argc goes from 5 to 4 and
// argv[4] becomes null.
Result<std::optional<ModelSource>> TakeModelSource(int& argc, char** argv) {
  std::optional<std::string> source, ca;
  bool automation = false;
  std::vector<char*> kept;
  kept.reserve(static_cast<size_t>(argc) + 1);
  if (argc > 0) kept.push_back(argv[0]);  // the program name
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (arg == "--") {  // the end of the options: the rest is kept as it is
      for (; i < argc; ++i) kept.push_back(argv[i]);
      break;
    }
    // Only noted, not removed; the test comes after the loop, so its position among the options
    // does not matter.
    if (arg == "--automation") automation = true;
    std::optional<std::string>* slot = nullptr;
    std::string_view flag;
    // Requiring "=" after the name keeps a longer option such as --model-cache from matching
    // --model-ca.
    for (auto [name, s] : {std::pair{kSource, &source}, std::pair{kCa, &ca}}) {
      if (arg == name ||
          (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')) {
        slot = s;
        flag = name;
      }
    }
    if (!slot) {
      kept.push_back(argv[i]);
      continue;
    }
    std::string value;
    if (arg.size() > flag.size()) {
      value = std::string(arg.substr(flag.size() + 1));
    } else if (i + 1 < argc && argv[i + 1] && !std::string_view(argv[i + 1]).starts_with("--")) {
      // Advancing i keeps the value out of the kept words. A next word starting with "--" is not
      // taken, so "--model-ca --automation" ends in "needs a value".
      value = argv[++i];
    }
    if (value.empty()) return Refuse(std::string(flag) + " needs a value");
    if (slot->has_value()) return Refuse(std::string(flag) + " is given more than once");
    *slot = std::move(value);
  }
  if (!source && !ca) return std::optional<ModelSource>();
  if (!automation) {
    return Refuse(
        "--model-source and --model-ca are for automated tests and are accepted only with "
        "--automation");
  }
  ModelSource out;
  if (source) {
    if (!source->starts_with("https://") || source->size() == std::string_view("https://").size()) {
      return Refuse("--model-source must be an https:// address, not \"" + *source + "\"");
    }
    out.base_url = *source;
    if (!out.base_url.ends_with('/')) out.base_url += '/';
  }
  if (ca) {
    if (!std::ifstream(*ca, std::ios::binary)) {
      return Refuse("--model-ca: cannot read the CA file \"" + *ca + "\"");
    }
    out.ca_file = *ca;
  }
  // The kept words never outnumber the originals, so they fit in place, terminator included.
  for (size_t k = 0; k < kept.size(); ++k) argv[k] = kept[k];
  argc = static_cast<int>(kept.size());
  argv[argc] = nullptr;
  return std::optional<ModelSource>(std::move(out));
}

}  // namespace murmel::app
