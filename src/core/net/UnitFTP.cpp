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

bool TFTPconnection::SendFile(const std::string& local, const std::string& remote, bool append) {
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
    Log("Sending file... " + localFile_);
    try {
        if (!(run_ ? EnsureConnectedForRun() : EnsureConnected())) {
            return;
        }
        client_.Put(localFile_, remoteFile_, append_);
        Log("File sent... " + localFile_);
        sent_ = true;
    } catch (const std::exception& error) {
        Log("Can't send file to the server . Error message: " + ShowControlCharacters(error.what()));
    }
}

bool TFTPconnection::ReceiveFile(const std::string& remote, const std::string& local, bool overwrite,
                                 std::int64_t unannouncedLimit) {
    Log("Recieving file... " + ShowControlCharacters(remote));
    try {
        if (!EnsureConnected()) {
            return false;
        }
        client_.Get(remote, local, overwrite, unannouncedLimit);
        return true;
    } catch (const std::exception& error) {
        Log("Can't receive file from the server. Error message: " + ShowControlCharacters(error.what()));
        return false;
    }
}

bool TFTPconnection::DeleteFile(const std::string& remote) {
    Log("Deleting file... " + ShowControlCharacters(remote));
    try {
        if (!EnsureConnected()) {
            return false;
        }
        client_.Delete(remote);
        return true;
    } catch (const std::exception& error) {
        Log("Can't delete file on the server. Error message: " + ShowControlCharacters(error.what()));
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
                Log("The server listed \"" + ShowControlCharacters(name) +
                    "\", which is no name of a backup's list file; it was left out");
            }
        }
        Log(std::to_string(list->Count()) + " files retrieved .");
    } catch (const std::exception& error) {
        list->Clear();
        Log("Can't list files .Error message: " + ShowControlCharacters(error.what()));
    }
    return list;
}

std::unique_ptr<TStringList> TFTPconnection::ReadInfo(const std::string& name) {
    auto list = std::make_unique<TStringList>();
    Log("Retrieving information about backup files... ");
    const TWorkFile temporary("list");
    // A server that announces no size and sends without end is stopped far above any real list.
    if (ReceiveFile(name, temporary.Path(), true, kMaxListBytes)) {
        list->LoadFromFile(temporary.Path());
        Log("Retrieved.");
    }
    return list;
}

bool TFTPconnection::DeleteBackup(const std::string& name, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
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
            Log("Can't connect to the server. Error message: " + ShowControlCharacters(error.what()));
            return false;
        }
    }
    // The tree shows the settings in force; a run's session to settings edited since is not theirs.
    if (!forRun || Same(settings, Live())) {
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
    Log("Status: " + ShowControlCharacters(text));
}
