#include "SharedString.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

TSharedString::TSharedString(std::string_view text) {
    if (text.empty()) {
        return;
    }
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("text too long to share");
    }
    // The count and the length, then the bytes and their closing zero, in one block.
    void* block = ::operator new(sizeof(Rep) + text.size() + 1);
    rep_ = new (block) Rep{{1}, static_cast<std::uint32_t>(text.size())};
    char* bytes = reinterpret_cast<char*>(rep_ + 1);
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
}

void TSharedString::Free(Rep* rep) noexcept {
    rep->~Rep();
    ::operator delete(rep);
}
