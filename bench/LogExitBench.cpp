// CorvaneBackUp started with a log of 600,000 lines and ended as a desktop session ends it (SIGTERM), against the
// same start and end with an empty log: the peak memory of the whole process, as the kernel counts it, beyond that
// of the empty-log start, against the log file's size. The log is read at the start and written whole at the end;
// neither may hold it twice. The time from the signal to the end is printed beside it.
//
// The program runs from a folder of its own (a copy of the built one, so that its folder is the benchmark's) with
// "run", on the offscreen platform, and is ended once it sits idle in its window. Options: --runs N (pairs of
// starts, default 3; the median counts). Files live in /dev/shm unless TMPDIR is set.

#include "core/app/StoredText.h"
#include "core/app/TaskFile.h"
#include "core/tasks/UnitGroups.h"
#include "platform/Streams.h"
#include "support/BenchSupport.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kLogLines = 600'000;

// A log of `lines` lines such as runs leave, written a block at a time: mostly "Adding file" and a path, with the
// lines around a run between them.
std::uint64_t WriteLog(const std::string& path, int lines) {
    TFileStream file(path, FileMode::Create, 0600);
    TMemoryStream block;
    block.WriteInt32(lines);
    for (int i = 0; i < lines; ++i) {
        std::string message;
        switch (i % 500) {
        case 0:
            message = "Backup. Task is Documents";
            break;
        case 1:
            message = "Start compressing file /tmp/0Documents__26_09_12_05-55-18.zip";
            break;
        case 499:
            message = "Task Done.";
            break;
        default:
            message = "Adding file/home/ann/documents/projects/dir" + std::to_string(i / 500) + "/note" +
                      std::to_string(i % 500) + ".txt";
        }
        WriteStringToStream(block, message);
        WriteStringToStream(block, "12/09/2026 05:55:18");
        if (block.Size() >= 1 << 20) {
            file.WriteBuffer(block.Bytes().data(), block.Bytes().size());
            block.Clear();
        }
    }
    file.WriteBuffer(block.Bytes().data(), block.Bytes().size());
    return static_cast<std::uint64_t>(file.Size());
}

// A program folder with a copy of the program, one task over a small folder (so that no dialog asks for one) and
// no log.
std::string MakeProgramFolder(const BenchTempDir& temp, const std::string& name) {
    const std::string folder = temp / (name + "/");
    fs::create_directories(folder);
    const fs::path built = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "CorvaneBackUp";
    fs::copy_file(built, folder + "CorvaneBackUp");
    std::vector<std::unique_ptr<TGroup>> tasks;
    tasks.push_back(std::make_unique<TGroup>());
    tasks.back()->SetName("Documents");
    tasks.back()->AddFolder(std::make_unique<TFolder>(temp / "documents/"));
    WriteTaskFile(folder + TaskFileName, tasks);
    return folder;
}

struct StartAndEnd {
    std::uint64_t peak = 0;
    double closing = 0;
};

StartAndEnd StartAndTerminate(const BenchTempDir& temp, const std::string& folder) {
    BenchProcess program(folder + "CorvaneBackUp", {"run"},
                         {{"QT_QPA_PLATFORM", "offscreen"},
                          {"XDG_RUNTIME_DIR", temp / "runtime"},
                          {"XDG_CONFIG_HOME", temp / "config"},
                          {"TEMP", temp / "work"}});
    program.WaitUntilIdle(0.5, 120);
    const BenchProcess::Ending ending = program.Terminate(120);
    if (ending.Status != 0) {
        throw std::runtime_error("the program in " + folder + " ended with status " + std::to_string(ending.Status));
    }
    return {ending.PeakBytes, ending.Seconds};
}

} // namespace

int main(int argc, char** argv) {
    const BenchOptions options = ParseBenchOptions(argc, argv, 0, 3);
    try {
        BenchTempDir temp(true);
        for (const char* folder : {"runtime", "config", "work", "documents"}) {
            fs::create_directories(temp / folder);
        }
        fs::permissions(temp / "runtime", fs::perms::owner_all);
        WriteRandomFile(temp / "documents/letter.txt", 1000, 1);
        const std::string empty = MakeProgramFolder(temp, "program-empty");
        const std::string logged = MakeProgramFolder(temp, "program-log");
        const std::string log = temp / "Backup.log";
        const std::uint64_t logSize = WriteLog(log, kLogLines);
        WriteLog(temp / "Empty.log", 0);
        std::printf("log at exit benchmark: a log of %d lines, %s; median of %d pairs of starts\n", kLogLines,
                    Megabytes(logSize).c_str(), options.runs);

        std::vector<double> excess;
        std::vector<double> closingLong;
        std::vector<double> closingEmpty;
        StartAndEnd lastEmpty;
        StartAndEnd lastLong;
        for (int pair = 0; pair < options.runs; ++pair) {
            // Each start finds the log as it was: the one before added its lines.
            fs::copy_file(log, logged + "Backup.log", fs::copy_options::overwrite_existing);
            fs::copy_file(temp / "Empty.log", empty + "Backup.log", fs::copy_options::overwrite_existing);
            if (pair % 2 == 0) {
                lastEmpty = StartAndTerminate(temp, empty);
                lastLong = StartAndTerminate(temp, logged);
            } else {
                lastLong = StartAndTerminate(temp, logged);
                lastEmpty = StartAndTerminate(temp, empty);
            }
            excess.push_back((static_cast<double>(lastLong.peak) - static_cast<double>(lastEmpty.peak)) /
                             static_cast<double>(logSize));
            closingLong.push_back(lastLong.closing);
            closingEmpty.push_back(lastEmpty.closing);
        }
        std::printf("  peak of a start and an exit: %s with an empty log, %s with the long one (last pair); from "
                    "SIGTERM to the end %.2f s against %.2f s (medians)\n",
                    Megabytes(lastEmpty.peak).c_str(), Megabytes(lastLong.peak).c_str(), Median(closingLong),
                    Median(closingEmpty));
        const double ratio = Median(excess);
        std::printf("start and exit with a long log: %.2f x the log file's size more than with an empty log (goal <= "
                    "1.3, %s)\n",
                    ratio, ratio <= 1.3 ? "met" : "NOT MET");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "log at exit benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
