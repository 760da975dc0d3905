// The desktop entry and the MIME types it installs, read by the desktop's own
// tools: desktop-file-validate checks the entry, and GLib (gio), given a data
// folder with both installed, must take every clip file the window reads for
// a type the entry names and offer Calmgrain to open it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

const QString kEntry = QStringLiteral(CG_SOURCE_DIR "/packaging/calmgrain.desktop");
const QString kMime = QStringLiteral(CG_SOURCE_DIR "/packaging/calmgrain-mime.xml");

struct Ran {
    bool ok = false;
    QString out;
};

Ran run(const QString &program, const QStringList &args,
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Ran r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.out = QString::fromUtf8(p.readAll());
    r.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return r;
}

// A key of the entry's main group, read as the desktop reads it (a ';' in
// a value is a list separator, not a comment).
QString entryValue(const QString &key) {
    QFile f(kEntry);
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key.toUtf8() + "=")) return QString::fromUtf8(line.mid(key.size() + 1));
    return {};
}

bool haveTools() {
    for (const char *t :
         {"desktop-file-validate", "update-desktop-database", "update-mime-database", "gio"})
        if (QStandardPaths::findExecutable(t).isEmpty()) return false;
    return true;
}

}  // namespace

TEST(DesktopEntry, ValidAndOpensFiles) {
    if (!haveTools()) GTEST_SKIP() << "desktop-file-utils, shared-mime-info or gio missing";
    const Ran valid = run("desktop-file-validate", {kEntry});
    EXPECT_TRUE(valid.ok && valid.out.trimmed().isEmpty()) << valid.out.toStdString();
    // Files handed over by the file manager reach the program's arguments.
    EXPECT_EQ(entryValue("Exec"), "calmgrain %F");
}

TEST(DesktopEntry, EveryClipTheWindowReadsIsOfferedToIt) {
    if (!haveTools()) GTEST_SKIP() << "desktop-file-utils, shared-mime-info or gio missing";
    QTemporaryDir data;
    ASSERT_TRUE(QDir().mkpath(data.filePath("mime/packages")) &&
                QDir().mkpath(data.filePath("applications")));
    ASSERT_TRUE(QFile::copy(kMime, data.filePath("mime/packages/calmgrain.xml")));
    ASSERT_TRUE(QFile::copy(kEntry, data.filePath("applications/calmgrain.desktop")));
    // GLib lists an application only when its program is on the PATH.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", data.path());
    env.insert("XDG_DATA_DIRS", "/usr/share");
    env.insert("PATH", QStringLiteral(CG_BINARY_DIR ":") + env.value("PATH"));
    ASSERT_TRUE(run("update-mime-database", {data.filePath("mime")}, env).ok);
    ASSERT_TRUE(run("update-desktop-database", {data.filePath("applications")}, env).ok);

    const QStringList types = entryValue("MimeType").split(';', Qt::SkipEmptyParts);
    // The extensions the window loads (R3D and N-RAW are refused there).
    for (const char *ext : {"mov", "MOV", "dng", "braw", "crm", "ari", "mxf"}) {
        const QString file = data.filePath(QStringLiteral("clip.") + ext);
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("\x00\x01\x02\x03 not text \xff\xfe", 16));
        }
        const Ran info = run("gio", {"info", "-a", "standard::content-type", file}, env);
        ASSERT_TRUE(info.ok) << info.out.toStdString();
        const QString type = info.out.section("standard::content-type: ", 1).trimmed();
        EXPECT_TRUE(types.contains(type)) << ext << " is " << type.toStdString();
        const Ran apps = run("gio", {"mime", type}, env);
        EXPECT_TRUE(apps.out.contains("Registered applications:\n\tcalmgrain.desktop"))
            << apps.out.toStdString();
    }
}
