/*
 * Tests the FTP connection and the mail report of the application object against real servers
 * started by the test support code: an FTP server, a SOCKS proxy and an SMTP server. The
 * Connection fixture sets the global object's options to a temporary program folder and fake
 * windows. It then aims the object's FTP connection at the server's "backups" folder and clears
 * the log. Each test then drives Connect, SendFile, ReceiveFile, DeleteFile, ListBackups, ReadInfo
 * or DeleteBackup, and checks the server's files and the log's lines. Subclasses hand server
 * options to the base constructor, and one parameterized suite repeats an upload for each SOCKS
 * proxy type. The Report fixture sends the lines logged since a mark and checks what the SMTP
 * server received.
 */
#include "core/app/UnitGo.h"
#include "core/net/UnitFTP.h"
#include "core/net/UnitSender.h"

#include "support/FakeCoreWindows.h"
#include "support/Servers.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// The application object over a temporary program folder, its FTP connection aimed at a real server whose
// remote folder is "backups", and the temporary folder of downloads in a folder of the test.
class Connection : public ::testing::Test {
protected:
    // The options reach the server in the initializer list, so the server is built with them
    // before the rest of the fixture. The default gives the plain fixture a server with default
    // options, and the idle and vanishing subclasses pass their own.
    explicit Connection(FtpServerOptions options = {}) : server(options) {}

    // The order matters: TEMP is set before the global object exists so its temporary downloads go
    // into this test's folder, and the remote folder is created before any Connect changes into
    // it.
    void SetUp() override {
        ::setenv("TEMP", temp.Path().c_str(), 1);
        // Root() is joined with a plain "+", so it already ends in a separator.
        std::filesystem::create_directory(server.Root() + "backups");
        // The options have to be set before the first GetGlobalObject call, which the next line
        // makes.
        SetGlobalObjectOptions({&windows, program.Path()});
        // A borrowed pointer into the global object; it stays valid only until TearDown destroys
        // that object.
        ftp = GetGlobalObject()->FTP.get();
        ftp->Host = server.Host();
        ftp->Port = server.Port();
        ftp->Login = server.User();
        ftp->Password = server.Password();
        ftp->RemoteDir = "backups";
        // Setup leaves no lines behind, so each test's Messages start empty.
        GetGlobalObject()->Log->Clear();
    }
    void TearDown() override {
        // The object is destroyed before its options are reset, so the next test's SetUp builds a
        // new one from its own options.
        DestroyGlobalObject();
        SetGlobalObjectOptions({});
        // The folder goes with the test; later temporary folders must not be looked for in it.
        ::unsetenv("TEMP");
    }

    TOpenFolder Folder() const { return TOpenFolder::Open(program.Path()); }

    // rfind with position 0 is a prefix test: lines starting with "Status: " are dropped unless
    // withStatus is true. This keeps the server's status chatter out of exact ElementsAre checks.
    std::vector<std::string> Messages(bool withStatus = false) const {
        std::vector<std::string> messages;
        for (const auto& line : GetGlobalObject()->Log->Lines()) {
            if (withStatus || line.Message.rfind("Status: ", 0) != 0) {
                messages.push_back(line.Message);
            }
        }
        return messages;
    }
    void ClearLog() { GetGlobalObject()->Log->Clear(); }
    // A file of the test's in the program folder, by its name there (SendFile takes the folder it is in).
    std::string Local(const std::string& name, const std::string& bytes) const {
        // Only the name is returned, because SendFile takes it relative to the opened program
        // folder. The log line, however, shows the full path program / name.
        WriteFileBytes(program / name, bytes);
        return name;
    }
    std::string InBackups(const std::string& name) const { return server.Root() + "backups/" + name; }

    // Members are built in declaration order, so the server exists before the folders and the fake
    // windows.
    FtpServer server;
    TempDir program;
    TempDir temp;
    FakeCoreWindows windows;
    TFTPconnection* ftp = nullptr;
};

