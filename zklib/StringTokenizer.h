// Splits a text at any of a set of delimiter characters.
#pragma once

#include <cstdint>
#include <string>

class CStringTokenizer {
 public:
  enum : int32_t {
    kModeInvalid = -1,
    // mode 1 when the text holds a character that is not white space, else mode 4
    kModeAuto = 0,
    // empty tokens between adjacent delimiters; a trailing delimiter ends the tokens
    kModeEmptyTokens = 1,
    // as 1, and an empty token also follows a trailing delimiter
    kModeEmptyTrailing = 2,
    // as 1, each token keeps the delimiter that ended it
    kModeKeepDelimiter = 3,
    // empty tokens are skipped (strtok)
    kModeSkipEmpty = 4,
  };

  CStringTokenizer() = default;
  // The delimiter set is copied; null means no delimiters.
  CStringTokenizer(const std::string& text, const char* delimiters, int32_t mode = kModeAuto);

  void SetString(const std::string& text, const char* delimiters, int32_t mode = kModeAuto);
  // New text only; delimiters and mode stay.
  void SetText(const std::string& text);

  bool HasMoreTokens() const;
  // "" when no token is left.
  std::string GetNextToken();
  // Tokens left from the current position; the position does not move.
  size_t CountTokens() const;

  int32_t GetMode() const { return m_mode; }
  // The delimiter that ended the last token, 0 when the end of the text did.
  char GetLastDelimiter() const { return m_lastDelimiter; }

 private:
  bool IsDelimiter(char ch) const;

  std::string m_text;
  std::string m_delimiters;
  uint64_t m_position = 0;
  int32_t m_mode = kModeAuto;
  char m_lastDelimiter = 0;
};
