// Backups of a home folder of 200,000 small text files in folders one to ten levels deep, paths of 80 to 140 bytes
// as a user's are (HomeFolderPaths), sent to a loopback FTP server:
//
// - An incremental run that finds 10 of the 200,000 files changed, TGroup::DoBackup from its start to its end,
//   against `find -newer | zip -@ | curl -T`, the least that sends those 10 files: median of five alternated pairs.
//   The worker's wait for its next turn (up to a second, which the job queue's Part asks for) comes before a run
//   and is not in its time: the goal, that a run and that wait take at most a second and 1.5 times the pipeline,
//   holds for any wait when the run alone takes at most 1.5 times the pipeline. Each sample is five runs, each
//   after 10 changes of its own made before it is timed: sizes for the run, times for the pipeline (find -newer).
// - The memory of a full run per packed file, against the length of the paths: what the run holds for each file,
//   apart from the log's line "Adding file" and its path, which the log keeps as long as the program runs (no limit,
//   as its Part says), shown beside it.
// - The memory of the incremental run above, and of a restore of every file of the full backup with the list
//   parsed, beside unzip's (no goal).
//
// Each memory figure is the peak of a process of its own. Options: --runs N (pairs, default 5). Files live in
// /dev/shm unless TMPDIR is set.

#include "core/app/UnitGo.h"
#include "core/archive/UnitArchive.h"
#include "core/tasks/UnitGroups.h"
#include "platform/StringList.h"
#include "support/BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFiles = 200'000;
constexpr std::uint32_t kSeed = 20260115;
constexpr int kChanged = 10;
// Runs in a sample of the incremental comparison: one run lasts about half a second.
constexpr int kRepeats = 5;

// The application object over `programDir`, aimed at the server, with the task of "files.lst" there or else a new
// one over `home`. Work files go to $TEMP.
TGroup& PrepareTask(const std::string& programDir, const std::string& host, int port, const std::string& home,
                    bool incremental) {
    fs::create_directories(programDir);
    SetGlobalObjectOptions({nullptr, programDir});
    TGlobalObject& app = *GetGlobalObject();
    app.LoadTasks();
    AimAtBenchServer(host, port);
    if (app.Tasks.empty()) {
        auto task = std::make_unique<TGroup>();
        task->SetName("Home");
        task->AddFolder(std::make_unique<TFolder>(home));
        app.Tasks.push_back(std::move(task));
    }
    TGroup& task = *app.Tasks.front();
    task.Info->Incremental = incremental ? 1 : 0;
    return task;
}

// The bytes the log holds for its lines from `first` on: their texts and the record that points at them.
std::uint64_t LogBytesFrom(int first) {
    const TLog& log = *GetGlobalObject()->Log;
    std::uint64_t bytes = 0;
    for (int i = first; i < log.Count(); ++i) {
        // A line's record: where its texts lie and their two lengths.
        bytes += log.LineText(i).size() - 1 + sizeof(void*) + 8;
    }
    return bytes;
}

// The children, each a process of its own so that its peak is what it measures. A run prints its peak before and
// after, the files it packed and the bytes the log took for its lines.
int ChildRun(char** argv, bool incremental) {
    const std::string home = argv[2];
    ::setenv("TEMP", argv[3], 1);
    TGroup& task = PrepareTask(argv[4], argv[5], std::atoi(argv[6]), home, incremental);
    const std::uint64_t before = OwnPeakResidentBytes();
    const int firstLine = GetGlobalObject()->Log->Count();
    task.DoBackup();
    const std::uint64_t after = OwnPeakResidentBytes();
    if (task.LastRunOk == 0) {
        WriteRunLog(std::string(argv[4]) + "run.log");
        return 1;
    }
    int packed = 0;
    const TLog& log = *GetGlobalObject()->Log;
    for (int i = firstLine; i < log.Count(); ++i) {
        packed += log.LineMessage(i).starts_with("Adding file") ? 1 : 0;
    }
    std::printf("%llu %llu %d %llu\n", static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
                packed, static_cast<unsigned long long>(LogBytesFrom(firstLine)));
    std::fflush(stdout);
    std::_Exit(0);
}

