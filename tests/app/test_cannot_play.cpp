// The box that says why a file will not play, with the real media device: a
// table of bad files given from outside, each one box titled "Corvane" with
// the warning icon, the file's name and the device's reason, closed by OK,
// and the program goes on to play the next file. Load's own failures come
// the same way, after its click handler has returned; a Load cancelled before
// any choice shows nothing.

#include "app/cannotplay.h"
#include "app/deviceevents.h"
#include "app/intake.h"
#include "app/standins.h"
#include "media/device.h"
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
    std::shared_ptr<DeviceEvents> events_;
    std::unique_ptr<Form1> form_;
    std::unique_ptr<FileIntake> intake_;
    std::unique_ptr<CannotPlayNotice> notice_;
    QList<media::DeviceEvent> failures_;
    QString tone_;

  private slots:
    void initTestCase()
    {
        QDir(kDir).removeRecursively();
        QVERIFY(QDir().mkpath(kDir + "/a folder"));
        tone_ = writeTone(kDir + "/good tone.wav", 48000, 1, 3, 8000);
        device_ = std::make_unique<media::Device>();
        events_ = DeviceEvents::attach(*device_);
        form_ = std::make_unique<Form1>(runTime_, *device_, dialog_);
        intake_ = std::make_unique<FileIntake>(*form_, nullptr, runTime_);
        notice_ = std::make_unique<CannotPlayNotice>(form_.get());
        connect(events_.get(), &DeviceEvents::happened, this, [this](const media::DeviceEvent& e) {
            if (e.kind == media::DeviceEvent::Kind::OpenFailed) {
                failures_ << e;
                notice_->show(QFile::decodeName(QByteArray::fromStdString(e.path)), QString::fromStdString(e.reason));
            }
        });
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    }

    void cleanupTestCase()
    {
        notice_.reset();
        intake_.reset();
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
        intake_->open(path);
        QTRY_VERIFY(shownBox());
        QMessageBox* box = shownBox();
        QCOMPARE(failures_.size(), 1);
        const QString said = QString::fromStdString(failures_.front().reason);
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

        QTest::keyClick(box, Qt::Key_Return); // OK closes it
        QTRY_VERIFY(!shownBox());
        QVERIFY(form_->isVisible());
        QVERIFY(runTime_.errors.empty());

        // The program goes on: the next file plays.
        intake_->open(tone_);
        QTRY_COMPARE(device_->state(), media::State::Playing);
        QVERIFY(!shownBox());
        QCOMPARE(lateSet(form_->MMControl1(), media::kCommandId, Variant("Stop")), Status::Ok);
        QTRY_COMPARE(device_->state(), media::State::Stopped);
    }

    // From Load, the box comes once the click handler has returned.
    void loadOfABadFileShowsTheBoxAfterItsHandler()
    {
        dialog_.choices = {write("also empty.wav", {})};
        form_->findChild<QPushButton*>("cmdLoad")->click();
        QVERIFY(!shownBox()); // the handler has returned, the device not yet answered
        QTRY_VERIFY(shownBox());
        QVERIFY(shownBox()->text().contains(QStringLiteral("\u201calso empty.wav\u201d: the file is empty.")));
        QTest::keyClick(shownBox(), Qt::Key_Return);
        QTRY_VERIFY(!shownBox());
    }

    void loadCancelledBeforeAnyChoiceShowsNothing()
    {
        ScriptedDialog fresh(log_);
        fresh.choices = {std::nullopt};
        Form1 window(runTime_, *device_, fresh);
        window.findChild<QPushButton*>("cmdLoad")->click();
        QTRY_COMPARE(failures_.size(), 1); // the device says no file was chosen
        QCOMPARE(failures_.front().path, std::string());
        device_->waitIdle();
        QCoreApplication::sendPostedEvents();
        QVERIFY(!shownBox());
    }

    // Failures one after another: one box, saying the latest.
    void oneBoxAtATimeWithTheLatestFailure()
    {
        const QString first = write("first.mp3", {});
        const QString second = write("second.mp3", {});
        intake_->open(first);
        intake_->open(second);
        QTRY_COMPARE(failures_.size(), 2);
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
