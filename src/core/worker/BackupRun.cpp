// One run of one backup task: from the task's files on disk to the list file and the volumes on the FTP server.

#include "core/app/Encryption.h"
#include "core/app/UnitGo.h"
#include "core/archive/UnitArchive.h"
#include "core/net/UnitSender.h"
#include "core/tasks/UnitGroups.h"
#include "platform/Exceptions.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "platform/ProgramFile.h"
#include "platform/TerminationSignals.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

void Log(const std::string& line) {
    GetGlobalObject()->Log->Add(line);
}

// The run's work files in the temporary folder: its volumes, plain and encrypted, and its list file. They go
// whichever way the run ends: the volumes that were sent went on the way, and those left are a copy of the user's
// data that nobody would ever clear away. Kept only where the run means to leave them (the list upload refused).
class TRunFiles {
public:
    TRunFiles(const TOpenFolder& folder, const std::string& archive, std::int32_t volumes)
        : folder_(folder), archive_(archive), volumes_(volumes) {}
    ~TRunFiles() {
        if (kept_) {
            return;
        }
        for (std::int32_t i = 0; i < volumes_; ++i) {
            folder_.RemoveFile(VolumeFileName(archive_, i));
            folder_.RemoveFile(VolumeFileName(archive_ + ".crt", i));
        }
        folder_.RemoveFile(archive_ + ".inf");
        folder_.RemoveFile(archive_ + ".crt.inf");
    }
    TRunFiles(const TRunFiles&) = delete;
    TRunFiles& operator=(const TRunFiles&) = delete;
    void Keep() { kept_ = true; }

private:
    const TOpenFolder& folder_;
    std::string archive_;
    std::int32_t volumes_;
    bool kept_ = false;
};

// A backup that a termination signal cut off on its way to the server, after its list had reached it: a restore
// from it would fail on the volumes that are not there whole. Its list goes first, so that the server tree never
// offers it; then, as long as the signal's budget lasts, the volumes whose upload had begun (`begun` of them), the
// cut one first, which no list names any more.
void TakeCutBackupOffServer(TGlobalObject& app, const std::string& effective, std::int32_t begun) {
    const TTerminationGrace grace;
    const std::string list = ExtractFileName(effective) + ".inf";
    if (!app.FTP->DeleteFile(list)) {
        Log("Error: the program ended while the backup " + list +
            " was being sent; that backup on the server is incomplete and could not be deleted: delete it in the "
            "server tree");
        return;
    }
    std::int32_t untried = begun;
    for (; untried > 0 && TerminationGraceLeft() > 0; --untried) {
        app.FTP->DeleteFile(ExtractFileName(VolumeFileName(effective, untried - 1)));
    }
    Log("The program is ending: the incomplete backup " + list + " was deleted from the server" +
        (untried == 0
             ? std::string()
             : "; its volumes 0 to " + std::to_string(untried - 1) + " may stay there, named by no backup's list"));
}

// How far a run got. Filled in as the run goes, so that a run cut short by an error still tells what it had done.
struct TRunOutcome {
    // The run reached its completed end ("Task Done.").
    bool Completed = false;
    // The list file and every volume reached the server.
    bool Delivered = false;
    // The listing found nothing to pack.
    bool NothingToSend = false;
};

// What a run needs of its task, taken when it starts: the name, the kind, the encryption and its password, the
// files and folders. The run works from this copy alone, so that an edit of the task meanwhile (the settings dialog
// does not wait for the run) is stored and applies to the next run, never half way through this one. The snapshot
// to compare against is the task's own, which nothing but a run changes (and runs never overlap); the listing's new
// snapshot stays in the copy until the run knows where its files went.
std::unique_ptr<TGroup> RunCopyOf(const TGroup& task) {
    auto copy = std::make_unique<TGroup>(nullptr);
    copy->Name = task.Name;
    copy->Assign(task);
    copy->Info->Incremental = task.Info->Incremental;
    copy->Info->NeedEncrypt = task.Info->NeedEncrypt;
    copy->Info->Password = task.Info->Password;
    return copy;
}

// The FTP settings a run uploads to, taken when it starts, for as long as it lasts: the settings dialog does not
// wait for the run, and a backup whose list and volumes landed in two folders could never be restored.
class TRunServer {
public:
    explicit TRunServer(TFTPconnection& ftp) : ftp_(ftp) { ftp_.BeginRun(); }
    ~TRunServer() { ftp_.EndRun(); }
    TRunServer(const TRunServer&) = delete;
    TRunServer& operator=(const TRunServer&) = delete;

private:
    TFTPconnection& ftp_;
};

