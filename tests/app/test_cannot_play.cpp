// The box that says why a file will not play, with the real media device: a
// table of bad files given from outside while a song plays, each one box
// titled "Corvane" with the warning icon, the file's name and the device's
// reason, closed by OK; the song goes on, and the program goes on to play the
// next file. Load's own failures come the same way, after its click handler
// has returned, with the stderr line; a Load cancelled, with or without a
// file kept from before, shows and says nothing.

#include "app/cannotplay.h"
#include "app/commandtap.h"
#include "app/deviceevents.h"
#include "app/intake.h"
#include "app/standins.h"
#include "media/device.h"
#include "media/quoted_path.h"
#include "support/stderrcapture.h"
#include "support/tones.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

using namespace corvane;
using namespace corvane::test;

namespace {

const QString kDir = QStringLiteral(CORVANE_TEST_TMP "/cannot-play");

QString write(const QString& name, const QByteArray& bytes)
{
    QFile f(kDir + '/' + name);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return f.fileName();
}

QMessageBox* shownBox()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return box && box->isVisible() ? box : nullptr;
}

} // namespace

class TestCannotPlay : public QObject {
    Q_OBJECT

    Log log_;
    ScriptedDialog dialog_{log_};
    StandInRunTime runTime_;
    std::unique_ptr<media::Device> device_;
    std::unique_ptr<CommandTap> tap_;
    std::shared_ptr<DeviceEvents> events_;
    std::unique_ptr<Form1> form_;
    std::unique_ptr<FileIntake> intake_;
    std::unique_ptr<CannotPlayNotice> notice_;
    std::unique_ptr<LoadFailures> loadFailures_;
    QList<media::DeviceEvent> failures_; // the device's own OpenFailed events
    QString tone_;

    // The words the device says for `path`.
    static QString reasonFor(const QString& path)
    {
        return QString::fromStdString(media::openSource(QFile::encodeName(path).toStdString()).reason);
    }

  private slots:
    void initTestCase()
    {
        QDir(kDir).removeRecursively();
        QVERIFY(QDir().mkpath(kDir + "/a folder"));
        tone_ = writeTone(kDir + "/good tone.wav", 44100, 1, 3, 8000);
        device_ = std::make_unique<media::Device>();
        device_->setReportsFailures(false); // as the program: LoadFailures says it
        events_ = DeviceEvents::attach(*device_);
        tap_ = std::make_unique<CommandTap>(*device_);
        form_ = std::make_unique<Form1>(runTime_, *tap_, dialog_);
        notice_ = std::make_unique<CannotPlayNotice>(form_.get());
        intake_ = std::make_unique<FileIntake>(*form_, nullptr, runTime_, device_.get(), notice_.get());
        loadFailures_ = std::make_unique<LoadFailures>(*notice_, [this] { return dialog_.cancelled; });
        tap_->onWord = [this](const QString& word) { loadFailures_->wordWritten(word); };
        connect(events_.get(), &DeviceEvents::happened, this, [this](const media::DeviceEvent& e) {
            if (e.kind == media::DeviceEvent::Kind::OpenFailed)
                failures_ << e;
            loadFailures_->deviceEvent(e);
        });
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    }

    void cleanupTestCase()
    {
        intake_.reset();
        loadFailures_.reset();
        notice_.reset();
        form_.reset();
        device_.reset();
    }

    void init() { failures_.clear(); }

    // A row that failed half-way must not leave its box or its sound to the next.
    void cleanup()
    {
        if (QMessageBox* box = shownBox())
            box->reject();
        QTRY_VERIFY(!shownBox());
        QCOMPARE(lateSet(form_->MMControl1(), media::kCommandId, Variant("Close")), Status::Ok);
        device_->waitIdle();                  // every event of the row has been posted ...
        QCoreApplication::sendPostedEvents(); // ... and is delivered now
        QCOMPARE(device_->state(), media::State::Closed);
    }

