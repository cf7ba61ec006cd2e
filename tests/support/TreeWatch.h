#pragma once

#include <string>
#include <vector>

// Watches a folder and every folder below it (as they are when the watch begins) for anything done in them: a file
// or folder opened, read, written, made, moved, removed, or given another owner or mode. A test's proof that a
// program left a folder of somebody else's alone. Looking at the folder from the test itself counts too: read the
// events first.
class TreeWatch {
public:
    explicit TreeWatch(const std::string& folder);
    ~TreeWatch();
    TreeWatch(const TreeWatch&) = delete;
    TreeWatch& operator=(const TreeWatch&) = delete;

    // What was done since the watch began (or since the last call), a line each: the folder, the name and the kind
    // of event; empty when nothing was.
    std::vector<std::string> Events();

private:
    int fd_ = -1;
    std::vector<std::pair<int, std::string>> watches_;
};
