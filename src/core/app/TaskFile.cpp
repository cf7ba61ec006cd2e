#include "TaskFile.h"

#include "Encryption.h"

#include <iterator>
#include <optional>

std::string ReadTaskFile(const std::string& path, ITaskListView* owner, std::vector<std::unique_ptr<TGroup>>& tasks,
                         TGroup::TRecordParts parts) {
    return ReadTaskFile(TStateFile(path), owner, tasks, parts);
}

std::string ReadTaskFile(const TStateFile& stored, ITaskListView* owner, std::vector<std::unique_ptr<TGroup>>& tasks,
                         TGroup::TRecordParts parts) {
    std::unique_ptr<TFileStream> file;
    std::optional<TDecryptedReader> plain;
    try {
        file = stored.OpenIfPresent();
        if (!file) {
            return {};
        }
        plain.emplace(*file, TaskFilePassPhrase);
    } catch (const std::exception& error) {
        return error.what();
    }
    // Aside until the file was read to its end: one that cannot be read adds nothing.
    std::vector<std::unique_ptr<TGroup>> read;
    try {
        if (plain->Remaining() < 4) {
            return {};
        }
        const std::int32_t count = plain->ReadInt32();
        // A count beyond the records ends where the data ends, without a task made from nothing.
        for (std::int32_t i = 0; i < count && plain->Remaining() > 0; ++i) {
            // In the list before its record is read: a task read in part stays.
            read.push_back(std::make_unique<TGroup>(owner));
            read.back()->LoadFromStream(*plain, parts);
        }
    } catch (const std::exception&) {
        // A damaged file, or one the other program is replacing: what was read stays; the next read tries again.
    }
    if (!plain->SourceFailure().empty()) {
        return plain->SourceFailure();
    }
    std::move(read.begin(), read.end(), std::back_inserter(tasks));
    return {};
}

void WriteTaskFile(const std::string& path, const std::vector<std::unique_ptr<TGroup>>& tasks) {
    TStateFile file(path);
    WriteTaskFile(file, tasks);
}

void WriteTaskFile(TStateFile& file, const std::vector<std::unique_ptr<TGroup>>& tasks) {
    TMemoryStream plain;
    plain.WriteInt32(static_cast<std::int32_t>(tasks.size()));
    for (const auto& task : tasks) {
        task->SaveToStream(plain);
    }
    // The file holds the tasks' and the mail passwords.
    WriteEncryptedFile(file, plain, TaskFilePassPhrase);
}
