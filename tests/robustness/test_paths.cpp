// Paths that are not plain files, and plain files with hostile names, through
// media-render (as raw argument bytes, no shell anywhere) and through the
// device's path property (QString, turned into bytes by QFile::encodeName):
// good files play, the rest are refused with one stderr line naming them.

#include "media/offline.h"
#include "robust_support.h"

#include <QStandardPaths>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <climits>
#include <cstdio>

using namespace robust;

namespace {

QByteArray dir()
{
    return QByteArray(CORVANE_TEST_TMP "/robustness/paths");
}

// The path as the device's message spells it: control bytes, quotes and
// backslashes as \xNN, so that the message stays on one line.
QByteArray quoted(const QByteArray& path)
{
    QByteArray out;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
            out += QByteArray("\\x") + QByteArray::number(c, 16).rightJustified(2, '0');
        else
            out += char(c);
    }
    return out;
}

// Captures what this process writes to stderr (fd 2) while it lives.
class StderrCapture {
  public:
    StderrCapture()
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 2);
    }
    QByteArray take()
    {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        QByteArray out;
        std::rewind(file_);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
            out.append(buf, qsizetype(n));
        std::fclose(file_);
        return out;
    }

  private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

bool writeFile(const QByteArray& path, const QByteArray& bytes)
{
    std::FILE* f = std::fopen(path.constData(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), f) == std::size_t(bytes.size());
    return std::fclose(f) == 0 && ok;
}

// A path of exactly `length` bytes ending in a file name, made of nested
// directories (a single name may hold at most NAME_MAX bytes).
QByteArray longPath(int length)
{
    QByteArray path = dir() + "/long";
    ::mkdir(path.constData(), 0755);
    while (length - path.size() - 1 > 255) {
        path += "/" + QByteArray(200, 'd');
        ::mkdir(path.constData(), 0755);
    }
    const int leaf = length - int(path.size()) - 1;
    return path + "/" + QByteArray(leaf - 4, 'f') + ".wav";
}

} // namespace

class PathsTest : public QObject {
    Q_OBJECT

    QByteArray tone_;

  private slots:
    void initTestCase()
    {
        QDir().mkpath(QString::fromLatin1(dir()));
        tone_ = toneWav(0.5);
    }

    void hostile_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("plays");
        QTest::addColumn<int>("error"); // the sentence the user is shown, when refused
        using corvane::media::OpenError;

        const QByteArray fifo = dir() + "/fifo";
        ::unlink(fifo.constData());
        QVERIFY(::mkfifo(fifo.constData(), 0644) == 0);
        QTest::newRow("fifo with no writer") << fifo << false << int(OpenError::NotAFile);
        QTest::newRow("directory") << dir() << false << int(OpenError::Folder);
        QTest::newRow("/dev/zero") << QByteArray("/dev/zero") << false << int(OpenError::NotAFile);
        QTest::newRow("/dev/urandom") << QByteArray("/dev/urandom") << false << int(OpenError::NotAFile);