// The steps of a run up to its end; a failed end returns with Completed false, and the caller sets its state. The
// run's list of files lives only as long as this call, whatever the outcome. `run` is the run's copy of `task`.
void RunSteps(TGroup& run, TGroup& task, TGlobalObject& app, TRunOutcome& outcome) {
    const TGroupInfo& info = *run.Info;
    // Reached once for the whole run: every volume and the list are made, read, sent and removed in this folder,
    // never by its path again, whatever stands at that path meanwhile.
    const TOpenFolder temp = GetTempDir();
    const std::string archive = run.MakeArchiveName();
    Log("Backup. Task is " + run.Name);
    // A backup of the same name still in the temporary folder (kept a moment ago when its list was refused): the
    // run would neither make its files new under those names nor may it remove them on its way out.
    for (const std::string& name :
         {archive + ".inf", archive + ".crt.inf", VolumeFileName(archive, 0), VolumeFileName(archive + ".crt", 0)}) {
        struct stat st {};
        if (temp.StatusOf(name, st)) {
            throw Exception("\"" + temp.Path() + name + "\" is still in the temporary folder; the backup was not made");
        }
    }
    // Backups of this task that earlier runs kept when the server refused their list. Once this run's backup is on
    // the server, the task's snapshot covers their files, and nothing would ever send or remove them.
    const std::vector<std::string> kept = KeptBackupsOf(temp, archive);

    // The run's files, each path held where the listing holds it.
    TRunList list;
    std::int32_t volumes = 0;
    if (info.Incremental == 0) {
        Log("Type: Full Backup");
        const bool packed = info.NeedEncrypt != 0 ? run.EncryptedFullBackup(temp, archive + ".crt", task.Snapshot, list)
                                                  : run.FullBackup(temp, archive, task.Snapshot, list);
        volumes = 1;
        if (!packed) {
            // A listing that went through and found nothing; any other way here (STOP, a failure) sends nothing.
            outcome.NothingToSend = list.Listed() && run.Snapshot.empty();
            Log("Process stopped.");
            return;
        }
    } else {
        Log("Type: Incremental Backup");
        Log("Enumerating files");
        run.ListRunFiles(list, task.Snapshot, true);
        outcome.NothingToSend = list.Listed() && list.Empty();
        if (app.StopRequested()) {
            return;
        }
        volumes = CompressFiles(list, temp, archive, false);
        if (volumes == 0) {
            Log("Process stopped.");
            return;
        }
    }
    TRunFiles files(temp, archive, volumes);
    if (info.Incremental != 0 && info.NeedEncrypt != 0) {
        for (std::int32_t i = 0; i < volumes; ++i) {
            // A STOP click waits for the encryption (and is seen before the upload); the end of the session does
            // not: the volumes not yet encrypted are not begun.
            if (TerminationRequested()) {
                Log("Process stopped.");
                return;
            }
            const std::string volume = VolumeFileName(archive, i);
            if (!EncryptFile(temp, volume, volume + ".crt", info.Password)) {
                Log("Process stopped.");
                return;
            }
            temp.RemoveFile(volume);
        }
    }

    ProcessMessages();
    if (app.StopRequested()) {
        Log("Process stopped.");
        return;
    }
    if (app.SendWindow) {
        app.SendWindow->SetCaption("Sending...");
    }
    const std::string effective = info.NeedEncrypt != 0 ? archive + ".crt" : archive;
    const std::string listFile = effective + ".inf";
    {
        // Made new under the name the server is to receive, never through what may stand at it.
        TProgramFile written = TProgramFile::NewFile(temp, listFile);
        list.SaveToStream(written.Stream());
        written.Keep();
    }
    // The volumes go up only behind their list: a backup on the server is always described by its list file.
    const bool listSent = !TerminationRequested() && app.FTP->SendFile(temp, listFile, listFile, true);
    bool delivered = listSent;
    std::int32_t begun = 0;
    if (!listSent) {
        // Kept on purpose: the whole backup, list and volumes, still at hand where the server took none of it. Not
        // when the program is ending: nothing would ever send or clear them.
        if (!TerminationRequested()) {
            files.Keep();
        }
    } else {
        temp.RemoveFile(listFile);
        for (std::int32_t i = 0; i < volumes; ++i) {
            ProcessMessages();
            const std::string volume = VolumeFileName(effective, i);
            bool sent = false;
            if (!app.StopRequested()) {
                begun = i + 1;
                sent = app.FTP->SendFile(temp, volume, volume, true);
            }
            delivered = delivered && sent;
            temp.RemoveFile(volume);
        }
    }
    if (listSent && !delivered && TerminationRequested()) {
        TakeCutBackupOffServer(app, effective, begun);
    }
    if (delivered) {
        for (const std::string& name : kept) {
            const std::string path = temp.Path() + name;
            if (RemoveKeptBackup(temp, name)) {
                Log("Removed the backup kept in the temporary folder since its list could not be sent: " + path +
                    "; this backup covers its files");
            }
        }
    }
    outcome.Delivered = delivered;
    task.Info->Period->LastRun = Now();
    Log("Task Done.");
    task.UpdateListItem();
    if (app.SendWindow) {
        app.SendWindow->Hide();
    }
    // Another talk with the server, which an ending program does without.
    if (!TerminationRequested()) {
        app.FillServerTree();
    }
    outcome.Completed = true;
}

} // namespace

