// openSource(), as the engine calls it: the decoder chosen from the content,
// never the name (Ogg Vorbis and Opus go to the Ogg decoder, not to
// libsndfile); the MIDI module found in the folder CORVANE_MODULE_DIR names
// (ctest names the build tree's) or else beside the executable, and loaded
// only when a MIDI file needs it (this process's own /proc/self/maps says
// what is mapped); what a source says about itself reaching the caller.

#include "media/modules/module.h"
#include "media/sources/source.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <fstream>

using namespace corvane::media;

namespace {

QString media(const char* relative)
{
    return QStringLiteral(CORVANE_DATA_DIR "/") + relative;
}

// A copy of `from` under another name, in the test's own folder.
QString renamed(const QString& from, const QString& name)
{
    const QString dir = QStringLiteral(CORVANE_TEST_TMP "/open-source");
    QDir().mkpath(dir);
    const QString path = dir + '/' + name;
    QFile::remove(path);
    QFile::copy(from, path);
    return path;
}

bool mapped(const char* part)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

QByteArray readWhole(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// `bytes` as a file named `name` in the test's own folder.
QString written(const QByteArray& bytes, const QString& name)
{
    const QString path = QStringLiteral(CORVANE_TEST_TMP "/open-source/") + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
    return path;
}

OpenResult open(const QString& path)
{
    return openSource(QFile::encodeName(path).toStdString());
}

const QString kBuildModules = QStringLiteral(CORVANE_BINARY_DIR "/lib/corvane/modules");

// Sets CORVANE_MODULE_DIR to `value` (unset for a null one) while it lives.
class ModuleDirSet {
  public:
    explicit ModuleDirSet(const char* value)
        : had_(qEnvironmentVariableIsSet(kModuleDirVariable)), old_(qgetenv(kModuleDirVariable))
    {
        if (value)
            qputenv(kModuleDirVariable, value);
        else
            qunsetenv(kModuleDirVariable);
    }
    ~ModuleDirSet()
    {
        if (had_)
            qputenv(kModuleDirVariable, old_);
        else
            qunsetenv(kModuleDirVariable);
    }

  private:
    bool had_;
    QByteArray old_;
};

} // namespace

class OpenSourceTest : public QObject {
    Q_OBJECT

  private slots:
    // First, while this process has opened nothing yet.
    void aMidiFileIsPartMissingWithoutTheModule();
    void librariesAreLoadedWhenAFileNeedsThem();
    void theModuleFolderIsTheVariablesElseBesideTheProgram();
    void decoderIsChosenByContent_data();
    void decoderIsChosenByContent();
    void sourcesTellTheirTagsAndLength();
};

// The module folder named holds no module: the MIDI file is refused as a
// missing part, and nothing is mapped (the next test then loads the module
// on its next try).
void OpenSourceTest::aMidiFileIsPartMissingWithoutTheModule()
{
    const QString empty = QStringLiteral(CORVANE_TEST_TMP "/open-source/no-modules");
    QDir(empty).removeRecursively();
    QVERIFY(QDir().mkpath(empty));
    const ModuleDirSet set(QFile::encodeName(empty).constData());
    QCOMPARE(QString::fromStdString(moduleDir()), empty);
    QCOMPARE(modulePath(kMidiModule), std::string());
    const OpenResult r = open(media("debian/pianobooster/01-StartWithMiddleC.mid"));
    QVERIFY(!r.source);
    QCOMPARE(int(r.error), int(OpenError::PartMissing));
    QCOMPARE(r.reason, std::string(openErrorText(OpenError::PartMissing)));
    QVERIFY(!mapped("corvane-midi.so"));
    QVERIFY(!mapped("libfluidsynth"));
}

void OpenSourceTest::librariesAreLoadedWhenAFileNeedsThem()
{
    // The sampled, MPEG and Ogg decoders are linked.
    for (const char* linked : {"libmpg123", "libvorbisfile", "libopusfile"})
        QVERIFY2(mapped(linked), linked);
    QVERIFY(!mapped("corvane-midi.so"));
    QVERIFY(!mapped("libfluidsynth"));

    QVERIFY(open(media("npm/audio-lena/lena.wav")).source);
    QVERIFY(!mapped("corvane-midi.so"));
    QVERIFY(!mapped("libfluidsynth"));

    QVERIFY(open(media("npm/audio-lena/lena.mp3")).source);
    QVERIFY(!mapped("corvane-midi.so"));
    QVERIFY(!mapped("libfluidsynth"));

    QVERIFY(open(media("debian/pianobooster/01-StartWithMiddleC.mid")).source);
    QVERIFY(mapped("corvane-midi.so"));
    QVERIFY(mapped("libfluidsynth"));
}

void OpenSourceTest::theModuleFolderIsTheVariablesElseBesideTheProgram()
{
    {
        const ModuleDirSet set(QFile::encodeName(kBuildModules).constData());
        QCOMPARE(QString::fromStdString(moduleDir()), kBuildModules);
        const QString path = QString::fromStdString(modulePath(kMidiModule));
        QCOMPARE(QFileInfo(path).canonicalPath(), QDir(kBuildModules).canonicalPath());
        QCOMPARE(modulePath("no-such-module.so"), std::string());
    }
    // Unset or empty: lib/corvane/modules beside the executable's bin/ (this
    // test's own folder stands for it), spelled without "..".
    const QString beside = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../lib/corvane/modules");
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        const ModuleDirSet set(value);
        QCOMPARE(QString::fromStdString(moduleDir()), beside);
    }
}

