// Ploverly with a task whose snapshot holds 200,000 files (paths of a home folder's length) against Ploverly with
// the same task and no snapshot: the peak memory of each whole process, as the kernel counts it, over a start, a
// reread of the file saved anew (as the backup program saves it) and a minute of idle ticks; and the processor time
// the companion takes while idle, as a share of one core.
//
// The companion's own work while idle (the 2 s ticks' due tests and, every tenth, the look at the file) is timed in
// this process, over the companion's own objects and many ticks, and spread over the ticks' real rhythm. The whole
// processes' time while idle is printed beside it, with that of a Qt program that does nothing but tick every 2 s:
// on a shared virtual machine a wakeup costs what the host makes it cost, and the least program that wakes on the
// Part's rhythm can take more than the goal allows by itself.
//
// The programs run at once from folders of their own (copies of the built program), on the offscreen platform, each
// with a task that is not active, so that nothing falls due. The idle time spans two of the companion's 20 s
// rereads. Files live in /dev/shm unless TMPDIR is set.

#include "companion/UnitGo.h"
#include "companion/UnitSchedule.h"
#include "core/app/TaskFile.h"
#include "core/tasks/UnitGroups.h"
#include "support/BenchSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSnapshotFiles = 200'000;
constexpr double kIdleSeconds = 41;
constexpr int kTimedTicks = 200'000;

// "files.lst" in `folder` with one task over a home folder that is not active, and with `paths` as its snapshot.
void WriteTasks(const std::string& folder, const std::vector<std::string>& paths) {
    std::vector<std::unique_ptr<TGroup>> tasks;
    auto task = std::make_unique<TGroup>();
    task->SetName("Home");
    task->AddFolder(std::make_unique<TFolder>("/home/ann/"));
    task->Info->Active = 0;
    task->Info->Incremental = 1;
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto size = static_cast<std::int32_t>(100 + i % 900);
        total += static_cast<std::uint32_t>(size);
        task->Snapshot.push_back({paths[i], static_cast<std::int32_t>(total), size});
    }
    tasks.push_back(std::move(task));
    WriteTaskFile(folder + TaskFileName, tasks);
}

std::string MakeProgramFolder(const BenchTempDir& temp, const std::string& name) {
    const std::string folder = temp / (name + "/");
    fs::create_directories(folder + "runtime");
    fs::create_directories(folder + "config");
    fs::permissions(folder + "runtime", fs::perms::owner_all);
    const fs::path built = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "Ploverly";
    fs::copy_file(built, folder + "Ploverly");
    return folder;
}

std::unique_ptr<BenchProcess> Start(const std::string& folder) {
    return std::make_unique<BenchProcess>(
        folder + "Ploverly", std::vector<std::string>{"run"},
        std::vector<std::pair<std::string, std::string>>{{"QT_QPA_PLATFORM", "offscreen"},
                                                         {"XDG_RUNTIME_DIR", folder + "runtime"},
                                                         {"XDG_CONFIG_HOME", folder + "config"}});
}

// The reference: a Qt program with the companion's 2 s timer and nothing behind it.
int Ticker(int argc, char** argv) {
    QApplication application(argc, argv);
    QTimer timer;
    timer.setInterval(companion::TSchedule::Interval);
    QObject::connect(&timer, &QTimer::timeout, [] {});
    timer.start();
    return QApplication::exec();
}

double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The companion's own work while idle, as a share of a core: its ticks over the tasks of `folder` (read once, as
// at its start), every tenth with its look at the file, timed over many ticks and spread over the ticks' rhythm.
double OwnIdleShare(const std::string& folder) {
    companion::TGlobalObject object(folder);
    object.Schedule->Timer->stop();
    object.LoadTasks();
    if (object.Tasks.size() != 1) {
        throw std::runtime_error("the companion read no task from " + folder);
    }
    const double start = ThreadCpuSeconds();
    for (int tick = 0; tick < kTimedTicks; ++tick) {
        if (object.Schedule->OnTimer() != -1) {
            throw std::runtime_error("a task that is not active was started");
        }
    }
    const double perTick = (ThreadCpuSeconds() - start) / kTimedTicks;
    return perTick * 1000.0 / companion::TSchedule::Interval;
}

