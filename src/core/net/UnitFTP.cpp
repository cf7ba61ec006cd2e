#include "UnitFTP.h"

#include "core/app/StoredText.h"
#include "core/app/UnitGo.h"
#include "core/archive/UnitArchive.h"
#include "core/archive/UnitListing.h"
#include "core/net/CurlHandle.h"
#include "core/tasks/UnitGroups.h"
#include "core/worker/UnitPoolOfProcess.h"
#include "platform/Convert.h"
#include "platform/Paths.h"
#include "platform/ProgramFile.h"
#include "platform/TerminationSignals.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

void Log(const std::string& line) {
    GetGlobalObject()->Log->Add(line);
}

SocksKind SocksOf(std::uint8_t proxyType) {
    switch (proxyType) {
    case TFTPconnection::Socks4:
        return SocksKind::Socks4;
    case TFTPconnection::Socks4A:
        return SocksKind::Socks4a;
    case TFTPconnection::Socks5:
        return SocksKind::Socks5;
    default:
        return SocksKind::None; // direct, and the HTTP proxy, which is not used
    }
}

// A name the server lists is only ever a name on the server: one that could be more (a path, or a name the
// connection could not ask for) is no backup of ours.
bool IsBackupName(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos && !HasControlCharacter(name);
}

} // namespace

TFTPconnection::TFTPconnection() {
    client_.SetStatusHandler([this](const std::string& text) { OnStatus(text); });
    ApplySettings();
}

TFTPconnection::~TFTPconnection() {
    Disconnect();
}

void TFTPconnection::SaveToStream(TStream& stream) const {
    WriteStringToStream(stream, Host);
    WriteStringToStream(stream, Password);
    WriteStringToStream(stream, Login);
    WriteStringToStream(stream, RemoteDir);
    stream.WriteInt32(Port);
    WriteStringToStream(stream, ProxyHost);
    WriteStringToStream(stream, ProxyUser);
    WriteStringToStream(stream, ProxyPassword);
    stream.WriteByte(ProxyType);
    stream.WriteByte(UseAuthentication);
    stream.WriteInt32(ProxyPort);
}

void TFTPconnection::LoadFromStream(TStream& stream) {
    Host = ReadStringFromStream(stream);
    Password = ReadStringFromStream(stream);
    Login = ReadStringFromStream(stream);
    RemoteDir = ReadStringFromStream(stream);
    Port = stream.ReadInt32();
    ProxyHost = ReadStringFromStream(stream);
    ProxyUser = ReadStringFromStream(stream);
    ProxyPassword = ReadStringFromStream(stream);
    ProxyType = stream.ReadByte();
    UseAuthentication = stream.ReadByte();
    ProxyPort = stream.ReadInt32();
}

void TFTPconnection::ApplySettings() {
    login_.host = Host;
    login_.port = Port;
    login_.user = Login;
    login_.password = Password;
    login_.proxy.kind = SocksOf(ProxyType);
    login_.proxy.authenticate = UseAuthentication != 0;
    login_.proxy.host = ProxyHost;
    login_.proxy.user = ProxyUser;
    login_.proxy.password = ProxyPassword;
    login_.proxy.port = ProxyPort;
}

bool TFTPconnection::EnsureConnected() {
    return Connected() || Connect();
}

bool TFTPconnection::SendFile(const TOpenFolder& folder, const std::string& local, const std::string& remote,
                              bool append) {
    localFolder_ = &folder;
    localFile_ = local;
    remoteFile_ = remote;
    append_ = append;
    sent_ = false;
    if (TPool* pool = GetGlobalObject()->Pool.get()) {
        pool->SyncCall([this] { DoSendFile(); });
    } else {
        DoSendFile();
    }
    return sent_;
}

