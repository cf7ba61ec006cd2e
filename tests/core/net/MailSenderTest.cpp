/*
 * Tests how MailSender composes a report mail and sends it over SMTP, using the local SmtpServer
 * from support/Servers. The ComposeMail tests check the composed text directly: CR LF line ends,
 * header contents, encoded words for names and subjects that are not plain, and folding at 78
 * characters. The SendMail tests start an SmtpServer shaped by SmtpServerOptions, send through a
 * MailServer built by ServerOf, then check the outcome and the server's recorded Commands() and
 * Mails(). The helpers below split raw text at CR LF into header lines and body so that tests can
 * compare whole lines. Timing cases measure steady_clock spans against the connect and reply
 * bounds, and the signal case runs in a death-test child that reports through its exit code.
 */
#include "core/net/MailSender.h"

#include "platform/TerminationSignals.h"

#include "support/EventLoop.h"
#include "support/Servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <random>
#include <thread>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Lines of log-like text, CR LF ended, about `size` bytes in all.
std::string RandomText(std::size_t size, std::mt19937& random) {
    // Appends whole lines until the size is reached, so the result can overrun `size` by up to one
    // line, and a size of 0 gives an empty string.
    std::string text;
    while (text.size() < size) {
        text += "08.12.2026 10:00:00 Sending file... /home/ann/" + std::to_string(random()) + ".zip\r\n";
    }
    return text;
}

// Splits only at CR LF pairs, so a bare LF stays inside a line; "a\r\n\r\nb" gives "a", "", "b",
// text ending in CR LF gives no trailing empty element, and empty text gives no lines.
std::vector<std::string> SplitCrLf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < text.size()) {
                lines.push_back(text.substr(start));
            }
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        // Skips both bytes of the CR LF.
        start = end + 2;
    }
}

// The header block of a message: its lines up to the first empty one.
std::vector<std::string> Headers(const std::string& message) {
    std::vector<std::string> headers;
    // Folded continuation lines come back as lines of their own, so a length check over these
    // headers covers every physical line.
    for (const std::string& line : SplitCrLf(message)) {
        if (line.empty()) {
            break;
        }
        headers.push_back(line);
    }
    return headers;
}

std::string Body(const std::string& message) {
    // The first blank line ends the headers, so a body that itself starts with CR LF keeps it:
    // "H\r\n\r\n\r\nx" gives "\r\nx". Text without a blank line has no body.
    const std::size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? "" : message.substr(end + 4);
}

bool HasHeaderStartingWith(const std::vector<std::string>& headers, const std::string& prefix) {
    // Checks for a prefix: rfind starting at position 0 can only match at 0.
    return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) { return h.rfind(prefix, 0) == 0; });
}

// Fixed report whose body starts with an empty line, has a line beginning with a dot, and ends
// without CR LF on "..", so tests can check each of these after composing and after transfer.
MailMessage Report() {
    MailMessage message;
    message.fromName = "Backup Robot";
    message.fromAddress = "robot@example.test";
    message.recipient = "admin@example.test";
    message.subject = "FTP backup message";
    message.body = "\r\n08.12.2026 10:00:00 Task Done.\r\n.hidden line starts with a dot\r\n"
                   "08.12.2026 10:00:01 Sending report..";
    return message;
}

// The 10 s and 20 s bounds leave room for any normal exchange, so only tests that lower them test
// timeouts. User, password and authenticate stay at MailServer's defaults.
MailServer ServerOf(const SmtpServer& smtp) {
    MailServer server;
    server.host = smtp.Host();
    server.port = smtp.Port();
    server.connectSeconds = 10;
    server.responseSeconds = 20;
    return server;
}

