/*
 * Runs one update check at a time: it fetches a version feed, compares versions and reports the
 * outcome through the prompter. The flag checking_ is set when a check starts and turns further
 * requests away until end() clears it. Each outcome, whether failure, up to date or download
 * offer, reaches end() only through the callback handed to the prompter, so a prompter that drops
 * its callback blocks later checks.
 */
#include "app/shell/UpdateChecker.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <nlohmann/json.hpp>

#include "app/engine/Preferences.h"
#include "app/engine/VersionInfo.h"
#include "app/shell/ServiceAddress.h"
#include "core/formats/io/log_sink.h"

namespace {

const char *const kFailedTitle = "Update Check Failed";
const char *const kCannotConnect =
    "Could not connect to the update server. Check your internet connection.";
const char *const kCannotRead = "Could not read version information from the server.";

}  // namespace

// The prompter is held by reference and must outlive the checker. An empty version becomes "0.0",
// so a feed offering "1.0" still counts as newer.
UpdateChecker::UpdateChecker(UpdatePrompter &prompter, QUrl feedUrl, QString ownVersion,
                             int timeoutMs, QObject *parent)
    : QObject(parent),
      prompter_(prompter),
      feedUrl_(std::move(feedUrl)),
      ownVersion_(ownVersion.isEmpty() ? QStringLiteral("0.0") : std::move(ownVersion)),
      timeoutMs_(timeoutMs),
      network_(new QNetworkAccessManager(this)) {}

UpdateChecker::~UpdateChecker() = default;

UpdateChecker &UpdateChecker::shared(UpdatePrompter &prompter) {
    // Never deleted, so the checker and its network manager are not torn down during static
    // destruction, after the application object has gone.
    static auto *instance =
        new UpdateChecker(prompter, QUrl(Preferences::shared().updateFeedURL(), QUrl::StrictMode),
                          VersionInfo::versionForUpdateCheck());
    return *instance;
}

// Returns -1, 0 or 1. "1.10" against "1.9" gives 1, because the runs 10 and 9 differ in length;
// "1.02" and "1.2" give 0, because leading zeros are dropped.
int UpdateChecker::compareVersions(const QString &a, const QString &b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit()) ++ei;
            while (ej < b.size() && b[ej].isDigit()) ++ej;
            // Compare the runs by value: without leading zeros, the longer
            // run is the larger number; equal lengths compare digit by digit.
            QStringView ra = QStringView(a).mid(i, ei - i), rb = QStringView(b).mid(j, ej - j);
            while (ra.size() > 1 && ra.front() == u'0') ra = ra.mid(1);
            while (rb.size() > 1 && rb.front() == u'0') rb = rb.mid(1);
            if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
            if (int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i].unicode() < b[j].unicode() ? -1 : 1;
            ++i;
            ++j;
        }
    }
    // One text is used up and all before it matched, so the longer one is greater: "1.2" sorts
    // before "1.2.0".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

void UpdateChecker::checkForUpdates() {
    if (checking_) return;
    checking_ = true;
    if (!isAllowedServiceUrl(feedUrl_)) {
        // Only an https feed (or a loopback test server) is asked.
        QMetaObject::invokeMethod(
            this, [this] { finish(kFailedTitle, kCannotConnect); }, Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(feedUrl_);
    // A time-out also ends in the finished signal, so it takes the same path as any other reply.
    request.setTransferTimeout(timeoutMs_);
    QNetworkReply *reply = network_->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // Deletion waits for the event loop, so handleReply() can still read the reply.
        reply->deleteLater();
        handleReply(reply);
    });
}

void UpdateChecker::handleReply(QNetworkReply *reply) {
    // Whatever body an HTTP answer brought is used, whatever its status;
    // without an answer (no network, time-out, TLS refused) the check failed.
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        finish(kFailedTitle, kCannotConnect);
        return;
    }
    const QByteArray body = reply->readAll();
    using Json = nlohmann::json;
    // With exceptions off, a malformed or empty body gives a discarded value instead of throwing
    // out of the slot.
    Json j = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
        finish(kFailedTitle, kCannotConnect);
        return;
    }
    // The type and presence tests come first because get<std::string>() throws on a value that is
    // not a string.
    if (!j.is_object() || !j.contains("version") || !j["version"].is_string() ||
        !j.contains("url") || !j["url"].is_string()) {
        finish(kFailedTitle, kCannotRead);
        return;
    }
    const QString feedVersion = QString::fromStdString(j["version"].get<std::string>());
    const QString url = QString::fromStdString(j["url"].get<std::string>());
    // Only a strictly newer feed is offered; an equal or older one is reported as up to date.
    if (compareVersions(ownVersion_, feedVersion) < 0)
        offerDownload(feedVersion, url);
    else
        finish("You're Up to Date", "Calmgrain " + ownVersion_ + " is the latest version.");
}

void UpdateChecker::offerDownload(const QString &feedVersion, const QString &url) {
    const QString message =
        "Calmgrain " + feedVersion + " is available. You are running " + ownVersion_ + ".";
    // The url is captured by value because the answer may come after this function has returned.
    // Both answers lead to end(), even when the address is not opened.
    prompter_.askToDownload("Update Available", message, [this, url](bool download) {
        if (download) {
            const QUrl address(url, QUrl::StrictMode);
            // The feed names the address, so it is opened only when it is an
            // https address: never a local file, a script or another handler.
            if (address.isValid() && address.scheme().compare("https", Qt::CaseInsensitive) == 0 &&
                !address.host().isEmpty())
                prompter_.openUrl(address);
            else
                CG_LOG_WARNING("UpdateChecker: download address is not https, not opened");
        }
        end();
    });
}

void UpdateChecker::finish(const QString &title, const QString &message) {
    prompter_.showAlert(title, message, [this] { end(); });
}

void UpdateChecker::end() {
    // Cleared before the signal, so a slot connected to it can start the next check at once.
    checking_ = false;
    emit checkFinished();
}
