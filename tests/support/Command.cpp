/*
 * Runs shell commands and forked children for tests. RunCommand drains a popen pipe before pclose
 * and turns the raw status into an exit code, and ShellQuote turns a text into one single-quoted
 * shell word. RunInChild forks a body and hands the child to WaitBounded, which polls without
 * blocking and kills the child at the deadline. LimitAddressSpaceToCurrentAnd is meant to run
 * inside such a child.
 */
#include "Command.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

std::string RunCommand(const std::string& command, int* status) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string output;
    std::array<char, 65536> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), n);
    }
    const int raw = ::pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return output;
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // A quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
            // quote is added and the quoting reopened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

int WaitBounded(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        // The child is killed and then reaped with a blocking wait, so it does not stay behind as
        // a zombie.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void LimitAddressSpaceToCurrentAnd(std::size_t spare) {
#if !defined(__SANITIZE_ADDRESS__)
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The first statm figure is the mapped size in pages. For example, 50,000 pages of 4096 bytes
    // and 1 MiB spare give a soft limit of 205,848,576 bytes; the hard limit stays unlimited.
    const rlimit limit{static_cast<rlim_t>(pages) * static_cast<rlim_t>(::getpagesize()) + spare, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);
#else
    static_cast<void>(spare);
#endif
}

int RunInChild(const std::function<int()>& body, int timeoutSeconds) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // 255 stands for a thrown exception. _exit skips the atexit handlers and stdio buffers the
        // child inherited from the parent through fork.
        int code = 255;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    if (pid < 0) {
        return -1;
    }
    return WaitBounded(pid, std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds));
}
