/*
 * Provides printf-style formatting into std::string and std::wstring, the CString editing,
 * slicing, comparison and URL-encoding members, and conversions among UTF-8, wide text, locale
 * multibyte text, counted wide records and fixed byte buffers. Each formatter sizes a buffer from
 * a guess and retries when the output did not fit. The UTF-8 routines share one strict decoder and
 * one encoder, and they turn invalid input into U+FFFD or '?'. The multibyte conversions depend on
 * the current C locale.
 */
#include "zklib/String.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "zklib/StringTokenizer.h"

namespace {

const char* SetOrDefault(const char* set) { return set ? set : " \t\r\n"; }

// The ctype functions need a value representable as unsigned char, so bytes above 0x7F are
// converted before the call instead of passing a negative char.
unsigned char UChar(char c) { return static_cast<unsigned char>(c); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Formatting

std::string StrFormatV(const char* format, va_list args) {
  if (!format) return std::string();
  // A first guess that fits most log lines; each attempt needs its own copy of the arguments
  // because vsnprintf consumes them.
  size_t bound = std::strlen(format) * 2 + 1;
  // Example: "%s=%d" gives a bound of 11; if the output needs 20 characters, vsnprintf returns 20
  // and the second attempt uses 21.
  std::string out(bound, '\0');
  va_list a;
  va_copy(a, args);
  int n = std::vsnprintf(out.data(), bound, format, a);
  va_end(a);
  // A negative result is an encoding error; it yields an empty string, the same as a null format
  // or empty output.
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) >= bound) {
    bound = static_cast<size_t>(n) + 1;
    out.assign(bound, '\0');
    va_copy(a, args);
    n = std::vsnprintf(out.data(), bound, format, a);
    va_end(a);
    // The second attempt is sized from the first result, so it fits unless the output length
    // changed between the two calls.
    if (n < 0 || static_cast<size_t>(n) >= bound) return std::string();
  }
  // Drops the terminator and the unused tail of the buffer.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string StrFormat(const char* format, ...) {
  va_list a;
  va_start(a, format);
  std::string s = StrFormatV(format, a);
  va_end(a);
  return s;
}

std::wstring StrFormatWV(const wchar_t* format, va_list args) {
  if (!format) return std::wstring();
  // vswprintf reports a too-small buffer and an invalid conversion alike (-1), so the bound
  // doubles up to a ceiling instead of without end.
  constexpr size_t kMaxChars = size_t{1} << 24;
  size_t bound = std::wcslen(format) * 2 + 1;
  // Example: a 10-character format tries 21, 42, 84 and so on wide characters, and gives up with
  // an empty string once the bound passes 2^24.
  while (bound <= kMaxChars) {
    std::wstring out(bound, L'\0');
    va_list a;
    va_copy(a, args);
    int n = std::vswprintf(out.data(), bound, format, a);
    va_end(a);
    // Only a count strictly below the bound means the whole output and its terminator fit.
    if (n >= 0 && static_cast<size_t>(n) < bound) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    bound *= 2;
  }
  return std::wstring();
}

std::wstring StrFormatW(const wchar_t* format, ...) {
  va_list a;
  va_start(a, format);
  std::wstring s = StrFormatWV(format, a);
  va_end(a);
  return s;
}

// ---------------------------------------------------------------------------------------------
// CString

CString CString::Format(const char* format, ...) {
  va_list a;
  va_start(a, format);
  CString s(StrFormatV(format, a));
  va_end(a);
  return s;
}

CString& CString::TrimLeft(const char* set) {
  // A text made up only of characters in the set is cleared; " ab " with the default set becomes
  // "ab ".
  size_t p = find_first_not_of(SetOrDefault(set));
  if (p == npos)
    clear();
  else
    erase(0, p);
  return *this;
}

CString& CString::TrimRight(const char* set) {
  size_t p = find_last_not_of(SetOrDefault(set));
  if (p == npos)
    clear();
  else
    erase(p + 1);
  return *this;
}

CString& CString::Trim(const char* set) {
  TrimRight(set);
  return TrimLeft(set);
}

CString& CString::RemoveFirst() {
  if (!empty()) erase(0, 1);
  return *this;
}

CString& CString::RemoveLast() {
  if (!empty()) pop_back();
  return *this;
}

