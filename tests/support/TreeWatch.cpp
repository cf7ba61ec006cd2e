/*
 * Records inotify events for a folder tree. The constructor adds one watch per directory existing
 * at that moment, without following symlinks, then drains the events its own walk caused. Events
 * reads the non-blocking descriptor until it is empty and turns each record into "folder name:
 * kinds", mapping the watch descriptor back to its path through watches_. Folders made after
 * construction are not watched.
 */
#include "TreeWatch.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Every kind of change or access a program can cause inside a watched folder.
constexpr std::uint32_t Touches = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_OPEN | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// Joins the names of all set bits in table order; IN_OPEN|IN_MODIFY gives "written, opened".
std::string Kind(std::uint32_t mask) {
    std::string kind;
    const std::pair<std::uint32_t, const char*> names[] = {
        {IN_ACCESS, "read"},        {IN_MODIFY, "written"},  {IN_ATTRIB, "owner or mode"},
        {IN_CLOSE_WRITE, "closed"}, {IN_OPEN, "opened"},     {IN_MOVED_FROM, "moved away"},
        {IN_MOVED_TO, "moved in"},  {IN_CREATE, "made"},     {IN_DELETE, "removed"},
        {IN_DELETE_SELF, "gone"},   {IN_MOVE_SELF, "moved"}, {IN_Q_OVERFLOW, "too many events"}};
    for (const auto& [bit, name] : names) {
        if ((mask & bit) != 0) {
            kind += kind.empty() ? name : std::string(", ") + name;
        }
    }
    return kind;
}

} // namespace

TreeWatch::TreeWatch(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    const auto watch = [&](const std::string& path) {
        const int id = ::inotify_add_watch(fd_, path.c_str(), Touches | IN_DONT_FOLLOW);
        EXPECT_GE(id, 0) << path;
        watches_.emplace_back(id, path);
    };
    watch(folder);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // is_directory follows links, so linked folders are skipped to keep the watch inside the
        // tree.
        if (entry.is_directory() && !entry.is_symlink()) {
            watch(entry.path().string());
        }
    }
    // The walk above is the watch's own doing.
    Events();
}

TreeWatch::~TreeWatch() {
    ::close(fd_);
}

std::vector<std::string> TreeWatch::Events() {
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
        const ssize_t size = ::read(fd_, buffer, sizeof buffer);
        // On the non-blocking descriptor, an empty queue makes read fail, which ends the call.
        if (size <= 0) {
            return events;
        }
        for (ssize_t at = 0; at < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            std::string folder = "?";
            // A descriptor with no known path leaves "?".
            for (const auto& [id, path] : watches_) {
                if (id == event->wd) {
                    folder = path;
                }
            }
            // IN_IGNORED only reports a watch being removed, not an action in the tree.
            if ((event->mask & IN_IGNORED) == 0) {
                events.push_back(folder + " " + (event->len > 0 ? event->name : "") + ": " + Kind(event->mask));
            }
            // Each record is the fixed header plus len bytes of padded name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}
