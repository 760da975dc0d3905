/*
 * Sends real batch files through a TrainingDataUploader to a loopback HTTP server, then compares
 * the requests the server recorded with the statuses left in the store's manifest. The server
 * comes first in a test, since a Rig needs its address; serve() gives it working answers for the
 * three steps, and a test replaces the route it wants to fail. The Rig then fills a store and puts
 * an uploader in front of it. runChain() starts one chain and returns after the chain has ended
 * and the store is idle, so the manifest can be read from disk.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "app/shell/training/TrainingDataManager.h"
#include "app/shell/training/TrainingDataUploader.h"
#include "tests/app/shell/LoopbackServer.h"
#include "tests/app/shell/fake_training_settings.h"
#include "tests/app/shell/patch_builder.h"
#include "tests/fixtures/app/qt_app.h"
#include "tests/fixtures/log_capture.h"

using namespace testkit;
using Json = nlohmann::json;
using Mode = HttpResponse::Mode;

namespace {

const QByteArray kRequestPath = "/v1/training/upload-request";
const QByteArray kCompletePath = "/v1/training/upload-complete";

// A store holding `batches` pending batch files and an uploader in front of
// it, talking to `server`.
struct Rig {
    // Members are destroyed in reverse order: the uploader goes before the store and settings it
    // was built on, and the folder is removed last.
    QTemporaryDir dir;
    FakeTrainingSettings settings;
    std::unique_ptr<TrainingDataManager> store;
    std::unique_ptr<TrainingDataUploader> uploader;

    Rig(const QString &endpoint, int batches = 1, int timeoutMs = 30000) {
        ensure_qt_app();
        store = std::make_unique<TrainingDataManager>(dir.path() + "/td", settings);
        for (int b = 0; b < batches; ++b) {
            // The flush after each patch closes the batch there, so batches = 3 gives three files
            // of one patch each rather than one file of three.
            store->addPatch(make_patch(16, 16, std::uint32_t(b + 1)));
            store->flush();
        }
        // Tests read pendingBatches() straight after construction, so the files must be written by
        // then.
        store->waitUntilIdle();
        settings.setEndpoint(endpoint);
        // The .invalid domain is reserved and never resolves. The requests reach the loopback
        // server only because the endpoint set in the settings takes precedence over this address.
        uploader = std::make_unique<TrainingDataUploader>(
            *store, settings,
            TrainingDataUploader::Options{"https://unused.invalid/v1/training", timeoutMs, 10});
    }

    // Runs one chain and waits (bounded) for its end.
    void runChain() {
        // The spy is connected before the start so that it sees the signal. wait() counts only
        // signals that arrive while it waits, so chainFinished has to come from the event loop and
        // not from inside uploadPending().
        QSignalSpy done(uploader.get(), &TrainingDataUploader::chainFinished);
        uploader->uploadPending();
        // A failed ASSERT leaves only runChain(); the calling test still goes on to its own
        // checks.
        ASSERT_TRUE(done.wait(60000));
        EXPECT_FALSE(uploader->isUploading());
        store->waitUntilIdle();
    }

    // Gives one status per manifest entry, in the manifest's order. A manifest that can't be
    // opened gives an empty list, which fails any comparison with expected statuses.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        QFile f(store->manifestPath());
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const auto &e : Json::parse(f.readAll().toStdString())) out.push_back(e["status"]);
        return out;
    }
    // Call this before the chain runs, because an uploaded batch leaves the pending list. value()
    // gives an empty path for an index past the end, so the result is then empty bytes and not a
    // crash.
    QByteArray batchBytes(int i = 0) {
        QFile f(store->pendingBatches().value(i));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

// The service: request 1 names a PUT address on the same server, carrying a
// signature in its query.
void serve(LoopbackServer &server, HttpResponse put = {200, ""},
           HttpResponse complete = {200, "{}"}, int requestStatus = 200) {
    // The handler runs after serve() has returned, so it keeps its own copy of the address.
    const std::string base = server.baseUrl().toStdString();
    server.route("POST", kRequestPath, [base, requestStatus](const HttpRequest &req) {
        // With exceptions off, a body that isn't JSON parses to a discarded value, which is no
        // object, and the name falls back to "x". A missing filename ends the same way, since
        // operator[] adds a null there.
        Json in = Json::parse(req.body.toStdString(), nullptr, false);
        std::string name =
            in.is_object() && in["filename"].is_string() ? in["filename"].get<std::string>() : "x";
        // The file name is carried into both values: for "f" the address ends in
        // /bucket/f?X-Signature=s3cr3t and the id is "id-f". A test can thus tell which batch
        // requests 2 and 3 belong to.
        Json out = {{"presigned_url", base + "/bucket/" + name + "?X-Signature=s3cr3t"},
                    {"batch_id", "id-" + name}};
        return HttpResponse{requestStatus, QByteArray::fromStdString(out.dump())};
    });
    server.route("PUT", "/bucket/*", put);
    server.route("POST", kCompletePath, complete);
}

// "METHOD /path" of each request, query left out. Qt's client sends a
// request again once when its connection closed before any answer, so
// repeats in a row count once.
std::string methods(const LoopbackServer &server) {
    QStringList out;
    for (const auto &r : server.requests()) {
        QByteArray path =
            r.target.left(r.target.indexOf('?') < 0 ? r.target.size() : r.target.indexOf('?'));
        // The batch's file name is cut off so that expected lists can be written without knowing
        // it.
        if (path.startsWith("/bucket/")) path = "/bucket/";
        QString line = QString(r.method + ' ' + path);
        // Only neighbours are folded: POST a, POST a, PUT b gives two entries, while POST a, PUT
        // b, POST a stays three.
        if (out.isEmpty() || out.last() != line) out.append(line);
    }
    return out.join(", ").toStdString();
}

}  // namespace

TEST(TrainingDataUploader, UploadsABatchWithTheThreeRequests) {
    ensure_qt_app();
    TestCertificate cert = make_test_certificate();
    // The server below uses TLS with this certificate, so it has to be trusted before the uploader
    // connects.
    trust_certificate(cert.certificate);
    LoopbackServer server(true, &cert);
    serve(server);
    Rig rig(server.baseUrl() + "/v1/training");
    // Content and name are taken now because the batch is no longer pending once it has been
    // uploaded.
    const QByteArray bytes = rig.batchBytes();
    const QString name = QFileInfo(rig.store->pendingBatches().first()).fileName();
    QSignalSpy batches(rig.uploader.get(), &TrainingDataUploader::batchFinished);
    rig.runChain();

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, kRequestPath);
    EXPECT_EQ(reqs[0].headers.value("content-type"), "application/json");
    const Json r1 = Json::parse(reqs[0].body.toStdString());
    // The whole object is compared, so an extra field fails as well as a missing or wrong one.
    EXPECT_EQ(r1, (Json{{"batch_size", bytes.size()},
                        {"filename", name.toStdString()},
                        {"device_id", "11111111-2222-3333-4444-555555555555"},
                        {"app_version", "0.1.0"}}));
    EXPECT_EQ(reqs[0].body.indexOf(' '), -1);  // compact JSON
    // Parsing loses the order of the keys, so this looks at the raw text. A default nlohmann
    // object sorts its keys and would put app_version first; batch_size in front shows that the
    // body keeps an order of its own. The prefix is 14 characters long.
    EXPECT_EQ(reqs[0].body.left(14), "{\"batch_size\":");

    EXPECT_EQ(reqs[1].method, "PUT");
    // The query has to arrive exactly as request 1 gave it, signature included.
    EXPECT_EQ(reqs[1].target, "/bucket/" + name.toUtf8() + "?X-Signature=s3cr3t");
    EXPECT_EQ(reqs[1].headers.value("content-type"), "application/octet-stream");
    EXPECT_EQ(reqs[1].body, bytes);

    EXPECT_EQ(reqs[2].method, "POST");
    EXPECT_EQ(reqs[2].target, kCompletePath);
    EXPECT_EQ(reqs[2].headers.value("content-type"), "application/json");
    EXPECT_EQ(reqs[2].body, "{\"batch_id\":\"id-" + name.toUtf8() +
                                "\",\"device_id\":\"11111111-2222-3333-4444-555555555555\"}");

    ASSERT_EQ(batches.size(), 1);
    EXPECT_EQ(batches[0][0].toString(), name);
    EXPECT_TRUE(batches[0][1].toBool());
    EXPECT_EQ(rig.statuses(), std::vector<std::string>{"uploaded"});
    EXPECT_TRUE(rig.store->pendingBatches().isEmpty());
}

// A link in the store's folder in place of a batch is never followed: the
// file it points to (any of the user's) is never sent, and the real batch
// beside it still is.
TEST(TrainingDataUploader, ALinkInPlaceOfABatchIsNeverFollowed) {
    ensure_qt_app();
    LoopbackServer server(false);
    serve(server);
    Rig rig(server.baseUrl() + "/v1/training", 2);
    const QStringList pending = rig.store->pendingBatches();
    ASSERT_EQ(pending.size(), 2);
    const QByteArray kept = rig.batchBytes(1);
    const QByteArray secret = "the user's secret, 37 bytes long ....";
    QFile s(rig.dir.path() + "/secret.txt");
    ASSERT_TRUE(s.open(QIODevice::WriteOnly));
    s.write(secret);
    s.close();
    ASSERT_TRUE(QFile::remove(pending[0]));
    // The link takes over the batch's own file name, so the manifest entry still points at
    // something that exists and opens.
    ASSERT_TRUE(QFile::link(rig.dir.path() + "/secret.txt", pending[0]));
    {
        testkit::LogCapture quiet;
        rig.runChain();
    }
    bool sentKept = false;
    for (const auto &r : server.requests()) {
        EXPECT_EQ(r.body.indexOf(secret), -1) << r.method.toStdString();
        sentKept = sentKept || (r.method == "PUT" && r.body == kept);
    }
    EXPECT_TRUE(sentKept);
    // The linked batch keeps its entry and stays pending; it doesn't stop the chain from reaching
    // the second one.
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"pending", "uploaded"}));
}

TEST(TrainingDataUploader, EveryFailingStepLeavesTheBatchPending) {
    ensure_qt_app();
    const HttpResponse ok{200, "{}"};
    const HttpResponse drop{200, "", "", 0, Mode::Drop};
    const HttpResponse hang{200, "", "", 0, Mode::Hang};
    // One row is a server set-up, the requests expected in the form methods() gives, and whether
    // the batch ends as uploaded.
    struct Case {
        const char *what;
        std::function<void(LoopbackServer &)> setUp;
        QStringList sent;
        bool uploaded;
    };
    const QStringList one = {"POST " + kRequestPath};
    const QStringList two = {"POST " + kRequestPath, "PUT /bucket/"};
    const QStringList three = {"POST " + kRequestPath, "PUT /bucket/", "POST " + kCompletePath};
    // Installs the normal routes first and then replaces request 1's, as a later route() for the
    // same method and path takes over. Body and status are captured by value because the returned
    // set-up runs long after this call.
    auto answer1 = [](QByteArray body, int status = 200) {
        return [body, status](LoopbackServer &s) {
            serve(s);
            s.route("POST", kRequestPath, HttpResponse{status, body});
        };
    };
    // The length of the expected list tells where the chain stops: a bad answer to request 1 means
    // no PUT, and a failed PUT means no completion call.
    const std::vector<Case> cases = {
        {"request 1 answered 500 with a usable body goes on",
         [](LoopbackServer &s) {
             // Request 1 is judged by its body and not by its status, so a 500 with an address and
             // an id still leads to all three requests and an uploaded batch. Requests 2 and 3 do
             // fail on an error status, as the 403 and 500 rows show.
             serve(s, {200, ""}, {200, "{}"}, 500);
         },
         three, true},
        {"request 1 dropped",
         [&](LoopbackServer &s) {
             serve(s);
             s.route("POST", kRequestPath, drop);
         },
         one, false},
        {"request 1 hangs",
         [&](LoopbackServer &s) {
             serve(s);
             s.route("POST", kRequestPath, hang);
         },
         one, false},
        {"request 1 not JSON", answer1("<html></html>"), one, false},
        {"request 1 without batch_id", answer1(R"({"presigned_url":"http://127.0.0.1:1/x"})"), one,
         false},
        {"request 1 batch_id a number",
         answer1(R"({"presigned_url":"http://127.0.0.1:1/x","batch_id":5})"), one, false},
        {"request 1 address not an address",
         answer1(R"({"presigned_url":"::not a url::","batch_id":"b"})"), one, false},
        {"request 1 address plain http elsewhere",
         answer1(R"({"presigned_url":"http://192.0.2.1/put","batch_id":"b"})"), one, false},
        {"request 1 address a file",
         answer1(R"({"presigned_url":"file:///etc/passwd","batch_id":"b"})"), one, false},
        {"request 2 answered 403",
         [](LoopbackServer &s) {
             serve(s, {403, "denied"});
         },
         two, false},
        {"request 2 dropped", [&](LoopbackServer &s) { serve(s, drop); }, two, false},
        {"request 2 hangs", [&](LoopbackServer &s) { serve(s, hang); }, two, false},
        {"request 3 answered 500",
         [&](LoopbackServer &s) {
             // The bytes have already been accepted by the PUT here, yet the batch counts as
             // uploaded only after request 3 succeeds.
             serve(s, ok, {500, "oops"});
         },
         three, false},
        {"request 3 dropped", [&](LoopbackServer &s) { serve(s, ok, drop); }, three, false},
        {"request 3 hangs", [&](LoopbackServer &s) { serve(s, ok, hang); }, three, false},
    };
    testkit::LogCapture captured;
    for (const auto &c : cases) {
        // Each case gets a new server and store, so recorded requests and statuses start from
        // nothing.
        LoopbackServer server(false);
        c.setUp(server);
        // The short timeout is what ends the hanging cases; with the default each would take 30
        // seconds.
        Rig rig(server.baseUrl() + "/v1/training", 1, /*timeoutMs=*/400);
        rig.runChain();
        EXPECT_EQ(methods(server), c.sent.join(", ").toStdString()) << c.what;
        EXPECT_EQ(rig.statuses(), std::vector<std::string>{c.uploaded ? "uploaded" : "pending"})
            << c.what;
    }
    // The presigned address carries a signature: it never reaches the output.
    const std::string err = captured.text();
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
    // Finding the failure line also proves that the capture worked; an empty capture would pass
    // the check above for nothing.
    EXPECT_NE(err.find("TrainingDataUploader: upload failed for batch_"), std::string::npos) << err;
}

