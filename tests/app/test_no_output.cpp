// The box that says no sound could be played, with the real media device
// and the real outputs: no PulseAudio server at the address the program
// uses, and ALSA configured (ALSA_CONFIG_PATH) with a default device that
// cannot open. The first file, and each Play after it, brings up one box
// titled "Corvane" with the warning icon, the reason and that Play tries
// again; nothing comes by itself in between, and the window goes on. Once a
// private PulseAudio server runs there, Play is heard at its sink.

#include "app/deviceevents.h"
#include "app/intake.h"
#include "app/nooutput.h"
#include "app/standins.h"
#include "media/device.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"
#include "support/tones.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

using namespace corvane;
using namespace corvane::test;

namespace {

const QString kDir = QStringLiteral(CORVANE_TEST_TMP "/no-output");

QMessageBox* shownBox()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return box && box->isVisible() ? box : nullptr;
}

} // namespace

class TestNoOutput : public QObject {
    Q_OBJECT

    Log log_;
    ScriptedDialog dialog_{log_};
    StandInRunTime runTime_;
    std::unique_ptr<PrivateSoundServer> server_; // not started until the test says so
    std::unique_ptr<media::Device> device_;
    std::shared_ptr<DeviceEvents> events_;
    std::unique_ptr<Form1> form_;
    std::unique_ptr<FileIntake> intake_;
    std::unique_ptr<NoOutputNotice> notice_;
    int noOutput_ = 0; // NoOutput events seen
    QString tone_;

    // Waits until the device has said all it will about what was written.
    void settle()
    {
        device_->waitIdle();
        QCoreApplication::sendPostedEvents();
        QTest::qWait(200); // a box that came by itself would be up by now
        device_->waitIdle();
        QCoreApplication::sendPostedEvents();
    }

  private slots:
    void initTestCase()
    {
        for (const char* tool : {"pulseaudio", "parec", "pacat", "pactl"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("needs %1").arg(tool)));
        QDir(kDir).removeRecursively();
        QVERIFY(QDir().mkpath(kDir));
        // A default device with no null behind it: no card 99 answers.
        QFile conf(kDir + "/asound.conf");
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("pcm.!default {\n    type hw\n    card 99\n}\n");
        conf.close();
        // ALSA reads its configuration once, on first use: before any device.
        qputenv("ALSA_CONFIG_PATH", QFile::encodeName(conf.fileName()));
        qunsetenv("CORVANE_OUTPUT");
        server_ = std::make_unique<PrivateSoundServer>();
        qputenv("PULSE_SERVER", server_->server().toUtf8()); // nothing listens there yet
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
        tone_ = writeTone(kDir + "/tone.wav", 44100, 2, 20, 16000);

        device_ = std::make_unique<media::Device>();
        events_ = DeviceEvents::attach(*device_);
        form_ = std::make_unique<Form1>(runTime_, *device_, dialog_);
        intake_ = std::make_unique<FileIntake>(*form_, nullptr, runTime_);
        notice_ = std::make_unique<NoOutputNotice>(form_.get());
        connect(events_.get(), &DeviceEvents::happened, this, [this](const media::DeviceEvent& e) {
            if (e.kind == media::DeviceEvent::Kind::NoOutput) {
                ++noOutput_;
                notice_->show(QString::fromStdString(e.reason));
            }
        });
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
        device_->prepare(); // as the program does once painted: no box for it
        settle();
        QCOMPARE(noOutput_, 0);
        QVERIFY(!shownBox());
    }

    void cleanupTestCase()
    {
        notice_.reset();
        intake_.reset();
        form_.reset();
        device_.reset();
        server_.reset();
    }

    void noOutputIsSaidOnEachPlayThenPlayPlaysOnceAServerRuns()
    {
        // The first file: one box.
        intake_->open(tone_);
        QTRY_VERIFY(shownBox());
        settle();
        QCOMPARE(noOutput_, 1);
        QMessageBox* box = shownBox();
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Corvane"));
        QCOMPARE(box->icon(), QMessageBox::Warning);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->text(), QStringLiteral("Corvane cannot play sound: no sound server or sound device answered. "
                                             "Press Play to try again."));
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->standardButton(box->buttons().front()), QMessageBox::Ok);
        QCOMPARE(box->parentWidget(), form_.get());
        QCOMPARE(device_->state(), media::State::Stopped); // the file stays open

        // Play while it is up: said again, in the same box.
        form_->findChild<QPushButton*>("cmdPlay")->click();
        settle();
        QCOMPARE(noOutput_, 2);
        QCOMPARE(form_->findChildren<QMessageBox*>().size(), 1);
        QTest::keyClick(shownBox(), Qt::Key_Return); // OK closes it
        QTRY_VERIFY(!shownBox());
        settle();
        QCOMPARE(noOutput_, 2);
        QVERIFY(form_->isVisible());
        QVERIFY(runTime_.errors.empty());

        // A server comes: Play plays, and no box.
        QVERIFY(server_->start());
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        const std::size_t before = rec.frames();
        form_->findChild<QPushButton*>("cmdPlay")->click();
        QVERIFY2(rec.waitAbove(before, 0.2f) >= 0, "no sound at the sink after Play with a server there");
        QCOMPARE(device_->state(), media::State::Playing);
        settle();
        QCOMPARE(noOutput_, 2);
        QVERIFY(!shownBox());
        form_->findChild<QPushButton*>("cmdStop")->click();
        QTRY_COMPARE(device_->state(), media::State::Stopped);
    }
};

QTEST_MAIN(TestNoOutput)
#include "test_no_output.moc"
