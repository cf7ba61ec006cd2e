/*
 * Starts, stops and reads back the peer processes the tests talk to: FTP and SMTP servers run from
 * Python fixtures, and a SOCKS proxy run either from a fixture or from microsocks. PeerProcess
 * owns one forked child. Spawn forks and execs it with its output sent to a log.
 * StartWithReadyLine then reads a "READY host port" line from a pipe, while StartAndWaitForPort
 * instead polls a known port until it accepts. Running reaps the child without blocking, and Stop
 * sends SIGTERM, then SIGKILL after five seconds. Each server class builds its argument list from
 * an options struct and reads its results from files in its records_ directory.
 */
#include "support/Servers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CORVANE_FIXTURES_DIR
#error "CORVANE_FIXTURES_DIR must name tests/fixtures"
#endif

namespace {

// The Debian python that has the peers' libraries; the one first on PATH may be another.
const char* const kPython = "/usr/bin/python3";
// How long a peer has to announce itself or open its port before its start counts as failed.
constexpr auto kStartLimit = std::chrono::seconds(15);

std::string Fixture(const std::string& name) {
    return std::string(CORVANE_FIXTURES_DIR) + "/" + name;
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which the
// error messages below then show as an empty log.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

sockaddr_in LoopbackAddress(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton returns 1 only for a dotted IPv4 address, so names such as localhost are refused
    // here.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + host);
    }
    return address;
}

} // namespace

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // A missing file gives no lines. A last line without a newline is still kept, and a trailing
    // carriage return stays part of the line.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

int FindFreePort(const std::string& host) {
    // Below the range the kernel hands out to outgoing connections (32768 and up by default): the many connections
    // the tests make at once cannot take the port between this look and the server's own bind.
    static constexpr int First = 20000;
    static constexpr int Count = 12000;
    // The generator is per thread and seeded once, so tests running on several threads draw ports
    // without sharing generator state.
    static thread_local std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw std::runtime_error("socket failed");
        }
        // For example, a draw of 12345 picks port 20000 + 12345 % 12000 = 20345. A failed bind
        // counts as taken and another port is drawn, up to 200 times.
        const int port = First + static_cast<int>(random() % Count);
        sockaddr_in address = LoopbackAddress(host, port);
        // The socket is closed straight after the bind, so the port is only known to be free at
        // this moment, not when the server binds it later.
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (bound) {
            return port;
        }
    }
    throw std::runtime_error("no free port on " + host);
}

bool PortAccepts(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address = LoopbackAddress(host, port);
    // A completed connect means something listens; the connection is closed again at once.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

PeerProcess::~PeerProcess() {
    Stop();
}

pid_t PeerProcess::Spawn(const std::vector<std::string>& argv, const std::string& logPath, int stdoutFd) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // The log is opened with O_CLOEXEC. Descriptors made by dup2 do not carry that flag, so across
    // execv only the child's stdout and stderr keep the log open.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
        throw std::runtime_error("cannot create " + logPath);
    }
    // Taken before fork so the child can tell whether the parent died before the death signal was
    // set.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(logFd);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // A test that crashes must not leave its servers running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal only covers a parent that dies after prctl. A child whose parent is
        // already gone has been reparented, so it exits with 127 instead of running unwatched.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(stdoutFd >= 0 ? stdoutFd : logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        // Standard input comes from /dev/null, so a peer that reads it gets end of file.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(logFd);
    return pid;
}

void PeerProcess::StartWithReadyLine(const std::vector<std::string>& argv, const std::string& logPath) {
    Stop();
    int fds[2];
    // The child gets the write end as its stdout. The parent closes its own copy after Spawn, so
    // that read returns end of file once the child exits or closes stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    try {
        pid_ = Spawn(argv, logPath, fds[1]);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool ended = false;
    // Reads until a newline arrives, the pipe ends, poll times out or the deadline passes. A poll
    // interrupted by a signal is retried with the time left recomputed.
    while (line.find('\n') == std::string::npos && !ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd entry{fds[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A timeout (0) or a poll error other than EINTR ends the wait with whatever has been read
        // so far.
        if (ready <= 0) {
            break;
        }
        char buffer[256];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            ended = true;
        } else {
            line.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fds[0]);

    std::istringstream words(line);
    std::string tag;
    words >> tag >> host_ >> port_;
    // A wrong tag or a port not above zero stops the child and throws, with the log's contents in
    // the message.
    if (tag != "READY" || port_ <= 0) {
        Stop();
        throw std::runtime_error("peer " + argv.at(1) + " did not start: " + FileText(logPath));
    }
}

bool PeerProcess::StartAndWaitForPort(const std::vector<std::string>& argv, const std::string& logPath,
                                      const std::string& host, int port) {
    Stop();
    pid_ = Spawn(argv, logPath, -1);
    host_ = host;
    port_ = port;
    // The condition also holds once the child has exited; the Running check after it then tells a
    // failed start from a listening peer.
    const bool up = WaitUntil([&] { return !Running() || PortAccepts(host, port); }, kStartLimit);
    if (up && Running()) {
        return true;
    }
    Stop();
    return false;
}

bool PeerProcess::Running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means the child is already reaped elsewhere, so its pid is dropped too. Any other
    // result leaves it counted as running.
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
        pid_ = -1;
        return false;
    }
    return true;
}