// TreeFills counts refills of the fake tree window. The test checks that one follows each
// successful Connect, including one where the connection is already open.
TEST_F(Connection, ConnectLogsInChangesFolderAndRefillsTheTree) {
    EXPECT_TRUE(ftp->Connect());
    EXPECT_TRUE(ftp->Connected());
    EXPECT_EQ(windows.TreeFills, 1);
    const auto all = Messages(true);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "Connectig to the sever...");
    EXPECT_THAT(all, Contains(StartsWith("Status: Connected to")));
    // Connected already: nothing logged, the tree refilled again.
    ClearLog();
    EXPECT_TRUE(ftp->Connect());
    EXPECT_TRUE(Messages(true).empty());
    EXPECT_EQ(windows.TreeFills, 2);
    // A reconnect is a fresh session in the remote folder.
    EXPECT_TRUE(ftp->Reconnect());
    EXPECT_EQ(Messages().front(), "Connectig to the sever...");
    // Two connections seen by the server prove that Reconnect opened a new session rather than
    // reusing the old one.
    EXPECT_EQ(server.Connections().size(), 2u);
}

// The first Connect fails on a refused login and the second on a stopped server. Both log the same
// two lines, and neither refills the tree.
TEST_F(Connection, RefusedLoginAndServerDownFailTheConnect) {
    ftp->Password = "wrong";
    EXPECT_FALSE(ftp->Connect());
    EXPECT_FALSE(ftp->Connected());
    EXPECT_THAT(Messages(),
                ElementsAre("Connectig to the sever...", StartsWith("Can't connect to the server. Error message: ")));
    EXPECT_EQ(windows.TreeFills, 0);
    ClearLog();
    ftp->Password = server.Password();
    server.Stop();
    EXPECT_FALSE(ftp->Connect());
    EXPECT_THAT(Messages(),
                ElementsAre("Connectig to the sever...", StartsWith("Can't connect to the server. Error message: ")));
    // Every operation that needs the connection then fails with the connect's lines only.
    ClearLog();
    // An operation logs its own line first, then the connect's two lines, and nothing more after
    // that.
    EXPECT_FALSE(ftp->DeleteFile("x.inf"));
    EXPECT_THAT(Messages(), ElementsAre("Deleting file... x.inf", "Connectig to the sever...",
                                        StartsWith("Can't connect to the server. Error message: ")));
    ClearLog();
    EXPECT_EQ(ftp->ListBackups()->Count(), 0);
    EXPECT_THAT(Messages(), ElementsAre("List files... ", "Connectig to the sever...",
                                        StartsWith("Can't connect to the server. Error message: ")));
}

// Connect reports failure here, yet the session stays open in the login folder. An upload
// therefore lands at the server's root rather than in "backups".
TEST_F(Connection, AMissingFolderFailsTheConnectButTheSessionStaysInTheLoginFolder) {
    ftp->RemoteDir = "no-such-folder";
    EXPECT_FALSE(ftp->Connect());
    EXPECT_TRUE(ftp->Connected());
    EXPECT_EQ(windows.TreeFills, 0);
    EXPECT_TRUE(ftp->SendFile(Folder(), Local("a.txt", "abc"), "a.txt", true));
    EXPECT_EQ(ReadFileBytes(server.Root() + "a.txt"), "abc");
    // The empty folder is sent as it is; this server takes it as the login folder.
    ftp->RemoteDir = "";
    EXPECT_TRUE(ftp->Reconnect());
    // "CWD " with nothing after it shows that the empty folder name was sent as it is.
    EXPECT_THAT(server.Commands(), Contains("CWD "));
}

// A remote folder the server refuses is named in the connect's line.
TEST_F(Connection, AMissingFolderIsNamedInTheLine) {
    ftp->RemoteDir = "no-such-folder";
    EXPECT_FALSE(ftp->Connect());
    EXPECT_THAT(Messages(), ElementsAre("Connectig to the sever...",
                                        MatchesRegex("Can't connect to the server\\. Error message: The server refused "
                                                     "the folder \"no-such-folder\": 550 .*")));
}

// At a first start no server is set: nothing is tried, and one line says why, for the connect and for every
// operation that needs it.
TEST_F(Connection, WithNoHostSetNothingIsTriedAndOneLineSaysSo) {
    // With an empty host, each call logs the one line and nothing else. Zero connections seen by
    // the server prove that nothing was tried.
    ftp->Host = "";
    const std::string line = "No FTP server is set yet: enter one in \"FTP and Proxy settings\".";
    EXPECT_FALSE(ftp->Connect());
    EXPECT_THAT(Messages(true), ElementsAre(line));
    ClearLog();
    EXPECT_EQ(ftp->ListBackups()->Count(), 0);
    EXPECT_FALSE(ftp->SendFile(Folder(), Local("a.zip", "a"), "a.zip", true));
    EXPECT_THAT(Messages(true), ElementsAre("List files... ", line, "Sending file... " + (program / "a.zip"), line));
    EXPECT_EQ(windows.TreeFills, 0);
    EXPECT_TRUE(server.Connections().empty());
}