// The file saved anew, as the backup program saves it: another file renamed over it.
void SaveAgain(const std::string& folder) {
    const std::string file = folder + TaskFileName;
    fs::copy_file(file, file + ".new");
    fs::rename(file + ".new", file);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--ticker") == 0) {
        return Ticker(argc, argv);
    }
    ParseBenchOptions(argc, argv, 0);
    try {
        BenchTempDir temp(true);
        const std::string none = MakeProgramFolder(temp, "program-none");
        const std::string full = MakeProgramFolder(temp, "program-snapshot");
        WriteTasks(none, {});
        {
            const std::vector<std::string> paths = HomeFolderPaths("/home/ann/", kSnapshotFiles, 4102);
            WriteTasks(full, paths);
            std::printf("companion benchmark: a snapshot of %zu files, paths of %.1f bytes on average, \"files.lst\" "
                        "%s; the same task without one\n",
                        paths.size(), AverageLength(paths), Megabytes(fs::file_size(full + TaskFileName)).c_str());
        }
        std::unique_ptr<BenchProcess> withNone = Start(none);
        std::unique_ptr<BenchProcess> withSnapshot = Start(full);
        BenchProcess ticker(fs::read_symlink("/proc/self/exe").string(), {"--ticker"},
                            {{"QT_QPA_PLATFORM", "offscreen"}});
        withNone->WaitUntilIdle(0.5, 60);
        withSnapshot->WaitUntilIdle(0.5, 60);
        ticker.WaitUntilIdle(0.5, 60);
        // Saved anew: the next periodic look, within 20 s, reads it again.
        SaveAgain(none);
        SaveAgain(full);
        std::this_thread::sleep_for(std::chrono::seconds(22));

        // Idle: two periodic looks at a file that did not change.
        const Stopwatch idle;
        const std::uint64_t cpuBefore = withSnapshot->CpuNanoseconds();
        const std::uint64_t noneBefore = withNone->CpuNanoseconds();
        const std::uint64_t tickerBefore = ticker.CpuNanoseconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
        const double share = static_cast<double>(withSnapshot->CpuNanoseconds() - cpuBefore) / 1e9 / idle.Seconds();
        const double noneShare = static_cast<double>(withNone->CpuNanoseconds() - noneBefore) / 1e9 / idle.Seconds();
        const double tickerShare = static_cast<double>(ticker.CpuNanoseconds() - tickerBefore) / 1e9 / idle.Seconds();
        const std::uint64_t residentNone = withNone->ResidentBytes();
        const std::uint64_t residentFull = withSnapshot->ResidentBytes();
        const BenchProcess::Ending endNone = withNone->Terminate(30);
        const BenchProcess::Ending endFull = withSnapshot->Terminate(30);
        ticker.Terminate(30);
        // The timer of the companion's object needs an application; it is stopped before it ticks.
        int arguments = 1;
        QCoreApplication application(arguments, argv);
        const double own = OwnIdleShare(full);

        std::printf("  resident while idle: %s with the snapshot, %s without; peaks %s and %s\n",
                    Megabytes(residentFull).c_str(), Megabytes(residentNone).c_str(),
                    Megabytes(endFull.PeakBytes).c_str(), Megabytes(endNone.PeakBytes).c_str());
        const double ratio = static_cast<double>(endFull.PeakBytes) / static_cast<double>(endNone.PeakBytes);
        std::printf("companion's memory with a snapshot of 200,000 files: ratio %.3f against none (peak of the whole "
                    "process; goal <= 1.2, %s)\n",
                    ratio, ratio <= 1.2 ? "met" : "NOT MET");
        std::printf("  whole processes while idle over %.0f s: %.4f %% of a core with the snapshot, %.4f %% without, "
                    "%.4f %% for a Qt program that only ticks every 2 s\n",
                    idle.Seconds(), share * 100, noneShare * 100, tickerShare * 100);
        std::printf("companion's own processor time while idle: %.5f %% of a core (its ticks and its look at the file "
                    "every 20 s, with the snapshot; goal < 0.02 %%, %s)\n",
                    own * 100, own < 0.0002 ? "met" : "NOT MET");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "companion benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
