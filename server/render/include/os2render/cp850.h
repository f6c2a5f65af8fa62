// Guest text is code page 850 bytes; Pango and the host tools speak UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace os2render {

// Unicode code point of a CP850 byte (0x00..0x7F are ASCII, 0xFF is the non-breaking space).
char32_t cp850ToUnicode(unsigned char byte);

// Every byte becomes its character, control characters included; nothing is lost.
std::string cp850ToUtf8(std::string_view cp850);

// The reverse, for text typed or scripted on the host: characters CP850 lacks (and malformed
// UTF-8) become '?'.
std::string utf8ToCp850(std::string_view utf8);

} // namespace os2render