TEST(ComposeMail, WritesEveryHeaderAndCrLfLines) {
    const std::string text = ComposeMail(Report(), 0);
    // The first LF must come right after the first CR, so the first line ends in CR LF. The loop
    // below then checks every other LF.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            // Guards the text[i - 1] read below when the text starts with an LF.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(text[i - 1], '\r') << "bare LF at " << i;
        }
    }
    const auto headers = Headers(text);
    EXPECT_THAT(headers, Contains("From: \"Backup Robot\" <robot@example.test>"));
    EXPECT_THAT(headers, Contains("Sender: \"Backup Robot\" <robot@example.test>"));
    EXPECT_THAT(headers, Contains("To: <admin@example.test>"));
    EXPECT_THAT(headers, Contains("Subject: FTP backup message"));
    EXPECT_THAT(headers, Contains("Content-Transfer-Encoding: 7bit"));
    EXPECT_TRUE(HasHeaderStartingWith(headers, "Message-ID: <"));
    // The date in the mail's own format, never in the user's language.
    const auto date =
        std::find_if(headers.begin(), headers.end(), [](const std::string& h) { return h.rfind("Date: ", 0) == 0; });
    ASSERT_NE(date, headers.end());
    // English day and month names with a numeric zone offset. A name in another language fails the
    // letter classes or the day list.
    EXPECT_THAT(*date, ::testing::MatchesRegex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                               "[0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}"));
    // The composed body is the input plus one closing CR LF, with the dot line left as typed in
    // the composed text.
    EXPECT_EQ(Body(text), "\r\n08.12.2026 10:00:00 Task Done.\r\n.hidden line starts with a dot\r\n"
                          "08.12.2026 10:00:01 Sending report..\r\n");
}

TEST(ComposeMail, KeepsHeadersWholeWhateverTheTexts) {
    MailMessage message = Report();
    // Names and subjects carrying CR LF followed by header-like text must not produce a header
    // line of their own.
    message.fromName = "Zo\xC3\xAB \"the\" admin\r\nBcc: victim@example.test";
    message.subject = "Sicherung \xC3\xBC\x62\x65r alles\r\nX-Injected: yes";
    // A bare LF, a line of 1200 characters, an equals sign and a trailing blank in the body all
    // need quoted-printable.
    message.body = "Pfad /home/j\xC3\xBCrgen/a.txt\n" + std::string(1200, 'x') + "\nlast=1 ";
    const std::string text = ComposeMail(message, 0);
    const auto headers = Headers(text);
    EXPECT_FALSE(HasHeaderStartingWith(headers, "Bcc:"));
    EXPECT_FALSE(HasHeaderStartingWith(headers, "X-Injected:"));
    EXPECT_TRUE(HasHeaderStartingWith(headers, "From: =?UTF-8?B?"));
    // The subject's line break stays inside the single encoded word and never ends the header
    // line.
    EXPECT_THAT(headers, Contains("Subject: =?UTF-8?B?U2ljaGVydW5nIMO8YmVyIGFsbGVzDQpYLUluamVjdGVkOiB5ZXM=?="));
    EXPECT_THAT(headers, Contains("Content-Transfer-Encoding: quoted-printable"));
    // Every line, header or body, stays within 78 characters and 7-bit, so the 1200-character body
    // line must be split by soft line breaks.
    for (const std::string& line : SplitCrLf(text)) {
        EXPECT_LE(line.size(), 78u);
        for (unsigned char c : line) {
            EXPECT_LT(c, 0x7F) << line;
        }
    }
    EXPECT_THAT(Body(text), HasSubstr("Pfad /home/j=C3=BCrgen/a.txt\r\n"));
    // "last=1 " becomes "last=3D1=20": the equals sign is escaped, and so is the blank at the line
    // end.
    EXPECT_THAT(Body(text), HasSubstr("last=3D1=20\r\n"));
}