TEST_F(Connection, TransfersWithTheirLogLines) {
    const TOpenFolder folder = Folder();
    const std::string local = Local("0Docs.zip", "first ");
    EXPECT_TRUE(ftp->SendFile(folder, local, "0Docs.zip", true));
    EXPECT_EQ(ReadFileBytes(InBackups("0Docs.zip")), "first ");
    // Append is an append.
    WriteFileBytes(program / local, "second");
    EXPECT_TRUE(ftp->SendFile(folder, local, "0Docs.zip", true));
    EXPECT_EQ(ReadFileBytes(InBackups("0Docs.zip")), "first second");
    const auto messages = Messages();
    // Only the last two lines are compared, because the first upload also logged lines before
    // them.
    EXPECT_THAT(std::vector<std::string>(messages.end() - 2, messages.end()),
                ElementsAre("Sending file... " + program / local, "File sent... " + program / local));

    ClearLog();
    // The same target file receives twice and then fails once. The checks show that a download
    // replaces its contents rather than appending, and that a failed download leaves the file
    // empty.
    TWorkFile target("volume");
    EXPECT_TRUE(ftp->ReceiveFile("0Docs.zip", target));
    EXPECT_EQ(ReadFileBytes(target.Path()), "first second");
    EXPECT_THAT(Messages(), ElementsAre("Recieving file... 0Docs.zip"));
    // Into the same file again: it holds the remote file once; a download that fails leaves it empty.
    EXPECT_TRUE(ftp->ReceiveFile("0Docs.zip", target));
    EXPECT_EQ(ReadFileBytes(target.Path()), "first second");
    ClearLog();
    EXPECT_FALSE(ftp->ReceiveFile("missing.zip", target));
    EXPECT_EQ(ReadFileBytes(target.Path()), "");
    EXPECT_THAT(Messages(), ElementsAre("Recieving file... missing.zip",
                                        StartsWith("Can't receive file from the server. Error message: ")));

    ClearLog();
    EXPECT_FALSE(ftp->DeleteFile("missing.zip"));
    EXPECT_THAT(Messages(), ElementsAre("Deleting file... missing.zip",
                                        StartsWith("Can't delete file on the server. Error message: 550")));
    // A local file that does not exist fails with the send's own error line.
    EXPECT_FALSE(ftp->SendFile(folder, "not-there", "x", true));
    EXPECT_THAT(Messages().back(), StartsWith("Can't send file to the server . Error message: "));
    // Only the program's own files are sent: a folder, a link planted in a volume's place (what it names is not
    // sent) and a FIFO (which would hold the run) are refused, and the session goes on.
    std::filesystem::create_directory(program / "folder.zip");
    WriteFileBytes(program / "secret.txt", "not for the server");
    std::filesystem::create_symlink(program / "secret.txt", program / "linked.zip");
    // A FIFO is created with mode 0600. The ASSERT stops the test if it cannot be made, because
    // the loop below relies on it.
    ASSERT_EQ(::mkfifo((program / "fifo.zip").c_str(), 0600), 0);
    for (const char* name : {"folder.zip", "linked.zip", "fifo.zip"}) {
        EXPECT_FALSE(ftp->SendFile(folder, name, name, true)) << name;
        EXPECT_FALSE(std::filesystem::exists(InBackups(name))) << name;
    }
    EXPECT_TRUE(ftp->Connected());
}

