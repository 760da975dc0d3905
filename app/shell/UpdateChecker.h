// The update check behind "Check for Updates…": fetches the version feed (a
// JSON object with "version" and "url"), compares the feed's version with the
// program's own and ends with exactly one alert. Only an https download
// address is ever opened. Everything runs on the thread that owns the
// checker (the main thread); the request is asynchronous and bounded by a
// transfer time-out, so a hung server cannot leave the check running.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

// The alerts of the update check; the window shell shows them modally.
class UpdatePrompter {
  public:
    virtual ~UpdatePrompter() = default;
    // An informational alert with one "OK" button; done runs once it closed.
    virtual void showAlert(const QString &title, const QString &message,
                           std::function<void()> done) = 0;
    // "Download" (default) and "Later"; done(true) when Download was pressed.
    virtual void askToDownload(const QString &title, const QString &message,
                               std::function<void(bool download)> done) = 0;
    // Opens the address in the user's browser.
    virtual void openUrl(const QUrl &url) = 0;
};

class UpdateChecker : public QObject {
    Q_OBJECT

  public:
    static constexpr int kDefaultTimeoutMs = 60000;

    UpdateChecker(UpdatePrompter &prompter, QUrl feedUrl, QString ownVersion,
                  int timeoutMs = kDefaultTimeoutMs, QObject *parent = nullptr);
    ~UpdateChecker() override;

    // The process-wide checker of the window application: the feed address
    // from the preferences and the program's version, fixed on this first
    // call (main thread); later calls return it whatever prompter they pass.
    static UpdateChecker &shared(UpdatePrompter &prompter);

    bool isChecking() const { return checking_; }
    // Starts a check unless one is under way; returns at once.
    void checkForUpdates();

    // Numeric text order: runs of digits by value, other characters one by
    // one; a text that is a leading part of the other sorts first.
    static int compareVersions(const QString &a, const QString &b);

  signals:
    // After the check's alert has closed.
    void checkFinished();

  private:
    void handleReply(QNetworkReply *reply);
    void finish(const QString &title, const QString &message);
    void offerDownload(const QString &feedVersion, const QString &url);
    void end();

    UpdatePrompter &prompter_;
    QUrl feedUrl_;
    QString ownVersion_;
    int timeoutMs_;
    QNetworkAccessManager *network_;
    bool checking_ = false;
};
