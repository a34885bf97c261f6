/*
 * Splits a text at delimiter characters. SetString fixes the text, the delimiter set and the mode,
 * and resets the position. GetNextToken moves m_position past one delimiter at a time, while
 * HasMoreTokens decides, per mode, whether a non-empty, empty or trailing token is still due.
 * CountTokens runs the same walk on a copy, so the caller's position stays where it is.
 */
#include "zklib/StringTokenizer.h"

#include <cctype>

#include "zklib/Log.h"

CStringTokenizer::CStringTokenizer(const std::string& text, const char* delimiters, int32_t mode) {
  SetString(text, delimiters, mode);
}

void CStringTokenizer::SetString(const std::string& text, const char* delimiters, int32_t mode) {
  m_text = text;
  m_delimiters = delimiters ? delimiters : "";
  // Automatic mode is resolved once, here. " a b " holds non-space characters, so it gets
  // kModeEmptyTokens; an empty or all-space text gets kModeSkipEmpty.
  if (mode == kModeAuto) {
    mode = kModeSkipEmpty;
    for (char c : m_text)
      if (!std::isspace(static_cast<unsigned char>(c))) {
        mode = kModeEmptyTokens;
        break;
      }
  }
  m_mode = mode;
  m_position = 0;
  m_lastDelimiter = 0;
}

void CStringTokenizer::SetText(const std::string& text) {
  m_text = text;
  m_position = 0;
  m_lastDelimiter = 0;
}

bool CStringTokenizer::IsDelimiter(char ch) const {
  return m_delimiters.find(ch) != std::string::npos;
}

bool CStringTokenizer::HasMoreTokens() const {
  for (size_t i = m_position; i < m_text.size(); ++i)
    if (!IsDelimiter(m_text[i])) return true;
  switch (m_mode) {
    case kModeEmptyTrailing:
      // For "a," the first token "a" leaves the position at the end with m_lastDelimiter ','. That
      // gives one more, empty, token, and taking it sets m_lastDelimiter to 0, which ends the
      // tokens.
      return m_position < m_text.size() || m_lastDelimiter != 0;
    case kModeEmptyTokens:
    case kModeKeepDelimiter:
      // A text made only of delimiters yields one empty token.
      return m_position == 0 && !m_text.empty();
    case kModeSkipEmpty:
      return false;
    case kModeAuto:
    case kModeInvalid:
      return LogErrorRetFalse("unexpected tokenizer mode");
    default:
      return false;
  }
}

std::string CStringTokenizer::GetNextToken() {
  for (;;) {
    if (!HasMoreTokens()) return std::string();
    std::string token;
    size_t pos = m_position;
    size_t i = pos;
    while (i < m_text.size() && !IsDelimiter(m_text[i])) ++i;
    if (i < m_text.size()) {
      // In kModeKeepDelimiter the length grows by one, so the token includes the delimiter at i;
      // the position always moves past that delimiter.
      token = m_text.substr(pos, i - pos + (m_mode == kModeKeepDelimiter ? 1 : 0));
      m_position = i + 1;
      m_lastDelimiter = m_text[i];
    } else {
      token = m_text.substr(pos);
      m_position = m_text.size();
      m_lastDelimiter = 0;
    }
    // Skip mode loops over the empty tokens left by adjacent delimiters. HasMoreTokens has already
    // found a non-delimiter ahead, so the loop reaches it.
    if (m_mode == kModeSkipEmpty && token.empty()) continue;
    return token;
  }
}

size_t CStringTokenizer::CountTokens() const {
  // The copy carries text, delimiters, mode and position, so counting from here leaves this
  // object's position unchanged.
  CStringTokenizer copy(*this);
  size_t n = 0;
  while (copy.HasMoreTokens()) {
    copy.GetNextToken();
    ++n;
  }
  return n;
}
