/*
 * Checks both text conversions on one sample that needs one, two and four UTF-8 bytes per
 * character, then on malformed input, short buffers and rejected arguments. Each failure is
 * checked as a 0 return plus its last error.
 */
#include "w32/text.h"

#include <gtest/gtest.h>

#include "w32/w32.h"

namespace w32 {
namespace {

TEST(Text, MultiByteToWideChar) {
  WCHAR out[16];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xC3\xA9\xF0\x9F\x98\x80", -1, nullptr, 0),
            5);  // a é U+1F600 NUL
  // Seven bytes (1 + 2 + 4) give four units, as the emoji takes a surrogate pair; no NUL is
  // counted with an explicit length.
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xC3\xA9\xF0\x9F\x98\x80", 7, out, 16), 4);
  EXPECT_EQ(std::u16string(out, 4), u"a\u00e9\U0001F600");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab\xFF", 3, out, 16), 3);  // invalid byte -> U+FFFD
  EXPECT_EQ(out[2], 0xFFFD);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "ab\xFF", 3, out, 16), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcdef", 6, out, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A length of zero is an error, not an empty result.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "", 0, out, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, out, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Text, WideCharToMultiByte) {
  char out[16];
  const WCHAR* s = u"a\u00e9\U0001F600";
  // 1 + 2 + 4 bytes and the NUL.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr), 8);
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, s, 4, out, 16, nullptr, nullptr), 7);
  EXPECT_EQ(std::string(out, 7), "a\xC3\xA9\xF0\x9F\x98\x80");
  // The high surrogate is followed by 'b', so it has no partner.
  const WCHAR lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, out, 16, nullptr, nullptr),
            5);  // U+FFFD is 3 bytes
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, out, 16, nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  BOOL used = FALSE;
  // CP_UTF8 refuses a used-default pointer even when everything else is valid.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, s, 4, out, 16, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, s, 4, out, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
}  // namespace w32