// The first listing runs on an empty remote folder and logs "0 files retrieved .".
TEST_F(Connection, BackupsAreListedReadAndDeleted) {
    EXPECT_EQ(ftp->ListBackups()->Count(), 0);
    EXPECT_EQ(Messages().back(), "0 files retrieved .");
    WriteFileBytes(InBackups("Docs__26_08_12_10-00-00.zip.inf"), "0\r\n/home/ann/a.txt\r\n1\r\n/home/ann/b.txt\r\n");
    WriteFileBytes(InBackups("Mail__26_08_12_11-00-00.zip.crt.inf"), "0\r\n/x\r\n");
    for (const char* volume : {"0Docs__26_08_12_10-00-00.zip", "1Docs__26_08_12_10-00-00.zip",
                               "2Docs__26_08_12_10-00-00.zip", "0Mail__26_08_12_11-00-00.zip.crt"}) {
        WriteFileBytes(InBackups(volume), "v");
    }
    ClearLog();
    // Of six remote files, only the two ending in ".inf" are listed; volume files are left out.
    // The order is not fixed, so the names are sorted before they are compared.
    auto list = ftp->ListBackups();
    std::vector<std::string> names = list->Lines();
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("Docs__26_08_12_10-00-00.zip.inf", "Mail__26_08_12_11-00-00.zip.crt.inf"));
    EXPECT_THAT(Messages(), ElementsAre("List files... ", "2 files retrieved ."));

    ClearLog();
    // The information file's CRLF-separated text comes back as one entry per line.
    auto info = ftp->ReadInfo("Docs__26_08_12_10-00-00.zip.inf");
    EXPECT_THAT(info->Lines(), ElementsAre("0", "/home/ann/a.txt", "1", "/home/ann/b.txt"));
    EXPECT_THAT(Messages(), ElementsAre("Retrieving information about backup files... ",
                                        "Recieving file... Docs__26_08_12_10-00-00.zip.inf", "Retrieved."));
    // ReadInfo downloads into a ".tmp" file in TEMP and removes it afterwards.
    EXPECT_FALSE(std::filesystem::exists(temp / "Docs__26_08_12_10-00-00.zip.inf.tmp"));
    // A missing information file gives an empty list rather than a failure.
    EXPECT_EQ(ftp->ReadInfo("missing.inf")->Count(), 0);

    ClearLog();
    // With a count of 3, volumes 0 to 2 are deleted in order, followed by the ".inf" file.
    EXPECT_TRUE(ftp->DeleteBackup("Docs__26_08_12_10-00-00.zip", 3));
    EXPECT_THAT(Messages(), ElementsAre("Deleting file... 0Docs__26_08_12_10-00-00.zip",
                                        "Deleting file... 1Docs__26_08_12_10-00-00.zip",
                                        "Deleting file... 2Docs__26_08_12_10-00-00.zip",
                                        "Deleting file... Docs__26_08_12_10-00-00.zip.inf"));
    // With a count of 0, only the ".inf" file is deleted, so volume "0Mail..." stays. It is the
    // one file left in the folder.
    EXPECT_TRUE(ftp->DeleteBackup("Mail__26_08_12_11-00-00.zip.crt", 0));
    EXPECT_TRUE(std::filesystem::exists(InBackups("0Mail__26_08_12_11-00-00.zip.crt")));
    EXPECT_FALSE(std::filesystem::exists(InBackups("Mail__26_08_12_11-00-00.zip.crt.inf")));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(server.Root() + "backups")) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(left, ElementsAre("0Mail__26_08_12_11-00-00.zip.crt"));
}

TEST_F(Connection, HttpProxyTypeConnectsDirectly) {
    ftp->ProxyType = TFTPconnection::Http11;
    ftp->ProxyHost = "127.0.0.1";
    ftp->ProxyPort = 1; // nothing there
    EXPECT_TRUE(ftp->Connect());
    EXPECT_THAT(server.Connections(), ElementsAre(HasSubstr("127.0.0.1")));
}

// The parameter is the TFTPconnection proxy type as an int; it is cast to the connection's uint8_t
// field below.
class ConnectionThroughProxy : public Connection, public ::testing::WithParamInterface<int> {};

TEST_P(ConnectionThroughProxy, UploadsPassTheProxy) {
    const int type = GetParam();
    SocksProxyOptions options;
    // Only the Socks5 proxy checks a password; the Socks4 types carry the user name alone, so
    // their password stays empty.
    options.protocol = type == TFTPconnection::Socks5 ? ProxyProtocol::Socks5 : ProxyProtocol::Socks4;
    options.user = "proxyuser";
    options.password = type == TFTPconnection::Socks5 ? "proxypass" : "";
    SocksProxy proxy(options);
    ftp->ProxyType = static_cast<std::uint8_t>(type);
    ftp->ProxyHost = proxy.Host();
    ftp->ProxyPort = proxy.Port();
    ftp->UseAuthentication = 1;
    ftp->ProxyUser = "proxyuser";
    ftp->ProxyPassword = options.password;
    EXPECT_TRUE(ftp->SendFile(Folder(), Local("v.zip", "through the proxy"), "v.zip", true));
    EXPECT_EQ(ReadFileBytes(InBackups("v.zip")), "through the proxy");
    // The server sees the connection coming from the proxy's outgoing address, which proves the
    // upload passed through it.
    EXPECT_THAT(server.Connections(), ElementsAre(HasSubstr(proxy.OutgoingAddress())));
}

