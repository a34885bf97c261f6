#include "rds/RDS_Message.h"

#include <cstring>

void CRDS_RTMessage::SetText(const char* text, int length) {
  if (!text) text = "";
  if (length < 0) length = static_cast<int>(strnlen(text, kMaxText));
  if (length > kMaxText) length = kMaxText;
  std::memcpy(m_text, text, static_cast<size_t>(length));
  m_text[length] = 0;
}

int CRDS_RTMessage::GetLength() const { return static_cast<int>(strnlen(m_text, kMaxText)); }

std::string CRDS_RTMessage::GetPaddedText(uint32_t mode) const {
  std::string text(m_text, static_cast<size_t>(GetLength()));
  const size_t length = text.size();
  switch (mode) {
    case 1:
      text.resize(kMaxText, '\0');
      break;
    case 10: {
      // The carriage return ends the message for receivers; blanks fill the last group.
      size_t end = (length + 4) / 4 * 4;
      if (end <= static_cast<size_t>(kMaxText)) {
        text += '\r';
        text.resize(end, ' ');
      }
      break;
    }
    case 11:
    case 12: {
      size_t end = (length + 3) / 4 * 4;
      if (length % 4 != 0 && end <= static_cast<size_t>(kMaxText))
        text.resize(end, mode == 11 ? ' ' : '\0');
      break;
    }
    default:
      text.resize(kMaxText, ' ');
      break;
  }
  return text;
}
