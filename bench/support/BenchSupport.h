#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Shared pieces of the benchmarks: a seeded data set of mixed compressibility, a temporary folder that removes
// itself, a stopwatch, the command line every benchmark takes and the ratio line every benchmark prints.

enum class DataKind { Text, Binary, Random };

struct DataSetFile {
    std::string path;
    std::uint64_t size = 0;
    DataKind kind = DataKind::Text;
};

struct DataSet {
    std::vector<DataSetFile> files;
    std::uint64_t totalBytes = 0;
    std::uint64_t BytesOf(DataKind kind) const;
};

// Writes files of varied sizes (empty ones, a few bytes, 16 KiB boundaries, up to 4 MiB) under folder in
// subfolders, until they hold exactly totalBytes: text-like lines of words (compresses well), structured binary
// records (compresses moderately) and random bytes (does not compress), about 40, 35 and 25 percent of the bytes.
// The same seed and size give the same files.
DataSet GenerateMixedDataSet(const std::string& folder, std::uint64_t totalBytes, std::uint32_t seed);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object goes, unless an exception
// takes it: a benchmark that fails keeps its folder for a look at what went wrong, and says where it is. In memory
// (under /dev/shm) when asked and $TMPDIR does not say otherwise: for transfers, where the disk's write-back would
// swamp the difference measured.
class BenchTempDir {
public:
    explicit BenchTempDir(bool inMemory = false);
    ~BenchTempDir();
    BenchTempDir(const BenchTempDir&) = delete;
    BenchTempDir& operator=(const BenchTempDir&) = delete;
    // The folder, with a trailing "/".
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
    int exceptionsBefore_;
};

// Writes the application object's log, one "time message" line each, to `path` (the object itself writes its log
// only when it goes), and returns the path, for the message of a failed run.
std::string WriteRunLog(const std::string& path);
// Aims the application object's FTP connection at the benchmark's server (see BenchFtpServer), in its "backups"
// folder.
void AimAtBenchServer(const std::string& host, int port);

// The paths of `count` files as a home folder holds them, in folders 1 to 10 levels below `home` (which ends with
// "/"), about 50 files to a folder, each path 80 to 140 bytes long where the folders allow it: folder and file names
// of words, some with blanks, digits and an extension. The same seed gives the same paths, in folder order.
std::vector<std::string> HomeFolderPaths(const std::string& home, std::size_t count, std::uint32_t seed);
// Writes each path as a file of 100 to 1,000 bytes of text lines, its folders made; the bytes written.
std::uint64_t WriteTextFiles(const std::vector<std::string>& paths, std::uint32_t seed);
double AverageLength(const std::vector<std::string>& texts);

// The peak resident memory of this process so far (VmHWM), and what it holds now (VmRSS), in bytes.
std::uint64_t OwnPeakResidentBytes();
std::uint64_t OwnResidentBytes();

// A program run as a process of its own, measured as a whole: its processor time and memory while it runs, and
// once it has ended the kernel's count of its peak resident memory. It is started through peak_launcher (built
// beside the benchmarks), so that the peak is the program's alone and not that of the benchmark that started it.
class BenchProcess {
public:
    // Starts `program` with `arguments`; `environment` is added to the benchmark's own. What the program writes
    // goes to the file `outputPath`.
    BenchProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::pair<std::string, std::string>>& environment = {},
                 const std::string& outputPath = "/dev/null");
    // Kills a program that still runs.
    ~BenchProcess();
    BenchProcess(const BenchProcess&) = delete;
    BenchProcess& operator=(const BenchProcess&) = delete;

    int Pid() const { return pid_; }
    // Processor time of all its threads so far.
    std::uint64_t CpuNanoseconds() const;
    std::uint64_t ResidentBytes() const;
    // Returns once the program has used less than a millisecond of processor time in `quiet` seconds; raises when
    // that does not happen within `limit` seconds, or when it ends.
    void WaitUntilIdle(double quiet, double limit) const;

    struct Ending {
        std::uint64_t PeakBytes = 0;
        double Seconds = 0; // from the signal to the end
        int Status = 0;     // as waitpid gives it
    };
    // Sends SIGTERM, as a desktop session does at its end, and waits for the end, raising when it does not come
    // within `limit` seconds.
    Ending Terminate(double limit);
    // Waits for the program to end by itself, as long as `limit` seconds.
    Ending Wait(double limit);

