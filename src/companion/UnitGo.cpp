/*
 * Keeps the companion's single application object, which holds the task list read from the task
 * file in its folder and the schedule timer made with it. CreateGlobalObject or GetGlobalObject
 * makes it at the first call, and DestroyGlobalObject deletes it. LoadTasks records how the file
 * looked before reading it, and ReloadTasksIfChanged compares that with a fresh look, rereading
 * only on a difference, a save notice or an earlier read that did not complete.
 */
#include "UnitGo.h"

#include "UnitSchedule.h"
#include "core/app/TaskFile.h"
#include "platform/OpenFolder.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace companion {

namespace {
TGlobalObject* TheGlobalObject = nullptr;
}

TGlobalObject::TGlobalObject(std::string programDir)
    : ProgramDir(std::move(programDir)),
      tasksFile_(ProgramDir == ProgramFolder().Path() ? ProgramFolder().Copy() : TOpenFolder::Open(ProgramDir),
                 TaskFileName) {
    Schedule = std::make_unique<TSchedule>(*this);
}

TGlobalObject::~TGlobalObject() {
    // Reset first, so the timer is gone before the remaining members are destroyed.
    Schedule.reset();
    if (TheGlobalObject == this) {
        TheGlobalObject = nullptr;
    }
}

void TGlobalObject::LoadTasks() {
    // Looked at before it is read: a file saved meanwhile is then seen as changed at the next look, never missed.
    const TFileIdentity identity = CurrentIdentity();
    tasksSaved_ = false;
    // Cleared before the read: a read that throws leaves no identity, so the next reread tries
    // again.
    lastRead_.reset();
    // The reader swallows what goes wrong in the file; anything else must not reach the event loop either.
    try {
        // The identity is kept only when the reader returns an empty result.
        if (ReadTaskFile(tasksFile_, nullptr, Tasks, TGroup::TRecordParts::WithoutSnapshot).empty()) {
            lastRead_ = identity;
        }
    } catch (...) {
    }
}

bool TGlobalObject::ReloadTasksIfChanged() {
    // The tasks are kept only when no save was announced, the last read completed, and the file
    // looks the same.
    if (!tasksSaved_ && lastRead_ && *lastRead_ == CurrentIdentity()) {
        return false;
    }
    // Cleared because LoadTasks appends to Tasks.
    Tasks.clear();
    LoadTasks();
    return true;
}

bool TGlobalObject::TFileIdentity::operator==(const TFileIdentity& other) const {
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return Exists == other.Exists && Device == other.Device && Inode == other.Inode && Size == other.Size &&
           same(Modified, other.Modified) && same(Changed, other.Changed);
}

TGlobalObject::TFileIdentity TGlobalObject::CurrentIdentity() const {
    TFileIdentity identity;
    struct stat st {};
    // A missing file keeps Exists false and zero fields, so two looks at a missing file compare
    // equal.
    if (tasksFile_.Status(st)) {
        identity.Exists = true;
        identity.Device = st.st_dev;
        identity.Inode = st.st_ino;
        identity.Size = st.st_size;
        identity.Modified = st.st_mtim;
        identity.Changed = st.st_ctim;
    }
    return identity;
}

TGlobalObject* CreateGlobalObject(std::string programDir) {
    if (TheGlobalObject == nullptr) {
        TheGlobalObject = new TGlobalObject(std::move(programDir));
    }
    return TheGlobalObject;
}

TGlobalObject* GetGlobalObject() {
    return CreateGlobalObject(ProgramDirectory());
}

void DestroyGlobalObject() {
    delete TheGlobalObject; // its destructor clears the pointer
}

void StartBackupProgram(const std::string& programDir) {
    StartProgram(programDir + BackupProgramName, {"run"}, programDir);
}

} // namespace companion