// The text of a From header as a reader gets it back: unfolded, its encoded words decoded, its quoted name unquoted.
std::string NameIn(std::string header) {
    // Searches from the start again after each erase. Removing only the CR LF keeps the blank that
    // begins the continuation line.
    for (std::size_t at = header.find("\r\n "); at != std::string::npos; at = header.find("\r\n ")) {
        header.erase(at, 2);
    }
    // Drops the field name and ": ".
    header.erase(0, header.find(": ") + 2);
    // Drops the address from its last " <" on, so a name holding " <" itself still keeps all its
    // text.
    header.erase(header.rfind(" <"));
    if (header.rfind("\"", 0) == 0) {
        std::string name;
        // Skips the opening and closing quote, and a backslash takes the next character literally:
        // "\"a\\\"b\"" gives a"b.
        for (std::size_t i = 1; i + 1 < header.size(); ++i) {
            if (header[i] == '\\') {
                ++i;
            }
            name += header[i];
        }
        return name;
    }
    std::string name;
    // Otherwise the name is the concatenated payloads of its UTF-8 base64 encoded words, and
    // anything between the words is ignored.
    for (std::size_t at = header.find("=?UTF-8?B?"); at != std::string::npos; at = header.find("=?UTF-8?B?", at)) {
        const std::size_t end = header.find("?=", at + 10);
        name += QByteArray::fromBase64(QByteArray::fromStdString(header.substr(at + 10, end - at - 10))).toStdString();
        at = end + 2;
    }
    return name;
}

// Names and subjects of any length keep every header line within 78 characters (servers refuse lines past 998) and
// read back as they were: a sweep of lengths, with quotes, backslashes, blanks and non-ASCII letters.
TEST(ComposeMail, FoldsLongHeaderLinesAndTheyReadBackAsTyped) {
    // Fixed seed, so each run sweeps the same names.
    std::mt19937 random(34);
    const std::vector<std::string> alphabet = {"a", "Z", "0", " ", "\"", "\\", "'",        "(",           "<",
                                               "@", ",", ";", ":", ".",  "[",  "\xC3\xA4", "\xE2\x82\xAC"};
    for (int round = 0; round < 200; ++round) {
        // Rounds 0 to 99 cover every length from 0 to 99, then 100 random lengths below 2000.
        // Multi-byte alphabet entries can push a name a few bytes past its length.
        const std::size_t length = round < 100 ? static_cast<std::size_t>(round) : random() % 2000;
        std::string name;
        while (name.size() < length) {
            name += alphabet[random() % alphabet.size()];
        }
        MailMessage message = Report();
        message.fromName = name;
        // Even rounds also use the name as the subject, so subject folding gets the same sweep.
        message.subject = round % 2 == 0 ? name : "FTP backup message";
        const std::string text = ComposeMail(message, 0);
        for (const std::string& line : Headers(text)) {
            EXPECT_LE(line.size(), 78u) << "a name of " << name.size() << " bytes: " << line;
        }
        // The From header runs up to the Sender header, folded continuation lines included.
        const std::size_t start = text.find("From: ");
        const std::size_t end = text.find("\r\nSender: ");
        ASSERT_NE(end, std::string::npos);
        // An empty name is checked only for line length.
        if (!name.empty()) {
            EXPECT_EQ(NameIn(text.substr(start, end - start)), name);
        }
    }
}

TEST(SendMail, WithoutAuthenticationNoCredentialsAreSent) {
    SmtpServerOptions options;
    options.authUser = "robot";
    options.authPassword = "secret";
    SmtpServer smtp(options);
    // The default SmtpServer listens on port 25.
    ASSERT_EQ(smtp.Port(), 25);

    MailServer server = ServerOf(smtp);
    server.user = "robot"; // present in the settings, but authentication is off
    server.password = "secret";
    // The server would take these credentials, so no AUTH command and an unauthenticated mail show
    // that authenticate alone decides whether to log in.
    const MailOutcome outcome = SendMail(server, Report());
    ASSERT_TRUE(outcome.Sent()) << outcome.message;

    for (const std::string& command : smtp.Commands()) {
        EXPECT_NE(command.rfind("AUTH", 0), 0u) << command;
    }
    const auto mails = smtp.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mailFrom, "robot@example.test");
    EXPECT_THAT(mails[0].recipients, ElementsAre("admin@example.test"));
    EXPECT_FALSE(mails[0].authenticated);
    const auto headers = Headers(mails[0].data);
    EXPECT_THAT(headers, Contains("From: \"Backup Robot\" <robot@example.test>"));
    EXPECT_THAT(headers, Contains("Sender: \"Backup Robot\" <robot@example.test>"));
    EXPECT_THAT(headers, Contains("To: <admin@example.test>"));
    EXPECT_THAT(headers, Contains("Subject: FTP backup message"));
    // The line with a leading dot survives the transfer; the last line is the last of the report.
    const auto body = SplitCrLf(Body(mails[0].data));
    // The dot line arrives exactly as typed, so the DATA transfer leaves it intact end to end.
    EXPECT_THAT(body, ElementsAre("", "08.12.2026 10:00:00 Task Done.", ".hidden line starts with a dot",
                                  "08.12.2026 10:00:01 Sending report.."));
}

