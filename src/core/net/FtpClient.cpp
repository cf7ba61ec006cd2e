#include "core/net/FtpClient.h"

#include "core/net/CurlHandle.h"
#include "platform/Convert.h"
#include "platform/Streams.h"
#include "platform/TerminationSignals.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <fnmatch.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sizes measured against a loopback server: a larger download buffer means fewer callbacks; a larger upload
// buffer made uploads slower (the server reads in pieces of its own). libcurl allocates each once per transfer,
// so memory stays the same whatever the file size.
constexpr long kDownloadBufferSize = 512 * 1024;
constexpr long kUploadBufferSize = 64 * 1024;
// libcurl drops a connection idle for longer than its default of 118 s and would then log in afresh, in the
// login folder; the session must live as long as the server keeps it.
constexpr long kNeverExpire = 10L * 365 * 24 * 3600;
constexpr curl_off_t kFloorBytesPerSecond = SpeedFloor::kFloorBytesPerSecond;
// The replies libcurl counts in its connect phase after the greeting: USER, PASS and PWD.
constexpr long kLoginReplies = 3;
// How often the bytes still leaving an upload's socket are looked at once the whole file is handed over.
constexpr long kDrainLookMilliseconds = 5;
// How long a download's data connection must have been quiet, with the server's reply in, before it is taken for
// ended: over a network the reply on the control connection may overtake the data's last pieces.
constexpr long kQuietDataMilliseconds = 1000;

std::string ErrnoText(int error) {
    return std::strerror(error);
}

void CheckName(const std::string& what, const std::string& name) {
    if (what == "file name" && name.empty()) {
        // An empty name would make the URL the folder itself: a download of the folder's listing.
        throw EFtpError("The file name is empty.");
    }
    if (HasControlCharacter(name)) {
        throw EFtpError("The " + what + " holds a control character and is not sent to the server.");
    }
}

// The number in a "213" reply to SIZE; -1 when it is not a plain decimal number.
curl_off_t ParseSize(const std::string& text) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[start]))) {
        return -1;
    }
    curl_off_t size = -1;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data() + start, end, size);
    return error == std::errc() && stop == end ? size : -1;
}

