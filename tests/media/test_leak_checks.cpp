// The leak checks see our own leaks: a program that forgets a libpulse
// property list (tests/media/leaky_pulse.cpp), run under LeakSanitizer
// with the suppressions the ASan stage uses (scripts/lsan.supp), is
// reported. A build without AddressSanitizer skips.

#include <QProcess>
#include <QTest>

class LeakChecksTest : public QObject {
    Q_OBJECT

  private slots:
    void aLeakOfOursThroughLibpulseIsReported()
    {
#ifndef CORVANE_LEAK_CHECKED
        QSKIP("needs the AddressSanitizer build (-DCORVANE_SANITIZE=ON)");
#endif
        QProcess leaky;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("ASAN_OPTIONS", "detect_leaks=1");
        env.insert("LSAN_OPTIONS", "suppressions=" CORVANE_SOURCE_DIR "/scripts/lsan.supp:exitcode=23");
        leaky.setProcessEnvironment(env);
        leaky.start(CORVANE_LEAKY_PULSE, {});
        QVERIFY(leaky.waitForFinished(30000));
        const QString said = QString::fromLocal8Bit(leaky.readAllStandardError());
        QVERIFY2(leaky.exitCode() == 23 && said.contains("Direct leak"),
                 qPrintable(QString("exit code %1, stderr: %2").arg(leaky.exitCode()).arg(said.right(2000))));
    }
};

QTEST_GUILESS_MAIN(LeakChecksTest)
#include "test_leak_checks.moc"
