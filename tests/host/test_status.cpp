// Every status has its own sentence, and the error report's text carries
// the number and the sentence.

#include "host/status.h"
#include "host/ui/runtime.h"

#include <QSet>
#include <QTest>

using namespace corvane;

class TestStatus : public QObject {
    Q_OBJECT

private slots:
    void everyStatusDescribed_data();
    void everyStatusDescribed();
    void sentencesAreDistinct();
    void unknownNumberStillDescribed();
};

void TestStatus::everyStatusDescribed_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("Ok") << 0 << "No error.";
    QTest::newRow("UnknownMember") << 1 << "The object has no property or operation with this identifier.";
    QTest::newRow("WrongType") << 2 << "The value is not of the type this property takes.";
    QTest::newRow("InvalidValue") << 3 << "Invalid property value.";
    QTest::newRow("WrongArgumentCount") << 4 << "Wrong number of arguments.";
    QTest::newRow("NotReadable") << 5 << "This property cannot be read.";
    QTest::newRow("NotWritable") << 6 << "This property cannot be written.";
    QTest::newRow("DialogFailed") << 7 << "The open-file dialog could not be shown.";
    QTest::newRow("PictureFailed") << 8 << "The picture could not be loaded.";
    QTest::newRow("NoObject") << 9 << "The object does not exist.";
    QTest::newRow("Internal") << 10 << "Internal error.";
}

void TestStatus::everyStatusDescribed()
{
    QFETCH(int, status);
    QFETCH(QString, sentence);
    const auto s = static_cast<Status>(status);
    QCOMPARE(QString::fromUtf8(describe(s)), sentence);
    QCOMPARE(failed(s), status != 0);
    QCOMPARE(host::errorText(s), QStringLiteral("Corvane error %1: %2").arg(status).arg(sentence));
}

void TestStatus::sentencesAreDistinct()
{
    QSet<QString> seen;
    for (int i = 0; i <= int(Status::Internal); ++i)
        seen.insert(QString::fromUtf8(describe(static_cast<Status>(i))));
    QCOMPARE(seen.size(), int(Status::Internal) + 1);
}

void TestStatus::unknownNumberStillDescribed()
{
    QCOMPARE(QString::fromUtf8(describe(static_cast<Status>(424))), QStringLiteral("Unknown error."));
    QCOMPARE(host::errorText(static_cast<Status>(424)), QStringLiteral("Corvane error 424: Unknown error."));
}

QTEST_GUILESS_MAIN(TestStatus)
#include "test_status.moc"
