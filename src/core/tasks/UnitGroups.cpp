/*
 * Implements a backup task's lists of files and folders, its row in the task list view, and its
 * stored record. AddFile and AddFolder take ownership of entries, and the query methods ask each
 * entry whether it matches or lies inside a path. UpdateListItem creates the row the first time it
 * is needed and fills it from Name and Info. SaveToStream and ReadRecord must keep the same field
 * order: name, files, folders, three flags, password, period, snapshot, six mail texts and four
 * mail flags.
 */
#include "UnitGroups.h"

#include "core/app/StoredText.h"
#include "platform/DateTime.h"

#include <algorithm>

// Period is always allocated, so UpdateListItem and the stream methods can dereference
// Info->Period without a check.
TGroupInfo::TGroupInfo() : Period(std::make_unique<TTimePeriod>()) {}

TGroupInfo::~TGroupInfo() = default;

// Info is declared before Owner, so it is already built when UpdateListItem reads Info->Period
// here.
TGroup::TGroup(ITaskListView* owner) : Info(std::make_unique<TGroupInfo>()), Owner(owner) {
    UpdateListItem();
}

TGroup::~TGroup() {
    Info.reset();
    // The row is deleted through the view that created it; without an owner no row was ever made.
    if (Item != nullptr && Owner != nullptr) {
        Owner->DeleteItem(Item);
    }
    Item = nullptr;
}

int TGroup::AddFile(std::unique_ptr<TFileBase> file) {
    Files.push_back(std::move(file));
    // The index is the new size minus one, so the third file added returns 2.
    return static_cast<int>(Files.size()) - 1;
}

int TGroup::AddFolder(std::unique_ptr<TFolder> folder) {
    Folders.push_back(std::move(folder));
    return static_cast<int>(Folders.size()) - 1;
}

void TGroup::ClearFiles() {
    Files.clear();
    Folders.clear();
}

void TGroup::ClearFileInfos(FileInfos& list) {
    list.clear();
}

// Assigning a task to itself would otherwise clear its lists before reading them.
void TGroup::Assign(const TGroup& other) {
    // Clearing first would leave nothing to copy from.
    if (&other == this) {
        return;
    }
    ClearFiles();
    for (const auto& file : other.Files) {
        // Only the path of each entry is copied, through the entry's path constructor.
        AddFile(std::make_unique<TFileBase>(file->Path));
    }
    for (const auto& folder : other.Folders) {
        AddFolder(std::make_unique<TFolder>(folder->Path));
    }
}

bool TGroup::HasFile(const std::string& path) const {
    return std::any_of(Files.begin(), Files.end(), [&](const auto& file) { return file->IsSame(path); });
}

bool TGroup::HasFolder(const std::string& path) const {
    return std::any_of(Folders.begin(), Folders.end(), [&](const auto& folder) { return folder->IsSame(path); });
}

bool TGroup::Contains(const std::string& path) const {
    // Folders are checked first; a covering folder settles the answer without scanning the files.
    return HasFolder(path) || HasFile(path);
}

bool TGroup::HasItemsUnder(const std::string& folder) const {
    const auto inside = [&](const auto& entry) { return entry->IsInside(folder); };
    return std::any_of(Files.begin(), Files.end(), inside) || std::any_of(Folders.begin(), Folders.end(), inside);
}

void TGroup::GetFilesUnder(const std::string& folder, TStrings& list) const {
    // The list is cleared first, so it holds only this call's matches and ends empty when nothing
    // lies inside.
    list.Clear();
    for (const auto& file : Files) {
        if (file->IsInside(folder)) {
            list.Add(file->Path);
        }
    }
}

void TGroup::GetFoldersUnder(const std::string& folder, TStrings& list) const {
    list.Clear();
    for (const auto& entry : Folders) {
        if (entry->IsInside(folder)) {
            list.Add(entry->Path);
        }
    }
}

void TGroup::UpdateListItem() {
    if (Owner == nullptr) {
        return;
    }
    if (Item == nullptr) {
        Item = Owner->AddItem();
    }
    Item->SetCaption(Name);
    // Storing this lets the view map a row back to its task.
    Item->SetData(this);
    Item->SetImageIndex(0);
    const TTimePeriod& period = *Info->Period;
    // The columns follow the header's order: Active as "True"/"False", the period kind, then the
    // last run or "Never" while its day part is 0.
    Item->SetSubItems({
        Info->Active != 0 ? "True" : "False",
        period.TypeName(),
        DayOf(period.LastRun) != 0 ? DateTimeToStr(period.LastRun) : "Never",
    });
}

