/*
 * Turns combination text into modifier flags and a key code, and key presses into callback events.
 * Register parses the text, fills a LoopParams with the callback and a PushTrigger, and starts the
 * platform loop. Deliver hands a press to a detached thread, which sends one toggle or runs
 * PushTrigger::Fire until release, stop or deadline. The stop signal ends a push early, while done
 * tells Close that the loop can be joined.
 */
#include "hotkey/hotkey.h"

#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/try.h"
#include "hotkey/hotkey_internal.h"

namespace murmel::hotkey {

namespace internal {

namespace {

struct NamedKey {
  std::string_view name;
  uint32_t code;
};

constexpr NamedKey kKeys[] = {
    {"space", 32}, {"tab", 9},         {"enter", 13},    {"return", 13},
    {"esc", 27},   {"escape", 27},     {"backspace", 8}, {"delete", 46},
    {"left", 37},  {"up", 38},         {"right", 39},    {"down", 40},
    {"home", 36},  {"end", 35},        {"pageup", 33},   {"pagedown", 34},
    {";", 186},    {"semicolon", 186}, {"=", 187},       {"plus", 187},
    {",", 188},    {"comma", 188},     {"-", 189},       {"minus", 189},
    {".", 190},    {"period", 190},    {"/", 191},       {"slash", 191},
    {"`", 192},    {"backtick", 192},  {"[", 219},       {"leftbracket", 219},
    {"\\", 220},   {"backslash", 220}, {"]", 221},       {"rightbracket", 221},
    {"'", 222},    {"quote", 222},
};

// The modifier flag of a lower-case name, or 0.
uint32_t ModifierFlag(std::string_view name) {
  if (name == "alt") return kModAlt;
  if (name == "ctrl" || name == "control") return kModControl;
  if (name == "shift") return kModShift;
  if (name == "win" || name == "windows" || name == "meta") return kModWin;
  return 0;
}

// An ordinary signed decimal integer conversion: optional sign, at least one digit, nothing else.
std::optional<long> ParseInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  long v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Tested before the multiplication: the largest v let through is 100000000, which becomes at
    // most 1000000009 and still fits a 32-bit long.
    if (v > 100000000) return std::nullopt;  // far beyond any key; no overflow
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

std::optional<uint32_t> ParseKey(std::string_view name) {
  for (const auto& k : kKeys) {
    if (k.name == name) return k.code;
  }
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') {
    return static_cast<uint32_t>(name[0] - 'a' + 'A');
  }
  // The virtual-key codes of digits equal their ASCII codes, as do those of upper-case letters:
  // "a" gives 65 and "0" gives 48.
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return static_cast<uint32_t>(name[0]);
  if (name.size() > 1 && name[0] == 'f') {
    auto n = ParseInt(name.substr(1));
    // Function keys are consecutive from 112: "f1" gives 111 + 1 and "f24" gives 135. A lone "f"
    // was already taken as a letter above.
    if (n && *n >= 1 && *n <= 24) return static_cast<uint32_t>(111 + *n);
  }
  return std::nullopt;
}

Result<Combination> ParseParts(const std::vector<std::string>& parts) {
  static const std::string kNeedBoth = "hotkey must contain a modifier and key";
  if (parts.size() < 2) return Error::New(kNeedBoth);
  Combination c;
  bool have_key = false;
  for (const auto& raw : parts) {
    std::string_view part = TrimSpace(raw);
    // Modifiers may stand in any position and repeat, since their flags are merged:
    // "ctrl+control+a" is the same as "ctrl+a".
    if (uint32_t f = ModifierFlag(part)) {
      c.flags |= f;
      continue;
    }
    if (have_key) return Error::New("hotkey must contain exactly one key");
    auto code = ParseKey(part);
    if (!code) return Error::New("unsupported hotkey key " + Quote(part));
    c.code = *code;
    have_key = true;
  }
  // Two parts are not enough by themselves: "ctrl+shift" gets this far without a key.
  if (c.flags == 0 || !have_key) return Error::New(kNeedBoth);
  return c;
}

// One held modifier of the combination is enough. During a ctrl+shift+space push, letting go of
// shift alone does not end it; letting go of both modifiers does. The Windows key has separate
// left and right codes, so both are asked.
bool AnyModifierDown(uint32_t flags, const KeyDown& down) {
  if ((flags & kModControl) && down(kVkControl)) return true;
  if ((flags & kModAlt) && down(kVkMenu)) return true;
  if ((flags & kModShift) && down(kVkShift)) return true;
  if (flags & kModWin) {
    if (down(kVkLWin)) return true;
    if (down(kVkRWin)) return true;
  }
  return false;
}

void PushTrigger::Fire(uint32_t flags, uint32_t code, const Callback& callback) {
  bool expected = false;
  // Test and claim are one atomic step, so of two simultaneous presses one polls and the other is
  // reported as dropped, leaving active to its owner.
  if (!active.compare_exchange_strong(expected, true)) {
    callback(Event(kPushDropped));
    return;
  }
  callback(Event(kPushStart));
  int polls = max_polls <= 0 ? kMaxPolls : max_polls;
  // Stays the deadline unless the loop breaks out early; 2000 polls of 30 ms make 60 s.
  std::string_view last = kPushDeadline;
  for (int i = 0; i < polls; i++) {
    if (!wait(poll_interval)) {
      last = kPushStop;
      break;
    }
    if (!down(code) || !AnyModifierDown(flags, down)) {
      last = kPushStop;
      break;
    }
  }
  callback(Event(last));
  // Released only after the final callback has returned, so a new push cannot start while the
  // previous one is still reporting its end.
  active.store(false);
}

void Deliver(const LoopParams& p) {
  if (!p.callback) return;
  if (p.mode == "push") {
    // The thread is detached and may outlive p, so it captures what it needs by value. The trigger
    // is shared between presses, which is how Fire notices a push still in progress.
    std::thread([trigger = p.trigger, combo = p.combo, cb = p.callback] {
      trigger->Fire(combo.flags, combo.code, cb);
    }).detach();
  } else {
    std::thread([cb = p.callback] { cb(Event(kToggle)); }).detach();
  }
}

}  // namespace internal

Result<Combination> Parse(std::string_view text) {
  std::string t = ToLower(TrimSpace(text));
  std::vector<std::string> parts;
  // The separator is also a key name, so a trailing one is taken as that key: "ctrl++" and "ctrl+"
  // both become "ctrl" and "plus". A lone "+" leaves an empty first part, which ParseParts rejects
  // as an unsupported key.
  if (!t.empty() && t.back() == '+') {
    t.pop_back();
    if (!t.empty() && t.back() == '+') t.pop_back();
    parts = internal::Split(t, '+');
    parts.emplace_back("plus");
  } else {
    parts = internal::Split(t, '+');
  }
  return internal::ParseParts(parts);
}

Result<bool> Equivalent(std::string_view a, std::string_view b) {
  auto ca = TRY(Parse(a));
  auto cb = TRY(Parse(b));
  return ca == cb;
}

struct Hotkey::State {
  std::unique_ptr<Hotkey::Loop> loop;
  Signal done;
  std::once_flag once;
};

// Closes the hotkey held so far before taking over the other; replacing state_ alone would skip
// Close. An error from that Close is discarded.
Hotkey& Hotkey::operator=(Hotkey&& o) noexcept {
  if (this != &o) {
    (void)Close();
    state_ = std::move(o.state_);
  }
  return *this;
}

Hotkey::~Hotkey() { (void)Close(); }

uint32_t Hotkey::ThreadID() const { return state_ ? state_->loop->ThreadID() : 0; }

std::string Hotkey::Trigger() const { return state_ ? state_->loop->Trigger() : std::string(); }

Error Hotkey::Close() const {
  if (!state_) return {};
  Error err;
  // Concurrent callers block here until the first call has finished; later ones skip the body and
  // return an empty error.
  std::call_once(state_->once, [&] {
    Error e = state_->loop->Quit();
    if (e) {
      err = Error::Wrap("stop hotkey message loop", e);
      return;
    }
    state_->done.Wait();
    state_->loop->Join();
  });
  return err;
}

Result<Hotkey> Register(std::string_view combination, std::string_view mode, Callback callback,
                        Options options) {
  // Combination and mode are checked before the loop starts, so bad input creates no thread. With
  // both wrong, the combination's error is the one returned.
  auto combo = TRY(Parse(combination));
  if (mode != "toggle" && mode != "push") {
    return Error::New("unsupported hotkey mode " + Quote(mode));
  }
  auto p = std::make_shared<internal::LoopParams>();
  p->combination = std::string(combination);
  p->mode = std::string(mode);
  p->combo = combo;
  p->callback = std::move(callback);
  p->on_trigger_changed = std::move(options.on_trigger_changed);
  p->trigger = std::make_shared<internal::PushTrigger>();
  p->trigger->max_polls = options.max_polls;
  p->trigger->poll_interval = options.poll_interval;
  // Sleeps for one poll interval but returns false as soon as stop is signalled, which Fire
  // reports as "push_stop". Capturing the signal instead of p keeps the trigger from owning the
  // parameters that own it.
  p->trigger->wait = [stop = p->stop](std::chrono::milliseconds d) { return !stop.Wait(d); };
  auto loop = TRY(internal::StartLoop(p));
  auto st = std::make_shared<Hotkey::State>();
  st->loop = std::move(loop);
  st->done = p->done;
  return Hotkey(st);
}

}  // namespace murmel::hotkey
