/*
 * Ties a state file to a held folder and a name, and keeps the first reason it could not be read.
 * Saving depends on that reason: Write refuses while one is held. Otherwise it fills and commits a
 * TProgramFile and raises any failure again with text that names the path.
 */
#include "StateFile.h"

#include "Paths.h"
#include "ProgramFile.h"

TStateFile::TStateFile(const TOpenFolder& folder, std::string name)
    : folder_(folder.Copy()), name_(std::move(name)), path_(folder_.Path() + name_) {}

TStateFile::TStateFile(const std::string& path)
    : folder_(TOpenFolder::Open(ExtractFilePath(path))), name_(ExtractFileName(path)), path_(path) {}

std::unique_ptr<TFileStream> TStateFile::OpenIfPresent() const {
    return TFileStream::OpenIfPresent(folder_, name_, path_);
}

bool TStateFile::Status(struct stat& status) const {
    try {
        // A link that Follow refuses raises ELinkError, which is reported here as nothing to look
        // at.
        const TPlace place = folder_.Follow(name_);
        return place.Folder.StatusOf(place.Name, status);
    } catch (const ELinkError&) {
        return false;
    }
}

void TStateFile::SetUnreadable(const std::string& reason) {
    if (unreadable_.empty()) {
        unreadable_ = reason;
    }
}

std::string TStateFile::UnreadableText() const {
    if (unreadable_.empty()) {
        return {};
    }
    return unreadable_ + ". The file is left as it was and is not saved while the program runs; look at the file's "
                         "owner and permissions, and at what stands at its name.";
}

void TStateFile::Write(const std::function<void(TStream&)>& write) {
    if (!unreadable_.empty()) {
        throw EStateFileRefused(UnreadableText());
    }
    try {
        TProgramFile file(folder_, name_, TProgramFileRules{});
        // Commit is reached only after write returns, so an exception from write leaves it
        // uncalled.
        write(file.Stream());
        file.Commit();
    } catch (const EWriteError& error) {
        throw EWriteError(NotSavedText(error));
    } catch (const EFCreateError& error) {
        throw EFCreateError(NotSavedText(error));
    } catch (const std::exception& error) {
        throw Exception(NotSavedText(error));
    }
}

std::string TStateFile::NotSavedText(const std::exception& error) const {
    // Nothing is ever written in place instead: the companion could read the file half done.
    std::string text = error.what();
    if (text.find(path_) == std::string::npos) {
        text = "\"" + path_ + "\": " + text;
    }
    return text + ". The file was not saved and stays as it was.";
}