// answeredConnects = 1 makes the proxy answer the control connection's CONNECT and leave the later
// data connection hanging. With connectSeconds set to 1, the listing fails after one bounded wait,
// and the line names the timeout and the proxy.
TEST_F(Connection, AProxyStuckOnTheDataConnectionCostsOneBoundedWaitAndTheLineSaysSo) {
    SocksProxyOptions options;
    options.answeredConnects = 1;
    SocksProxy proxy(options);
    ftp->ProxyType = TFTPconnection::Socks5;
    ftp->ProxyHost = proxy.Host();
    ftp->ProxyPort = proxy.Port();
    FtpTimeouts timeouts;
    timeouts.connectSeconds = 1;
    ftp->SetTimeouts(timeouts);
    ASSERT_TRUE(ftp->Connect());
    ClearLog();
    EXPECT_EQ(ftp->ListBackups()->Count(), 0);
    EXPECT_THAT(Messages(),
                ElementsAre("List files... ", MatchesRegex("Can't list files .Error message: Timed out after "
                                                           "[1-9][0-9]* s opening the data connection "
                                                           "through the proxy\\.")));
    // The program goes on: with the proxy out of the way, the next connect works.
    ftp->ProxyType = TFTPconnection::Direct;
    // Switching back to Direct and calling Reconnect gives a working session after the timed-out
    // one.
    EXPECT_TRUE(ftp->Reconnect());
    EXPECT_TRUE(ftp->SendFile(Folder(), Local("v.zip", "direct"), "v.zip", false));
}

INSTANTIATE_TEST_SUITE_P(Socks, ConnectionThroughProxy,
                         ::testing::Values(TFTPconnection::Socks4, TFTPconnection::Socks4A, TFTPconnection::Socks5));

class ConnectionIdle : public Connection {
protected:
    // The server drops a session after one idle second, so the test can see a dropped session
    // being reopened.
    ConnectionIdle()
        : Connection([] {
              FtpServerOptions options;
              options.idleTimeoutSeconds = 1.0;
              return options;
          }()) {}
};

TEST_F(ConnectionIdle, ASessionTheServerDroppedIsReopenedInTheRemoteFolder) {
    ASSERT_TRUE(ftp->Connect());
    // Waits up to ten seconds for the client to notice the drop; the ASSERT ends the test if it
    // never does.
    ASSERT_TRUE(WaitUntil([&] { return !ftp->Connected(); }, std::chrono::seconds(10)));
    ClearLog();
    EXPECT_TRUE(ftp->SendFile(Folder(), Local("b.zip", "after the timeout"), "b.zip", true));
    EXPECT_EQ(ReadFileBytes(InBackups("b.zip")), "after the timeout");
    // The reconnect line in the log shows that SendFile reopened the session itself before
    // uploading.
    EXPECT_THAT(Messages(), Contains("Connectig to the sever..."));
}

class ConnectionVanishing : public Connection {
protected:
    // The server exits after 1 MiB of upload, so the 8 MiB file below is cut off partway.
    ConnectionVanishing()
        : Connection([] {
              FtpServerOptions options;
              options.exitAfterUploadBytes = 1 << 20;
              return options;
          }()) {}
};

TEST_F(ConnectionVanishing, AnUploadCutOffIsAFailureThatSaysWhy) {
    // RandomBytes with a fixed seed gives the same 8 MiB each run.
    EXPECT_FALSE(ftp->SendFile(Folder(), Local("big.zip", RandomBytes(8 << 20, 5)), "big.zip", true));
    EXPECT_THAT(Messages().back(), StartsWith("Can't send file to the server . Error message: Connection lost: "));
}