private:
    std::string ReadLine(double limit);
    Ending Ended(double limit);

    std::string program_;
    int launcher_ = -1;
    int pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

// Removes everything in `folder`, which stays.
void ClearFolder(const std::string& folder);

// A file of `size` seeded random bytes (incompressible).
void WriteRandomFile(const std::string& path, std::uint64_t size, std::uint32_t seed);
// Runs a shell command and returns the seconds it took; raises when it fails.
double TimeCommand(const std::string& command);

// The loopback FTP server of the tests (pyftpdlib), user "bench" / "bench", serving `root`; killed when the object
// goes.
class BenchFtpServer {
public:
    BenchFtpServer(const std::string& root, const std::string& logPath);
    ~BenchFtpServer();
    BenchFtpServer(const BenchFtpServer&) = delete;
    BenchFtpServer& operator=(const BenchFtpServer&) = delete;

    const std::string& Host() const { return host_; }
    int Port() const { return port_; }
    static std::string User() { return "bench"; }
    static std::string Password() { return "bench"; }
    // "ftp://bench:bench@host:port/", for the curl command line.
    std::string Url() const;

private:
    void Stop();

    int pid_ = -1;
    std::string host_;
    int port_ = 0;
};

// A SOCKS5 proxy on loopback (microsocks, without authentication), killed when the object goes.
class BenchSocksProxy {
public:
    explicit BenchSocksProxy(const std::string& logPath);
    ~BenchSocksProxy();
    BenchSocksProxy(const BenchSocksProxy&) = delete;
    BenchSocksProxy& operator=(const BenchSocksProxy&) = delete;

    const std::string& Host() const { return host_; }
    int Port() const { return port_; }

private:
    int pid_ = -1;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
};

class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    std::chrono::steady_clock::time_point start_;
};

// The options every benchmark takes: --size-mb N (the data set's size), --runs N (timed runs of each side,
// the best counts).
struct BenchOptions {
    std::uint64_t sizeMb = 0;
    int runs = 3;
};
// Short measurements jittered by a peer process (the FTP server) need more runs than the default to find their best.
BenchOptions ParseBenchOptions(int argc, char** argv, std::uint64_t defaultSizeMb, int defaultRuns = 3);

double MegabytesPerSecond(std::uint64_t bytes, double seconds);
std::string Megabytes(std::uint64_t bytes);

// "<name>: ratio 1.023 (goal <= 1.05, met)" and the two times it comes from.
void PrintRatio(const std::string& name, double seconds, const std::string& reference, double referenceSeconds,
                double goal);

// Times of ours and of the reference taken in pairs, one right after the other, so that a spell of load on a shared
// machine falls on both sides of a pair alike. What counts is the median of the pairs' ratios.
struct PairedTimes {
    std::vector<double> ours;
    std::vector<double> reference;
    double MedianOurs() const;
    double MedianReference() const;
    double MedianRatio() const;
};

// Runs `pairs` pairs of ours and the reference, which goes first in every other pair; each call returns the seconds
// of one sample. A sample should last a few seconds, so that one hiccup of the machine does not decide it: see
// RepeatsForSeconds.
PairedTimes TimePairs(int pairs, const std::function<double()>& ours, const std::function<double()>& reference);

// A sample of `repeats` calls of `once` in a row: the sum of their seconds.
std::function<double()> Repeated(int repeats, std::function<double()> once);

// How many times an operation that took `once` seconds must be repeated for a sample to last about `seconds`.
int RepeatsForSeconds(double once, double seconds = 2.0);

// "<name>: ratio 1.023 (median of 5 pairs: 2.000 s against 1.955 s for <reference>; goal <= 1.05, met)"; a goal of
// 0 or less is none ("no goal set").
void PrintPairedRatio(const std::string& name, const PairedTimes& times, const std::string& reference, double goal);

double Median(std::vector<double> values);

// The reference compression loop: each file read in 16 KiB blocks and deflated raw at level 6, window bits -15,
// memory level 8 (the zip writer's settings), into one output file through a 16 KiB buffer. Returns the bytes
// written.
std::uint64_t DeflateLoop(const DataSet& set, const std::string& outputPath);
