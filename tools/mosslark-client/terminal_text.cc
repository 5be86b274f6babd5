#include "tools/mosslark-client/terminal_text.h"

#include <cstdio>

namespace mosslark::client {

namespace {

std::string escaped(unsigned code) {
  switch (code) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    default: break;
  }
  char text[8];
  // C0 and DEL as bytes; C1 as the code points they are in UTF-8.
  std::snprintf(text, sizeof text, code < 0x80 ? "\\x%02x" : "\\u%04x", code);
  return text;
}

}  // namespace

std::string visibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      out += escaped(byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += escaped(static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F
      ++i;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

size_t displayWidth(std::string_view text) {
  size_t width = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++width;
  }
  return width;
}

}  // namespace mosslark::client