void OpenSourceTest::decoderIsChosenByContent_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("kind"); // "" when refused
    QTest::addColumn<int>("error");
    const int none = int(OpenError::None);
    QTest::newRow("MP3 named .wav") << renamed(media("npm/audio-lena/lena.mp3"), "lena.wav") << "mp3" << none;
    QTest::newRow("WAV named .mp3") << renamed(media("npm/audio-lena/lena.wav"), "lena.mp3") << "sndfile" << none;
    QTest::newRow("FLAC named .mid") << renamed(media("npm/audio-lena/lena.flac"), "lena.mid") << "sndfile" << none;
    QTest::newRow("MIDI named .mp3") << renamed(media("debian/pianobooster/04-FrereJacques.mid"), "frere.mp3") << "midi"
                                     << none;
    QTest::newRow("Ogg Vorbis named .mp3")
        << renamed(media("corvane/vorbis-chain.ogg"), "chain.mp3") << "vorbis" << none;
    QTest::newRow("Opus named .wav") << renamed(media("corvane/opus-chain.opus"), "chain.wav") << "opus" << none;
    QTest::newRow("Ogg Vorbis, .oga") << media("debian/sound-theme-freedesktop/bell.oga") << "vorbis" << none;
    QTest::newRow("Ogg Vorbis, damaged") << media("corvane/vorbis-damaged.ogg") << "vorbis" << none;
    QByteArray speex = readWhole(media("corvane/vorbis-chain.ogg"));
    speex.replace(28, 7, "Speex  ");
    // Left to libsndfile, which knows the container and decodes nothing of it.
    QTest::newRow("Ogg, neither Vorbis nor Opus") << written(speex, "speex.ogg") << "" << int(OpenError::Damaged);
    QTest::newRow("Ogg Vorbis, cut inside its headers")
        << written(readWhole(media("corvane/vorbis-chain.ogg")).left(2000), "cut.ogg") << "" << int(OpenError::Damaged);
    QTest::newRow("MP3 behind junk") << media("github/taglib/garbage.mp3") << "mp3" << none;
    QTest::newRow("MP3 behind an APE tag") << media("github/taglib/ape.mp3") << "mp3" << none;
    QTest::newRow("layer II") << media("github/minimp3-vectors/l2-fl10.bit") << "mp3" << none;
    // libmpg123 finds frame headers in raw PCM; they must not play as noise.
    QTest::newRow("raw PCM") << media("github/minimp3-vectors/l3-compl.pcm") << "" << int(OpenError::NotSound);
    QTest::newRow("a WAV libsndfile cannot decode")
        << media("github/scipy-wav/test-8000Hz-le-3ch-5S-36bit.wav") << "" << int(OpenError::Damaged);
    QTest::newRow("only an ID3v2 tag") << media("github/taglib/w000.mp3") << "" << int(OpenError::Damaged);
    QTest::newRow("empty") << media("github/mutagen/emptyfile.mp3") << "" << int(OpenError::Empty);
}

void OpenSourceTest::decoderIsChosenByContent()
{
    QFETCH(QString, path);
    QFETCH(QString, kind);
    QFETCH(int, error);
    const OpenResult r = open(path);
    QCOMPARE(int(r.error), error);
    if (kind.isEmpty()) {
        QVERIFY(!r.source);
        QCOMPARE(r.reason, std::string(openErrorText(r.error)));
    } else {
        QVERIFY2(r.source, r.reason.c_str());
        QCOMPARE(QString(r.source->kind()), kind);
    }
}

void OpenSourceTest::sourcesTellTheirTagsAndLength()
{
    const OpenResult mp3 = open(media("npm/audio-lena/lena.mp3"));
    QVERIFY(mp3.source);
    QCOMPARE(mp3.source->tags(), (Tags{"Oh lad le", "Lena Stolze"}));
    QCOMPARE(mp3.source->length(), std::int64_t{541184});
    const OpenResult flac = open(media("npm/audio-lena/lena.flac"));
    QVERIFY(flac.source);
    QCOMPARE(flac.source->tags(), (Tags{"Oh lad le", "Lena Stolze"}));
    QCOMPARE(flac.source->length(), std::int64_t{541184});
    const OpenResult ogg = open(media("npm/audio-lena/lena.ogg"));
    QVERIFY(ogg.source);
    QCOMPARE(ogg.source->tags(), (Tags{"Oh lad le", "Lena Stolze"}));
    QCOMPARE(ogg.source->length(), std::int64_t{541184});
    const OpenResult chain = open(media("corvane/vorbis-chain.ogg"));
    QVERIFY(chain.source);
    QCOMPARE(chain.source->tags(), (Tags{"Corvane test tone", "Corvane tests"}));
    QCOMPARE(chain.source->length(), std::int64_t{5 * 44100});
    const OpenResult midi = open(media("debian/pianobooster/04-FrereJacques.mid"));
    QVERIFY(midi.source);
    QCOMPARE(midi.source->tags(), (Tags{"Frere Jacques", ""}));
    QVERIFY(midi.source->length() > 45 * 44100);
}

QTEST_GUILESS_MAIN(OpenSourceTest)
#include "test_open_source.moc"