TEST(SendMail, AuthLoginWhenAsked) {
    SmtpServerOptions options;
    options.authUser = "robot";
    options.authPassword = "s3cret pass";
    SmtpServer smtp(options);
    MailServer server = ServerOf(smtp);
    server.authenticate = true;
    server.user = "robot";
    server.password = "s3cret pass";
    const MailOutcome outcome = SendMail(server, Report());
    ASSERT_TRUE(outcome.Sent()) << outcome.message;
    EXPECT_THAT(smtp.Commands(), Contains("AUTH LOGIN"));
    ASSERT_EQ(smtp.Mails().size(), 1u);
    EXPECT_TRUE(smtp.Mails()[0].authenticated);

    // A wrong password gives LoginRefused with the server's 535, and no second mail is stored.
    server.password = "wrong";
    const MailOutcome refused = SendMail(server, Report());
    EXPECT_EQ(refused.result, MailResult::LoginRefused);
    EXPECT_EQ(refused.replyCode, 535);
    EXPECT_EQ(smtp.Mails().size(), 1u);
}

TEST(SendMail, AuthenticationAskedOfAServerWithoutItIsALoginFailure) {
    SmtpServer smtp;
    MailServer server = ServerOf(smtp);
    server.authenticate = true;
    server.user = "robot";
    server.password = "secret";
    // Without authUser options the server offers no login. Asking for one must fail rather than
    // fall back to sending unauthenticated.
    EXPECT_EQ(SendMail(server, Report()).result, MailResult::LoginRefused);
    EXPECT_TRUE(smtp.Mails().empty());
}

TEST(SendMail, RefusalsAreToldApart) {
    SmtpServerOptions options;
    options.refusedRecipients = {"nobody@example.test"};
    options.refusedSenders = {"spammer@example.test"};
    SmtpServer smtp(options);
    const MailServer server = ServerOf(smtp);

    MailMessage message = Report();
    message.recipient = "nobody@example.test";
    MailOutcome outcome = SendMail(server, message);
    // A refused recipient (550) and a refused sender (553) share one result, and replyCode tells
    // them apart.
    EXPECT_EQ(outcome.result, MailResult::AddressRefused);
    EXPECT_EQ(outcome.replyCode, 550);

    message = Report();
    message.fromAddress = "spammer@example.test";
    outcome = SendMail(server, message);
    EXPECT_EQ(outcome.result, MailResult::AddressRefused);
    EXPECT_EQ(outcome.replyCode, 553);
    EXPECT_TRUE(smtp.Mails().empty());

    // An address that would carry a command of its own never reaches the server.
    message = Report();
    // A recipient holding CR LF and a second RCPT command, or an empty one, is refused by SendMail
    // itself. The check below confirms the extra address never reaches the server.
    message.recipient = "admin@example.test>\r\nRCPT TO:<other@example.test";
    EXPECT_EQ(SendMail(server, message).result, MailResult::AddressRefused);
    message.recipient = "";
    EXPECT_EQ(SendMail(server, message).result, MailResult::AddressRefused);
    EXPECT_THAT(smtp.Commands(), Not(Contains(HasSubstr("other@example.test"))));

    SmtpServerOptions strict;
    // A server that refuses DATA gives MessageRefused with 554.
    strict.refuseData = true;
    SmtpServer refusing(strict);
    outcome = SendMail(ServerOf(refusing), Report());
    EXPECT_EQ(outcome.result, MailResult::MessageRefused);
    EXPECT_EQ(outcome.replyCode, 554);
}

