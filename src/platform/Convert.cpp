#include "Convert.h"

#include "Exceptions.h"

#include <algorithm>
#include <charconv>

bool TryStrToInt(const std::string& text, std::int32_t& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars takes a minus but no plus; a plus may stand before the digits only.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-') {
            return false;
        }
    }
    if (begin == end) {
        return false;
    }
    const auto [stop, error] = std::from_chars(begin, end, value);
    return error == std::errc() && stop == end;
}

std::int32_t StrToInt(const std::string& text) {
    std::int32_t value = 0;
    if (!TryStrToInt(text, value)) {
        throw EConvertError("'" + text + "' is not a valid integer value");
    }
    return value;
}

namespace {

// The length of the well-formed UTF-8 sequence that begins at `at`, and its code point; 0 for a byte that begins
// none.
std::size_t Utf8Sequence(const std::string& text, std::size_t at, char32_t& point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        point = point << 6 | (byte(at + i) & 0x3F);
    }
    // Neither an overlong form nor a surrogate nor past U+10FFFF.
    if (point < lowest || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
        return 0;
    }
    return length;
}

// What changes how a terminal or an editor shows the text after it: the C1 controls and the bidirectional
// embeddings, overrides and isolates.
bool IsShownEscaped(char32_t point) {
    return (point >= 0x80 && point <= 0x9F) || (point >= 0x202A && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

} // namespace

std::string ShowControlCharacters(const std::string& text) {
    // Most lines hold nothing to show otherwise: they are taken as they are.
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte >= 0x7F || c == '\\';
    });
    if (plain) {
        return text;
    }
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size() + 16);
    const auto escape = [&](unsigned char byte) {
        shown += "\\x";
        shown += digits[byte >> 4];
        shown += digits[byte & 0xF];
    };
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            char32_t point = 0;
            const std::size_t length = Utf8Sequence(text, at, point);
            if (length == 0) {
                // A byte of no character: a C1 control of an 8-bit character set where it is one.
                if (byte <= 0x9F) {
                    escape(byte);
                } else {
                    shown += c;
                }
                ++at;
            } else {
                for (std::size_t i = 0; i < length; ++i) {
                    if (IsShownEscaped(point)) {
                        escape(static_cast<unsigned char>(text[at + i]));
                    } else {
                        shown += text[at + i];
                    }
                }
                at += length;
            }
            continue;
        }
        if (c == '\\') {
            shown += "\\\\";
        } else if (byte >= 0x20 && byte != 0x7F) {
            shown += c;
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else {
            escape(byte);
        }
        ++at;
    }
    return shown;
}