CString& CString::Replace(const std::string& find, const std::string& with) {
  // An empty pattern would match at every position without advancing, so the text is returned
  // unchanged.
  if (find.empty()) return *this;
  size_t p = 0;
  while ((p = std::string::find(find, p)) != npos) {
    replace(p, find.size(), with);
    // Searching resumes after the inserted text, so replacing "a" with "aa" in "aa" gives "aaaa"
    // instead of looping forever.
    p += with.size();
  }
  return *this;
}

CString& CString::MakeLower() {
  for (char& c : *this) c = static_cast<char>(std::tolower(UChar(c)));
  return *this;
}

CString& CString::MakeUpper() {
  for (char& c : *this) c = static_cast<char>(std::toupper(UChar(c)));
  return *this;
}

CString CString::Lower() const { return CString(*this).MakeLower(); }
CString CString::Upper() const { return CString(*this).MakeUpper(); }

// n is clamped to the length, so Left(100) on "abc" gives "abc".
CString CString::Left(size_t n) const { return CString(substr(0, n < size() ? n : size())); }

// A negative or oversized count means up to the end: "hello".Mid(1, -1) and "hello".Mid(1, 10)
// both give "ello".
CString CString::Mid(size_t start, long count) const {
  if (start >= size()) return CString();
  size_t avail = size() - start;
  size_t n = (count < 0 || static_cast<size_t>(count) > avail) ? avail : static_cast<size_t>(count);
  return CString(substr(start, n));
}

CString CString::BeforeFirst(char ch) const {
  size_t p = find(ch);
  // Without ch, BeforeFirst and AfterLast give the whole text, while AfterFirst and BeforeLast
  // give an empty one; for "a/b/c", BeforeFirst('/') is "a" and AfterLast('/') is "c".
  return p == npos ? *this : CString(substr(0, p));
}

CString CString::AfterFirst(char ch) const {
  size_t p = find(ch);
  return p == npos ? CString() : CString(substr(p + 1));
}

CString CString::BeforeLast(char ch) const {
  size_t p = rfind(ch);
  return p == npos ? CString() : CString(substr(0, p));
}

CString CString::AfterLast(char ch) const {
  size_t p = rfind(ch);
  return p == npos ? *this : CString(substr(p + 1));
}

static bool EqualBytes(const char* a, const char* b, size_t n, bool caseSensitive) {
  // Without case sensitivity, each byte pair is compared after toupper in the current locale.
  if (caseSensitive) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(UChar(a[i])) != std::toupper(UChar(b[i]))) return false;
  return true;
}

bool CString::StartsWith(const char* prefix, std::string* rest, bool caseSensitive) const {
  // A null prefix counts as length 0, so it matches and rest takes the whole text; EndsWith
  // instead returns false for a null suffix.
  size_t n = prefix ? std::strlen(prefix) : 0;
  if (n > size() || !EqualBytes(data(), prefix, n, caseSensitive)) return false;
  if (rest) *rest = substr(n);
  return true;
}

bool CString::EndsWith(const char* suffix, bool caseSensitive) const {
  if (!suffix) return false;
  size_t n = std::strlen(suffix);
  return n <= size() && EqualBytes(data() + size() - n, suffix, n, caseSensitive);
}

bool CString::IsSameAs(const std::string& other, bool caseSensitive) const {
  // Equal sizes are checked first, so EqualBytes never reads past either text.
  return size() == other.size() && EqualBytes(data(), other.data(), size(), caseSensitive);
}

bool CString::IsSameAs(const char* other, bool caseSensitive) const {
  // A null pointer compares as the empty text.
  return IsSameAs(std::string(other ? other : ""), caseSensitive);
}

size_t CString::Freq(char ch) const {
  size_t n = 0;
  for (char c : *this) n += (c == ch);
  return n;
}

char CString::Last() const { return empty() ? '\0' : back(); }

// atoi cannot report failure: "abc" stores 0 and the call still returns true whenever out is
// given.
bool CString::ToInt(int* out) const {
  if (!out) return false;
  *out = std::atoi(c_str());
  return true;
}

bool CString::ToLong(long* out) const {
  if (!out) return false;
  *out = std::atol(c_str());
  return true;
}

bool CString::ToDouble(double* out) const {
  if (!out) return false;
  *out = std::atof(c_str());
  return true;
}