TEST(SendMail, EachStepOfTheLoginHasItsOwnBound) {
    // Slower in all than the connect bound, each step within its own: the greeting within the connect bound, the
    // replies to EHLO and AUTH within the reply bound.
    SmtpServerOptions options;
    options.authUser = "robot";
    options.authPassword = "s3cret";
    options.loginDelaySeconds = 1.5;
    SmtpServer smtp(options);
    MailServer server = ServerOf(smtp);
    server.authenticate = true;
    server.user = "robot";
    server.password = "s3cret";
    server.connectSeconds = 3;
    server.responseSeconds = 3;
    // Both bounds are 3 s, so the send succeeds only if each bound covers one step rather than the
    // whole login.
    EXPECT_TRUE(SendMail(server, Report()).Sent());
    ASSERT_EQ(smtp.Mails().size(), 1u);

    // A reply that never comes fails on the reply bound, and says so.
    for (const char* const silent : {"EHLO", "MAIL"}) {
        // Clears the login delay and reuses the remaining options, so only the silent step stalls.
        options.loginDelaySeconds = 0;
        options.silentAt = silent;
        SmtpServer mute(options);
        MailServer to = ServerOf(mute);
        to.responseSeconds = 1;
        const auto start = std::chrono::steady_clock::now();
        const MailOutcome outcome = SendMail(to, Report());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome.result,
                  silent == std::string("EHLO") ? MailResult::ConnectFailed : MailResult::AddressRefused);
        EXPECT_EQ(outcome.message,
                  "Timed out after 1 s waiting for the server's reply to " + std::string(silent) + ".");
        // With a 1 s bound, under 3 s shows the wait ended on the reply bound.
        EXPECT_LT(took, std::chrono::seconds(3));
    }

    // A server that took the message and never answers QUIT holds the sender no longer than a reply bound, and
    // the mail counts as sent.
    options.silentAt = "QUIT";
    SmtpServer mute(options);
    MailServer to = ServerOf(mute);
    to.responseSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SendMail(to, Report()).Sent());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(mute.Mails().size(), 1u);
}

// A sender name of 1,500 characters reaches a real server in lines it takes.
TEST(SendMail, ALongSenderNameArrivesFolded) {
    SmtpServer smtp;
    MailMessage message = Report();
    // Plain ASCII with no quoting needed, so this checks that folding survives a real transfer.
    message.fromName = std::string(1500, 'n');
    ASSERT_TRUE(SendMail(ServerOf(smtp), message).Sent());
    ASSERT_EQ(smtp.Mails().size(), 1u);
    for (const std::string& line : Headers(smtp.Mails()[0].data)) {
        EXPECT_LE(line.size(), 78u) << line;
    }
}