// A restore of every file of a backup, as the main window's: the list read and parsed, then the volume's files.
int ChildRestore(char** argv) {
    const std::string programDir = argv[4];
    fs::create_directories(programDir);
    SetGlobalObjectOptions({nullptr, programDir});
    GetGlobalObject();
    const std::uint64_t before = OwnPeakResidentBytes();
    TStringList lines;
    lines.LoadFromFile(argv[2]);
    std::vector<std::string> errors;
    const std::vector<TListedFile> files = ParseBackupList(lines, errors);
    if (!DecompressArchive(argv[3], files) || !errors.empty()) {
        return 1;
    }
    std::printf("%llu %llu %zu\n", static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(OwnPeakResidentBytes()), files.size());
    std::fflush(stdout);
    std::_Exit(0);
}

struct ChildFigures {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    unsigned long long count = 0;
    unsigned long long logBytes = 0;
};

ChildFigures RunChild(const std::string& mode, const std::vector<std::string>& arguments) {
    std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' " + mode;
    for (const std::string& argument : arguments) {
        command += " '" + argument + "'";
    }
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
        throw std::runtime_error("cannot start " + command);
    }
    ChildFigures figures;
    unsigned long long before = 0;
    unsigned long long after = 0;
    const int read = std::fscanf(child, "%llu %llu %llu %llu", &before, &after, &figures.count, &figures.logBytes);
    if (::pclose(child) != 0 || read < 3) {
        throw std::runtime_error("the measured child failed: " + command);
    }
    figures.before = before;
    figures.after = after;
    return figures;
}

std::string OnlyFile(const std::string& folder, const std::string& suffix) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().string().ends_with(suffix)) {
            return entry.path().string();
        }
    }
    throw std::runtime_error("no file *" + suffix + " in " + folder);
}

// A change of size to `count` files drawn from `paths`: what an incremental run sends.
void GrowFiles(const std::vector<std::string>& paths, int count, std::mt19937& random) {
    for (int i = 0; i < count; ++i) {
        std::ofstream(paths[random() % paths.size()], std::ios::binary | std::ios::app) << "one more line\r\n";
    }
}