// Masking keeps the index within the 16 digits, so callers may pass a whole byte and get its low
// nibble: 0x2F with >> 4 gives '2', and without the shift gives 'f'.
char CString::HexDigit(int n) { return "0123456789abcdef"[n & 15]; }

int CString::HexValue(char ch) {
  // For a hex letter, tolower maps upper and lower case alike: 'F' and 'f' both give 15.
  if (ch >= '0' && ch <= '9') return ch - '0';
  return std::tolower(UChar(ch)) - 'a' + 10;
}

CString CString::UrlEncode() const {
  CString out;
  out.reserve(size());
  for (char c : *this) {
    unsigned char u = UChar(c);
    // Letters, digits and "_~-." are kept, a space becomes '+', and every other byte becomes %xx
    // in lower-case hex: "a b/" becomes "a+b%2f".
    if (std::isalnum(u) || c == '_' || c == '~' || c == '-' || c == '.') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HexDigit(u >> 4);
      out += HexDigit(u);
    }
  }
  return out;
}

CString CString::UrlDecode() const {
  CString out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    char c = (*this)[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= size()) break;  // "%" or "%x" at the end: dropped, the text stops
      // Two hex digits form one byte: "%41" becomes 'A' and i moves past both digits.
      out += static_cast<char>(HexValue((*this)[i + 1]) * 16 + HexValue((*this)[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Free helpers

int StrCompare(const std::string& a, const std::string& b, bool caseSensitive) {
  if (caseSensitive) return a.compare(b);
  // Lower-cased copies are compared, so the sign of the result follows byte order after lowering.
  CString la(a), lb(b);
  return la.MakeLower().compare(lb.MakeLower());
}

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is not strict UTF-8.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* cp) {
  // Example: E2 82 AC leaves payload 0x2 from the lead byte; then (0x2 << 6) | 0x02 gives 0x82,
  // and (0x82 << 6) | 0x2C gives 0x20AC, which is at least the 0x800 minimum.
  unsigned char b = UChar(text[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t len;
  char32_t v, min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, v = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, v = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, v = b & 0x07, min = 0x10000;
  } else {
    // Stray continuation bytes (0x80..0xBF) and lead bytes from 0xF8 up are rejected here.
    return 0;
  }
  // i is below the size, so the subtraction cannot wrap; a sequence cut off by the end of the text
  // is rejected before any continuation byte is read.
  if (len > text.size() - i) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char c = UChar(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  // The minimums reject overlong forms: C0 80 decodes to 0, which is below 0x80, so it fails.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

void AppendUtf8(std::string& out, char32_t v) {
  // Values that are not code points are written as U+FFFD instead.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
  if (v < 0x80) {
    out += static_cast<char>(v);
  } else if (v < 0x800) {
    out += static_cast<char>(0xC0 | (v >> 6));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    out += static_cast<char>(0xE0 | (v >> 12));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (v >> 18));
    out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

}  // namespace

// Empty text counts as valid.
bool IsValidUtf8(std::string_view text) {
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = DecodeUtf8(text, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUtf8(const std::string& text) {
  // Only all-valid text is kept as it is; otherwise every byte from 0x80 up becomes '?', including
  // bytes of sequences that were valid, and the length stays the same.
  if (IsValidUtf8(text)) return text;
  std::string out(text);
  for (char& c : out)
    if (UChar(c) >= 0x80) c = '?';
  return out;
}

// wchar_t is one UTF-32 code point on Linux and a UTF-16 unit on Windows, where a code point
// above U+FFFF takes a surrogate pair.
static_assert(sizeof(wchar_t) == 4 || sizeof(wchar_t) == 2, "wchar_t is UTF-32 or UTF-16");

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = DecodeUtf8(text, i, &cp);
    if (n == 0) {
      // One replacement per bad byte, as the system converters do.
      out += static_cast<wchar_t>(0xFFFD);
      // Moving on by one byte resynchronizes, so a cut-off E2 82 at the end gives two U+FFFD.
      ++i;
      continue;
    }
    i += n;
    if (sizeof(wchar_t) == 2 && cp > 0xFFFF) {
      // Example: U+1F600 minus 0x10000 is 0xF600; its top ten bits 0x3D give 0xD83D and its low
      // ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char32_t>(text[i]);
    if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp <= 0xDFFF) {
      // A lone surrogate has no code point: it becomes U+FFFD.
      char32_t low = i + 1 < text.size() ? static_cast<char32_t>(text[i + 1]) : 0;
      if (cp <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        // Inverse of the split in Utf8ToWide: 0xD83D with 0xDE00 becomes 0x10000 + (0x3D << 10) +
        // 0x200, which is 0x1F600, and the low unit is consumed.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        cp = 0xFFFD;
      }
    }
    AppendUtf8(out, cp);
  }
  return out;
}

wchar_t* AnsiToWideAlloc(const char* text) {
  if (!text) return nullptr;
  size_t len = std::strlen(text);
  // The trailing () zero-fills the array, which supplies the terminator.
  wchar_t* w = new wchar_t[len + 1]();
  // At most len characters are written, so the last element stays the terminator even when
  // the conversion stops at an invalid byte.
  std::mbstowcs(w, text, len);
  return w;
}

std::string WideToAnsi(const wchar_t* text, size_t length) {
  if (!text) return std::string();
  // A length of 0 means the text is zero-terminated; otherwise the text stops at the first zero
  // within length.
  std::wstring src = length ? std::wstring(text, wcsnlen(text, length)) : std::wstring(text);
  if (src.empty()) return std::string();
  size_t need = std::wcstombs(nullptr, src.c_str(), 0);
  // The current locale cannot express some character, so an empty string is returned.
  if (need == static_cast<size_t>(-1)) return std::string();
  // One extra byte leaves wcstombs room for its terminator, which resize then drops.
  std::string out(need + 1, '\0');
  std::wcstombs(out.data(), src.c_str(), need + 1);
  out.resize(need);
  return out;
}

bool InitCountedWideString(CountedWideString* record, const char* text) {
  if (!record) return false;
  *record = CountedWideString{};
  if (!text) return true;
  size_t len = std::strlen(text);
  size_t maxBytes = (len + 1) * sizeof(wchar_t);
  // Both lengths are 16-bit byte counts, MaximumLength with the terminator and Length without it;
  // with a 4-byte wchar_t, 16382 characters need 65532 bytes, while 16383 would need 65536 and
  // fail.
  if (maxBytes > UINT16_MAX) return false;
  record->MaximumLength = static_cast<uint16_t>(maxBytes);
  record->Length = static_cast<uint16_t>(maxBytes - sizeof(wchar_t));
  record->Buffer = new wchar_t[len + 1]();
  std::mbstowcs(record->Buffer, text, len);
  return true;
}

void FreeCountedWideString(CountedWideString* record) {
  if (!record) return;
  // Zeroing after the delete means a second call deletes only a null pointer.
  delete[] record->Buffer;
  *record = CountedWideString{};
}

std::string StrFromBuffer(const void* bytes, size_t count) {
  if (!bytes) return std::string();
  const char* p = static_cast<const char*>(bytes);
  // The text ends at the first zero byte within count, or takes all count bytes when there is
  // none.
  const void* zero = std::memchr(p, 0, count);
  return std::string(p, zero ? static_cast<const char*>(zero) - p : count);
}

void StrToFixedBuffer(const std::string& text, void* buffer, size_t size) {
  if (!buffer) return;
  // Longer text is cut to size with no terminator, and shorter text is padded with zeros: "abc"
  // into 5 bytes gives a b c 0 0.
  size_t n = text.size() < size ? text.size() : size;
  std::memcpy(buffer, text.data(), n);
  std::memset(static_cast<char*>(buffer) + n, 0, size - n);
}

std::string BufferToHexText(const void* bytes, size_t count) {
  // More than 255 bytes gives an empty string; otherwise each byte becomes two upper-case digits
  // and a space, so {0x0A, 0xFF} gives "0A FF " with the trailing space kept.
  if (!bytes || count > 255) return std::string();
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
    out += ' ';
  }
  return out;
}

std::vector<std::string> TokenizeString(const std::string& text, const char* delimiters, int mode) {
  std::vector<std::string> tokens;
  // Tokens are collected in the order the tokenizer yields them, with mode passed through
  // unchanged.
  CStringTokenizer t(text, delimiters, mode);
  while (t.HasMoreTokens()) tokens.push_back(t.GetNextToken());
  return tokens;
}