// A server that takes the message as slowly as a slow link gets it whole, however long the kernel's buffers take to
// drain after the last byte was handed over (longer here than the reply bound). One that takes a byte a second fails
// within about the reply bound: TCP shows the sender such a reader as one that takes nothing, since it opens its
// window only once a segment's worth is free. (The speed floor, for what a slow network shows byte by byte, is the
// one of the FTP data: SpeedFloor.)
TEST(SendMail, ASlowReaderGetsTheMessageAndATrickleFailsWithinTheBound) {
    MailMessage message = Report();
    message.body.clear();
    std::mt19937 random(34);
    // About 1.25 MB of lines, enough that the slow server needs longer than the 1 s reply bound to
    // read it.
    while (message.body.size() < 1250000) {
        message.body += "08.12.2026 10:00:00 Sending file... /home/ann/" + std::to_string(random()) + ".zip\r\n";
    }
    SmtpServerOptions options;
    options.dataReadRate = 400000;
    SmtpServer slow(options);
    MailServer server = ServerOf(slow);
    server.responseSeconds = 1;
    const auto begin = std::chrono::steady_clock::now();
    const MailOutcome outcome = SendMail(server, message);
    EXPECT_TRUE(outcome.Sent()) << outcome.message;
    // Taking over 2 s with a 1 s reply bound shows the bound does not cap the whole transfer.
    EXPECT_GT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    ASSERT_EQ(slow.Mails().size(), 1u);
    EXPECT_EQ(Body(slow.Mails()[0].data), message.body);

    options.dataReadRate = 1;
    SmtpServer trickle(options);
    server = ServerOf(trickle);
    server.responseSeconds = 2;
    const auto start = std::chrono::steady_clock::now();
    // Runs on its own thread, so a hang can be cut off by stopping the server rather than blocking
    // the test.
    auto sending = std::async(std::launch::async, [&] { return SendMail(server, message); });
    // Waits responseSeconds + 4, that is 6 s. On timeout, stopping the server lets get() below
    // return.
    if (sending.wait_for(std::chrono::seconds(server.responseSeconds + 4)) != std::future_status::ready) {
        ADD_FAILURE() << "a trickle held the mail past its bound";
        trickle.Stop();
    }
    const MailOutcome trickled = sending.get();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(trickled.result, MailResult::MessageRefused);
    EXPECT_EQ(trickled.message, "Timed out after 2 s sending the message or waiting for the server's reply to it.");
    // Under responseSeconds + 2, that is 4 s, from start to the timeout result.
    EXPECT_LT(took, server.responseSeconds + 2.0);
    EXPECT_TRUE(trickle.Mails().empty());
}

// The sweep over the mail's kind (its too slow peer is the test above): a message of any size to a server that takes
// it at once, a reply line of 10 MB at each step, and a termination signal at a moment of the message's trickle.
TEST(SendMail, AgainstAPeerTooFastAndTooLongAndASignal) {
    std::mt19937 random(3434);
    SmtpServer fast;
    for (int round = 0; round < 3; ++round) {
        MailMessage message = Report();
        // Each body is up to about 3 MB of distinct lines, and the fast server must take each
        // within 3 s.
        message.body = RandomText(random() % 3000000, random);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(SendMail(ServerOf(fast), message).Sent());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        // Mails() accumulates across rounds, so round r expects r + 1 stored mails.
        ASSERT_EQ(fast.Mails().size(), static_cast<std::size_t>(round + 1));
        // Comparing inside EXPECT_TRUE keeps a failure from printing both multi-megabyte bodies.
        EXPECT_TRUE(Body(fast.Mails().back().data) == message.body);
    }

    // Each step with a 10 MB reply line maps to the result of its stage, as with the silent
    // replies above.
    for (const auto& [step, result] :
         std::vector<std::pair<std::string, MailResult>>{{"EHLO", MailResult::ConnectFailed},
                                                         {"MAIL", MailResult::AddressRefused},
                                                         {"DATA", MailResult::MessageRefused}}) {
        SmtpServerOptions options;
        options.longReplyTo = step;
        SmtpServer talkative(options);
        const MailOutcome outcome = SendMail(ServerOf(talkative), Report());
        EXPECT_EQ(outcome.result, result) << step;
        EXPECT_THAT(outcome.message,
                    ::testing::StartsWith("The server's reply was too long (Too large response headers"))
            << step;
    }

    // The fast style runs each EXPECT_EXIT statement in a forked child.
    GTEST_FLAG_SET(death_test_style, "fast");
    EnsureCoreApplication();
    SmtpServerOptions options;
    options.dataReadRate = 1;
    SmtpServer trickle(options);
    MailServer server = ServerOf(trickle);
    // A 30 s reply bound and a server that reads one byte at a time mean only the termination
    // signal can end this send in time.
    server.responseSeconds = 30;
    MailMessage message = Report();
    message.body = RandomText(1000000, random);
    for (int round = 0; round < 2; ++round) {
        // The signal comes 100 to 999 ms after the send starts.
        const auto delay = std::chrono::milliseconds(100 + random() % 900);
        const auto signalled = [&] {
            std::thread signal = RaiseTerminationSignalAfter(delay);
            const auto start = std::chrono::steady_clock::now();
            const MailOutcome outcome = SendMail(server, message);
            // `late` is how long the send ran past the signal's delay. It must be under 1.5 s,
            // with the result Stopped.
            const auto late = std::chrono::steady_clock::now() - start - delay;
            signal.join();
            const bool right = outcome.result == MailResult::Stopped && late < std::chrono::milliseconds(1500);
            // The outcome's message goes to stderr, where a failed exit code can be read alongside
            // it.
            std::fprintf(stderr, "%s\n", outcome.message.c_str());
            ::_exit(right ? 0 : 1);
        };
        // The child's exit code carries the verdict: 0 only when the send stopped in time with
        // Stopped.
        EXPECT_EXIT(signalled(), ::testing::ExitedWithCode(0), "");
    }
}

