// Portable rules of the clip module.
#include "clip/clip.h"

#include <gtest/gtest.h>

#include "clip/clip_internal.h"

namespace murmel::clip {
namespace {

TEST(Write, RefusesTextThatCannotBeCopied) {
  EXPECT_EQ(Write("").message(), "clipboard text is empty");
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of three. As a plain C string the text would end at the
  // NUL, and Write would see only "a".
  EXPECT_EQ(Write("a\0b"sv).message(), "clipboard text contains a NUL character");
}

TEST(ClipboardText, KeepsUTF8AndReplacesBrokenBytes) {
  EXPECT_EQ(*internal::ClipboardText("Grüße 你好 🎤"), "Grüße 你好 🎤");
  // The literal is split because "\xffb" would be read as one hex escape.
  EXPECT_EQ(*internal::ClipboardText("a\xff"
                                     "b\xe4"),
            "a\uFFFDb\uFFFD");
  EXPECT_EQ(*internal::ClipboardText("\xf0\x9f"), "\uFFFD\uFFFD");  // cut-off sequence
}

TEST(UnicodeText, UTF16WithTerminator) {
  EXPECT_EQ(internal::UnicodeText("hi"), (std::u16string{u'h', u'i', u'\0'}));
  EXPECT_EQ(internal::UnicodeText("ä€"), (std::u16string{0x00E4, 0x20AC, 0}));
  // U+1F3A4 needs a surrogate pair: less 0x10000 it is 0xF3A4, whose upper bits 0x3C give D83C and
  // lower ten bits 0x3A4 give DFA4.
  EXPECT_EQ(internal::UnicodeText("🎤"), (std::u16string{0xD83C, 0xDFA4, 0}));
  EXPECT_EQ(internal::UnicodeText(""), std::u16string(1, u'\0'));
  // The number Windows gives CF_UNICODETEXT, checked here without its headers.
  EXPECT_EQ(internal::kCfUnicodeText, 13u);
}

}  // namespace
}  // namespace murmel::clip
