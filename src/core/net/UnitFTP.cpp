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

TFTPconnection::TSettings TFTPconnection::Live() const {
    TSettings settings;
    settings.Login.host = Host;
    settings.Login.port = Port;
    settings.Login.user = Login;
    settings.Login.password = Password;
    settings.Login.proxy.kind = SocksOf(ProxyType);
    settings.Login.proxy.authenticate = UseAuthentication != 0;
    settings.Login.proxy.host = ProxyHost;
    settings.Login.proxy.user = ProxyUser;
    settings.Login.proxy.password = ProxyPassword;
    settings.Login.proxy.port = ProxyPort;
    settings.Dir = RemoteDir;
    return settings;
}

bool TFTPconnection::Same(const TSettings& a, const TSettings& b) {
    const FtpLogin& x = a.Login;
    const FtpLogin& y = b.Login;
    return a.Dir == b.Dir && x.host == y.host && x.port == y.port && x.user == y.user && x.password == y.password &&
           x.proxy.kind == y.proxy.kind && x.proxy.host == y.proxy.host && x.proxy.port == y.proxy.port &&
           x.proxy.authenticate == y.proxy.authenticate && x.proxy.user == y.proxy.user &&
           x.proxy.password == y.proxy.password;
}

void TFTPconnection::BeginRun() {
    run_ = Live();
}

void TFTPconnection::EndRun() {
    run_.reset();
}

bool TFTPconnection::EnsureConnected() {
    if (Connected()) {
        // Outside a run the settings reach the session at the next connect; a run's own session is no longer
        // wanted once the run's settings are not the ones in force.
        if (!sessionForRun_ || (session_ && Same(*session_, Live()))) {
            return true;
        }
        Disconnect();
    }
    return Connect();
}

bool TFTPconnection::EnsureConnectedForRun() {
    if (Connected()) {
        if (session_ && Same(*session_, *run_)) {
            return true;
        }
        Disconnect();
    }
    return ConnectTo(*run_, true);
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
        if (!(run_ ? EnsureConnectedForRun() : EnsureConnected())) {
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

bool TFTPconnection::ReceiveFile(const std::string& remote, TWorkFile& local, std::int64_t unannouncedLimit) {
    Log("Recieving file... " + remote);
    try {
        if (!EnsureConnected()) {
            return false;
        }
        client_.Get(remote, local.Descriptor(), local.Path(), unannouncedLimit);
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
    // A server that announces no size and sends without end is stopped far above any real list.
    if (ReceiveFile(name, temporary, kMaxListBytes)) {
        temporary.Stream().SetPosition(0);
        list->LoadFromStream(temporary.Stream());
        Log("Retrieved.");
    }
    return list;
}

bool TFTPconnection::DeleteBackup(const std::string& name, std::int32_t count) {
    // Not past the backup's highest volume on the server: a damaged list naming a volume in the billions would
    // otherwise ask the server for each number up to it. Where the server cannot list its names, the count stands.
    if (count > 0 && EnsureConnected()) {
        try {
            std::int32_t present = 0;
            for (const std::string& listed : client_.List("*")) {
                const std::size_t digits = listed.size() - std::min(listed.size(), name.size());
                if (digits == 0 || digits > 10 || !listed.ends_with(name) ||
                    listed.find_first_not_of("0123456789") < digits || (digits > 1 && listed[0] == '0')) {
                    continue;
                }
                const long long volume = std::stoll(listed.substr(0, digits));
                if (volume < count) {
                    present = std::max(present, static_cast<std::int32_t>(volume) + 1);
                }
            }
            count = present;
        } catch (const std::exception&) {
        }
    }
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
    ApplySettings();
    return ConnectTo(Live(), false);
}

bool TFTPconnection::ConnectTo(const TSettings& settings, bool forRun) {
    if (!Connected()) {
        if (settings.Login.host.empty()) {
            // A first start, before the user has set a server: nothing to connect to, and nothing failed.
            Log("No FTP server is set yet: enter one in \"FTP and Proxy settings\".");
            return false;
        }
        Log("Connectig to the sever...");
        try {
            login_ = settings.Login;
            client_.Connect(login_);
            // A refused folder leaves the session logged in; it is this session all the same.
            session_ = settings;
            sessionForRun_ = forRun;
            // Always, the empty folder too: the server decides what an empty CWD means.
            client_.ChangeDir(settings.Dir);
        } catch (const std::exception& error) {
            Log(std::string("Can't connect to the server. Error message: ") + error.what());
            return false;
        }
    }
    // The tree shows the settings in force; a run's session to settings edited since is not theirs. An ending
    // program shows no tree and talks with the server only as long as it must.
    if ((!forRun || Same(settings, Live())) && !TerminationRequested()) {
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
