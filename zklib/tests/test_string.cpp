/*
 * Tests zklib's string formatting, tokenizer, CString helpers, UTF-8 checks and conversions, and
 * fixed-buffer helpers by comparing results with literal expected values. Most tests loop over a
 * table of cases and set SCOPED_TRACE so a failure names its input. Bytes lets tables hold raw
 * bytes above 0x7F, and FormatViaV sends a variadic call through StrFormatV so the va_list path is
 * exercised alongside StrFormat.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "zklib/String.h"
#include "zklib/StringTokenizer.h"

namespace {

// Each int is narrowed to char, so values such as 0xC3 land as single raw bytes instead of needing
// escape sequences in the tables.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

std::string FormatViaV(const char* format, ...) ZK_PRINTF(1, 2);
// Packs the variadic arguments into one va_list for StrFormatV and closes it with va_end only
// after the result is built.
std::string FormatViaV(const char* format, ...) {
  va_list a;
  va_start(a, format);
  std::string s = StrFormatV(format, a);
  va_end(a);
  return s;
}

}  // namespace

TEST(StrFormat, ExpandsFarBeyondTheFirstGuess) {
  // A 4-character format that expands to 1000 characters needs the second attempt, which
  // must see the arguments afresh.
  std::string s = FormatViaV("%s%d", std::string(997, 'x').c_str(), 123);
  // 997 'x' plus "123" makes 1000; checking the size first keeps substr(997) from running on a
  // short result.
  ASSERT_EQ(s.size(), 1000u);
  EXPECT_EQ(s.substr(997), "123");
  EXPECT_EQ(StrFormat("%d-%s", 7, "ab"), "7-ab");
  // 3.14159 rounds to 3.1, then zero padding to width 5 gives "003.1".
  EXPECT_EQ(CString::Format("%05.1f", 3.14159), "003.1");
  EXPECT_EQ(StrFormat("%s", ""), "");
}

TEST(StrFormat, FormatterErrorGivesEmptyInsteadOfLooping) {
  // In the C locale a wide character outside ASCII cannot be converted: vsnprintf fails.
  EXPECT_EQ(FormatViaV("x%lsy", L"\x263A"), "");
}

TEST(StrFormat, NullFormatGivesEmpty) {
  EXPECT_EQ(FormatViaV(nullptr), "");
  EXPECT_EQ(StrFormatW(nullptr), L"");
}

TEST(StrFormat, WideFormatsLongText) {
  // 500 wide characters plus "|42" make 503, so the wide formatter must also grow far past its
  // first buffer.
  std::wstring w = StrFormatW(L"%ls|%d", std::wstring(500, L'\x263A').c_str(), 42);
  ASSERT_EQ(w.size(), 503u);
  EXPECT_EQ(w.substr(500), L"|42");
}

TEST(Tokenizer, ModesTable) {
  struct Case {
    const char* text;
    const char* delimiters;
    int mode;
    std::vector<std::string> tokens;
    int resolvedMode;
  };
  // Mode 1 drops the trailing empty token of "a,,b,", mode 2 keeps it, mode 3 leaves each
  // delimiter on its token, and mode 4 skips empty tokens; the rows show mode 0 resolving to 4 for
  // "   " and to 1 for " x".
  const Case cases[] = {
      {"a,,b,", ",", 1, {"a", "", "b"}, 1},
      {"a,,b,", ",", 2, {"a", "", "b", ""}, 2},
      {"a,,b,", ",", 3, {"a,", ",", "b,"}, 3},
      {"a,,b,", ",", 4, {"a", "b"}, 4},
      {"   ", " ", 0, {}, 4},
      {" x", " ", 0, {"", "x"}, 1},
      {",,", ",", 1, {""}, 1},
      {"", ",", 1, {}, 1},
      {"a b\tc", " \t", 4, {"a", "b", "c"}, 4},
      {"abc", ",", 1, {"abc"}, 1},
      {"a;b,c", ";,", 1, {"a", "b", "c"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "' mode " + std::to_string(c.mode));
    CStringTokenizer t(c.text, c.delimiters, c.mode);
    // The resolved mode, the token count and the free function TokenizeString are checked against
    // one row, so all three must agree.
    EXPECT_EQ(t.GetMode(), c.resolvedMode);
    EXPECT_EQ(t.CountTokens(), c.tokens.size());
    EXPECT_EQ(TokenizeString(c.text, c.delimiters, c.mode), c.tokens);
  }
}

TEST(Tokenizer, PositionAndLastDelimiter) {
  CStringTokenizer t("k=v;x", "=;", 1);
  EXPECT_EQ(t.GetNextToken(), "k");
  EXPECT_EQ(t.GetLastDelimiter(), '=');
  EXPECT_EQ(t.CountTokens(), 2u);  // counting does not move the position
  EXPECT_EQ(t.GetNextToken(), "v");
  EXPECT_EQ(t.GetNextToken(), "x");
  // "x" ended at the end of the text, not at a delimiter, so the last delimiter reads 0.
  EXPECT_EQ(t.GetLastDelimiter(), 0);
  EXPECT_FALSE(t.HasMoreTokens());
  // Reading past the end gives an empty token rather than failing; SetText below starts over on
  // new text.
  EXPECT_EQ(t.GetNextToken(), "");
  t.SetText("1=2");
  EXPECT_EQ(t.GetNextToken(), "1");
  // The delimiter set is the tokenizer's own copy.
  std::string delims = ",";
  CStringTokenizer u("p,q", delims.c_str(), 1);
  delims = "x";
  EXPECT_EQ(u.GetNextToken(), "p");
}

TEST(CString, TrimAndEnds) {
  EXPECT_EQ(CString(" \t \t").Trim(" \t"), "");
  EXPECT_EQ(CString("xxabcx").Trim("x"), "abc");
  EXPECT_EQ(CString("  ab  ").TrimLeft(" "), "ab  ");
  EXPECT_EQ(CString("  ab  ").TrimRight(" "), "  ab");
  CString e;
  EXPECT_EQ(e.Last(), '\0');
  // RemoveFirst and RemoveLast chain on an empty string and leave it empty.
  EXPECT_EQ(e.RemoveFirst().RemoveLast(), "");
  EXPECT_EQ(CString("abc").Last(), 'c');
}

TEST(CString, SubstringsNeverThrow) {
  CString s("path/to/file.txt");
  EXPECT_EQ(s.Left(4), "path");
  // Counts that run past the end are clamped, and a start beyond the length gives empty text.
  EXPECT_EQ(s.Left(100), s);
  EXPECT_EQ(s.Mid(5, 2), "to");
  EXPECT_EQ(s.Mid(8), "file.txt");
  EXPECT_EQ(s.Mid(8, 1000), "file.txt");
  EXPECT_EQ(s.Mid(100, 3), "");
  EXPECT_EQ(s.BeforeFirst('/'), "path");
  EXPECT_EQ(s.AfterFirst('/'), "to/file.txt");
  EXPECT_EQ(s.BeforeLast('/'), "path/to");
  EXPECT_EQ(s.AfterLast('/'), "file.txt");
  // With the separator absent, BeforeFirst and AfterLast give the whole string while AfterFirst
  // and BeforeLast give empty text.
  EXPECT_EQ(s.BeforeFirst('#'), s);
  EXPECT_EQ(s.AfterFirst('#'), "");
  EXPECT_EQ(s.BeforeLast('#'), "");
  EXPECT_EQ(s.AfterLast('#'), s);
  EXPECT_EQ(CString("/x").BeforeLast('/'), "");
}

TEST(CString, CompareReplaceAndCase) {
  CString s("Hello World");
  std::string rest;
  // The case-insensitive match writes what follows the prefix into rest.
  EXPECT_TRUE(s.StartsWith("hello ", &rest, false));
  EXPECT_EQ(rest, "World");
  EXPECT_FALSE(s.StartsWith("hello", nullptr, true));
  EXPECT_TRUE(s.StartsWith(""));
  EXPECT_TRUE(s.EndsWith("WORLD", false));
  EXPECT_TRUE(s.EndsWith(""));
  EXPECT_FALSE(s.EndsWith(nullptr));
  EXPECT_TRUE(s.IsSameAs("hello world", false));
  EXPECT_FALSE(s.IsSameAs("hello world", true));
  EXPECT_EQ(s.Freq('o'), 2u);
  EXPECT_EQ(s.Upper(), "HELLO WORLD");
  EXPECT_EQ(s.Lower(), "hello world");
  // Inserted text is not scanned again: each of the three 'a' becomes "aa", six in all; an empty
  // pattern changes nothing.
  EXPECT_EQ(CString("aaa").Replace("a", "aa"), "aaaaaa");
  EXPECT_EQ(CString("abc").Replace("", "x"), "abc");
  // Ignoring case, "abc" and "ABD" first differ at c against D, giving a negative result; with
  // case, "abc" is greater because lowercase ASCII codes are higher.
  EXPECT_LT(StrCompare("abc", "ABD", false), 0);
  EXPECT_EQ(StrCompare("abc", "ABC", false), 0);
  EXPECT_GT(StrCompare("abc", "ABC", true), 0);
  int i = 0;
  double d = 0;
  // Trailing non-digits are accepted: "42x" yields 42.
  EXPECT_TRUE(CString("42x").ToInt(&i));
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(CString("2.5").ToDouble(&d));
  EXPECT_DOUBLE_EQ(d, 2.5);
}

TEST(CString, UrlEncodeDecode) {
  CString plain("a b/c_~-.Z\xff");
  CString enc = plain.UrlEncode();
  // Space becomes '+', '/' and 0xFF become lowercase %2f and %ff, and letters plus "_~-." pass
  // unchanged.
  EXPECT_EQ(enc, "a+b%2fc_~-.Z%ff");
  EXPECT_EQ(enc.UrlDecode(), plain);
  EXPECT_EQ(CString("%41%4a").UrlDecode(), "AJ");
  EXPECT_EQ(CString("ab%").UrlDecode(), "ab");   // a '%' at the end stops the text
  EXPECT_EQ(CString("ab%4").UrlDecode(), "ab");  // so does one followed by one character
}

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {Bytes({0xC3, 0xA9}), true},               // U+00E9
      {Bytes({0xE2, 0x82, 0xAC}), true},         // U+20AC
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), true},   // U+1F600
      {Bytes({0xC0, 0x80}), false},              // overlong NUL
      {Bytes({0xE0, 0x80, 0xAF}), false},        // overlong '/'
      {Bytes({0xED, 0xA0, 0x80}), false},        // surrogate U+D800
      {Bytes({0x80}), false},                    // lone continuation byte
      {Bytes({0xC3}), false},                    // truncated at the end
      {Bytes({0xE2, 0x82, 0x41}), false},        // bad continuation byte
      {Bytes({0xF4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
      {Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(BufferToHexText(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
  }
  EXPECT_EQ(SanitizeUtf8(Bytes({'a', 0xC0, 0x80})), "a??");
  EXPECT_EQ(SanitizeUtf8(Bytes({'a', 0xC3, 0xA9})), Bytes({'a', 0xC3, 0xA9}));
}

TEST(Utf8, WideRoundTrip) {
  const std::string text = "A" + Bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80});
  std::wstring w = Utf8ToWide(text);
  // 'A', U+00E9, U+20AC and U+1F600 make four wide characters, the last held whole in w[3].
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(static_cast<uint32_t>(w[3]), 0x1F600u);
  EXPECT_EQ(WideToUtf8(w), text);
  // An invalid byte and a lone surrogate both become U+FFFD, which in UTF-8 is EF BF BD.
  EXPECT_EQ(Utf8ToWide(Bytes({'x', 0xFF})), (std::wstring{L'x', static_cast<wchar_t>(0xFFFD)}));
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), Bytes({0xEF, 0xBF, 0xBD}));
  EXPECT_EQ(Utf8ToWide(""), L"");
}

TEST(Buffers, HexTextAndFixedBuffers) {
  const unsigned char two[] = {0x01, 0xFE};
  // Each byte takes three characters, "XX ", so 255 bytes give 765; 256 bytes give empty text.
  EXPECT_EQ(BufferToHexText(two, 2), "01 FE ");
  std::vector<unsigned char> big(256, 0xAA);
  EXPECT_EQ(BufferToHexText(big.data(), 256), "");
  EXPECT_EQ(BufferToHexText(big.data(), 255).size(), 765u);
  EXPECT_EQ(BufferToHexText(two, 0), "");

  char fixed[6];
  StrToFixedBuffer("abc", fixed, sizeof fixed);
  // A short source is zero-filled to the buffer size; a long one is cut to six bytes with no
  // terminator, and StrFromBuffer reads at most the size and stops at the first NUL.
  EXPECT_EQ(std::string(fixed, 6), std::string("abc\0\0\0", 6));
  StrToFixedBuffer("abcdefgh", fixed, sizeof fixed);
  EXPECT_EQ(std::string(fixed, 6), "abcdef");
  EXPECT_EQ(StrFromBuffer(fixed, sizeof fixed), "abcdef");
  EXPECT_EQ(StrFromBuffer("ab\0cd", 5), "ab");
}

TEST(Buffers, CountedWideString) {
  CountedWideString r;
  ASSERT_TRUE(InitCountedWideString(&r, "abc"));
  // Length counts bytes without the terminator and MaximumLength includes it: 3 and 4 wchar_t.
  EXPECT_EQ(r.Length, 3 * sizeof(wchar_t));
  EXPECT_EQ(r.MaximumLength, 4 * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(r.Buffer), L"abc");
  FreeCountedWideString(&r);
  std::string tooLong(20000, 'x');
  // A 20000-character source is refused and leaves Buffer null.
  EXPECT_FALSE(InitCountedWideString(&r, tooLong.c_str()));
  EXPECT_EQ(r.Buffer, nullptr);
  wchar_t* w = AnsiToWideAlloc("hi");
  EXPECT_EQ(std::wstring(w), L"hi");
  // The caller releases AnsiToWideAlloc's result with delete[].
  delete[] w;
  EXPECT_EQ(WideToAnsi(L"hello", 3), "hel");
  EXPECT_EQ(WideToAnsi(L""), "");
}