TEST(TrainingDataUploader, RefusesPlainHttpElsewhereAndUntrustedCertificates) {
    ensure_qt_app();
    {
        Rig rig("http://192.0.2.1/v1/training");
        rig.runChain();
        EXPECT_EQ(rig.statuses(), std::vector<std::string>{"pending"});
    }
    {
        LoopbackServer untrusted(true);  // its own certificate, never trusted
        serve(untrusted);
        Rig rig(untrusted.baseUrl() + "/v1/training");
        rig.runChain();
        // The TLS handshake fails before any HTTP is sent, so the server must not have seen a
        // single request.
        EXPECT_EQ(untrusted.requestCount(), 0);
        EXPECT_EQ(rig.statuses(), std::vector<std::string>{"pending"});
    }
}

TEST(TrainingDataUploader, WithdrawnConsentStopsTheChainAtItsNextStep) {
    ensure_qt_app();
    LoopbackServer server(false);
    serve(server);
    Rig rig(server.baseUrl() + "/v1/training", 2);
    // The user withdraws consent while request 1 is answered.
    const std::string base = server.baseUrl().toStdString();
    // Replaces the route from serve(), and only now because the handler needs the Rig. The answer
    // itself is valid, so withdrawn consent is the only reason for the chain to stop.
    server.route("POST", kRequestPath, [&rig, base](const HttpRequest &) {
        rig.settings.consentOn = false;
        Json out = {{"presigned_url", base + "/bucket/x"}, {"batch_id", "b"}};
        return HttpResponse{200, QByteArray::fromStdString(out.dump())};
    });
    rig.runChain();
    EXPECT_EQ(methods(server), "POST " + kRequestPath.toStdString());
    // Neither the batch under way nor the one after it is sent.
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"pending", "pending"}));
}