        const QByteArray sock = dir() + "/socket";
        ::unlink(sock.constData());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.constData());
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        ::close(fd); // the socket file stays
        QTest::newRow("socket") << sock << false << int(OpenError::NotAFile);

        const QByteArray a = dir() + "/loop-a", b = dir() + "/loop-b";
        ::unlink(a.constData());
        ::unlink(b.constData());
        QVERIFY(::symlink(b.constData(), a.constData()) == 0 && ::symlink(a.constData(), b.constData()) == 0);
        QTest::newRow("symlink loop") << a << false << int(OpenError::NotFound);
        QTest::newRow("missing file") << dir() + "/no such file.wav" << false << int(OpenError::NotFound);
        QTest::newRow("empty path") << QByteArray() << false << int(OpenError::NoPath);

        const char* names[] = {"with space.wav", "quote\"and'apostrophe.wav", "$(touch pwned).wav", "semi;colon.wav",
                               "new\nline.wav",  "back\\slash`tick`.wav",     "-leading-dash.wav",  "grüße.wav"};
        for (const char* name : names) {
            const QByteArray path = dir() + "/" + name;
            QVERIFY(writeFile(path, tone_));
            QTest::newRow(name) << path << true << int(OpenError::None);
        }
        const QByteArray latin1 = dir() + "/\xff\xfe latin-1 \xe9.wav";
        QVERIFY(writeFile(latin1, tone_));
        QTest::newRow("non-UTF-8 bytes") << latin1 << true << int(OpenError::None);

        const QByteArray longest = longPath(PATH_MAX - 1);
        QCOMPARE(longest.size(), PATH_MAX - 1);
        QVERIFY(writeFile(longest, tone_));
        QTest::newRow("path of 4095 bytes") << longest << true << int(OpenError::None);
    }

    void hostile()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, plays);
        QFETCH(int, error);
        const char* reason = corvane::media::openErrorText(corvane::media::OpenError(error));

        // media-render gets the bytes as they are.
        const std::string out = (dir() + "/out.wav").toStdString();
        const ChildResult run = runChild({mediaRender(), path.toStdString(), out});
        const QString what =
            QString("%1: %2, stderr: %3")
                .arg(QString::fromLocal8Bit(path.right(80)), run.describe(), QString::fromLocal8Bit(run.err.trimmed()));
        QVERIFY2(run.started && !run.timedOut && run.signal == 0, qPrintable(what));
        QVERIFY2(QFileInfo(QString::fromLatin1(dir() + "/pwned")).exists() == false, "a shell ran");
        if (plays) {
            QVERIFY2(run.exited(0) && readRendered(out).frames == 22050, qPrintable(what));
        } else {
            QVERIFY2(run.exited(1), qPrintable(what));
            const auto lines = ourLines(run.err);
            QVERIFY2(lines.size() == 1 && run.err.count('\n') == 1, qPrintable(what));
            QVERIFY2(lines[0].contains("\"" + quoted(path) + "\""), qPrintable(what));
            QVERIFY2(lines[0].endsWith(reason), qPrintable(what));
        }
        ::unlink(out.c_str());

        // The device, given the bytes as they are (the window's text path
        // cannot carry bytes that are not UTF-8: Qt's file dialog loses them).
        StderrCapture capture;
        corvane::media::OfflineRender render(path.toStdString());
        const bool opened = render.open();
        std::vector<float> sound;
        if (opened)
            sound = render.renderAll(44100);
        const QByteArray err = capture.take();
        if (plays) {
            QVERIFY2(opened && sound.size() == 22050, err.constData());
        } else {
            QVERIFY(!opened);
            QCOMPARE(err.count('\n'), 1);
            QVERIFY2(err.contains("\"" + quoted(path) + "\""), err.constData());
        }
    }

    // A file the user may not read. CI runs as root, who may read anything,
    // so media-render runs as nobody for this one.
    void unreadableFileIsRefused()
    {
        const QByteArray path = dir() + "/unreadable.wav";
        QVERIFY(writeFile(path, tone_));
        QVERIFY(::chmod(path.constData(), 0) == 0);
        std::vector<std::string> argv{mediaRender(), path.toStdString(), "/dev/null"};
        if (::geteuid() == 0) {
            if (QStandardPaths::findExecutable("setpriv").isEmpty())
                QSKIP("running as root and setpriv is missing: root reads any file");
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        const ChildResult run = runChild(argv);
        QVERIFY2(run.exited(1), qPrintable(run.describe() + " " + run.err));
        const auto lines = ourLines(run.err);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(path) &&
                     lines[0].contains(corvane::media::openErrorText(corvane::media::OpenError::NotAllowed)),
                 lines[0].constData());
    }
};

QTEST_GUILESS_MAIN(PathsTest)
#include "test_paths.moc"
