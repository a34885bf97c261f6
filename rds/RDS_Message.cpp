/*
 * Stores radiotext of at most 64 characters and builds the padded forms the group builders send.
 */
#include "rds/RDS_Message.h"

#include <cstring>

void CRDS_RTMessage::SetText(const char* text, int length) {
  if (!text) text = "";
  // A negative length stops at the first NUL or at 64 characters. m_text has 65 bytes, so the
  // terminator always fits.
  if (length < 0) length = static_cast<int>(strnlen(text, kMaxText));
  if (length > kMaxText) length = kMaxText;
  std::memcpy(m_text, text, static_cast<size_t>(length));
  m_text[length] = 0;
}

int CRDS_RTMessage::GetLength() const { return static_cast<int>(strnlen(m_text, kMaxText)); }

std::string CRDS_RTMessage::GetPaddedText(uint32_t mode) const {
  char text[kMaxText];
  const int length = GetPaddedText(mode, text);
  return std::string(text, static_cast<size_t>(length));
}

int CRDS_RTMessage::GetPaddedText(uint32_t mode, char out[kMaxText]) const {
  const size_t length = static_cast<size_t>(GetLength());
  std::memcpy(out, m_text, length);
  size_t end = length;
  switch (mode) {
    case 1:
      end = kMaxText;
      std::memset(out + length, '\0', end - length);
      break;
    case 10:
      // The carriage return ends the message for receivers; blanks fill the last group.
      if ((length + 4) / 4 * 4 <= static_cast<size_t>(kMaxText)) {
        end = (length + 4) / 4 * 4;
        out[length] = '\r';
        std::memset(out + length + 1, ' ', end - length - 1);
      }
      break;
    case 11:
    case 12:
      // Length 10 pads to 12. A length that is already a multiple of 4 gets no padding.
      if (length % 4 != 0 && (length + 3) / 4 * 4 <= static_cast<size_t>(kMaxText)) {
        end = (length + 3) / 4 * 4;
        std::memset(out + length, mode == 11 ? ' ' : '\0', end - length);
      }
      break;
    default:
      end = kMaxText;
      std::memset(out + length, ' ', end - length);
      break;
  }
  return static_cast<int>(end);
}
