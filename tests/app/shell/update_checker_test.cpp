/*
 * Runs UpdateChecker against a version feed on a loopback server and checks the alert shown, the
 * address opened and the requests made. FakePrompter takes the place of the dialogs: it records
 * what it is asked to show and answers at once, so a check runs to its end without a user. The
 * fixture trusts one certificate for the whole suite, and its check() builds a checker, starts it
 * and waits for checkFinished. The ordering of version strings is tested on its own, without a
 * server.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/shell/UpdateChecker.h"
#include "tests/app/shell/LoopbackServer.h"
#include "tests/fixtures/app/qt_app.h"

using namespace testkit;

namespace {

struct Alert {
    QString title, message;
};

// Closes every alert at once; presses Download when told to.
class FakePrompter : public UpdatePrompter {
  public:
    // Download is pressed by default, so an empty opened list after an "Update Available" alert
    // means that the checker itself refused the address.
    bool pressDownload = true;
    QList<Alert> alerts;
    QList<QUrl> opened;

    void showAlert(const QString &title, const QString &message,
                   std::function<void()> done) override {
        alerts.append({title, message});
        done();
    }
    void askToDownload(const QString &title, const QString &message,
                       std::function<void(bool)> done) override {
        alerts.append({title, message});
        // The callback runs before askToDownload() returns, so the checker must be ready for its
        // answer at the moment it asks.
        done(pressDownload);
    }
    void openUrl(const QUrl &url) override { opened.append(url); }
};

// kConnect is expected when no JSON comes back, be it a broken connection, a timeout or an HTML
// page. kRead is expected when the JSON is valid but lacks a version or url given as text.
const QString kConnect = "Could not connect to the update server. Check your internet connection.";
const QString kRead = "Could not read version information from the server.";

class UpdateCheckerTest : public ::testing::Test {
  protected:
    // Runs once before the suite's first test, so the certificate is made and trusted a single
    // time.
    static void SetUpTestSuite() {
        ensure_qt_app();
        cert_ = new TestCertificate(make_test_certificate());
        trust_certificate(cert_->certificate);
    }
    // Static because gtest makes a new fixture object for each test, while the certificate has to
    // last for all of them.
    static TestCertificate *cert_;

    // Runs one check against url and waits (bounded) for its end.
    void check(FakePrompter &prompter, const QUrl &url, const QString &own, int timeoutMs = 30000) {
        UpdateChecker checker(prompter, url, own, timeoutMs);
        QSignalSpy done(&checker, &UpdateChecker::checkFinished);
        checker.checkForUpdates();
        // A failure here leaves only check(), so callers assert the number of alerts before they
        // index into the list.
        ASSERT_TRUE(done.wait(60000));
        EXPECT_FALSE(checker.isChecking());
    }
};
TestCertificate *UpdateCheckerTest::cert_ = nullptr;

}  // namespace

TEST(UpdateCheckerVersions, NumericOrder) {
    struct Case {
        const char *a, *b;
        int order;
    };
    // Parts compare as numbers: 1.9 comes before 1.10 since 9 < 10, and 1.02 equals 1.2. When one
    // version is the beginning of the other, the shorter sorts first, so 2.0 is older than 2.0.0
    // and 1.0 is older than 1.0-beta.
    const Case cases[] = {
        {"1.9", "1.10", -1},  {"1.10", "1.9", 1}, {"2.0", "2.0", 0},       {"2.0", "1.9", 1},
        {"2.0", "2.0.0", -1}, {"0.0", "0.1", -1}, {"1.02", "1.2", 0},      {"1.4.2", "1.4.10", -1},
        {"1.0b", "1.0a", 1},  {"10", "9", 1},     {"1.0", "1.0-beta", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UpdateChecker::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST_F(UpdateCheckerTest, FeedAnswersGiveTheirAlert) {
    LoopbackServer server(true, cert_);
    struct Case {
        const char *what;
        QString own;
        HttpResponse feed;
        QString title, message;
        QList<QUrl> opened;
    };
    const QByteArray dl = "https://example.com/calmgrain.tar.xz";
    // The body decides, not the status: a 500 with valid JSON gives the usual alert. An empty own
    // version counts as 0.0. Only the https addresses are opened; for http, file and malformed
    // ones the update is still announced but nothing opens.
    const std::vector<Case> cases = {
        {"newer",
         "1.9",
         {200, R"({"version":"1.10","url":")" + dl + R"("})"},
         "Update Available",
         "Calmgrain 1.10 is available. You are running 1.9.",
         {QUrl(dl)}},
        {"same",
         "1.10",
         {200, R"({"version":"1.10","url":")" + dl + R"("})"},
         "You're Up to Date",
         "Calmgrain 1.10 is the latest version.",
         {}},
        {"older",
         "2.0",
         {200, R"({"version":"1.9","url":")" + dl + R"("})"},
         "You're Up to Date",
         "Calmgrain 2.0 is the latest version.",
         {}},
        {"shorter sorts first",
         "2.0",
         {200, R"({"version":"2.0.0","url":")" + dl + R"("})"},
         "Update Available",
         "Calmgrain 2.0.0 is available. You are running 2.0.",
         {QUrl(dl)}},
        {"no own version",
         "",
         {200, R"({"version":"0.5","url":")" + dl + R"("})"},
         "Update Available",
         "Calmgrain 0.5 is available. You are running 0.0.",
         {QUrl(dl)}},
        {"error status, valid body",
         "1.0",
         {500, R"({"version":"1.0","url":")" + dl + R"("})"},
         "You're Up to Date",
         "Calmgrain 1.0 is the latest version.",
         {}},
        {"html page",
         "1.0",
         {404, "<html><body>Not Found</body></html>", "text/html"},
         "Update Check Failed",
         kConnect,
         {}},
        {"no url", "1.0", {200, R"({"version":"1.0"})"}, "Update Check Failed", kRead, {}},
        {"version a number",
         "1.0",
         {200, R"({"version":1.4,"url":"https://x"})"},
         "Update Check Failed",
         kRead,
         {}},
        {"not an object", "1.0", {200, R"(["1.4"])"}, "Update Check Failed", kRead, {}},
        {"http url not opened",
         "1.0",
         {200, R"({"version":"2.0","url":"http://example.com/x"})"},
         "Update Available",
         "Calmgrain 2.0 is available. You are running 1.0.",
         {}},
        {"file url not opened",
         "1.0",
         {200, R"({"version":"2.0","url":"file:///bin/sh"})"},
         "Update Available",
         "Calmgrain 2.0 is available. You are running 1.0.",
         {}},
        {"invalid url",
         "1.0",
         {200, R"({"version":"2.0","url":"ht tp://a b"})"},
         "Update Available",
         "Calmgrain 2.0 is available. You are running 1.0.",
         {}},
        {"dropped connection",
         "1.0",
         {200, "", "", 0, HttpResponse::Mode::Drop},
         "Update Check Failed",
         kConnect,
         {}},
    };
    for (const auto &c : cases) {
        // Replaces the previous case's answer, so one server serves the whole table.
        server.route("GET", "/version.json", c.feed);
        FakePrompter prompter;
        check(prompter, QUrl(server.baseUrl() + "/version.json"), c.own);
        ASSERT_EQ(prompter.alerts.size(), 1) << c.what;
        EXPECT_EQ(prompter.alerts[0].title, c.title) << c.what;
        EXPECT_EQ(prompter.alerts[0].message, c.message) << c.what;
        EXPECT_EQ(prompter.opened, c.opened) << c.what;
    }
    // Plain GET of the feed's path, nothing else sent.
    ASSERT_FALSE(server.requests().isEmpty());
    EXPECT_EQ(server.requests().first().method, "GET");
    EXPECT_EQ(server.requests().first().target, "/version.json");
}

TEST_F(UpdateCheckerTest, HungServerEndsInATimeOut) {
    LoopbackServer server(true, cert_);
    // The server takes the request and never answers, so only the checker's own timeout of 500 ms
    // can end the check.
    server.route("GET", "/version.json", HttpResponse{200, "", "", 0, HttpResponse::Mode::Hang});
    FakePrompter prompter;
    check(prompter, QUrl(server.baseUrl() + "/version.json"), "1.0", /*timeoutMs=*/500);
    ASSERT_EQ(prompter.alerts.size(), 1);
    EXPECT_EQ(prompter.alerts[0].message, kConnect);
}