TEST(TrainingDataUploader, ChainGoesOnAfterAFailureAndIgnoresASecondStart) {
    ensure_qt_app();
    LoopbackServer server(false);
    serve(server);
    Rig rig(server.baseUrl() + "/v1/training", 3);
    int puts = 0;
    // Only the second PUT is refused. Batches go in manifest order, so the middle entry is the one
    // left pending.
    server.route("PUT", "/bucket/*", [&puts](const HttpRequest &) {
        return HttpResponse{++puts == 2 ? 403 : 200, ""};
    });
    QSignalSpy done(rig.uploader.get(), &TrainingDataUploader::chainFinished);
    rig.uploader->uploadPending();
    rig.uploader->uploadPending();  // a chain runs (or is about to): no second one
    ASSERT_TRUE(done.wait(60000));
    // A second chain would end with a signal of its own; none may come within 300 ms.
    EXPECT_FALSE(done.wait(300));
    rig.store->waitUntilIdle();
    EXPECT_EQ(puts, 3);
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"uploaded", "pending", "uploaded"}));

    // The next chain takes up what is still pending.
    rig.runChain();
    // One more PUT, the fourth, shows that only the leftover batch was sent again.
    EXPECT_EQ(puts, 4);
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"uploaded", "uploaded", "uploaded"}));
}
