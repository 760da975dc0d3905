/*
 * Each connection goes from accept to readFrom, which gathers bytes in buffers_ until one whole
 * request is in, and on to answer, which looks up the route and sends, delays, drops or withholds
 * the reply. An answered connection is closed, so a client opens a new one for its next request.
 * mutex_ guards the request log and the connection counter only; routes_ and buffers_ belong to
 * the server's thread.
 */
#include "tests/app/shell/LoopbackServer.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <stdexcept>

namespace testkit {

TestCertificate make_test_certificate() {
    // The directory is deleted on return, so both files are read into memory before that.
    QTemporaryDir dir;
    const QString key = dir.filePath("key.pem"), crt = dir.filePath("cert.pem");
    QProcess p;
    p.start("openssl",
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt, "-days",
             "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        throw std::runtime_error("openssl could not make a test certificate");
    QFile kf(key), cf(crt);
    if (!kf.open(QIODevice::ReadOnly) || !cf.open(QIODevice::ReadOnly))
        throw std::runtime_error("test certificate files missing");
    TestCertificate out{QSslCertificate(cf.readAll(), QSsl::Pem),
                        QSslKey(kf.readAll(), QSsl::Rsa, QSsl::Pem)};
    // Unparsable PEM data gives null objects instead of an error, hence this check.
    if (out.certificate.isNull() || out.key.isNull())
        throw std::runtime_error("test certificate unreadable");
    return out;
}

void trust_certificate(const QSslCertificate &cert) {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificate(cert);
    QSslConfiguration::setDefaultConfiguration(conf);
}

LoopbackServer::LoopbackServer(bool tls, const TestCertificate *cert) : tls_(tls) {
    if (tls_) {
        cert_ = cert ? *cert : make_test_certificate();
        auto ssl = std::make_unique<QSslServer>();
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificate(cert_.certificate);
        conf.setPrivateKey(cert_.key);
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->setSslConfiguration(conf);
        server_ = std::move(ssl);
    } else {
        server_ = std::make_unique<QTcpServer>();
    }
    // This signal comes once a connection is in the pending queue, for QSslServer after the
    // handshake, so accept gets sockets that are ready for plain reads and writes.
    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this,
                     &LoopbackServer::accept);
    if (!server_->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("loopback server cannot listen");
}

LoopbackServer::~LoopbackServer() {
    // Members are destroyed in reverse order, buffers_ before server_ and its sockets. Aborting
    // here runs the disconnected handlers while the map still exists, and keys() is a copy, so
    // their removals do not disturb the loop.
    for (QTcpSocket *s : buffers_.keys()) s->abort();
}

quint16 LoopbackServer::port() const {
    return server_->serverPort();
}

QString LoopbackServer::baseUrl() const {
    return QString("%1://127.0.0.1:%2").arg(tls_ ? "https" : "http").arg(port());
}

void LoopbackServer::route(const QByteArray &method, const QByteArray &path,
                           HttpResponse response) {
    route(method, path, [response](const HttpRequest &) { return response; });
}

void LoopbackServer::route(const QByteArray &method, const QByteArray &path, Handler handler) {
    routes_[method + ' ' + path] = std::move(handler);
}

QList<HttpRequest> LoopbackServer::requests() const {
    QMutexLocker lock(&mutex_);
    return requests_;
}

int LoopbackServer::requestCount() const {
    QMutexLocker lock(&mutex_);
    return int(requests_.size());
}

int LoopbackServer::connectionCount() const {
    QMutexLocker lock(&mutex_);
    return connections_;
}

void LoopbackServer::accept() {
    while (QTcpSocket *s = server_->nextPendingConnection()) {
        {
            QMutexLocker lock(&mutex_);
            ++connections_;
        }
        buffers_[s] = {};
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { readFrom(s); });
        QObject::connect(s, &QTcpSocket::disconnected, this, [this, s] {
            buffers_.remove(s);
            s->deleteLater();
        });
        // Bytes that came in before readyRead was connected raise no signal of their own.
        readFrom(s);
    }
}

void LoopbackServer::readFrom(QTcpSocket *s) {
    if (!buffers_.contains(s)) return;
    QByteArray &buf = buffers_[s];
    buf += s->readAll();
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0) return;
    HttpRequest req;
    const QList<QByteArray> lines = buf.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    req.method = first.value(0);
    req.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            req.headers[lines[i].left(colon).trimmed().toLower()] =
                lines[i].mid(colon + 1).trimmed();
    }
    const qsizetype length = req.headers.value("content-length", "0").toLongLong();
    // The 4 is the \r\n\r\n that ends the headers: with end 50 and length 10 the request needs 64
    // bytes. Until then the buffer stays and the headers are parsed afresh on the next read.
    if (buf.size() < end + 4 + length) return;  // body still coming
    req.body = buf.mid(end + 4, length);
    buf.clear();
    {
        // Logged before the answer, so a client that has its reply finds the request here, and
        // dropped and hung ones are recorded too. The lock ends before the handler runs, which may
        // then call requests() without deadlock.
        QMutexLocker lock(&mutex_);
        requests_.append(req);
    }
    answer(s, req);
}

void LoopbackServer::answer(QTcpSocket *s, const HttpRequest &req) {
    QByteArray path = req.target;
    if (const qsizetype q = path.indexOf('?'); q >= 0) path.truncate(q);
    auto it = routes_.find(req.method + ' ' + path);
    // The loop runs to the end, so the last match in key order wins: for /a/b/c, "GET /a/b*" sorts
    // after "GET /a*" and is taken.
    if (it == routes_.end()) {
        // A route ending in '*' takes every path that starts with the rest.
        for (auto r = routes_.begin(); r != routes_.end(); ++r)
            if (r.key().endsWith('*') && (req.method + ' ' + path).startsWith(r.key().chopped(1)))
                it = r;
    }
    HttpResponse resp = it != routes_.end() ? (*it)(req) : HttpResponse{404, "not found"};
    if (resp.mode == HttpResponse::Mode::Hang) return;
    // Turns null if the client disconnects during the delay and the socket is deleted.
    QPointer<QTcpSocket> sock(s);
    auto send = [sock, resp] {
        if (!sock) return;
        if (resp.mode == HttpResponse::Mode::Drop) {
            sock->abort();
            return;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(resp.status) + " Status\r\n";
        out += "Content-Type: " + resp.contentType + "\r\n";
        out += "Content-Length: " + QByteArray::number(resp.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += resp.body;
        sock->write(out);
        sock->disconnectFromHost();
    };
    if (resp.delayMs > 0)
        QTimer::singleShot(resp.delayMs, this, send);
    else
        send();
}

}  // namespace testkit