    void badFileShowsWhyAndTheProgramGoesOn_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason"); // the device's own words, "" where any will do
        QTest::newRow("empty file") << write("empty.mp3", {}) << "the file is empty";
        QTest::newRow("text named .mp3") << write("notes.mp3", QByteArray("Shopping list:\n- milk\n").repeated(20))
                                         << "not a sound file Corvane can play";
        QTest::newRow("ten bytes of garbage")
            << write("garbage.wav", "\x13\x37\x00\xff\x42\x42\x42\x01\x02\x03") << "not a sound file Corvane can play";
        QTest::newRow("folder") << kDir + "/a folder"
                                << "it is a folder, not a file";
        QTest::newRow("missing file") << kDir + "/nowhere.flac"
                                      << "the file does not exist";
        const QString fifo = kDir + "/a fifo";
        ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
        QTest::newRow("FIFO") << fifo << "it is a device or a pipe, not a file";
        QTest::newRow("markup and a newline in the name") << write("<b>bold</b>\nname.mid", "MThd") << "";
        // A kind that plays, in a format that does not: the reason names the fault.
        QTest::newRow("WAV at 500 Hz") << writeTone(kDir + "/500 Hz.wav", 500, 1, 0.5, 8000)
                                       << "its sample rate (500 Hz) is below 1 kHz";
        QTest::newRow("WAV of 255 channels") << writeTone(kDir + "/255 channels.wav", 8000, 255, 0.05, 8000)
                                             << "it has 255 channels; at most 8 are played";
    }
    void badFileShowsWhyAndTheProgramGoesOn()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        intake_->open(tone_); // a song plays
        QTRY_COMPARE(device_->state(), media::State::Playing);
        StderrCapture err(kDir + "/stderr.txt");
        intake_->open(path);
        intake_->waitIdle();
        QCOMPARE(err.text(), "corvane: cannot play \"" +
                                 QString::fromStdString(media::quotedPath(QFile::encodeName(path).toStdString())) +
                                 "\": " + reasonFor(path) + "\n");
        QTRY_VERIFY(shownBox());
        QMessageBox* box = shownBox();
        const QString said = reasonFor(path);
        if (!reason.isEmpty())
            QCOMPARE(said, reason);
        QVERIFY(!said.isEmpty());
        QCOMPARE(box->windowTitle(), QStringLiteral("Corvane"));
        QCOMPARE(box->icon(), QMessageBox::Warning);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->text(), CannotPlayNotice::text(path, said));
        const QString name = QFileInfo(path).fileName().replace('\n', '?');
        QVERIFY2(box->text().contains(u'\u201c' + name + u'\u201d'), qPrintable(box->text()));
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->standardButton(box->buttons().front()), QMessageBox::Ok);
        QCOMPARE(box->parentWidget(), form_.get());

        // The song was never touched: it plays on, and the device heard no Open.
        QCOMPARE(device_->state(), media::State::Playing);
        const std::int64_t heard = device_->heardFrame();
        QTRY_VERIFY(device_->heardFrame() > heard);
        QVERIFY(failures_.isEmpty());

        QTest::keyClick(box, Qt::Key_Return); // OK closes it
        QTRY_VERIFY(!shownBox());
        QVERIFY(form_->isVisible());
        QVERIFY(runTime_.errors.empty());

        // The program goes on: the next file plays.
        intake_->open(tone_);
        intake_->waitIdle();
        QTRY_COMPARE(device_->state(), media::State::Playing);
        QVERIFY(!shownBox());
    }

    // From Load, the box comes once the click handler has returned.
    void loadOfABadFileShowsTheBoxAfterItsHandler()
    {
        const QString path = write("also empty.wav", {});
        dialog_.choices = {path};
        StderrCapture err(kDir + "/stderr.txt");
        form_->findChild<QPushButton*>("cmdLoad")->click();
        QVERIFY(!shownBox()); // the handler has returned, the device not yet answered
        QTRY_VERIFY(shownBox());
        QCOMPARE(err.text(), "corvane: cannot play \"" + path + "\": " + reasonFor(path) + "\n");
        QVERIFY(shownBox()->text().contains(QStringLiteral("\u201calso empty.wav\u201d: the file is empty.")));
        QTest::keyClick(shownBox(), Qt::Key_Return);
        QTRY_VERIFY(!shownBox());
    }

    void loadCancelledShowsAndSaysNothing_data()
    {
        QTest::addColumn<QString>("before"); // the file the dialog keeps, "" for none
        QTest::newRow("no file before") << QString();
        QTest::newRow("a file that could not play before") << write("kept.mp3", {});
    }
    void loadCancelledShowsAndSaysNothing()
    {
        QFETCH(QString, before);
        ScriptedDialog fresh(log_);
        if (!before.isEmpty())
            fresh.choices.push_back(before);
        fresh.choices.push_back(std::nullopt);
        Form1 window(runTime_, *tap_, fresh);
        loadFailures_ = std::make_unique<LoadFailures>(*notice_, [&fresh] { return fresh.cancelled; });
        auto* load = window.findChild<QPushButton*>("cmdLoad");
        if (!before.isEmpty()) {
            load->click();
            QTRY_VERIFY(shownBox());
            QTest::keyClick(shownBox(), Qt::Key_Return);
            QTRY_VERIFY(!shownBox());
            failures_.clear();
        }
        StderrCapture err(kDir + "/stderr.txt");
        load->click();
        QTRY_COMPARE(failures_.size(), 1); // the device could not open the name the dialog kept
        QCOMPARE(failures_.front().path, QFile::encodeName(before).toStdString());
        device_->waitIdle();
        QCoreApplication::sendPostedEvents();
        QVERIFY(!shownBox());
        QCOMPARE(err.text(), QString());
        loadFailures_ = std::make_unique<LoadFailures>(*notice_, [this] { return dialog_.cancelled; });
    }

    // Failures one after another: one box, saying the latest.
    void oneBoxAtATimeWithTheLatestFailure()
    {
        const QString first = write("first.mp3", {});
        const QString second = write("second.mp3", {});
        intake_->open(first);
        intake_->open(second);
        intake_->waitIdle();
        QTRY_VERIFY(shownBox());
        QCOMPARE(form_->findChildren<QMessageBox*>().size(), 1);
        QVERIFY(shownBox()->text().contains(QStringLiteral("second.mp3")));
        QTest::keyClick(shownBox(), Qt::Key_Return);
        QTRY_VERIFY(!shownBox());
    }

    void textOfTheBox_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << "/music/a.mp3"
                               << "the file is empty"
                               << "Corvane cannot play \u201ca.mp3\u201d: the file is empty.";
        QTest::newRow("a system's sentence") << "/a.wav"
                                             << "No such file or directory"
                                             << "Corvane cannot play \u201ca.wav\u201d: no such file or directory.";
        QTest::newRow("capitals kept") << "/a.mid"
                                       << "MIDI file too large"
                                       << "Corvane cannot play \u201ca.mid\u201d: MIDI file too large.";
        QTest::newRow("control characters") << "/x/a\nb\tc.wav"
                                            << "gone"
                                            << "Corvane cannot play \u201ca?b?c.wav\u201d: gone.";
        QTest::newRow("a long name is cut in the middle")
            << "/" + QString(60, 'a') + QString(60, 'b') << "gone"
            << "Corvane cannot play \u201c" + QString(39, 'a') + u'\u2026' + QString(39, 'b') + "\u201d: gone.";
    }
    void textOfTheBox()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        QFETCH(QString, text);
        QCOMPARE(CannotPlayNotice::text(path, reason), text);
    }
};

QTEST_MAIN(TestCannotPlay)
#include "test_cannot_play.moc"
