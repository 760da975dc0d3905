// A small HTTP and HTTPS server on 127.0.0.1 for the network tests: a route
// table keyed by method and path, per-route delays, dropped and hung
// connections, and a record of every request. It lives on the thread that
// made it; tests spin that thread's event loop while they wait.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <memory>

class QTcpSocket;

namespace testkit {

struct HttpRequest {
    QByteArray method;
    QByteArray target;                     // path and query as sent
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
};

struct HttpResponse {
    enum class Mode { Answer, Drop, Hang };
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    int delayMs = 0;  // before the answer (or the drop)
    Mode mode = Mode::Answer;
};

// A self-signed certificate for 127.0.0.1 made with the openssl command.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
};
TestCertificate make_test_certificate();

class LoopbackServer : public QObject {
  public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    // tls: serve HTTPS with cert (a fresh one when none is given).
    explicit LoopbackServer(bool tls, const TestCertificate *cert = nullptr);
    ~LoopbackServer() override;

    quint16 port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
    QString baseUrl() const;
    const QSslCertificate &certificate() const { return cert_.certificate; }

    // path is matched exactly, or as a prefix when it ends in '*'.
    void route(const QByteArray &method, const QByteArray &path, HttpResponse response);
    void route(const QByteArray &method, const QByteArray &path, Handler handler);

    QList<HttpRequest> requests() const;
    int requestCount() const;
    // Connections that finished a TLS handshake or, for HTTP, were accepted.
    int connectionCount() const;

  private:
    void accept();
    void readFrom(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const HttpRequest &req);

    bool tls_;
    TestCertificate cert_;
    std::unique_ptr<QTcpServer> server_;
    QMap<QByteArray, Handler> routes_;
    mutable QMutex mutex_;
    QList<HttpRequest> requests_;
    int connections_ = 0;
    QMap<QTcpSocket *, QByteArray> buffers_;
};

// Adds cert to the trusted roots of every later TLS connection of the
// process (the client under test uses the default configuration).
void trust_certificate(const QSslCertificate &cert);

}  // namespace testkit