TEST_F(UpdateCheckerTest, UntrustedCertificateAndPlainHttpElsewhereAreRefused) {
    LoopbackServer untrusted(true);  // a certificate of its own, not trusted
    // Version 9 is newer than 1.0, so if this answer got through, the alert would be "Update
    // Available" and not the connection message.
    untrusted.route("GET", "/version.json",
                    HttpResponse{200, R"({"version":"9","url":"https://x"})"});
    FakePrompter a;
    check(a, QUrl(untrusted.baseUrl() + "/version.json"), "1.0");
    ASSERT_EQ(a.alerts.size(), 1);
    EXPECT_EQ(a.alerts[0].message, kConnect);
    // The handshake is broken off before the GET is sent.
    EXPECT_EQ(untrusted.requestCount(), 0);

    // Plain http is for the loopback host only; nothing is sent elsewhere.
    FakePrompter b;
    check(b, QUrl("http://192.0.2.1/version.json"), "1.0");
    ASSERT_EQ(b.alerts.size(), 1);
    EXPECT_EQ(b.alerts[0].message, kConnect);
}

TEST_F(UpdateCheckerTest, SecondRequestWhileCheckingIsIgnored) {
    LoopbackServer server(true, cert_);
    server.route(
        "GET", "/version.json",
        HttpResponse{200, R"({"version":"1.0","url":"https://x"})", "application/json", 300});
    FakePrompter prompter;
    // Built here and not through check(), because the second call has to fall between the start
    // and the end of the first.
    UpdateChecker checker(prompter, QUrl(server.baseUrl() + "/version.json"), "1.0");
    QSignalSpy done(&checker, &UpdateChecker::checkFinished);
    checker.checkForUpdates();
    // The checker has to count as busy as soon as the call returns, since that state is what turns
    // the next call away.
    EXPECT_TRUE(checker.isChecking());
    checker.checkForUpdates();
    ASSERT_TRUE(done.wait(60000));
    EXPECT_FALSE(done.wait(500));  // no second end
    EXPECT_EQ(prompter.alerts.size(), 1);
    // One alert and one request show that the second call was dropped, not queued for later.
    EXPECT_EQ(server.requestCount(), 1);
}