void TFTPconnection::DoSendFile() {
    sent_ = false;
    const std::string shown = localFolder_->Path() + localFile_;
    Log("Sending file... " + shown);
    try {
        if (!EnsureConnected()) {
            return;
        }
        // Only the program's own volumes and lists are sent: a link, a FIFO or a device in the place of one was put
        // there by someone else, who would have another file sent, or hold the run.
        struct stat status {};
        const TDescriptor file = localFolder_->OpenRegularFile(localFile_, &status);
        if (!file.IsOpen()) {
            throw EFtpError("Cannot open \"" + shown + "\": " + std::strerror(errno));
        }
        client_.Put(file.Get(), status.st_size, shown, remoteFile_, append_);
        Log("File sent... " + shown);
        sent_ = true;
    } catch (const std::exception& error) {
        Log(std::string("Can't send file to the server . Error message: ") + error.what());
    }
}

bool TFTPconnection::ReceiveFile(const std::string& remote, TWorkFile& local) {
    Log("Recieving file... " + remote);
    try {
        if (!EnsureConnected()) {
            return false;
        }
        client_.Get(remote, local.Descriptor(), local.Path());
        return true;
    } catch (const std::exception& error) {
        Log(std::string("Can't receive file from the server. Error message: ") + error.what());
        return false;
    }
}

bool TFTPconnection::DeleteFile(const std::string& remote) {
    Log("Deleting file... " + remote);
    try {
        if (!EnsureConnected()) {
            return false;
        }
        client_.Delete(remote);
        return true;
    } catch (const std::exception& error) {
        Log(std::string("Can't delete file on the server. Error message: ") + error.what());
        return false;
    }
}

std::unique_ptr<TStringList> TFTPconnection::ListBackups() {
    auto list = std::make_unique<TStringList>();
    Log("List files... ");
    try {
        if (!EnsureConnected()) {
            return list;
        }
        for (std::string& name : client_.List("*.inf")) {
            if (IsBackupName(name)) {
                list->Add(std::move(name));
            } else {
                Log("The server listed \"" + name + "\", which is no name of a backup's list file; it was left out");
            }
        }
        Log(std::to_string(list->Count()) + " files retrieved .");
    } catch (const std::exception& error) {
        list->Clear();
        Log(std::string("Can't list files .Error message: ") + error.what());
    }
    return list;
}

std::unique_ptr<TStringList> TFTPconnection::ReadInfo(const std::string& name) {
    auto list = std::make_unique<TStringList>();
    Log("Retrieving information about backup files... ");
    TWorkFile temporary("list");
    if (ReceiveFile(name, temporary)) {
        temporary.Stream().SetPosition(0);
        list->LoadFromStream(temporary.Stream());
        Log("Retrieved.");
    }
    return list;
}

bool TFTPconnection::DeleteBackup(const std::string& name, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        // The end of the session: the list stays, so what is left of the backup is still seen, and can go later.
        if (TerminationRequested()) {
            return true;
        }
        DeleteFile(VolumeFileName(name, i));
    }
    DeleteFile(name + ".inf");
    return true;
}

bool TFTPconnection::Connect() {
    if (!Connected()) {
        Log("Connectig to the sever...");
        try {
            ApplySettings();
            client_.Connect(login_);
            // Always, the empty folder too: the server decides what an empty CWD means.
            client_.ChangeDir(RemoteDir);
        } catch (const std::exception& error) {
            Log(std::string("Can't connect to the server. Error message: ") + error.what());
            return false;
        }
    }
    // An ending program shows no tree and talks with the server only as long as it must.
    if (!TerminationRequested()) {
        GetGlobalObject()->FillServerTree();
    }
    return true;
}

bool TFTPconnection::Reconnect() {
    Disconnect();
    return Connect();
}

bool TFTPconnection::Disconnect() {
    if (client_.Connected()) {
        client_.Disconnect();
    }
    return true;
}

bool TFTPconnection::Connected() {
    return client_.Connected();
}

void TFTPconnection::OnStatus(const std::string& text) {
    Log("Status: " + text);
}
