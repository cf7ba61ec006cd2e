// peak_launcher <program> [arguments...]: runs the program as its child and, once it has ended, prints its peak
// resident memory and processor time as the kernel counted them for it. First line: the child's process id; last
// line: "<peak kB> <user s> <system s> <exit status>"; the program's own output goes to standard error. SIGTERM,
// SIGINT and SIGHUP are passed on to the child.
//
// The kernel's peak of a process counts the memory of the process it was forked from and of what it ran before its
// exec: a benchmark holding its data set would lend its own size to every program it starts. This launcher holds
// next to nothing, so the peak it reports is the program's.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t child = 0;

void PassOn(int signal) {
    if (child > 0) {
        ::kill(child, signal);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s program [arguments...]\n", argv[0]);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = PassOn;
    ::sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return 2;
    }
    if (pid == 0) {
        // A benchmark that dies takes its launcher along (and so its program): nothing is left running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Standard output carries the report alone.
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    child = pid;
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            return 2;
        }
    }
    const auto seconds = [](const timeval& value) {
        return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
    };
    std::printf("%ld %.6f %.6f %d\n", usage.ru_maxrss, seconds(usage.ru_utime), seconds(usage.ru_stime), status);
    return 0;
}
