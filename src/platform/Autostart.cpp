#include "Autostart.h"

#include "Descriptor.h"
#include "Exceptions.h"
#include "OpenFolder.h"
#include "Paths.h"
#include "ProgramFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// A path as one quoted argument of an Exec line. Inside the quotes '"', '`', '$' and '\' take a backslash; then
// the string escaping of entry values doubles every backslash; '%' would start a field code and is doubled.
std::string QuoteExecArgument(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
        case '`':
        case '$':
            quoted += "\\\\";
            quoted += c;
            break;
        case '\\':
            quoted += "\\\\\\\\";
            break;
        case '%':
            quoted += "%%";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

bool IsPlainWord(const std::string& text) {
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '/';
        if (!plain) {
            return false;
        }
    }
    return !text.empty();
}

// A plain value of the entry (the Name line): backslashes doubled.
std::string EscapeValue(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == '\\') {
            escaped += c;
        }
    }
    return escaped;
}

// The configuration folder ($XDG_CONFIG_HOME, else ~/.config) without a trailing "/", "" when none is known.
std::string ConfigFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        return ExcludeTrailingPathDelimiter(config);
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return IncludeTrailingPathDelimiter(home) + ".config";
    }
    return "";
}

// The autostart folder, held: the folder that holds the configuration folder (the home folder, by default) walked
// from "/", then the configuration folder and "autostart" below it, made when missing and `make` is set (0700, as the
// desktop's rule for the configuration folder has it, and the owner's of the folder they are made in, so that a start
// as root with the user's home leaves the user's configuration folders the user's). Every link on the way is judged
// by the one rule. Not open when it cannot be reached.
TOpenFolder OpenAutostartFolder(const std::string& config, bool make) {
    const TOpenFolder parent = TOpenFolder::Open(ExtractFilePath(config));
    if (!parent.IsOpen()) {
        return parent.Copy();
    }
    return TOpenFolder::Open(parent, ExtractFileName(config) + "/autostart", TWalkRules{.Make = make, .Mode = 0700});
}

// Whether `path` is a program that the logon of `user` (the owner of the autostart folder: the running user, or the
// user whose home a start as root was given) may start: a regular file of that user's or root's, in a folder of that
// user's or root's. Anyone else could put another program in its place, to be run at that user's next logon.
bool MayStartAtLogon(const std::string& path, uid_t user) {
    const auto ownOrRoot = [user](const struct stat& st) { return st.st_uid == user || st.st_uid == 0; };
    const TOpenFolder folder = TOpenFolder::Open(ExtractFilePath(path));
    struct stat place {};
    struct stat program {};
    return folder.IsOpen() && folder.Status(place) && ownOrRoot(place) &&
           folder.StatusOf(ExtractFileName(path), program) && S_ISREG(program.st_mode) && ownOrRoot(program);
}

} // namespace

std::string AutostartFolder() {
    const std::string config = ConfigFolder();
    return config.empty() ? "" : config + "/autostart/";
}

bool WriteAutostartEntry(const std::string& name, const std::string& programPath, const std::string& argument) {
    const std::string config = ConfigFolder();
    if (config.empty() || name.empty() || name.find('/') != std::string::npos || HasControlCharacter(name) ||
        HasControlCharacter(programPath) || HasControlCharacter(argument)) {
        return false;
    }
    const TOpenFolder folder = OpenAutostartFolder(config, true);
    struct stat autostart {};
    if (!folder.IsOpen() || !folder.Status(autostart) || !MayStartAtLogon(programPath, autostart.st_uid)) {
        return false;
    }
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=" +
                             EscapeValue(name) +
                             "\n"
                             "Exec=" +
                             QuoteExecArgument(programPath) + " " +
                             (IsPlainWord(argument) ? argument : QuoteExecArgument(argument)) +
                             "\n"
                             "Terminal=false\n";
    try {
        TProgramFileRules rules;
        rules.Mode = 0644;
        // Made in the folder held, never looked up by its path again; a link at the entry's own name is saved
        // through as MayFollowLink allows.
        TProgramFile entry(folder, name + ".desktop", rules);
        entry.Stream().WriteBuffer(text.data(), text.size());
        entry.Commit();
    } catch (const Exception&) {
        return false;
    }
    return true;
}

bool RemoveAutostartEntry(const std::string& name) {
    const std::string config = ConfigFolder();
    if (config.empty() || name.empty() || name.find('/') != std::string::npos) {
        return false;
    }
    // Only where an entry could have been written: never in a folder that another user's link leads to.
    const TOpenFolder folder = OpenAutostartFolder(config, false);
    if (!folder.IsOpen()) {
        return folder.Error() == ENOENT;
    }
    return folder.RemoveFile(name + ".desktop") || errno == ENOENT;
}