void TGroup::SaveToStream(TStream& stream) const {
    WriteStringToStream(stream, Name);
    stream.WriteInt32(static_cast<std::int32_t>(Files.size()));
    for (const auto& file : Files) {
        file->SaveToStream(stream);
    }
    stream.WriteInt32(static_cast<std::int32_t>(Folders.size()));
    for (const auto& folder : Folders) {
        folder->SaveToStream(stream);
    }
    // Each flag is written as one byte, matching the single ReadByte calls in ReadRecord.
    stream.WriteByte(Info->Incremental);
    stream.WriteByte(Info->Active);
    stream.WriteByte(Info->NeedEncrypt);
    WriteStringToStream(stream, Info->Password);
    Info->Period->SaveToStream(stream);
    // Each snapshot entry is written as Total, Size, Path, the order ReadRecord reads back.
    stream.WriteInt32(static_cast<std::int32_t>(Snapshot.size()));
    for (const tagFileInfo& entry : Snapshot) {
        stream.WriteInt32(entry.Total);
        stream.WriteInt32(entry.Size);
        WriteStringToStream(stream, entry.Path);
    }
    for (const std::string* text : {&Info->MailUserName, &Info->MailAddress, &Info->MailRecipient, &Info->MailServer,
                                    &Info->MailUserId, &Info->MailPassword}) {
        WriteStringToStream(stream, *text);
    }
    stream.WriteByte(Info->MailNeedAuth);
    stream.WriteByte(Info->MailEnable);
    stream.WriteByte(Info->MailAlertFail);
    stream.WriteByte(Info->MailAlertSuccess);
}

// Any exception from ReadRecord first refreshes the row with what was read, then propagates
// unchanged.
void TGroup::LoadFromStream(TStream& stream, TRecordParts parts) {
    try {
        ReadRecord(stream, parts);
    } catch (...) {
        // The task stays in its list as far as it was read; its row should show that much, not the defaults.
        UpdateListItem();
        throw;
    }
}

void TGroup::ReadRecord(TStream& stream, TRecordParts parts) {
    // Counts are signed: zero or a negative count reads no entries. A count larger than the entries that follow
    // ends at the first entry that runs past the data, each entry taking at least five bytes, so a damaged count
    // costs neither memory nor a read beyond the end.
    Name = ReadStringFromStream(stream);
    const std::int32_t fileCount = stream.ReadInt32();
    for (std::int32_t i = 0; i < fileCount; ++i) {
        AddFile(std::make_unique<TFileBase>(stream));
    }
    const std::int32_t folderCount = stream.ReadInt32();
    for (std::int32_t i = 0; i < folderCount; ++i) {
        AddFolder(std::make_unique<TFolder>(stream));
    }
    // The caption is set as soon as the name is read, so a failure in the later fields still
    // leaves a named row.
    if (Item != nullptr) {
        Item->SetData(this);
        Item->SetCaption(Name);
    }
    Info->Incremental = stream.ReadByte();
    Info->Active = stream.ReadByte();
    Info->NeedEncrypt = stream.ReadByte();
    Info->Password = ReadStringFromStream(stream);
    Info->Period->LoadFromStream(stream);
    // The row is refreshed once Active and the period are known, since its columns show them.
    UpdateListItem();
    const std::int32_t snapshotCount = stream.ReadInt32();
    // Only one of the two loops runs, chosen by parts; with WithoutSnapshot each entry is read and
    // dropped.
    for (std::int32_t i = 0; i < snapshotCount && parts == TRecordParts::WithoutSnapshot; ++i) {
        stream.ReadInt32();
        stream.ReadInt32();
        SkipStringInStream(stream);
    }
    for (std::int32_t i = 0; i < snapshotCount && parts == TRecordParts::Whole; ++i) {
        tagFileInfo entry;
        entry.Total = stream.ReadInt32();
        entry.Size = stream.ReadInt32();
        entry.Path = ReadStringFromStream(stream);
        // Entries are appended, so Snapshot holds just the record's entries only when the task
        // starts fresh.
        Snapshot.push_back(std::move(entry));
    }
    for (std::string* text : {&Info->MailUserName, &Info->MailAddress, &Info->MailRecipient, &Info->MailServer,
                              &Info->MailUserId, &Info->MailPassword}) {
        *text = ReadStringFromStream(stream);
    }
    // The four mail flags close the record, mirroring the end of SaveToStream.
    Info->MailNeedAuth = stream.ReadByte();
    Info->MailEnable = stream.ReadByte();
    Info->MailAlertFail = stream.ReadByte();
    Info->MailAlertSuccess = stream.ReadByte();
}