// A new time stamp for find -newer, then `count` files drawn from `paths` written again as they are, later than the
// stamp by more than the file system's clock step: what the pipeline sends, and what an incremental run, which
// looks at sizes, leaves alone.
void TouchFiles(const std::string& stamp, const std::vector<std::string>& paths, int count, std::mt19937& random) {
    std::ofstream(stamp).put('\n');
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < count; ++i) {
        const std::string& path = paths[random() % paths.size()];
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 7 && (std::strcmp(argv[1], "--child-full") == 0 || std::strcmp(argv[1], "--child-incremental") == 0)) {
        return ChildRun(argv, std::strcmp(argv[1], "--child-incremental") == 0);
    }
    if (argc == 5 && std::strcmp(argv[1], "--child-restore") == 0) {
        return ChildRestore(argv);
    }
    const BenchOptions options = ParseBenchOptions(argc, argv, 0, 5);
    try {
        BenchTempDir temp(true);
        const std::string home = temp / "home/ann/";
        const std::string work = temp / "work/";
        const std::string remote = temp / "root/backups/";
        fs::create_directories(work);
        fs::create_directories(remote);
        const Stopwatch generation;
        std::vector<std::string> paths = HomeFolderPaths(home, kFiles, kSeed);
        const std::uint64_t bytes = WriteTextFiles(paths, kSeed);
        const double pathLength = AverageLength(paths);
        std::printf("home folder benchmark: %zu files, %s, paths of %.1f bytes on average, made in %.1f s\n",
                    paths.size(), Megabytes(bytes).c_str(), pathLength, generation.Seconds());
        BenchFtpServer server(temp / "root", temp / "server.log");
        const std::vector<std::string> serverArguments{server.Host(), std::to_string(server.Port())};
        const auto runArguments = [&](const std::string& program) {
            std::vector<std::string> arguments{home, work, program};
            arguments.insert(arguments.end(), serverArguments.begin(), serverArguments.end());
            return arguments;
        };

        // The memory of a full run per packed file.
        const ChildFigures full = RunChild("--child-full", runArguments(temp / "program-full/"));
        if (full.count != kFiles) {
            throw std::runtime_error("the full run packed " + std::to_string(full.count) + " files");
        }
        const double perFile = (static_cast<double>(full.after) - static_cast<double>(full.before)) / kFiles;
        const double logPerFile = static_cast<double>(full.logBytes) / kFiles;
        const double ownPerFile = perFile - logPerFile;
        std::printf("  full run: %s before, %s after; %.0f bytes a packed file, of which the log's line %.0f\n",
                    Megabytes(full.before).c_str(), Megabytes(full.after).c_str(), perFile, logPerFile);
        const double allowed = pathLength + 120;
        std::printf("full run's memory a packed file beside the log: ratio %.3f against the path's length and 120 "
                    "bytes (%.0f bytes against %.0f, the path's length and %.0f; goal <= 1, %s)\n",
                    ownPerFile / allowed, ownPerFile, allowed, ownPerFile - pathLength,
                    ownPerFile <= allowed ? "met" : "NOT MET");

        // A restore of every file of that backup, to where the files are, and unzip doing the same.
        const std::string list = OnlyFile(remote, ".inf");
        const std::string volume = OnlyFile(remote, ".zip");
        const ChildFigures restore = RunChild("--child-restore", {list, volume, temp / "program-restore/"});
        BenchProcess unzip("/usr/bin/unzip", {"-o", "-qq", volume, "-d", "/"});
        const BenchProcess::Ending unzipped = unzip.Wait(600);
        std::printf("restore's memory: %s more at its peak than before, for %llu files (%s at the peak); unzip's peak "
                    "%s; ratio %.1f (no goal set)\n",
                    Megabytes(restore.after - restore.before).c_str(), restore.count, Megabytes(restore.after).c_str(),
                    Megabytes(unzipped.PeakBytes).c_str(),
                    static_cast<double>(restore.after) / static_cast<double>(unzipped.PeakBytes));
        ClearFolder(remote);

        // An incremental run that finds 10 files changed, in this process, the snapshot made by a listing first.
        ::setenv("TEMP", work.c_str(), 1);
        const std::string program = temp / "program-incremental/";
        TGroup& task = PrepareTask(program, server.Host(), server.Port(), home, true);
        {
            TStringList all;
            task.ListAllFiles(all);
        }
        std::mt19937 random(kSeed);
        const std::string stamp = temp / "stamp";
        const std::string url = server.Url() + "pipe.zip";
        // Each side's sample is a few runs, each after 10 changes of its own kind, made before it is timed.
        const auto ours = [&] {
            double seconds = 0;
            for (int repeat = 0; repeat < kRepeats; ++repeat) {
                GrowFiles(paths, kChanged, random);
                const Stopwatch watch;
                task.DoBackup();
                seconds += watch.Seconds();
                if (task.LastRunOk == 0) {
                    throw std::runtime_error("the incremental run failed; see " + WriteRunLog(temp / "run.log"));
                }
                ClearFolder(remote);
            }
            return seconds;
        };
        const auto pipeline = [&] {
            double seconds = 0;
            for (int repeat = 0; repeat < kRepeats; ++repeat) {
                TouchFiles(stamp, paths, kChanged, random);
                seconds += TimeCommand("cd '" + home + "' && find . -newer '" + stamp +
                                       "' -type f | zip -q -@ - | curl -sS --disable -P - -T - " + url);
                ClearFolder(remote);
            }
            return seconds;
        };
        const PairedTimes times = TimePairs(options.runs, ours, pipeline);
        PrintPairedRatio("incremental run, 10 of 200,000 files changed", times,
                         "find -newer | zip -@ | curl -T (the worker's wait of up to 1 s not counted)", 1.5);
        GetGlobalObject()->SaveTasks();
        DestroyGlobalObject();
        SetGlobalObjectOptions({});

        // The memory of such a run, from the tasks stored.
        GrowFiles(paths, kChanged, random);
        paths = {};
        const ChildFigures incremental = RunChild("--child-incremental", runArguments(program));
        ClearFolder(remote);
        std::printf("incremental run's memory: %s after loading the task with its snapshot, %s at the run's peak "
                    "(no goal set)\n",
                    Megabytes(incremental.before).c_str(), Megabytes(incremental.after).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "home folder benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
