// Narrow-string helpers: printf-style formatting into std::string, the CString class, UTF-8
// checks and conversions, fixed buffers and hex dumps. Text is bytes; the XML files are UTF-8.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifndef ZK_PRINTF
#ifdef _WIN32
// MinGW's own printf (__USE_MINGW_ANSI_STDIO) takes the GNU formats, "%zu" included.
#define ZK_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define ZK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
#endif

// A null format gives "". When the formatter reports an error (an invalid conversion) the
// result is "" as well.
std::string StrFormatV(const char* format, va_list args) ZK_PRINTF(1, 0);
std::string StrFormat(const char* format, ...) ZK_PRINTF(1, 2);
std::wstring StrFormatWV(const wchar_t* format, va_list args);
std::wstring StrFormatW(const wchar_t* format, ...);

class CString : public std::string {
 public:
  using std::string::string;
  CString() = default;
  CString(const std::string& s) : std::string(s) {}  // NOLINT(google-explicit-constructor)
  CString(std::string&& s) noexcept : std::string(std::move(s)) {}  // NOLINT
  CString& operator=(const std::string& s) {
    std::string::operator=(s);
    return *this;
  }
  CString& operator=(std::string&& s) noexcept {
    std::string::operator=(std::move(s));
    return *this;
  }
  CString& operator=(const char* s) {
    std::string::operator=(s ? s : "");
    return *this;
  }

  static CString Format(const char* format, ...) ZK_PRINTF(1, 2);

  // set: zero-terminated set of characters; null means the default white space set.
  CString& Trim(const char* set = " \t\r\n");
  CString& TrimLeft(const char* set = " \t\r\n");
  CString& TrimRight(const char* set = " \t\r\n");
  CString& RemoveFirst();
  CString& RemoveLast();
  // Every occurrence, left to right, continuing after the inserted text.
  CString& Replace(const std::string& find, const std::string& with);
  CString& MakeLower();
  CString& MakeUpper();
  CString Lower() const;
  CString Upper() const;

  CString Left(size_t n) const;
  // count < 0 means to the end; start past the end gives "".
  CString Mid(size_t start, long count = -1) const;
  CString BeforeFirst(char ch) const;
  CString AfterFirst(char ch) const;
  CString BeforeLast(char ch) const;
  CString AfterLast(char ch) const;

  // An empty (or null) prefix matches; rest receives the text after the prefix when given.
  bool StartsWith(const char* prefix, std::string* rest = nullptr, bool caseSensitive = true) const;
  // An empty suffix matches, a null one does not.
  bool EndsWith(const char* suffix, bool caseSensitive = true) const;
  bool IsSameAs(const std::string& other, bool caseSensitive = true) const;
  bool IsSameAs(const char* other, bool caseSensitive = true) const;

  size_t Freq(char ch) const;
  // '\0' for an empty text.
  char Last() const;
  bool IsEmpty() const { return empty(); }

  // atoi / atol / atof of the text; true unless out is null.
  bool ToInt(int* out) const;
  bool ToLong(long* out) const;
  bool ToDouble(double* out) const;

  static char HexDigit(int n);
  // No validation: a non-hex character gives a meaningless value.
  static int HexValue(char ch);

  CString UrlEncode() const;
  CString UrlDecode() const;
};

// <0, 0, >0 as strcmp; the case-insensitive form compares lower-case copies.
int StrCompare(const std::string& a, const std::string& b, bool caseSensitive = true);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequence. An empty text is valid.
bool IsValidUtf8(std::string_view text);
// The text unchanged when valid UTF-8, else a copy with every byte >= 0x80 replaced by '?'.
std::string SanitizeUtf8(const std::string& text);

// wchar_t holds one UTF-32 code point (UTF-16 units on Windows). Invalid input becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// Conversions through the C library's current locale (mbstowcs / wcstombs).
// AnsiToWideAlloc returns a zero-terminated array the caller frees with delete[]; null for a
// null text.
wchar_t* AnsiToWideAlloc(const char* text);
// length 0 means up to the terminating zero; a text that cannot be converted gives "".
std::string WideToAnsi(const wchar_t* text, size_t length = 0);

// A counted wide-string record; lengths are in bytes and exclude the terminator.
struct CountedWideString {
  uint16_t Length = 0;
  uint16_t MaximumLength = 0;
  wchar_t* Buffer = nullptr;  // new[]; release with FreeCountedWideString
};
// A null text leaves an empty record and returns true; a text too long for the 16-bit byte
// counts leaves an empty record and returns false.
bool InitCountedWideString(CountedWideString* record, const char* text);
void FreeCountedWideString(CountedWideString* record);

// The bytes up to the first zero byte within count.
std::string StrFromBuffer(const void* bytes, size_t count);
// Exactly size bytes: a shorter text is padded with zeros, a longer one cut without terminator.
void StrToFixedBuffer(const std::string& text, void* buffer, size_t size);
// "%02X " per byte; more than 255 bytes give "".
std::string BufferToHexText(const void* bytes, size_t count);

// All tokens of a CStringTokenizer over the text (mode as CStringTokenizer, 0 = automatic).
std::vector<std::string> TokenizeString(const std::string& text, const char* delimiters,
                                        int mode = 0);
