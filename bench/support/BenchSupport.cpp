/*
 * Shared helpers for the benchmarks: seeded generators of mixed data sets, home-folder trees and
 * their text files; timing helpers that alternate our side with a reference in pairs and take
 * medians; and readers of /proc for peak and current memory. It also starts and owns helper
 * processes by their pids: a Python FTP server that reports its host and port on a READY line, a
 * microsocks proxy on a port found free, and BenchProcess. BenchProcess runs a program under
 * peak_launcher, reads the program's pid from the launcher's first line, and parses its final line
 * as peak kilobytes, user and system times and a status. Each generator takes a seed and draws all
 * its choices from one seeded engine, so one seed always gives the same bytes.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <zlib.h>

namespace {

// splitmix64: fast, seedable and good enough to make bytes that deflate cannot shrink.
class Random {
public:
    // The state is the whole generator: two objects made with the same seed yield the same
    // sequence.
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        // Each call advances the state by a fixed odd step and then mixes it, so consecutive
        // outputs differ even when the state changes little.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : Next() % n; }
    // The top 53 bits divided by 2 to the 53rd, so the result lies in [0, 1) and never reaches 1.
    double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

private:
    std::uint64_t state_;
};

std::vector<std::string> MakeVocabulary(Random& random) {
    // Words are one to four syllables drawn from this table, so the same word can appear more than
    // once in the vocabulary.
    static const char* const Syllables[] = {"ba", "ck", "up", "ar", "chi", "ve", "vo",  "lu",  "me", "ta", "sk",
                                            "fi", "le", "en", "tr", "on",  "st", "or",  "de",  "re", "in", "al",
                                            "co", "mp", "ex", "pa", "th",  "er", "ing", "ion", "s",  "e"};
    std::vector<std::string> words;
    // Always 3000 words. The order matters because FillText favours the front of the list.
    for (int i = 0; i < 3000; ++i) {
        std::string word;
        const int pieces = 1 + static_cast<int>(random.Below(4));
        for (int p = 0; p < pieces; ++p) {
            word += Syllables[random.Below(std::size(Syllables))];
        }
        words.push_back(word);
    }
    return words;
}

// Lines of words drawn with a skewed frequency, as prose and logs have, with numbers now and then.
void FillText(std::string& out, std::size_t size, Random& random, const std::vector<std::string>& words) {
    // The buffer is reused across files: it is cleared here and trimmed to `size` at the end.
    out.clear();
    std::size_t lineLength = 0;
    while (out.size() < size) {
        // The cube of a uniform draw favours the first words of the list.
        const double u = random.Unit();
        // u below 1 keeps the index below words.size(). For u = 0.5 the cube is 0.125, so with
        // 3000 words the index is 375.
        const auto index = static_cast<std::size_t>(u * u * u * static_cast<double>(words.size()));
        // About one token in twelve is a number from 0 to 99999 instead of a word.
        if (random.Below(12) == 0) {
            out += std::to_string(random.Below(100000));
        } else {
            out += words[index];
        }
        // Every token counts as 8 bytes whatever its real length. A threshold of 40 to 99
        // therefore breaks a line after 6 to 13 tokens: 8 times 6 is 48, the first count above 40,
        // and 8 times 13 is 104, the first above 99.
        lineLength += 8;
        if (lineLength > 40 + random.Below(60)) {
            out += "\r\n";
            lineLength = 0;
        } else {
            out += ' ';
        }
    }
    // The last token can run past `size`. Trimming gives exactly `size` bytes, and may cut a word
    // or a CRLF in half.
    out.resize(size);
}

// Fixed 32-byte records: a rising id and time stamp, a slowly varying measurement, a category from a short list,
// a name from a small table and zero padding.
void FillBinary(std::string& out, std::size_t size, Random& random) {
    // Each name is exactly 8 characters, padded with blanks where needed. Only those 8 are copied,
    // never the terminating NUL.
    static const char Names[][9] = {"sensor_a", "sensor_b", "pump_01 ", "valve_07", "meter_3 ", "gate_12 "};
    out.clear();
    // The loop appends whole 32-byte records, so it can pass `size` by up to 31 bytes before the
    // final trim. The spare capacity avoids a reallocation for that overshoot.
    out.reserve(size + 32);
    std::uint32_t id = static_cast<std::uint32_t>(random.Below(1000000));
    std::uint32_t stamp = 1600000000u + static_cast<std::uint32_t>(random.Below(100000000));
    double value = 100.0 * random.Unit();
    while (out.size() < size) {
        // Zero-initialised, so bytes 22 to 31 stay zero. Layout: id at 0, stamp at 4, float at 8,
        // category at 12, the 8-byte name at 14.
        char record[32] = {};
        id += 1;
        // The id rises by exactly 1 per record and the stamp by 1 to 5, so neighbouring records
        // share most of their high bytes.
        stamp += 1 + static_cast<std::uint32_t>(random.Below(5));
        // A random walk in steps of at most 0.375 either way, which makes the measurement vary
        // slowly.
        value += (random.Unit() - 0.5) * 0.75;
        const auto measured = static_cast<float>(value);
        // Six categories, matching the six entries of Names, so the index stays in range.
        const auto category = static_cast<std::uint16_t>(random.Below(6));
        std::memcpy(record, &id, 4);
        std::memcpy(record + 4, &stamp, 4);
        std::memcpy(record + 8, &measured, 4);
        std::memcpy(record + 12, &category, 2);
        std::memcpy(record + 14, Names[category], 8);
        out.append(record, sizeof record);
    }
    out.resize(size);
}

void FillRandom(std::string& out, std::size_t size, Random& random) {
    // Rounded up to whole 8-byte words so each memcpy stays inside the buffer. For size 13 that is
    // 16 bytes: two words, then a trim back to 13.
    out.resize((size + 7) / 8 * 8);
    for (std::size_t i = 0; i < out.size(); i += 8) {
        const std::uint64_t v = random.Next();
        std::memcpy(out.data() + i, &v, 8);
    }
    out.resize(size);
}

std::uint64_t DrawSize(Random& random) {
    const std::uint64_t pick = random.Below(100);
    // 3 in 100 files are empty.
    if (pick < 3) {
        return 0;
    }
    if (pick < 8) {
        // Around the 16 KiB blocks the writers read in.
        return 16384 * (1 + random.Below(4)) + random.Below(3) - 1;
    }
    // Log-uniform between 16 bytes and 4 MiB: many small files, most bytes in the larger ones.
    const double low = std::log(16.0);
    const double high = std::log(4.0 * 1024 * 1024);
    // The other 92 in 100 are spread evenly in log space from 16 bytes up to just under 4 MiB, so
    // each doubling of size is about equally likely.
    return static_cast<std::uint64_t>(std::exp(low + random.Unit() * (high - low)));
}

// Sends SIGKILL, reaps the child so no zombie is left, and sets `pid` to -1, which makes a second
// call do nothing. A pid of zero or less is left alone.
void KillChild(int& pid) {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
}

// True only when a TCP connection to host:port succeeds. A socket that cannot be made counts as
// not accepting.
bool PortAccepts(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    // The connection is closed at once; it only probes whether something is listening.
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// Binds to port 0 of `host`, which lets the kernel choose a free port, and reads back the chosen
// number. The socket is then closed, so the port is free only until another process takes it.
int FreePort(const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    // getsockname fills `address` with the bound port, overwriting the zero that bind was given.
    socklen_t length = sizeof address;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        throw std::runtime_error("no free port on " + host);
    }
    return ntohs(address.sin_port);
}

} // namespace

// Sums the sizes of the files of one kind; zero when there are none.
std::uint64_t DataSet::BytesOf(DataKind kind) const {
    std::uint64_t total = 0;
    for (const DataSetFile& file : files) {
        if (file.kind == kind) {
            total += file.size;
        }
    }
    return total;
}

// Writes files until their sizes add up to exactly `totalBytes`, because each drawn size is cut to
// what is left. A `totalBytes` of zero makes no files.
DataSet GenerateMixedDataSet(const std::string& folder, std::uint64_t totalBytes, std::uint32_t seed) {
    Random random(seed);
    const std::vector<std::string> words = MakeVocabulary(random);
    DataSet set;
    std::string content;
    std::filesystem::create_directories(folder);
    while (set.totalBytes < totalBytes) {
        // For example, with 100 bytes still wanted and 5000 drawn, the last file gets 100 bytes
        // and the loop ends.
        const std::uint64_t size = std::min(DrawSize(random), totalBytes - set.totalBytes);
        const std::uint64_t pick = random.Below(100);
        // 40% text, 35% binary records, 25% random bytes.
        const DataKind kind = pick < 40 ? DataKind::Text : pick < 75 ? DataKind::Binary : DataKind::Random;
        const std::size_t index = set.files.size();
        // Files go round-robin into 32 subfolders by their index: file 33 lands in d1.
        const std::string sub = folder + "/d" + std::to_string(index % 32);
        std::filesystem::create_directories(sub);
        static const char* const Extensions[] = {".txt", ".dat", ".bin"};
        // The extension is chosen by the kind's numeric value, and the index in the name keeps
        // every path unique.
        const std::string path = sub + "/f" + std::to_string(index) + Extensions[static_cast<int>(kind)];
        switch (kind) {
        case DataKind::Text:
            FillText(content, size, random, words);
            break;
        case DataKind::Binary:
            FillBinary(content, size, random);
            break;
        case DataKind::Random:
            FillRandom(content, size, random);
            break;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // A failed open or write shows up as a failed stream here and stops the whole set.
        if (!out) {
            throw std::runtime_error("cannot write " + path);
        }
        set.files.push_back(DataSetFile{path, size, kind});
        set.totalBytes += size;
    }
    return set;
}

// Counts the exceptions already in flight, so the destructor can tell whether it runs because a
// new exception is unwinding past it.
BenchTempDir::BenchTempDir(bool inMemory) : exceptionsBefore_(std::uncaught_exceptions()) {
    const char* variable = std::getenv("TMPDIR");
    // An empty TMPDIR is treated the same as an unset one.
    std::string base = variable != nullptr && *variable != '\0' ? variable : "/tmp";
    // /dev/shm is used only when in-memory storage is asked for, TMPDIR is not given, and /dev/shm
    // exists.
    if (inMemory && (variable == nullptr || *variable == '\0') && std::filesystem::is_directory("/dev/shm")) {
        base = "/dev/shm";
    }
    std::string pattern = base + "/corvane-bench-XXXXXX";
    // mkdtemp replaces the six Xs in place and creates the folder with owner-only permissions.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder from " + pattern);
    }
    // The stored path ends with a slash, so callers can append names directly.
    path_ = pattern + "/";
}

BenchTempDir::~BenchTempDir() {
    // When an exception is unwinding, the folder is kept and its path printed so the failed state
    // can be looked at.
    if (std::uncaught_exceptions() > exceptionsBefore_) {
        std::fprintf(stderr, "The benchmark's folder is kept for a look: %s\n", path_.c_str());
        return;
    }
    std::error_code error;
    // Errors on removal are ignored, so the destructor never throws.
    std::filesystem::remove_all(path_, error);
}

BenchOptions ParseBenchOptions(int argc, char** argv, std::uint64_t defaultSizeMb, int defaultRuns) {
    BenchOptions options;
    options.sizeMb = defaultSizeMb;
    options.runs = defaultRuns;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Unknown arguments, and flags with no value after them, print the usage and end the
        // process with status 2.
        if (arg == "--size-mb" && i + 1 < argc) {
            // A value that is not a number parses as 0.
            options.sizeMb = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--runs" && i + 1 < argc) {
            // At least one run, even for 0, a negative number or text.
            options.runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--size-mb N] [--runs N]\n", argv[0]);
            std::exit(2);
        }
    }
    return options;
}

double MegabytesPerSecond(std::uint64_t bytes, double seconds) {
    // MiB per second; 0 when no time was measured.
    return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0.0;
}

std::string Megabytes(std::uint64_t bytes) {
    char text[32];
    // Divides by 1048576 but labels the result MB, with one decimal: 1572864 bytes prints as "1.5
    // MB".
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

void PrintRatio(const std::string& name, double seconds, const std::string& reference, double referenceSeconds,
                double goal) {
    // The ratio is 0 when the reference time is not positive.
    const double ratio = referenceSeconds > 0 ? seconds / referenceSeconds : 0.0;
    std::printf("%s: ratio %.3f (%.3f s against %.3f s for %s; goal <= %.2f, %s)\n", name.c_str(), ratio, seconds,
                referenceSeconds, reference.c_str(), goal, ratio <= goal ? "met" : "NOT MET");
}

// Takes its argument by value, so sorting leaves the caller's vector as it was. Empty gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // For an even count the two middle values are averaged: 3, 1, 4, 2 sorts to 1, 2, 3, 4 and
    // gives 2.5.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double PairedTimes::MedianOurs() const {
    return Median(ours);
}

double PairedTimes::MedianReference() const {
    return Median(reference);
}

// The median of the per-pair ratios, not the ratio of the two medians. Pairs with a non-positive
// reference are skipped, and entries past the shorter vector are ignored.
double PairedTimes::MedianRatio() const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i) {
        if (reference[i] > 0) {
            ratios.push_back(ours[i] / reference[i]);
        }
    }
    return Median(ratios);
}

// Each pair runs both sides. Even pairs run ours first and odd pairs the reference first, so warm
// caches or a drift in machine load reach both sides about equally.
PairedTimes TimePairs(int pairs, const std::function<double()>& ours, const std::function<double()>& reference) {
    PairedTimes times;
    for (int pair = 0; pair < pairs; ++pair) {
        if (pair % 2 == 0) {
            times.ours.push_back(ours());
            times.reference.push_back(reference());
        } else {
            times.reference.push_back(reference());
            times.ours.push_back(ours());
        }
    }
    return times;
}

std::function<double()> Repeated(int repeats, std::function<double()> once) {
    // The callable is moved into the lambda. The lambda returns the summed seconds of `repeats`
    // calls, or 0 when `repeats` is not positive.
    return [repeats, once = std::move(once)] {
        double seconds = 0;
        for (int i = 0; i < repeats; ++i) {
            seconds += once();
        }
        return seconds;
    };
}

// How many repeats of a step lasting `once` seconds fill `seconds`: for 0.03 s and 1 s, ceil(33.3)
// gives 34. The result is always between 1 and 1000, and a non-positive `once` gives 1.
int RepeatsForSeconds(double once, double seconds) {
    if (once <= 0) {
        return 1;
    }
    return std::clamp(static_cast<int>(std::ceil(seconds / once)), 1, 1000);
}

void PrintPairedRatio(const std::string& name, const PairedTimes& times, const std::string& reference, double goal) {
    const double ratio = times.MedianRatio();
    std::printf("%s: ratio %.3f (median of %zu pairs: %.3f s against %.3f s for %s; ", name.c_str(), ratio,
                times.ours.size(), times.MedianOurs(), times.MedianReference(), reference.c_str());
    // A goal of zero or less prints "no goal set" instead of met or not met.
    if (goal > 0) {
        std::printf("goal <= %.2f, %s)\n", goal, ratio <= goal ? "met" : "NOT MET");
    } else {
        std::printf("no goal set)\n");
    }
}

void WriteRandomFile(const std::string& path, std::uint64_t size, std::uint32_t seed) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        throw std::runtime_error("cannot create " + path);
    }
    std::mt19937_64 generator(seed);
    // 65536 words, 512 KiB, refilled from the generator before each write, so no block repeats. A
    // size of 0 leaves an empty file.
    std::vector<std::uint64_t> block(1 << 16);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) {
            word = generator();
        }
        // The last piece is only what is left: for 600 KiB, one full block and then 88 KiB.
        const std::uint64_t piece = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
        if (std::fwrite(block.data(), 1, piece, out) != piece) {
            std::fclose(out);
            throw std::runtime_error("cannot write " + path);
        }
        written += piece;
    }
    if (std::fclose(out) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

double TimeCommand(const std::string& command) {
    const Stopwatch watch;
    // Runs the command through the shell. Any non-zero status, a failure inside a pipeline's last
    // stage as much as a shell that cannot start, throws.
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return watch.Seconds();
}

// Starts the FTP server with its stdout on a pipe and its stderr in `logPath`, then waits for its
// READY line.
BenchFtpServer::BenchFtpServer(const std::string& root, const std::string& logPath) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string script = std::string(CORVANE_FIXTURES_DIR) + "/ftp_server.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--root",     root,
                                     "--user",           User(), "--password", Password()};
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    // When the log cannot be opened, stderr is left as inherited.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    // PR_SET_PDEATHSIG kills the server if the benchmark dies first. An exec that fails ends the
    // child with status 127, which closes the pipe.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], STDOUT_FILENO);
        if (logFd >= 0) {
            ::dup2(logFd, STDERR_FILENO);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's copy of the write end must be closed, or read would never see end of file once
    // the server exits.
    if (logFd >= 0) {
        ::close(logFd);
    }
    // The READY line, within a bounded time.
    std::string line;
    // Reads until a newline, end of file or 15 seconds. The pipe is non-blocking, so an empty read
    // sleeps 10 ms instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buffer[128];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got > 0) {
            line.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            // End of file: the server exited or never started, for example when fork failed, and
            // the line check below throws.
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ::close(fds[0]);
    char host[64] = {};
    // The line must read "READY host port". The host is limited to 63 characters by the buffer.
    if (std::sscanf(line.c_str(), "READY %63s %d", host, &port_) != 2) {
        // Kills and reaps a server that did start but printed no usable line.
        Stop();
        throw std::runtime_error("the FTP server did not start; see " + logPath);
    }
    host_ = host;
}

BenchFtpServer::~BenchFtpServer() {
    Stop();
}

std::string BenchFtpServer::Url() const {
    // User and password are put into the URL itself, so clients given this URL need no separate
    // login.
    return "ftp://" + User() + ":" + Password() + "@" + host_ + ":" + std::to_string(port_) + "/";
}

void BenchFtpServer::Stop() {
    KillChild(pid_);
}

// The loop runs while no proxy is up, at most five times. The log is opened for appending, so
// every attempt's output stays in it.
BenchSocksProxy::BenchSocksProxy(const std::string& logPath) {
    // microsocks cannot report the port it bound: a free one is chosen, and another when that one was taken.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        // The port can be taken between this probe and microsocks binding it; that case ends in a
        // retry.
        port_ = FreePort(host_);
        const std::string port = std::to_string(port_);
        const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (logFd >= 0) {
                ::dup2(logFd, STDOUT_FILENO);
                ::dup2(logFd, STDERR_FILENO);
            }
            ::execl("/usr/bin/microsocks", "microsocks", "-i", host_.c_str(), "-p", port.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (logFd >= 0) {
            ::close(logFd);
        }
        // Waits up to 10 s for the port to accept. A child that exits meanwhile, for example on a
        // port already in use, is reaped and marked with -1, which leads to the next attempt.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!PortAccepts(host_, port_) && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A proxy that is still running but never accepted is killed, which also sets pid_ to -1
        // for a retry.
        if (pid_ > 0 && !PortAccepts(host_, port_)) {
            KillChild(pid_);
        }
    }
    // Five failed attempts in a row throw.
    if (pid_ < 0) {
        throw std::runtime_error("microsocks did not start; see " + logPath);
    }
}

BenchSocksProxy::~BenchSocksProxy() {
    KillChild(pid_);
}

namespace {

// The descriptor is heap-allocated so unique_ptr can own it. The deleter closes it and frees the
// int.
struct FdCloser {
    void operator()(const int* fd) const {
        ::close(*fd);
        delete fd;
    }
};
using UniqueFd = std::unique_ptr<int, FdCloser>;

UniqueFd OpenOrThrow(const std::string& path, int flags) {
    // O_CLOEXEC keeps these descriptors out of any child the benchmark starts. Files that are
    // created get mode 0600.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    return UniqueFd(new int(fd));
}

// Loops over partial writes. A return of 0 or an error, including one from an interrupted call,
// throws.
void WriteAll(int fd, const unsigned char* data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n <= 0) {
            throw std::runtime_error("write failed");
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
}

} // namespace

// Compresses every file of the set, in order, into one output of raw deflate streams, one per
// file, and returns the compressed byte count. It reads and writes 16 KiB blocks, as DrawSize's
// block-edge sizes target.
std::uint64_t DeflateLoop(const DataSet& set, const std::string& outputPath) {
    constexpr std::size_t BlockSize = 16384;
    UniqueFd output = OpenOrThrow(outputPath, O_WRONLY | O_CREAT | O_TRUNC);
    std::array<unsigned char, BlockSize> in{};
    std::array<unsigned char, BlockSize> out{};
    std::uint64_t written = 0;
    for (const DataSetFile& file : set.files) {
        UniqueFd input = OpenOrThrow(file.path, O_RDONLY);
        z_stream zs{};
        // Level 6, with negative window bits for raw deflate with no zlib header or checksum,
        // memory level 8. Each file starts a fresh stream.
        if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2 failed");
        }
        int flush = Z_NO_FLUSH;
        do {
            const ssize_t n = ::read(*input, in.data(), in.size());
            if (n < 0) {
                throw std::runtime_error("read failed: " + file.path);
            }
            // A read of 0 bytes marks the end of the file: that pass asks for Z_FINISH and ends
            // the outer loop. An empty file thus gets only the final block.
            flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(n);
            do {
                zs.next_out = out.data();
                zs.avail_out = out.size();
                deflate(&zs, flush);
                const std::size_t have = out.size() - zs.avail_out;
                WriteAll(*output, out.data(), have);
                written += have;
            } while (zs.avail_out == 0);
        } while (flush != Z_FINISH);
        deflateEnd(&zs);
    }
    return written;
}

namespace {

// Folder and file names as people give them: words, now and then a year or a number, a blank or an underscore.
const char* const FolderWords[] = {
    "Documents", "Projects", "Pictures",    "Music",   "Downloads", "Desktop",  "work",   "private", "archive",
    "clients",   "reports",  "drafts",      "src",     "notes",     "invoices", "travel", "family",  "scans",
    "old",       "thesis",   "chapter",     "lib",     "assets",    "photos",   "tax",    "letters", "house",
    "car",       "kids",     "recipes",     "manuals", "contracts", "research", "data",   "backup",  "misc",
    "Camera",    "WhatsApp", "Screenshots", "exports", "meetings",  "budget",   "school", "garden",  "music"};
const char* const FileWords[] = {"report", "notes",   "summary",   "draft",   "final",   "letter", "invoice", "scan",
                                 "photo",  "minutes", "budget",    "plan",    "review",  "copy",   "list",    "todo",
                                 "offer",  "receipt", "statement", "meeting", "project", "backup", "version", "annual"};
const char* const Extensions[] = {".txt", ".md", ".csv", ".log", ".tex", ".html", ".json", ".xml", ".conf", ".py"};

std::string FolderName(Random& random) {
    std::string name = FolderWords[random.Below(std::size(FolderWords))];
    switch (random.Below(6)) {
    case 0:
        // One folder in six gets a blank and a year from 2010 to 2025, one in six an underscore
        // and a number below 100, and the rest stay plain.
        name += " " + std::to_string(2010 + random.Below(16));
        break;
    case 1:
        name += "_" + std::to_string(random.Below(100));
        break;
    default:
        break;
    }
    return name;
}

std::string ShortFolderName(Random& random) {
    static const char* const Words[] = {"src", "lib", "old", "tax", "kids", "data", "misc", "v2",  "img", "doc",
                                        "tmp", "raw", "web", "css", "js",   "test", "util", "api", "cfg", "bin"};
    std::string name = Words[random.Below(std::size(Words))];
    // One name in three gets a single digit appended.
    if (random.Below(3) == 0) {
        name += std::to_string(random.Below(10));
    }
    return name;
}

// A file name of about `length` bytes, unique in its folder by `number`.
std::string FileName(Random& random, std::size_t length, std::size_t number) {
    const std::string extension = Extensions[random.Below(std::size(Extensions))];
    // The suffix carries the number, which keeps names unique in a folder even when two stems come
    // out the same.
    const std::string suffix = "_" + std::to_string(number) + extension;
    std::string stem;
    // Words are joined by a blank one time in three, else by an underscore, until stem and suffix
    // reach `length`.
    while (stem.size() + suffix.size() < length) {
        if (!stem.empty()) {
            stem += random.Below(3) == 0 ? " " : "_";
        }
        stem += FileWords[random.Below(std::size(FileWords))];
    }
    // The stem is cut to fit. For length 30 and suffix "_7.txt" it keeps 24 bytes, giving a
    // 30-byte name. When `length` leaves no more than 3 bytes for the stem, 3 are kept and the
    // name runs longer.
    const std::size_t keep = length > suffix.size() + 3 ? length - suffix.size() : 3;
    if (stem.size() > keep) {
        stem.resize(keep);
    }
    return stem + suffix;
}

} // namespace

std::vector<std::string> HomeFolderPaths(const std::string& home, std::size_t count, std::uint32_t seed) {
    constexpr std::size_t FilesPerFolder = 50;
    // A new folder whose path would pass 118 bytes is not made; the walk stops at its parent.
    constexpr std::size_t LongestFolder = 118;
    Random random(seed);
    // A tree: each folder of files lies one to ten levels down, reached through folders made before where there
    // are some (upper folders are shared as in a real home folder), and deeper down the names are short ones, as in
    // a source tree.
    std::unordered_map<std::string, std::vector<std::string>> children;
    std::unordered_set<std::string> made;
    std::vector<std::string> folders;
    // One folder per 50 files, rounded up: 200,000 files need 4000 folders.
    const std::size_t wanted = (count + FilesPerFolder - 1) / FilesPerFolder;
    while (folders.size() < wanted) {
        const int depth = 1 + static_cast<int>(random.Below(10));
        std::string path = home;
        for (int level = 1; level <= depth; ++level) {
            // The reference stays valid while further levels insert into the map, because
            // unordered_map never moves its elements.
            std::vector<std::string>& known = children[path];
            std::string next;
            // Where children exist, two times in three an existing one is reused, so upper folders
            // get shared.
            if (!known.empty() && random.Below(3) != 0) {
                next = known[random.Below(known.size())];
            } else {
                // The top three levels get long names, deeper ones short names.
                next = path + (level <= 3 ? FolderName(random) : ShortFolderName(random)) + "/";
                if (next.size() > LongestFolder) {
                    break;
                }
                // A new name can match an existing child; the list keeps one copy and the walk
                // still goes into it.
                if (std::find(known.begin(), known.end(), next) == known.end()) {
                    known.push_back(next);
                }
            }
            path = next;
        }
        // The path reached is a folder of files only when it lies below home and was not chosen
        // before, so a stop at the first level adds nothing. A folder can hold files and also lead
        // to deeper folders of files.
        if (path != home && made.insert(path).second) {
            folders.push_back(path);
        }
    }
    std::vector<std::string> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Files fill folders 50 at a time, in order, so paths of one folder are consecutive.
        const std::string& folder = folders[i / FilesPerFolder];
        // A target path length of 80 to 134 bytes.
        const std::size_t length = 80 + random.Below(55);
        // The file name gets whatever the folder leaves. A folder leaving 8 bytes or fewer gets an
        // 8-byte target, so the path can run past 134.
        const std::size_t nameLength = length > folder.size() + 8 ? length - folder.size() : 8;
        paths.push_back(folder + FileName(random, nameLength, i % FilesPerFolder));
    }
    return paths;
}

std::uint64_t WriteTextFiles(const std::vector<std::string>& paths, std::uint32_t seed) {
    Random random(seed);
    // A separate Random, so the vocabulary and sizes depend only on `seed`, not on the calls made
    // to build the paths.
    const std::vector<std::string> words = MakeVocabulary(random);
    std::string content;
    std::string madeFolder;
    std::uint64_t total = 0;
    for (const std::string& path : paths) {
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        // The folder is created only when it differs from the last one. With HomeFolderPaths'
        // consecutive order that is once per folder; any other order just repeats harmless calls.
        if (folder != madeFolder) {
            std::filesystem::create_directories(folder);
            madeFolder = folder;
        }
        // Each file holds 100 to 1000 bytes of text.
        FillText(content, 100 + random.Below(901), random, words);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + path);
        }
        total += content.size();
    }
    return total;
}

void ClearFolder(const std::string& folder) {
    // Removes everything inside `folder` but keeps the folder itself.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove_all(entry.path());
    }
}

double AverageLength(const std::vector<std::string>& texts) {
    double total = 0;
    for (const std::string& text : texts) {
        total += static_cast<double>(text.size());
    }
    // Zero for an empty list instead of dividing by zero.
    return texts.empty() ? 0.0 : total / static_cast<double>(texts.size());
}

namespace {

// Finds the first line starting with `field` and reads the number after it; stoull skips the
// blanks before it. The figure is in kB, hence the factor 1024. A missing file or line gives 0.
std::uint64_t StatusField(const std::string& file, const char* field) {
    std::ifstream status(file);
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) {
            return std::stoull(line.substr(length)) * 1024;
        }
    }
    return 0;
}

} // namespace

std::uint64_t OwnPeakResidentBytes() {
    // VmHWM is the highest resident size this process has had so far.
    return StatusField("/proc/self/status", "VmHWM:");
}

std::uint64_t OwnResidentBytes() {
    return StatusField("/proc/self/status", "VmRSS:");
}

BenchProcess::BenchProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           const std::string& outputPath)
    : program_(program) {
    // The launcher is expected beside the running benchmark executable.
    const std::string launcher =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "peak_launcher").string();
    std::vector<std::string> argv{launcher, program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        const std::string name = text.substr(0, text.find('='));
        // Inherited variables are kept unless `environment` sets the same name; then only the
        // given value is passed.
        if (std::none_of(environment.begin(), environment.end(), [&](const auto& set) { return set.first == name; })) {
            env.push_back(text);
        }
    }
    for (const auto& [name, value] : environment) {
        env.push_back(name + "=" + value);
    }
    // Made before the fork: the child only execs.
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : env) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const int outputFd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Stdout of the launcher goes to the pipe, stderr appends to `outputPath`, or is inherited
    // when that cannot be opened. PDEATHSIG kills the launcher if the benchmark dies.
    launcher_ = ::fork();
    if (launcher_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], STDOUT_FILENO);
        if (outputFd >= 0) {
            ::dup2(outputFd, STDERR_FILENO);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (outputFd >= 0) {
        ::close(outputFd);
    }
    // Stored before the fork check, so the read end has an owner whatever follows.
    output_ = fds[0];
    if (launcher_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // The first line is the pid of the measured program, within 10 s. Text that is not a number
    // makes stoi throw.
    pid_ = std::stoi(ReadLine(10));
}

BenchProcess::~BenchProcess() {
    // A process still running is killed with SIGKILL through its own pid, then the launcher is
    // reaped. After Ended both ids are -1, and this does nothing but close the pipe.
    if (launcher_ > 0) {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
        }
        int status = 0;
        ::waitpid(launcher_, &status, 0);
    }
    if (output_ >= 0) {
        ::close(output_);
    }
}

// Lines are taken from pending_, which keeps whatever a read brought past a newline for the next
// call.
std::string BenchProcess::ReadLine(double limit) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The deadline is checked before every wait. A poll that times out or is interrupted loops
        // back here.
        if (left.count() <= 0) {
            throw std::runtime_error(program_ + " did not answer within " + std::to_string(limit) + " s");
        }
        pollfd wait{output_, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        // End of file or a read error means the launcher ended before finishing a line.
        if (got <= 0) {
            throw std::runtime_error(program_ + " ended without a word from its launcher");
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

std::uint64_t BenchProcess::CpuNanoseconds() const {
    std::uint64_t total = 0;
    std::error_code error;
    // Adds the first schedstat field of every thread, the time spent on a CPU in nanoseconds. A
    // process that is gone gives 0, since the error code silences the iterator.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        std::uint64_t onCpu = 0;
        if (schedstat >> onCpu) {
            total += onCpu;
        }
    }
    return total;
}

std::uint64_t BenchProcess::ResidentBytes() const {
    return StatusField("/proc/" + std::to_string(pid_) + "/status", "VmRSS:");
}

void BenchProcess::WaitUntilIdle(double quiet, double limit) const {
    const Stopwatch watch;
    const auto step = std::chrono::milliseconds(100);
    std::vector<std::uint64_t> samples{CpuNanoseconds()};
    // The number of 100 ms samples that must span the quiet time, about 5 for half a second.
    const auto window = static_cast<std::size_t>(quiet / 0.1);
    while (watch.Seconds() < limit) {
        std::this_thread::sleep_for(step);
        // Signal 0 only checks that the pid still exists.
        if (::kill(pid_, 0) != 0) {
            throw std::runtime_error(program_ + " ended before it was idle");
        }
        samples.push_back(CpuNanoseconds());
        // Idle once the CPU time over the last `window` steps adds up to less than 1 ms.
        if (samples.size() > window && samples.back() - samples[samples.size() - 1 - window] < 1'000'000) {
            return;
        }
    }
    throw std::runtime_error(program_ + " was not idle within " + std::to_string(limit) + " s");
}

BenchProcess::Ending BenchProcess::Terminate(double limit) {
    ::kill(launcher_, SIGTERM);
    return Ended(limit);
}

BenchProcess::Ending BenchProcess::Wait(double limit) {
    return Ended(limit);
}

BenchProcess::Ending BenchProcess::Ended(double limit) {
    const Stopwatch watch;
    // Seconds counts from this call to the final line, for Terminate the time from the signal to
    // the end.
    const std::string line = ReadLine(limit);
    Ending ending;
    ending.Seconds = watch.Seconds();
    unsigned long long kilobytes = 0;
    double user = 0;
    double system = 0;
    // The final line must hold peak kilobytes, user and system seconds and a status. Anything else
    // is quoted in the error.
    if (std::sscanf(line.c_str(), "%llu %lf %lf %d", &kilobytes, &user, &system, &ending.Status) != 4) {
        throw std::runtime_error("the launcher of " + program_ + " said: " + line);
    }
    ending.PeakBytes = kilobytes * 1024;
    int status = 0;
    ::waitpid(launcher_, &status, 0);
    // Both ids are cleared after the reap, so the destructor neither kills a pid that may be
    // reused nor waits again.
    launcher_ = -1;
    pid_ = -1;
    return ending;
}
