#pragma once

#include "core/tasks/UnitGroups.h"
#include "platform/StateFile.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

// The companion's own application object. The backup program's one holds a log, a worker, an FTP connection and
// windows that the companion has no use for; the companion's holds the tasks, its folder and its timer. Both
// programs link the same core, so the companion's classes live in a namespace of their own.
namespace companion {

class TSchedule;

class TGlobalObject {
public:
    // Starts the schedule timer; the task list stays empty until LoadTasks.
    explicit TGlobalObject(std::string programDir);
    // Stops the timer first, so no tick sees a half-destroyed object.
    ~TGlobalObject();
    TGlobalObject(const TGlobalObject&) = delete;
    TGlobalObject& operator=(const TGlobalObject&) = delete;

    // Appends the tasks of "files.lst" in ProgramDir through the reader the backup program uses, without their
    // snapshots, which the companion has no use for. Never fails: a missing file adds nothing, damage keeps what was
    // read before it. The companion never writes the file.
    void LoadTasks();
    // The periodic reread: replaces the tasks by those of "files.lst" when the file changed since the last read
    // (another file at its name, another size or time, or one there or gone), when the backup program said it saved
    // its tasks since (TasksSaved), or when the last read could not read it; otherwise keeps them as they are, the
    // LastRun values set by starts included. True when it reread.
    bool ReloadTasksIfChanged();
    // The backup program's notice that it saved its tasks: the next periodic reread reads the file whatever its size
    // and time say.
    void TasksSaved() { tasksSaved_ = true; }

    // The tasks in file order, without list rows; only their Active flags and schedule rules are used here.
    std::vector<std::unique_ptr<TGroup>> Tasks;
    std::int32_t Current = -1; // never changed here
    std::string ProgramDir;    // the companion's own folder, with a trailing "/"
    std::unique_ptr<TSchedule> Schedule;

private:
    // "files.lst" in the program folder, which is reached once and held.
    TStateFile tasksFile_;
    // What the file at its name was when last read: enough to tell that another file took its place (the backup
    // program saves by renaming a new one over it) or that it was written in place.
    struct TFileIdentity {
        bool Exists = false;
        dev_t Device = 0;
        ino_t Inode = 0;
        off_t Size = 0;
        timespec Modified{};
        timespec Changed{};
        bool operator==(const TFileIdentity& other) const;
    };
    TFileIdentity CurrentIdentity() const;

    std::optional<TFileIdentity> lastRead_; // none until a read that went through to the file's end or its damage
    bool tasksSaved_ = false;
};

// The one application object, made at the first call for the program's own folder.
TGlobalObject* GetGlobalObject();
// Makes the one application object for `programDir` unless it exists already (which is then returned as it is);
// lets a test choose the folder.
TGlobalObject* CreateGlobalObject(std::string programDir);
// Deletes the application object and its timer; the next GetGlobalObject makes a new one.
void DestroyGlobalObject();

// The name of the backup program in the companion's folder.
inline constexpr const char* BackupProgramName = "CorvaneBackUp";
// Starts the backup program from `programDir` with "run", in that folder. Whether it started is not looked at:
// the schedule rule keeps the task from being tried again at once.
void StartBackupProgram(const std::string& programDir);

} // namespace companion
