#pragma once

#include <cstdint>
#include <string>

// The standard text-to-number conversion: a signed 32-bit decimal number with an optional sign in front and nothing
// around it (no blanks). TryStrToInt gives false for anything else, a number beyond the range included; StrToInt
// raises EConvertError.
bool TryStrToInt(const std::string& text, std::int32_t& value);
std::int32_t StrToInt(const std::string& text);

// The text with every control character written out, for a line that must stay one line and change nothing of how
// the lines after it are shown, yet show what a name holds: "\n", "\r", "\t", other C0 controls and DEL as "\x1b";
// the C1 controls (U+0080 to U+009F) and the bidirectional controls (U+202A to U+202E, U+2066 to U+2069) by their
// UTF-8 bytes ("\xc2\x9b", "\xe2\x80\xae"), and bytes from 0x80 to 0x9F that are no part of a UTF-8 character as
// themselves ("\x9b", a C1 control in an 8-bit character set); and the escape character itself as "\\", so that a
// name holding "\x1b" is not taken for one holding ESC. Every other character, and every other byte, stays.
std::string ShowControlCharacters(const std::string& text);
