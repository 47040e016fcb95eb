/*
 * Maps each outcome of a dictation to a fixed title and a body shortened by Preview or left empty,
 * and hands both to Push.
 */
#include "notify/notify.h"

namespace murmel::notify {

murmel::Error Notifier::Success(std::string_view text, bool copied) const {
  return Push(copied ? kTitleCopied : kTitleCopyFailed, Preview(text));
}

murmel::Error Notifier::NoSpeech() const { return Push(kTitleNoSpeech, ""); }

murmel::Error Notifier::Error(std::string_view message) const {
  return Push(kTitleFailed, Preview(message));
}

murmel::Error Notifier::Capped() const { return Push(kTitleCapped, ""); }

}  // namespace murmel::notify