// The mail report, received by a real SMTP server.
class Report : public ::testing::Test {
protected:
    // The global object is built without windows, and the log pointer is borrowed from it until
    // TearDown. The mail server address here is overwritten by each test with its SMTP server's
    // host.
    void SetUp() override {
        SetGlobalObjectOptions({nullptr, program.Path()});
        log = GetGlobalObject()->Log.get();
        task.Info->MailServer = "127.0.0.1";
        task.Info->MailUserName = "Backup Robot";
        task.Info->MailAddress = "robot@example.org";
        task.Info->MailRecipient = "ann@example.org";
        task.Info->MailUserId = "robot";
        task.Info->MailPassword = "pw";
    }
    void TearDown() override {
        DestroyGlobalObject();
        SetGlobalObjectOptions({});
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const auto& line : log->Lines()) {
            messages.push_back(line.Message);
        }
        return messages;
    }

    TempDir program;
    TLog* log = nullptr;
    TGroup task;
};

// Only lines after Mark go into the mail. MailNeedAuth is left unset, so no AUTH command is sent.
// The mark is used up once the report is sent.
TEST_F(Report, CarriesTheRunsLinesWithoutAuthenticationWhenNotAsked) {
    SmtpServer smtp;
    task.Info->MailServer = smtp.Host();
    log->Add("before the run");
    log->Mark();
    log->Add("Backup. Task is Docs");
    log->Add("Task Done.");
    SendReport(task);
    ASSERT_EQ(smtp.Mails().size(), 1u);
    const ReceivedMail mail = smtp.Mails().front();
    EXPECT_EQ(mail.mailFrom, "robot@example.org");
    EXPECT_THAT(mail.recipients, ElementsAre("ann@example.org"));
    EXPECT_FALSE(mail.authenticated);
    EXPECT_THAT(smtp.Commands(), ::testing::Not(Contains(StartsWith("AUTH"))));
    EXPECT_THAT(mail.data, HasSubstr("Subject: FTP backup message\r\n"));
    EXPECT_THAT(mail.data, HasSubstr("From: \"Backup Robot\" <robot@example.org>\r\n"));
    EXPECT_THAT(mail.data, HasSubstr("Sender: \"Backup Robot\" <robot@example.org>\r\n"));
    EXPECT_THAT(mail.data, HasSubstr("To: <ann@example.org>\r\n"));
    EXPECT_THAT(mail.data, HasSubstr(" Backup. Task is Docs\r\n"));
    EXPECT_THAT(mail.data, ::testing::Not(HasSubstr("before the run")));
    // The body's last line is the report's own first line.
    EXPECT_THAT(mail.data, ::testing::EndsWith(" Sending report..\r\n"));
    EXPECT_EQ(Messages().back(), "Report sent.");
    EXPECT_EQ(log->MarkIndex(), -1);
}

// With authentication required, the correct password gets one mail through. A wrong password adds
// no second mail and logs "Can't connect to server!".
TEST_F(Report, AuthenticatesWhenAsked) {
    SmtpServerOptions options;
    options.authUser = "robot";
    options.authPassword = "pw";
    SmtpServer smtp(options);
    task.Info->MailServer = smtp.Host();
    task.Info->MailNeedAuth = 1;
    log->Mark();
    SendReport(task);
    ASSERT_EQ(smtp.Mails().size(), 1u);
    EXPECT_TRUE(smtp.Mails().front().authenticated);
    task.Info->MailPassword = "wrong";
    log->Mark();
    SendReport(task);
    EXPECT_EQ(smtp.Mails().size(), 1u);
    EXPECT_EQ(Messages().back(), "Can't connect to server!");
}

TEST_F(Report, RefusedRecipientAndServerDown) {
    SmtpServerOptions options;
    options.refusedRecipients = {"ann@example.org"};
    SmtpServer smtp(options);
    task.Info->MailServer = smtp.Host();
    log->Mark();
    // A refused recipient means no mail is stored, and the log names the address.
    SendReport(task);
    EXPECT_TRUE(smtp.Mails().empty());
    EXPECT_EQ(Messages().back(), "Can't Send Mail to.ann@example.org");

    smtp.Stop();
    // A fresh mark is set because the refused send above may have used it up.
    log->Mark();
    SendReport(task);
    const auto messages = Messages();
    EXPECT_THAT(std::vector<std::string>(messages.end() - 2, messages.end()),
                ElementsAre("Sending report..", "Can't connect to server!"));
    // The run's lines were not taken by a report that never reached a server.
    EXPECT_NE(log->MarkIndex(), -1);
    // With the server address empty, the send fails with the same connect line.
    task.Info->MailServer = "";
    SendReport(task);
    EXPECT_EQ(Messages().back(), "Can't connect to server!");
}

} // namespace