void PeerProcess::Stop() {
    if (!Running()) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // Running reaps the child if it exits within five seconds. Otherwise SIGKILL and a blocking
    // waitpid reap it before pid_ is cleared.
    if (!WaitUntil([&] { return !Running(); }, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

FtpServer::FtpServer(FtpServerOptions options) : options_(std::move(options)) {
    Start();
}

// The current port_ is passed on, so after Restart the server is asked to bind the port it
// reported before. The record files keep fixed names, so logs and planted files carry over.
void FtpServer::Start() {
    std::vector<std::string> argv = {
        kPython,
        Fixture("ftp_server.py"),
        "--host",
        options_.host,
        "--port",
        std::to_string(port_),
        "--root",
        root_.Path(),
        "--user",
        User(),
        "--password",
        Password(),
        "--idle-timeout",
        std::to_string(options_.idleTimeoutSeconds),
        "--exit-after-upload-bytes",
        std::to_string(options_.exitAfterUploadBytes),
        "--exit-after-download-bytes",
        std::to_string(options_.exitAfterDownloadBytes),
        "--planted-names",
        records_ / "planted.txt",
        "--size-offset",
        std::to_string(options_.sizeOffset),
        "--data-rate",
        std::to_string(options_.dataRate),
        "--greeting-delay",
        std::to_string(options_.greetingDelaySeconds),
        "--login-reply-delay",
        std::to_string(options_.loginReplyDelaySeconds),
        "--hold-uploads",
        records_ / "hold.txt",
        "--intruder-address",
        options_.intruderAddress,
        "--intruder-log",
        records_ / "intruder.bin",
        "--long-reply",
        options_.longReplyTo,
        "--upload-read-rate",
        std::to_string(options_.uploadReadRate),
        "--stop-reading-after",
        std::to_string(options_.stopReadingAfter),
        "--connections-log",
        records_ / "connections.txt",
        "--commands-log",
        records_ / "commands.txt",
    };
    // Each of these flags is passed only when its option is set; the server is started with none
    // of them otherwise.
    if (options_.stallNameLists) {
        argv.push_back("--stall-name-lists");
    }
    if (options_.cutDownloads) {
        argv.push_back("--cut-downloads");
    }
    if (options_.holdStoreReplies) {
        argv.push_back("--hold-store-replies");
    }
    if (options_.holdListReplies) {
        argv.push_back("--hold-list-replies");
    }
    if (options_.silentPass) {
        argv.push_back("--silent-pass");
    }
    if (options_.noConnectBack) {
        argv.push_back("--no-connect-back");
    }
    // Same rule as the flags above, taken from a table of option and flag pairs.
    for (const auto& [set, flag] :
         {std::pair{options_.endlessDownloads, "--endless-downloads"},
          std::pair{options_.endlessNameLists, "--endless-name-lists"}, std::pair{options_.noSize, "--no-size"},
          std::pair{options_.holdDataOpen, "--hold-data-open"}, std::pair{options_.quitReplyLf, "--quit-reply-lf"}}) {
        if (set) {
            argv.push_back(flag);
        }
    }
    // Host and port are taken from the READY line, so they are whatever the server actually bound.
    process_.StartWithReadyLine(argv, records_ / "server.log");
    host_ = process_.Host();
    port_ = process_.Port();
}

void FtpServer::Stop() {
    process_.Stop();
}

void FtpServer::Restart() {
    Stop();
    Start();
}

std::string FtpServer::IntruderReceived() const {
    return FileText(records_ / "intruder.bin");
}

std::vector<std::string> FtpServer::Connections() const {
    return ReadLines(records_ / "connections.txt");
}

std::vector<std::string> FtpServer::Commands() const {
    return ReadLines(records_ / "commands.txt");
}

// Replaces planted.txt with one name per line, at the path given to the server when it started.
void FtpServer::PlantListedNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += name + "\n";
    }
    WriteFileBytes(records_ / "planted.txt", text);
}

void FtpServer::HoldUpload(const std::string& name, std::int64_t bytes) {
    // Written aside and renamed: an upload that begins meanwhile reads the old file or the new, never half of one.
    WriteFileBytes(records_ / "hold.txt.new", name + " " + std::to_string(bytes));
    std::filesystem::rename(records_ / "hold.txt.new", records_ / "hold.txt");
}

// Removing the logs makes Connections and Commands return nothing until the server writes them
// again; unlink failing on a missing file is ignored.
void FtpServer::ClearRecords() {
    ::unlink((records_ / "connections.txt").c_str());
    ::unlink((records_ / "commands.txt").c_str());
}

SmtpServer::SmtpServer(SmtpServerOptions options) {
    std::vector<std::string> argv = {
        kPython,  Fixture("smtp_server.py"),    "--host",       options.host,
        "--port", std::to_string(options.port), "--record-dir", records_.Path(),
    };
    // The auth options are passed only when a user is set; the password is passed then even when
    // it is empty.
    if (!options.authUser.empty()) {
        argv.insert(argv.end(), {"--auth-user", options.authUser, "--auth-password", options.authPassword});
    }
    for (const std::string& address : options.refusedRecipients) {
        argv.insert(argv.end(), {"--refuse-recipient", address});
    }
    for (const std::string& address : options.refusedSenders) {
        argv.insert(argv.end(), {"--refuse-sender", address});
    }
    if (options.refuseData) {
        argv.push_back("--refuse-data");
    }
    argv.insert(argv.end(),
                {"--login-delay", std::to_string(options.loginDelaySeconds), "--silent-at", options.silentAt,
                 "--data-read-rate", std::to_string(options.dataReadRate), "--long-reply", options.longReplyTo});
    process_.StartWithReadyLine(argv, records_ / "server.log");
}

std::vector<ReceivedMail> SmtpServer::Mails() const {
    std::vector<ReceivedMail> mails;
    // Reads mail-1, mail-2 and so on, in order, up to the first number without an .env file, so a
    // missing number ends the list.
    for (int n = 1;; ++n) {
        const std::string base = records_ / ("mail-" + std::to_string(n));
        if (::access((base + ".env").c_str(), F_OK) != 0) {
            break;
        }
        ReceivedMail mail;
        for (const std::string& line : ReadLines(base + ".env")) {
            // Each .env line is a key, a space and a value. RCPT may repeat, one recipient per
            // line, and unknown keys are skipped.
            const std::size_t blank = line.find(' ');
            const std::string key = line.substr(0, blank);
            const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
            if (key == "FROM") {
                mail.mailFrom = value;
            } else if (key == "RCPT") {
                mail.recipients.push_back(value);
            } else if (key == "AUTH") {
                mail.authenticated = value == "1";
            }
        }
        mail.data = FileText(base + ".eml");
        mails.push_back(std::move(mail));
    }
    return mails;
}

std::vector<std::string> SmtpServer::Commands() const {
    return ReadLines(records_ / "commands.txt");
}

SocksProxy::SocksProxy(SocksProxyOptions options) : options_(std::move(options)) {
    // The Python proxy is used for SOCKS4, host name mapping or counted connects. It binds port 0
    // and reports the real port in its READY line.
    if (options_.protocol == ProxyProtocol::Socks4 || !options_.hostNames.empty() || options_.answeredConnects >= 0 ||
        options_.grantedConnects >= 0) {
        std::vector<std::string> argv = {
            kPython,
            Fixture("socks_proxy.py"),
            "--host",
            "127.0.0.1",
            "--port",
            "0",
            "--bind-address",
            options_.outgoingAddress,
            "--log",
            records_ / "requests.txt",
            "--answered-connects",
            std::to_string(options_.answeredConnects),
            "--granted-connects",
            std::to_string(options_.grantedConnects),
        };
        if (!options_.user.empty()) {
            argv.insert(argv.end(), {"--user", options_.user, "--password", options_.password});
        }
        for (const auto& [name, address] : options_.hostNames) {
            argv.insert(argv.end(), {"--map", name + "=" + address});
        }
        process_.StartWithReadyLine(argv, records_ / "proxy.log");
        return;
    }
    // microsocks cannot say which port it bound: try free ports until one start holds.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The drawn port can be taken before microsocks binds it, so a failed start is retried
        // with a new port, five tries in all, before this throws with the proxy log.
        const int port = FindFreePort();
        std::vector<std::string> argv = {
            "/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b", options_.outgoingAddress,
        };
        if (!options_.user.empty()) {
            argv.insert(argv.end(), {"-u", options_.user, "-P", options_.password});
        }
        if (process_.StartAndWaitForPort(argv, records_ / "proxy.log", "127.0.0.1", port)) {
            return;
        }
    }
    throw std::runtime_error("microsocks did not start: " + FileText(records_ / "proxy.log"));
}

std::vector<std::string> SocksProxy::Requests() const {
    return ReadLines(records_ / "requests.txt");
}