TEST(SendMail, AServerThatIsNotThereIsAConnectFailure) {
    SmtpServer smtp;
    const MailServer server = ServerOf(smtp);
    // A stopped server and an empty host both give ConnectFailed.
    smtp.Stop();
    EXPECT_EQ(SendMail(server, Report()).result, MailResult::ConnectFailed);

    MailServer empty = server;
    empty.host = "";
    EXPECT_EQ(SendMail(empty, Report()).result, MailResult::ConnectFailed);
}

} // namespace

namespace {

TEST(SendMail, TheBodyIsTakenOnlyOnceTheServerHasTakenTheLogin) {
    SmtpServerOptions options;
    options.authUser = "robot";
    options.authPassword = "secret";
    options.refusedRecipients = {"nobody@example.test"};
    SmtpServer smtp(options);
    MailServer server = ServerOf(smtp);
    server.authenticate = true;
    server.user = "robot";
    server.password = "secret";
    int taken = 0;
    // Counts how often SendMail asks for the body, which is passed as a callable.
    const auto body = [&] {
        ++taken;
        return std::string("\r\nline one\r\nSending report..");
    };

    server.password = "wrong";
    // A refused login never asks for the body.
    EXPECT_EQ(SendMail(server, Report(), body).result, MailResult::LoginRefused);
    EXPECT_EQ(taken, 0);

    server.password = "secret";
    MailMessage refused = Report();
    refused.recipient = "nobody@example.test";
    EXPECT_EQ(SendMail(server, refused, body).result, MailResult::AddressRefused);
    // After a good login the body is taken even though the recipient is then refused, so the body
    // is fetched before the address steps are settled.
    EXPECT_EQ(taken, 1);

    ASSERT_TRUE(SendMail(server, Report(), body).Sent());
    EXPECT_EQ(taken, 2);
    ASSERT_EQ(smtp.Mails().size(), 1u);
    // The body from the callable gets the same closing CR LF as a composed body.
    EXPECT_EQ(Body(smtp.Mails()[0].data), "\r\nline one\r\nSending report..\r\n");

    // A body that cannot be had ends the mail unsent and reaches the caller.
    EXPECT_THROW(SendMail(server, Report(), []() -> std::string { throw std::runtime_error("no log"); }),
                 std::runtime_error);
    EXPECT_EQ(smtp.Mails().size(), 1u);

    const MailServer down = ServerOf(smtp);
    smtp.Stop();
    // A connect failure never asks for the body, so the count stays at 2.
    EXPECT_EQ(SendMail(down, Report(), body).result, MailResult::ConnectFailed);
    EXPECT_EQ(taken, 2);
}

} // namespace
