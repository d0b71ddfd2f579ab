// What the error report relies on of the status codes: each failure has a
// sentence of its own, only Ok counts as success, an unknown number still
// gets a sentence, and the report's text carries the number and the sentence.

#include "host/status.h"
#include "host/ui/runtime.h"

#include <QSet>
#include <QTest>

using namespace corvane;

class TestStatus : public QObject {
    Q_OBJECT

  private slots:
    void everyStatusHasASentenceOfItsOwn();
    void onlyOkIsSuccess();
    void reportCarriesTheNumberAndTheSentence_data();
    void reportCarriesTheNumberAndTheSentence();
};

void TestStatus::everyStatusHasASentenceOfItsOwn()
{
    QSet<QString> seen;
    const QString unknown = QString::fromUtf8(describe(static_cast<Status>(-1)));
    for (int i = 0; i <= int(Status::Internal); ++i) {
        const QString sentence = QString::fromUtf8(describe(static_cast<Status>(i)));
        QVERIFY2(sentence.size() > 3 && sentence.front().isUpper() && sentence.endsWith('.'), qPrintable(sentence));
        QVERIFY2(sentence != unknown, qPrintable(QString("status %1 has no sentence of its own").arg(i)));
        seen.insert(sentence);
    }
    QCOMPARE(seen.size(), int(Status::Internal) + 1);
}

void TestStatus::onlyOkIsSuccess()
{
    QVERIFY(!failed(Status::Ok));
    for (int i = 1; i <= int(Status::Internal) + 1; ++i)
        QVERIFY(failed(static_cast<Status>(i)));
}

void TestStatus::reportCarriesTheNumberAndTheSentence_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("a known failure") << int(Status::InvalidValue) << "Corvane error 3: Invalid property value.";
    QTest::newRow("a number nobody defined") << 424 << "Corvane error 424: Unknown error.";
}

void TestStatus::reportCarriesTheNumberAndTheSentence()
{
    QFETCH(int, status);
    QFETCH(QString, text);
    QCOMPARE(host::errorText(static_cast<Status>(status)), text);
}

QTEST_GUILESS_MAIN(TestStatus)
#include "test_status.moc"
