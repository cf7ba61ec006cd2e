#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

// Runs a shell command, returning its standard output; the exit status goes to *status when given.
std::string RunCommand(const std::string& command, int* status = nullptr);
// Quotes a text for the shell.
std::string ShellQuote(const std::string& text);

// Runs body in a forked child and returns its result (0..255), or -1 when it died or overran the deadline. For
// what must not touch this process: resource limits, a write cut off half way.
int RunInChild(const std::function<int()>& body, int timeoutSeconds = 120);
// For a child of RunInChild: limits the address space to what the process maps now and `spare` bytes more, so that
// a step that would hold more than that fails there. The sanitizers' shadow memory fits under no such limit: in
// their build nothing is limited.
void LimitAddressSpaceToCurrentAnd(std::size_t spare);
// Waits for pid until the deadline, then kills it; returns the exit status or -1.
int WaitBounded(pid_t pid, std::chrono::steady_clock::time_point deadline);