// Connection events worth a status line: the ones a user reads to see where a connection went.
bool IsStatusText(const std::string& text) {
    static const char* const kPrefixes[] = {
        "Trying ", "Connected to ",   "Closing connection", "Failed to connect",
        "SOCKS",   "Connection died", "Connection from ",   "Could not resolve",
    };
    for (const char* prefix : kPrefixes) {
        if (text.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// One libcurl easy handle: the open control connection lives in its connection cache between operations.
//
// Each operation is a sequence of waits, each with its own bound: the connection (with the proxy's handshake and
// the server's greeting), each reply, the opening of a passive data connection (with its own proxy handshake), and
// the data itself. The bounds are this client's own, watched while libcurl runs: libcurl's timeouts do not reach
// the data connection through a proxy, and at the end of a transfer libcurl waits a minute of its own for the reply.
class FtpClient::Session {
public:
    enum class Use { Login, Existing };

    Session(const FtpLogin& login, const FtpTimeouts& timeouts, const StatusHandler* status)
        : login_(login), timeouts_(timeouts), status_(status), multi_(NewCurlMulti()), easy_(NewCurlEasy()) {
        // The logged-in control connection is the one connection worth keeping.
        curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 1L);
        if (login.port < 1 || login.port > 65535) {
            throw EFtpError("Invalid port " + std::to_string(login.port) + ".");
        }
        baseUrl_ = ServerUrl("ftp", login.host, login.port);
        if (baseUrl_.empty()) {
            throw EFtpError("Invalid host name \"" + login.host + "\".");
        }
        shownHosts_.emplace_back(HostShownBy(baseUrl_), login.host);
        if (HasControlCharacter(login.user) || HasControlCharacter(login.password)) {
            throw EFtpError("The user name or password holds a control character and is not sent to the server.");
        }
        if (login.proxy.kind != SocksKind::None) {
            if (login.proxy.port < 1 || login.proxy.port > 65535) {
                throw EFtpError("Invalid proxy port " + std::to_string(login.proxy.port) + ".");
            }
            // SOCKS5 with the host name resolved by the proxy.
            const char* scheme = login.proxy.kind == SocksKind::Socks4    ? "socks4"
                                 : login.proxy.kind == SocksKind::Socks4a ? "socks4a"
                                                                          : "socks5h";
            proxyUrl_ = ServerUrl(scheme, login.proxy.host, login.proxy.port);
            if (proxyUrl_.empty()) {
                throw EFtpError("Invalid proxy host name \"" + login.proxy.host + "\".");
            }
            shownHosts_.emplace_back(HostShownBy(proxyUrl_), login.proxy.host);
        }
    }

    // A session given up (a bound ran out, the program is ending) ends without a word to the server; any other
    // says QUIT and waits for the reply by the reply bound, or until a termination signal.
    ~Session() { CloseKeptConnection(easy_.get(), timeouts_.responseSeconds, !abandoned_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Abandon() { abandoned_ = true; }

    CURL* Handle() { return easy_.get(); }
    std::string Peer() const { return login_.host + " port " + std::to_string(login_.port); }
    bool Passive() const { return login_.proxy.kind != SocksKind::None; }

    // Resets the handle to the options every operation shares; `path` is a name in the current folder.
    void Prepare(Use use, const std::string& path) {
        CURL* h = easy_.get();
        controlSocket_ = CURL_SOCKET_BAD;
        if (use == Use::Existing) {
            curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &controlSocket_);
        }
        // Between operations libcurl holds nothing of the server's unread: everything received so far was shown.
        controlReceivedBefore_ = ControlBytesReceived();
        controlShown_ = 0;
        curl_multi_remove_handle(multi_.get(), h);
        curl_easy_reset(h);
        use_ = use;
        reused_ = false;
        sessionLost_ = false;
        lastReply_.clear();
        lastReplyCode_ = 0;
        localError_.clear();
        callbackError_ = nullptr;
        errorBuffer_[0] = '\0';
        errorNoted_ = false;
        errorStale_ = false;
        command_.clear();
        announcedSize_ = -1;
        expected_ = -1;
        moved_ = 0;
        accepted_ = false;
        slow_ = false;
        dataSocket_ = CURL_SOCKET_BAD;
        uploading_ = false;
        handedAll_ = false;
        draining_ = false;
        dataEnded_ = false;
        lastData_ = WaitBound::Clock::now();
        dataPort_.clear();
        proxyRefusal_.clear();
        replyTooLong_.clear();
        drained_ = 0;
        bound_ = WaitBound();
        Await(Wait::Connecting);

        std::string url = baseUrl_;
        if (!path.empty()) {
            url += UrlEscaped(path);
        }
        Set(CURLOPT_URL, url.c_str());
        Set(CURLOPT_PROTOCOLS_STR, "ftp");
        if (!login_.user.empty()) {
            Set(CURLOPT_USERNAME, login_.user.c_str());
            Set(CURLOPT_PASSWORD, login_.password.c_str());
        }
        if (proxyUrl_.empty()) {
            // An empty proxy also keeps libcurl from taking one from the environment.
            Set(CURLOPT_PROXY, "");
            // Active mode, on the address of the control connection.
            Set(CURLOPT_FTPPORT, "-");
        } else {
            Set(CURLOPT_PROXY, proxyUrl_.c_str());
            if (login_.proxy.authenticate) {
                Set(CURLOPT_PROXYUSERNAME, UrlEscaped(login_.proxy.user).c_str());
                Set(CURLOPT_PROXYPASSWORD, UrlEscaped(login_.proxy.password).c_str());
            }
            // The data connection goes through the proxy too; the address in the server's PASV reply may be
            // one only the server's side can reach, the host we asked the proxy for is the one it reaches.
            Set(CURLOPT_FTP_SKIP_PASV_IP, 1L);
        }
        // Names are sent as given, relative to the folder the session is in; any other method walks folders.
        Set(CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        Set(CURLOPT_MAXCONNECTS, 1L);
        Set(CURLOPT_MAXAGE_CONN, kNeverExpire);
        // libcurl's own bounds stay as a second line behind ours.
        const long secondLine =
            SetSecondLineBounds(easy_.get(), timeouts_.connectSeconds, timeouts_.responseSeconds, kLoginReplies);
        Set(CURLOPT_ACCEPTTIMEOUT_MS, secondLine * 1000);
        // A name lookup that hangs is left to end on its own rather than waited for when the operation gives up.
        Set(CURLOPT_QUICK_EXIT, 1L);
        Set(CURLOPT_NOPROGRESS, 0L);
        Set(CURLOPT_XFERINFOFUNCTION, &Session::OnProgress);
        Set(CURLOPT_XFERINFODATA, this);
        Set(CURLOPT_NOSIGNAL, 1L);
        Set(CURLOPT_TCP_KEEPALIVE, 1L);
        Set(CURLOPT_BUFFERSIZE, kDownloadBufferSize);
        Set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
        Set(CURLOPT_ERRORBUFFER, errorBuffer_);
        Set(CURLOPT_VERBOSE, 1L);
        Set(CURLOPT_DEBUGFUNCTION, &Session::OnDebug);
        Set(CURLOPT_DEBUGDATA, this);
        Set(CURLOPT_OPENSOCKETFUNCTION, &Session::OnOpenSocket);
        Set(CURLOPT_OPENSOCKETDATA, this);
        Set(CURLOPT_SOCKOPTFUNCTION, &Session::OnSocketOptions);
        Set(CURLOPT_SOCKOPTDATA, this);
    }

    template <typename T>
    void Set(CURLoption option, T value) {
        const CURLcode code = curl_easy_setopt(easy_.get(), option, value);
        if (code != CURLE_OK) {
            throw EFtpError(std::string("Cannot set up the transfer: ") + curl_easy_strerror(code), code);
        }
    }

    // The number of bytes a download is to move, where known; once they have moved, what follows is the wait for
    // the server's reply.
    void ExpectBytes(curl_off_t bytes) { expected_ = bytes; }

    // The transfer is an upload: the bytes handed to the data socket count as moved once they have left it.
    void BeginUpload() { uploading_ = true; }

    // Asked by an upload's read callback at the end of the file. Once libcurl has the end, it closes the data
    // connection and waits for the server's reply, by the reply bound; the kernel may then still hold megabytes that
    // leave at the link's speed. So the end is held back (the transfer paused) while the data socket holds bytes the
    // other end has not taken, and those leaving count as the transfer's progress (Tend). True while they do.
    bool StillLeaving() noexcept {
        if (Unsent() > 0) {
            draining_ = true;
            return true;
        }
        draining_ = false;
        handedAll_ = true;
        // libcurl lets go of the data socket now.
        dataSocket_ = CURL_SOCKET_BAD;
        Await(Wait::Reply);
        return false;
    }

    CURLcode Perform() {
        if (bound_.MillisecondsLeft() <= 0) {
            // The program is ending: nothing more goes to the server, no new login either.
            return CURLE_ABORTED_BY_CALLBACK;
        }
        const CURLcode code = PerformOnMulti(multi_.get(), easy_.get(), [this] {
            const long look = Tend();
            const long left = MillisecondsLeft();
            return look > 0 && left > look ? look : left;
        });
        // Whatever a failed callback left out, the operation cannot be trusted to have done what it should.
        return code == CURLE_OK && callbackError_ ? CURLE_ABORTED_BY_CALLBACK : code;
    }

    // The failure of the last Perform, in the words that best tell the user what happened: our own finding, the
    // bound that ran out, the server's refusal, else what broke on the wire. An exception that a callback kept is
    // raised here.
    EFtpError Failure(CURLcode code) const {
        if (callbackError_) {
            std::rethrow_exception(callbackError_);
        }
        if (!localError_.empty()) {
            return EFtpError(localError_, code, 0);
        }
        if (bound_.Stopped()) {
            return EFtpError(kStoppedText, code, 0);
        }
        if (sessionLost_) {
            return EFtpError("The server closed the session.", code, 0);
        }
        if (TimedOut(code)) {
            return EFtpError(TimeoutLine(), code, 0);
        }
        if (!proxyRefusal_.empty()) {
            return EFtpError(proxyRefusal_, code, 0);
        }
        if (lastReplyCode_ >= 400) {
            return EFtpError(lastReply_, code, lastReplyCode_);
        }
        return EFtpError(Cause(code), code, 0);
    }

    // Whether the last Perform ended on a bound or for the program's end: the session, with the server's part of
    // the conversation unknown, is to be given up.
    bool TimedOutOrStopped(CURLcode code) const { return bound_.Stopped() || TimedOut(code); }

    // Where the transfer callbacks keep an exception for Failure.
    std::exception_ptr& CallbackError() { return callbackError_; }

    // The size the server gave in reply to a SIZE command of the last Perform; -1 when it gave none.
    curl_off_t AnnouncedSize() const { return announcedSize_; }

    // The reply to the last command of the last Perform.
    long LastReplyCode() const { return lastReplyCode_; }
    const std::string& LastReply() const { return lastReply_; }
    void SetLocalError(std::string text) {
        if (localError_.empty()) {
            localError_ = std::move(text);
        }
    }

private:
    // What the operation waits for.
    enum class Wait { Connecting, Reply, DataConnection, ServerConnect, Data };

    bool TimedOut(CURLcode code) const {
        return bound_.Overdue() || code == CURLE_OPERATION_TIMEDOUT || code == CURLE_FTP_ACCEPT_TIMEOUT;
    }

    // Bytes handed to the data socket that the other end has not taken yet; 0 when there is no data socket of ours.
    curl_off_t Unsent() const noexcept { return UnsentBytes(dataSocket_); }

    // What the data phase has moved: for an upload, what has left the data socket.
    curl_off_t Progress() const noexcept { return uploading_ && !handedAll_ ? moved_ - Unsent() : moved_; }

    // Runs between libcurl's steps, never inside a callback. While a paused upload drains, each byte that leaves is
    // progress of the data phase, which restarts its bound; once none is left, the upload goes on to its end. And a
    // download whose data has all come (its announced size, or the server's final reply is in) while the server
    // holds the data connection open is ended here, once the connection has been quiet for a while: the transfer is
    // over, though its end never comes. Gives how soon it wants to run again, or 0 for no wish of its own.
    long Tend() noexcept {
        if (draining_) {
            const curl_off_t progress = Progress();
            if (progress > drained_) {
                drained_ = progress;
                Await(Wait::Data);
            }
            if (Unsent() == 0) {
                curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
            }
            return kDrainLookMilliseconds;
        }
        if (uploading_ || dataEnded_ || dataSocket_ == CURL_SOCKET_BAD ||
            (wait_ != Wait::Data && wait_ != Wait::Reply)) {
            return 0;
        }
        const auto quiet = std::chrono::milliseconds(std::min(kQuietDataMilliseconds, timeouts_.stallSeconds * 500));
        if (WaitBound::Clock::now() - lastData_ < quiet) {
            return 100;
        }
        if ((expected_ >= 0 && moved_ >= expected_) || ControlHoldsReply()) {
            // libcurl reads the end of the data now, then the reply.
            ::shutdown(dataSocket_, SHUT_RD);
            dataEnded_ = true;
        }
        return 100;
    }

    // All the control connection has received, by the kernel's count; 0 when it cannot tell.
    std::uint64_t ControlBytesReceived() const noexcept {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (controlSocket_ == CURL_SOCKET_BAD ||
            ::getsockopt(controlSocket_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
            length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
            return 0;
        }
        return info.tcpi_bytes_received;
    }

    // The server has said something on the control connection that libcurl has not shown yet, during a transfer
    // only its reply to it: still in the socket, or read already into libcurl's own buffer along with the reply
    // before it (the 150 and the 226 of a short transfer often come in one piece), which only the count of what
    // arrived against what libcurl has shown can tell.
    bool ControlHoldsReply() const noexcept {
        int unread = 0;
        if (controlSocket_ == CURL_SOCKET_BAD || ::ioctl(controlSocket_, SIOCINQ, &unread) != 0 || unread > 0) {
            return unread > 0;
        }
        const std::uint64_t received = ControlBytesReceived();
        return received > controlReceivedBefore_ && received - controlReceivedBefore_ > controlShown_;
    }

    // In active mode the server connects to our data port, which every local user can see (in /proc/net/tcp) and
    // anyone who reaches this host can connect to first, to receive the file we send or to send one of theirs. Only
    // a connection from the address the control connection reached is taken (RFC 2577). A stranger who shares the
    // server's address (another user on the server's host, or anyone behind the same address translation) cannot be
    // told apart from the server by anything the connection carries: there this check cannot help.
    bool FromServer(curl_socket_t data) {
        sockaddr_storage server{};
        sockaddr_storage peer{};
        socklen_t serverLength = sizeof server;
        socklen_t peerLength = sizeof peer;
        if (controlSocket_ == CURL_SOCKET_BAD ||
            ::getpeername(controlSocket_, reinterpret_cast<sockaddr*>(&server), &serverLength) != 0 ||
            ::getpeername(data, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            SetLocalError("A data connection came in whose address could not be checked; it was refused.");
            return false;
        }
        const std::string serverAddress = AddressText(server);
        const std::string peerAddress = AddressText(peer);
        if (!serverAddress.empty() && peerAddress == serverAddress) {
            return true;
        }
        SetLocalError("A data connection from " + peerAddress + " was refused: only the server (" + serverAddress +
                      ") may open it.");
        return false;
    }

    // A numeric address, an IPv4 one in an IPv6 form shown as IPv4; empty for any other family.
    static std::string AddressText(const sockaddr_storage& address) {
        char text[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
            ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        } else if (address.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
            if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
                ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
            } else {
                ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
            }
        }
        return text;
    }

    // libcurl's account of a proxy's refusal ("Can't complete SOCKS5 connection to ... (4)") in our words, naming
    // what was asked for: libcurl names the address in the proxy's answer, which for SOCKS4A is the stand-in
    // 0.0.0.1, or nothing at all.
    std::string ProxyRefusal(const std::string& text) const {
        const std::size_t open = text.rfind(". (");
        const std::size_t close = open == std::string::npos ? open : text.find(')', open);
        if (text.rfind("Can't complete SOCKS", 0) != 0 || close == std::string::npos) {
            return {};
        }
        const std::string kind = text.substr(std::string("Can't complete ").size(), 6);
        std::string reason = kind + " reply " + text.substr(open + 3, close - open - 3);
        std::string rest = text.substr(close + 1);
        if (rest.rfind(", ", 0) == 0) {
            rest.erase(0, 2);
        }
        while (!rest.empty() && (rest.back() == '.' || rest.back() == ' ')) {
            rest.pop_back();
        }
        if (!rest.empty()) {
            reason += ": " + rest;
        }
        const bool data = wait_ == Wait::DataConnection;
        const std::string port = data ? dataPort_ : std::to_string(login_.port);
        return std::string("The proxy refused the ") + (data ? "data connection" : "connection") + " to " +
               login_.host + (port.empty() ? "" : " port " + port) + " (" + reason + ").";
    }

    // The port a 229 or 227 reply names, as text; empty when it names none.
    static std::string PassivePort(const std::string& reply) {
        const std::size_t open = reply.find('(');
        const std::size_t close = reply.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close <= open) {
            return {};
        }
        std::string inside = reply.substr(open + 1, close - open - 1);
        if (inside.rfind("|||", 0) == 0) {
            inside = inside.substr(3, inside.find('|', 3) - 3);
            return inside.find_first_not_of("0123456789") == std::string::npos ? inside : std::string();
        }
        const std::size_t last = inside.rfind(',');
        const std::size_t before = last == std::string::npos || last == 0 ? last : inside.rfind(',', last - 1);
        if (before == std::string::npos) {
            return {};
        }
        const long high = std::strtol(inside.c_str() + before + 1, nullptr, 10);
        const long low = std::strtol(inside.c_str() + last + 1, nullptr, 10);
        return std::to_string(high * 256 + low);
    }

    void Await(Wait wait) {
        if (wait == Wait::Data && wait_ != Wait::Data) {
            // The data phase begins: its speed is measured from here.
            speed_.Start(WaitBound::Clock::now(), Progress());
        }
        wait_ = wait;
        bound_.Begin(BoundSeconds());
    }

    // Once the server has answered the command that opens a transfer, or connected to our data port: the data, or
    // the final reply when every byte has moved already.
    void AwaitDataOrReply() {
        const bool over = uploading_ ? handedAll_ : expected_ >= 0 && moved_ >= expected_;
        Await(over ? Wait::Reply : Wait::Data);
    }

    long BoundSeconds() const {
        switch (wait_) {
        case Wait::Connecting:
        case Wait::DataConnection:
            return timeouts_.connectSeconds;
        case Wait::Reply:
        case Wait::ServerConnect:
            return timeouts_.responseSeconds;
        case Wait::Data:
            break;
        }
        return timeouts_.stallSeconds;
    }

    // How long the present wait may still last; at zero the operation is given up, as it is at once when a callback
    // failed or the program is ending. Never raises: it runs between libcurl's steps.
    long MillisecondsLeft() noexcept {
        if (callbackError_) {
            return 0;
        }
        if (wait_ == Wait::Data && bound_.MillisecondsLeft() > 0 && TooSlow()) {
            return 0;
        }
        return bound_.MillisecondsLeft();
    }

    // The speed floor of the data phase, over the stall bound.
    bool TooSlow() noexcept {
        if (!speed_.Below(WaitBound::Clock::now(), Progress(), timeouts_.stallSeconds)) {
            return false;
        }
        slow_ = true;
        bound_.RunOut(speed_.Over());
        return true;
    }

    // "Timed out after N s <what was awaited>.", N the whole seconds this wait has really lasted.
    std::string TimeoutLine() const {
        const long long seconds = bound_.WaitedSeconds();
        if (slow_) {
            return "Timed out after " + std::to_string(seconds) + " s: the transfer moved fewer than " +
                   std::to_string(kFloorBytesPerSecond * seconds) + " bytes in " + std::to_string(seconds) + " s.";
        }
        const std::string through = Passive() ? " through the proxy" : "";
        std::string what;
        switch (wait_) {
        case Wait::Connecting:
            what = "connecting to " + Peer() + through;
            break;
        case Wait::Reply:
            what = "waiting for the server's reply to " + command_;
            break;
        case Wait::DataConnection:
            what = "opening the data connection" + through;
            break;
        case Wait::ServerConnect:
            what = "waiting for the server to connect to the client's data port (active mode)";
            break;
        case Wait::Data:
            what = "without data moving: the transfer stalled";
            break;
        }
        return "Timed out after " + std::to_string(seconds) + " s " + what + ".";
    }

    std::string Cause(CURLcode code) const {
        switch (code) {
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            if (!replyTooLong_.empty()) {
                // The connection was fine; the server's reply went past what libcurl takes of one.
                return "The server's reply was too long (" + replyTooLong_ + ").";
            }
            return std::string("Connection lost: ") + curl_easy_strerror(code) + ".";
        case CURLE_PARTIAL_FILE:
            return "Partial file: the transfer ended early.";
        default:
            break;
        }
        // libcurl keeps the first failure it reports in the error buffer and never overwrites it; a report it makes
        // on the way of a transfer that then goes on (7.88 makes one on every active-mode data connection) is no
        // cause.
        if (errorBuffer_[0] != '\0' && !errorStale_) {
            return AsTyped(errorBuffer_);
        }
        return curl_easy_strerror(code);
    }

    // libcurl's text with each host as the user typed it: libcurl shows a host in its URL form, a "%" in it
    // escaped.
    std::string AsTyped(std::string text) const {
        for (const auto& [shown, typed] : shownHosts_) {
            if (shown.empty() || shown == typed || shown == "[" + typed + "]") {
                continue;
            }
            for (std::size_t at = text.find(shown); at != std::string::npos; at = text.find(shown, at + typed.size())) {
                text.replace(at, shown.size(), typed);
            }
        }
        return text;
    }

    // Called by libcurl at every step, and once a second while it waits inside a step of its own (the reply at the
    // end of a transfer): there, giving up means shutting the control connection down, so that the session, which
    // now has a reply on its way, is not taken for an open one.
    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
        auto* self = static_cast<Session*>(user);
        if (self->MillisecondsLeft() > 0) {
            return 0;
        }
        self->Abandon();
        if (self->controlSocket_ != CURL_SOCKET_BAD) {
            ::shutdown(self->controlSocket_, SHUT_RDWR);
        }
        return 1;
    }

    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) noexcept {
        auto* self = static_cast<Session*>(user);
        // A debug callback must answer 0; a failure here ends the operation at the next check of its bounds.
        return GuardedCallback(self->callbackError_, 0, [&] {
            self->Note(type, data, size);
            return 0;
        });
    }

    // Follows the conversation: the waits it goes through, the replies, and the connection events worth a line.
    void Note(curl_infotype type, const char* data, size_t size) {
        if (type == CURLINFO_TEXT && errorBuffer_[0] != '\0') {
            // libcurl writes the error buffer just before it reports the same text here.
            errorNoted_ = true;
        } else if (type != CURLINFO_TEXT) {
            errorStale_ = errorNoted_;
        }
        if (type == CURLINFO_DATA_IN || type == CURLINFO_DATA_OUT) {
            moved_ += static_cast<curl_off_t>(size);
            lastData_ = WaitBound::Clock::now();
            // Once all of it has moved, the server is to end the transfer and reply.
            AwaitDataOrReply();
            return;
        }
        if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) {
            return;
        }
        if (type == CURLINFO_HEADER_IN) {
            controlShown_ += size;
        }
        std::string text(data, size);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (type == CURLINFO_HEADER_OUT) {
            command_ = text.substr(0, text.find(' '));
            lastReply_.clear();
            lastReplyCode_ = 0;
            Await(Wait::Reply);
        } else if (type == CURLINFO_TEXT) {
            text.erase(0, text.find_first_not_of(' '));
            if (text.rfind("Re-using existing connection", 0) == 0) {
                reused_ = true;
            }
            if (text.rfind("Remembering we are in dir", 0) == 0) {
                // libcurl says this as it ends a transfer whose data is over, before it closes the data connection
                // and reads the final reply.
                dataSocket_ = CURL_SOCKET_BAD;
                if (wait_ == Wait::Data) {
                    Await(Wait::Reply);
                }
            }
            // libcurl keeps only its first failure in the error buffer (often one it went on from); these two are
            // known by their words.
            if (proxyRefusal_.empty()) {
                // The first refusal is the cause: libcurl may go on (EPSV refused, then PASV) and end on another.
                proxyRefusal_ = ProxyRefusal(text);
            }
            if (text.rfind("Too large response headers", 0) == 0) {
                replyTooLong_ = text;
            }
            if (IsStatusText(text) && status_ != nullptr && *status_) {
                try {
                    (*status_)(AsTyped(text));
                } catch (...) {
                    // A status line that cannot be shown must not break the transfer.
                }
            }
        } else if (text.size() >= 3 && std::isdigit(static_cast<unsigned char>(text[0])) &&
                   std::isdigit(static_cast<unsigned char>(text[1])) &&
                   std::isdigit(static_cast<unsigned char>(text[2])) && (text.size() == 3 || text[3] == ' ')) {
            // Each reply line arrives whole; a line "NNN text" ends a reply, "NNN-text" continues one.
            lastReply_ = text;
            lastReplyCode_ = std::stol(text.substr(0, 3));
            if (lastReplyCode_ < 200) {
                // A preliminary reply opens the transfer on the data connection, which in active mode the server
                // is yet to connect to our port.
                if (!Passive() && !accepted_) {
                    Await(Wait::ServerConnect);
                } else {
                    AwaitDataOrReply();
                }
            } else if ((command_ == "EPSV" && lastReplyCode_ == 229) || (command_ == "PASV" && lastReplyCode_ == 227)) {
                // libcurl now connects to the port the server named (through the proxy) before its next command.
                dataPort_ = PassivePort(text);
                Await(Wait::DataConnection);
            }
            if (command_ == "SIZE" && lastReplyCode_ == 213) {
                announcedSize_ = ParseSize(text.substr(3));
                if (expected_ < 0) {
                    expected_ = announcedSize_;
                }
            }
        }
    }

    // A transfer on an open session may open data connections only. Should libcurl find the control connection
    // gone and go to open a new one, it would log in again in the login folder and run the command there: that
    // socket is refused, and the operation fails as a lost session.
    static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
        auto* self = static_cast<Session*>(user);
        if (self->use_ == Use::Existing && !self->reused_) {
            self->sessionLost_ = true;
            return CURL_SOCKET_BAD;
        }
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    // A data connection: in active mode the server's connection to our data port, accepted only from the server;
    // through a proxy, ours to it (the only connection a transfer on an open session makes).
    static int OnSocketOptions(void* user, curl_socket_t socket, curlsocktype purpose) noexcept {
        auto* self = static_cast<Session*>(user);
        return GuardedCallback(self->callbackError_, static_cast<int>(CURL_SOCKOPT_ERROR), [&] {
            if (purpose == CURLSOCKTYPE_ACCEPT) {
                if (!self->FromServer(socket)) {
                    // libcurl closes it, and the transfer fails.
                    return static_cast<int>(CURL_SOCKOPT_ERROR);
                }
                self->accepted_ = true;
                self->dataSocket_ = socket;
                if (self->wait_ == Wait::ServerConnect) {
                    self->AwaitDataOrReply();
                }
            } else if (self->use_ == Use::Existing) {
                self->dataSocket_ = socket;
            }
            return static_cast<int>(CURL_SOCKOPT_OK);
        });
    }

    FtpLogin login_;
    FtpTimeouts timeouts_;
    const StatusHandler* status_;
    std::string baseUrl_;
    std::string proxyUrl_;
    // The multi handle's connection cache holds the session between operations; it goes after the easy handle,
    // closing the session with QUIT.
    CurlMultiPtr multi_;
    CurlEasyPtr easy_;

    Use use_ = Use::Login;
    curl_socket_t controlSocket_ = CURL_SOCKET_BAD;
    bool reused_ = false;
    bool sessionLost_ = false;
    std::string lastReply_;
    long lastReplyCode_ = 0;
    std::string localError_;
    std::exception_ptr callbackError_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    // libcurl has written the error buffer; the transfer went on afterwards.
    bool errorNoted_ = false;
    bool errorStale_ = false;
    // The last command sent.
    std::string command_;
    curl_off_t announcedSize_ = -1;
    curl_off_t expected_ = -1;
    curl_off_t moved_ = 0;
    Wait wait_ = Wait::Connecting;
    WaitBound bound_;
    SpeedFloor speed_;
    // The data phase fell below the speed floor.
    bool slow_ = false;
    // In active mode: the server has connected to our data port.
    bool accepted_ = false;
    bool abandoned_ = false;
    // The data connection while libcurl holds it; CURL_SOCKET_BAD before and after.
    curl_socket_t dataSocket_ = CURL_SOCKET_BAD;
    bool uploading_ = false;
    // An upload's end is held back while its bytes leave the data socket (StillLeaving); what had left at the last
    // look; the end given to libcurl.
    bool draining_ = false;
    curl_off_t drained_ = 0;
    bool handedAll_ = false;
    // The download's data connection was ended by us (Tend); when data last moved.
    bool dataEnded_ = false;
    WaitBound::Clock::time_point lastData_;
    // What the control connection had received when the operation began, and the reply lines libcurl has shown
    // since, in bytes.
    std::uint64_t controlReceivedBefore_ = 0;
    std::uint64_t controlShown_ = 0;
    // The port of the passive data connection, as the server named it.
    std::string dataPort_;
    // The first proxy refusal libcurl reported in this operation, in our words; its report of a reply too long.
    std::string proxyRefusal_;
    std::string replyTooLong_;
    // Each host as libcurl shows it, and as it was typed.
    std::vector<std::pair<std::string, std::string>> shownHosts_;
};

FtpClient::FtpClient() {
    EnsureCurlGlobalInit();
}

// Closes the session without a status line: whatever the handler reports to may be gone already.
FtpClient::~FtpClient() = default;

void FtpClient::SetStatusHandler(StatusHandler handler) {
    statusHandler_ = std::move(handler);
}

void FtpClient::SetTimeouts(const FtpTimeouts& timeouts) {
    timeouts_ = timeouts;
}

bool FtpClient::PassiveMode() const {
    return session_ && session_->Passive();
}

void FtpClient::Connect(const FtpLogin& login) {
    Disconnect();
    auto session = std::make_unique<Session>(login, timeouts_, &statusHandler_);
    session->Prepare(Session::Use::Login, "");
    session->Set(CURLOPT_NOBODY, 1L);
    const CURLcode code = session->Perform();
    if (code != CURLE_OK) {
        // A login that failed leaves nothing worth a QUIT.
        session->Abandon();
        throw session->Failure(code);
    }
    session_ = std::move(session);
}

bool FtpClient::Connected() {
    if (!session_) {
        return false;
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(session_->Handle(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD) {
        // Between commands the server has nothing to say; anything readable is its "421" farewell or the end of
        // the connection.
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, 0) == 0) {
            return true;
        }
    }
    const std::string peer = session_->Peer();
    session_.reset();
    Status("Connection to " + peer + " lost");
    return false;
}

void FtpClient::Disconnect() {
    if (!session_) {
        return;
    }
    if (TerminationRequested()) {
        // No wait for the reply to QUIT either when the program is ending.
        session_->Abandon();
    }
    const std::string peer = session_->Peer();
    // Ending the handle sends QUIT on an open control connection and closes it; libcurl reports nothing then.
    session_.reset();
    Status("Disconnected from " + peer);
}

void FtpClient::Fail(int curlCode) {
    const auto code = static_cast<CURLcode>(curlCode);
    const EFtpError error = session_->Failure(code);
    if (session_->TimedOutOrStopped(code)) {
        // The server may still answer what was given up: the session is no longer in step, and goes.
        const std::string peer = session_->Peer();
        session_->Abandon();
        session_.reset();
        Status("Connection to " + peer + " dropped");
    }
    throw error;
}

void FtpClient::Status(const std::string& text) {
    if (statusHandler_) {
        try {
            statusHandler_(text);
        } catch (...) {
            // Ending a session never fails for want of a status line.
        }
    }
}

void FtpClient::ChangeDir(const std::string& folder) {
    CheckName("folder name", folder);
    try {
        CommandExpecting250("CWD " + folder, "The server did not change the folder.");
    } catch (const EFtpError& error) {
        if (error.ReplyCode() == 0) {
            throw;
        }
        // The server's words name no folder; the user wants to know which one it refused.
        throw EFtpError("The server refused the folder \"" + folder + "\": " + error.Message(), error.CurlCode(),
                        error.ReplyCode());
    }
}

void FtpClient::Delete(const std::string& remoteName) {
    CheckName("file name", remoteName);
    CommandExpecting250("DELE " + remoteName, "The server did not delete the file.");
}

void FtpClient::CommandExpecting250(const std::string& command, const std::string& refusal) {
    if (!Connected()) {
        throw EFtpError("Not connected.");
    }
    CurlSlistPtr quote;
    // "*" keeps the session when the server refuses the command; the reply code decides.
    AppendCurlSlist(quote, "*" + command);
    session_->Prepare(Session::Use::Existing, "");
    session_->Set(CURLOPT_NOBODY, 1L);
    session_->Set(CURLOPT_QUOTE, quote.get());
    const CURLcode code = session_->Perform();
    if (code != CURLE_OK) {
        Fail(code);
    }
    if (session_->LastReplyCode() != 250) {
        throw EFtpError(session_->LastReply().empty() ? refusal : session_->LastReply(), 0, session_->LastReplyCode());
    }
}

namespace {

// What the transfer callbacks share: a failure of ours, and where an exception waits for the caller.
struct CallbackSink {
    std::string error;
    std::exception_ptr* kept = nullptr;
};

struct UploadSource : CallbackSink {
    TFileStream* file = nullptr;
    // At the end of the file: whether bytes handed over still wait to leave the data socket.
    std::function<bool()> stillLeaving;
};

struct DownloadTarget : CallbackSink {
    TFileStream* file = nullptr;
    // The size the server announced, -1 until it did (or when it did not); the most to take without one.
    std::function<curl_off_t()> announced;
    std::int64_t unannouncedLimit = -1;
    curl_off_t received = 0;

    // A server that sends more than it announced, or without end, would fill the disk: the transfer stops at the
    // first byte too many.
    bool WithinBound(size_t more) {
        received += static_cast<curl_off_t>(more);
        const curl_off_t size = announced();
        if (size >= 0 && received > size) {
            error = "The server sent more than the " + std::to_string(size) + " bytes it announced.";
            return false;
        }
        if (size < 0 && unannouncedLimit >= 0 && received > unannouncedLimit) {
            error = "The server announced no size and sent more than " + std::to_string(unannouncedLimit) +
                    " bytes, the most this file may have.";
            return false;
        }
        return true;
    }
};

struct ListingSink : CallbackSink {
    std::string text;
    std::size_t limit = 0;
};

} // namespace

void FtpClient::Put(int file, std::int64_t length, const std::string& shown, const std::string& remoteName,
                    bool append) {
    CheckName("file name", remoteName);
    if (!Connected()) {
        throw EFtpError("Not connected.");
    }
    TFileStream local(file, shown);
    session_->Prepare(Session::Use::Existing, remoteName);
    UploadSource source;
    source.kept = &session_->CallbackError();
    source.file = &local;
    Session* session = session_.get();
    source.stillLeaving = [session] { return session->StillLeaving(); };
    auto read = [](char* buffer, size_t size, size_t count, void* user) noexcept -> size_t {
        auto* src = static_cast<UploadSource*>(user);
        return GuardedCallback(*src->kept, static_cast<size_t>(CURL_READFUNC_ABORT), [&]() -> size_t {
            const std::size_t got = src->file->Read(buffer, size * count);
            if (src->file->LastError() != 0) {
                src->error = "Cannot read \"" + src->file->FileName() + "\": " + ErrnoText(src->file->LastError());
                return CURL_READFUNC_ABORT;
            }
            if (got == 0 && src->stillLeaving()) {
                return CURL_READFUNC_PAUSE;
            }
            return got;
        });
    };
    session_->BeginUpload();
    session_->Set(CURLOPT_UPLOAD, 1L);
    session_->Set(CURLOPT_APPEND, append ? 1L : 0L);
    // No size given: libcurl would end the upload at that many bytes without asking for the end of the file, where
    // the end is held back until the bytes have left (StillLeaving), and a file that grew meanwhile would pass.
    session_->Set(CURLOPT_READFUNCTION, static_cast<curl_read_callback>(read));
    session_->Set(CURLOPT_READDATA, &source);
    const CURLcode code = session_->Perform();
    if (!source.error.empty()) {
        session_->SetLocalError(source.error);
    }
    if (code != CURLE_OK) {
        Fail(code);
    }
    curl_off_t sent = 0;
    curl_easy_getinfo(session_->Handle(), CURLINFO_SIZE_UPLOAD_T, &sent);
    if (sent != static_cast<curl_off_t>(length)) {
        // The file changed size while it was sent: what the server holds is not the file.
        throw EFtpError("\"" + shown + "\" changed while it was sent.");
    }
}

void FtpClient::Get(const std::string& remoteName, int file, const std::string& shown, std::int64_t unannouncedLimit) {
    CheckName("file name", remoteName);
    if (!Connected()) {
        throw EFtpError("Not connected.");
    }
    TFileStream local(file, shown);
    try {
        local.SetSize(0);
        local.SetPosition(0);
    } catch (const std::exception& error) {
        throw EFtpError(error.what());
    }

    // libcurl would stop reading at the size the server gives and call a file that is longer than that complete.
    // The size is asked for here instead ("*": a server without SIZE is no failure), the data is read to its end,
    // and the two must agree.
    CurlSlistPtr sizeQuery;
    AppendCurlSlist(sizeQuery, "*SIZE " + remoteName);
    session_->Prepare(Session::Use::Existing, remoteName);
    DownloadTarget target;
    target.kept = &session_->CallbackError();
    target.file = &local;
    const Session* session = session_.get();
    target.announced = [session] { return session->AnnouncedSize(); };
    target.unannouncedLimit = unannouncedLimit;
    auto write = [](char* data, size_t size, size_t count, void* user) noexcept -> size_t {
        auto* t = static_cast<DownloadTarget*>(user);
        return GuardedCallback(*t->kept, size_t{0}, [&]() -> size_t {
            const size_t total = size * count;
            if (!t->WithinBound(total)) {
                return 0;
            }
            if (t->file->Write(data, total) != total) {
                t->error = "Cannot write \"" + t->file->FileName() + "\": " + ErrnoText(t->file->LastError());
                return 0;
            }
            return total;
        });
    };
    session_->Set(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    session_->Set(CURLOPT_PREQUOTE, sizeQuery.get());
    session_->Set(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(write));
    session_->Set(CURLOPT_WRITEDATA, &target);
    CURLcode code = session_->Perform();
    curl_off_t received = 0;
    curl_easy_getinfo(session_->Handle(), CURLINFO_SIZE_DOWNLOAD_T, &received);
    const curl_off_t announced = session_->AnnouncedSize();
    if (code == CURLE_OK && announced >= 0 && received != announced) {
        session_->SetLocalError(received < announced
                                    ? "Partial file: received " + std::to_string(received) + " of the " +
                                          std::to_string(announced) + " bytes the server announced."
                                    : "The server sent " + std::to_string(received) + " bytes where it announced " +
                                          std::to_string(announced) + ".");
        code = CURLE_PARTIAL_FILE;
    }
    if (!target.error.empty()) {
        session_->SetLocalError(target.error);
    }
    if (code != CURLE_OK) {
        // Half a file would pass for the whole one.
        try {
            local.SetSize(0);
        } catch (const std::exception&) {
        }
        Fail(code);
    }
}

std::vector<std::string> FtpClient::List(const std::string& mask, std::size_t limit) {
    CheckName("mask", mask);
    if (!Connected()) {
        throw EFtpError("Not connected.");
    }
    session_->Prepare(Session::Use::Existing, "");
    ListingSink sink;
    sink.kept = &session_->CallbackError();
    sink.limit = limit;
    auto write = [](char* data, size_t size, size_t count, void* user) noexcept -> size_t {
        auto* s = static_cast<ListingSink*>(user);
        return GuardedCallback(*s->kept, size_t{0}, [&]() -> size_t {
            const size_t total = size * count;
            if (s->text.size() + total > s->limit) {
                s->error = "The server's name list is longer than " + std::to_string(s->limit) + " bytes.";
                return 0;
            }
            s->text.append(data, total);
            return total;
        });
    };
    session_->Set(CURLOPT_DIRLISTONLY, 1L);
    session_->Set(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(write));
    session_->Set(CURLOPT_WRITEDATA, &sink);
    const CURLcode code = session_->Perform();
    if (!sink.error.empty()) {
        session_->SetLocalError(sink.error);
    }
    if (code != CURLE_OK) {
        Fail(code);
    }

    const std::string pattern = mask.empty() ? "*" : mask;
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < sink.text.size()) {
        std::size_t end = sink.text.find('\n', start);
        if (end == std::string::npos) {
            end = sink.text.size();
        }
        std::string name = sink.text.substr(start, end - start);
        if (!name.empty() && name.back() == '\r') {
            name.pop_back();
        }
        if (!name.empty() && ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
            names.push_back(std::move(name));
        }
        start = end + 1;
    }
    return names;
}
