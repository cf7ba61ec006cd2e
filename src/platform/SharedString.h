#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

// An immutable text held once and shared by its copies, as the class library's reference-counted strings are: a copy
// takes a reference, not the bytes. For the paths a run holds in several places at once (its listing, the snapshot
// compared against, the files to pack): each is held once, at one pointer a place. The text is kept with a closing
// zero byte. The count is atomic, so copies may go to another thread and die there.
//
// Neither Qt's shared byte arrays nor std::shared_ptr serve here: a path's handle would take 24 or 16 bytes and its
// bytes another header, where a run holds hundreds of thousands of them.
class TSharedString {
public:
    TSharedString() noexcept = default;
    TSharedString(std::string_view text);
    TSharedString(const std::string& text) : TSharedString(std::string_view(text)) {}
    TSharedString(const char* text) : TSharedString(std::string_view(text)) {}
    TSharedString(const TSharedString& other) noexcept : rep_(other.rep_) {
        if (rep_ != nullptr) {
            rep_->references.fetch_add(1, std::memory_order_relaxed);
        }
    }
    TSharedString(TSharedString&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
    TSharedString& operator=(const TSharedString& other) noexcept {
        TSharedString copy(other);
        std::swap(rep_, copy.rep_);
        return *this;
    }
    TSharedString& operator=(TSharedString&& other) noexcept {
        std::swap(rep_, other.rep_);
        return *this;
    }
    ~TSharedString() {
        if (rep_ != nullptr && rep_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            Free(rep_);
        }
    }

    std::string_view View() const noexcept { return rep_ != nullptr ? std::string_view(Text(), rep_->size) : ""; }
    operator std::string_view() const noexcept { return View(); }
    operator std::string() const { return std::string(View()); }
    std::string Str() const { return std::string(View()); }
    const char* data() const noexcept { return rep_ != nullptr ? Text() : ""; }
    const char* c_str() const noexcept { return data(); }
    std::size_t size() const noexcept { return rep_ != nullptr ? rep_->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    bool starts_with(std::string_view prefix) const noexcept { return View().starts_with(prefix); }
    // Whether the two hold their text in one place: a copy of the other, or of the same text.
    bool SharesWith(const TSharedString& other) const noexcept { return rep_ != nullptr && rep_ == other.rep_; }

    friend bool operator==(const TSharedString& a, const TSharedString& b) noexcept {
        return a.rep_ == b.rep_ || a.View() == b.View();
    }
    friend bool operator==(const TSharedString& a, std::string_view b) noexcept { return a.View() == b; }
    friend bool operator==(const TSharedString& a, const std::string& b) noexcept { return a.View() == b; }
    friend bool operator==(const TSharedString& a, const char* b) noexcept { return a.View() == b; }
    friend std::ostream& operator<<(std::ostream& out, const TSharedString& text) { return out << text.View(); }

private:
    struct Rep {
        std::atomic<std::uint32_t> references;
        std::uint32_t size;
    };
    const char* Text() const noexcept { return reinterpret_cast<const char*>(rep_ + 1); }
    static void Free(Rep* rep) noexcept;

    Rep* rep_ = nullptr;
};