void TGroup::DoBackup() {
    TGlobalObject& app = *GetGlobalObject();
    app.ShowSendWindow();
    app.Stop = false;
    app.RunListingErrors = 0;
    app.Busy = true;
    app.Log->Mark();
    TRunOutcome outcome;
    std::unique_ptr<TGroup> run;
    try {
        run = RunCopyOf(*this);
        const TRunServer server(*app.FTP);
        RunSteps(*run, *this, app, outcome);
    } catch (const std::exception& error) {
        // A file that cannot be read, a list file that cannot be written: the run ends as a failed one, and the
        // worker goes on with later jobs.
        Log(std::string("Error: ") + error.what());
    }
    // The snapshot tells the next incremental run what it may leave out. Moved on past files that never reached
    // the server (stopped, failed, refused, cut off), it would leave them out of every later backup until their
    // size changed again; so it moves on only once the backup is on the server, or when nothing was to be sent.
    // Until then it is the run's own: a store of the tasks meanwhile keeps the snapshot of the last backup sent. The
    // old one goes in one piece: the paths listed again live on in the new one. A file the listing left out (one
    // it could not read, one whose path holds a line break) is in neither the backup nor the new snapshot, so the
    // next run reports it again.
    if (run && (outcome.Delivered || outcome.NothingToSend)) {
        Snapshot = std::move(run->Snapshot);
    }
    // A backup that is not whole on the server is no success, even where the run went through to its end: the
    // failure report must go out for it. So is one that misses what the listing left out.
    LastRunOk = outcome.Delivered && app.RunListingErrors == 0 ? 1 : 0;
    if (!outcome.Completed && app.SendWindow) {
        app.SendWindow->Hide();
    }
    app.Busy = false;
}

bool TGroup::FullBackup(const TOpenFolder& folder, const std::string& archive, const FileInfos& previous,
                        TRunList& list) {
    ListRunFiles(list, previous, false);
    // A listing runs without a look at the window: a stop that came meanwhile (the end of the session) is seen
    // before the packing begins.
    if (GetGlobalObject()->StopRequested()) {
        return false;
    }
    if (CompressFiles(list, folder, archive, true) == 0) {
        return false;
    }
    Log("Compression complete.");
    return true;
}

bool TGroup::EncryptedFullBackup(const TOpenFolder& folder, const std::string& target, const FileInfos& previous,
                                 TRunList& list) {
    // The plain volume under the run's own archive name, read from the clock once: a second reading could name
    // another second, whose names the run neither checked nor clears away.
    const std::string plainArchive = target.ends_with(".crt") ? target.substr(0, target.size() - 4) : MakeArchiveName();
    if (!FullBackup(folder, plainArchive, previous, list)) {
        Log("Process stopped.");
        return false;
    }
    const std::string plainVolume = VolumeFileName(plainArchive, 0);
    const bool encrypted =
        !TerminationRequested() && EncryptFile(folder, plainVolume, VolumeFileName(target, 0), Info->Password);
    folder.RemoveFile(plainVolume);
    if (encrypted) {
        return true;
    }
    folder.RemoveFile(VolumeFileName(target, 0));
    Log("Process stopped.");
    return false;
}

void TGroup::SendAlert() {
    const TGroupInfo& info = *Info;
    if (info.MailEnable == 0) {
        return;
    }
    if ((LastRunOk != 0 && info.MailAlertSuccess != 0) || (LastRunOk == 0 && info.MailAlertFail != 0)) {
        SendReport(*this);
    }
}
