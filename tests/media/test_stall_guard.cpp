// The stall guard's decision (media/output/stall_guard.h), a table of look
// sequences at 48 kHz: a frame that runs on, one that runs in leaps, one
// that stops, a long latency, the backoff after restarts that did not help
// and its end once the sound runs again, and looks that are excused. Each
// restart the guard asks for is carried out (a new stream: restarted()).

#include "media/output/stall_guard.h"

#include <QTest>

#include <cmath>
#include <vector>

using namespace corvane::media::stallguard;

namespace {

constexpr int kRate = 48000;

// One look: at `t` seconds the frame heard is `heard` and the latency
// `latency` s; `excused`: a look at a time the output is not judged;
// `queued`: sound is queued at the server.
struct Look {
    double t = 0;
    std::int64_t heard = 0;
    double latency = 0.02;
    bool excused = false;
    bool queued = true;
};
using Looks = std::vector<Look>;

// Looks every 0.1 s from `from` to `to`, the frame running on in real time
// from `frame` (or standing still at it).
Looks every100ms(double from, double to, std::int64_t frame, bool runs)
{
    Looks looks;
    for (double t = from; t <= to + 1e-9; t += 0.1)
        looks.push_back({t, frame + (runs ? std::llround((t - from) * kRate) : 0), 0.02, false, true});
    return looks;
}

Looks operator+(Looks a, const Looks& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The times of the looks that said to restart.
QList<double> restartsOf(const Looks& looks)
{
    StallWatch w;
    w.restarted(0);
    QList<double> at;
    for (const Look& l : looks) {
        if (l.excused) {
            w.excused(l.heard, l.t);
        } else if (w.look(l.heard, l.t, l.latency, kRate, l.queued)) {
            at << l.t;
            w.restarted(l.t);
        }
    }
    return at;
}

} // namespace

class StallGuardTest : public QObject {
    Q_OBJECT

  private slots:
    void aRestartComesHalfASecondPastTheLatency_data()
    {
        QTest::addColumn<Looks>("looks");
        QTest::addColumn<QList<double>>("restarts");
        QTest::newRow("a frame that runs on: never") << every100ms(0, 5, 0, true) << QList<double>{};
        Looks leaps; // a sink that plays 0.8 s blocks: still for 0.7 s between them
        for (int i = 0; i <= 50; ++i)
            leaps.push_back({i * 0.1, (i / 8) * 8 * kRate / 10, 0.4, false, true});
        QTest::newRow("leaps of 0.8 s that a 0.4 s latency explains: never") << leaps << QList<double>{};
        // Still from 1 s: 0.52 s past it with 20 ms of latency is the 6th look.
        QTest::newRow("still from 1 s: at 1.6 s")
            << every100ms(0, 1, 0, true) + every100ms(1.1, 1.6, kRate, false) << QList<double>{1.6};
        Looks longSink = every100ms(0, 1, 0, true) + every100ms(1.1, 3, kRate, false);
        for (Look& l : longSink)
            l.latency = 0.95;
        QTest::newRow("a 0.95 s latency explains a longer wait: at 2.5 s") << longSink << QList<double>{2.5};
        Looks waking = every100ms(0, 3, 0, false); // a sink starting: 1.45 s of latency, counted down
        for (Look& l : waking)
            l.latency = std::max(1.45 - l.t, 0.0);
        QTest::newRow("a latency counted down while the frame waits: the longest explains it, to 2 s")
            << waking << QList<double>{2.0};
        // Each restart that did not help waits twice as long (0.52 s, 1.04 s,
        // 2.08 s), counted from the first look at the new stream.
        QTest::newRow("restarts that do not help back off")
            << every100ms(0, 6, 0, false) << QList<double>{0.6, 1.8, 4.0};
        QTest::newRow("a restart that helped: the next stall waits 0.52 s again")
            << every100ms(0, 0.6, 0, false) + every100ms(0.7, 2, 0, true) + every100ms(2.1, 2.7, kRate * 13 / 10, false)
            << QList<double>{0.6, 2.6};
        Looks excused = every100ms(0, 1, 0, true) + every100ms(1.1, 3.2, kRate, false);
        for (Look& l : excused)
            l.excused = l.t > 1.05 && l.t < 2.55;
        QTest::newRow("excused looks (halted, suspended) start the clock afresh") << excused << QList<double>{3.1};
        Looks dry = every100ms(0, 1, 0, true) + every100ms(1.1, 3, kRate, false);
        for (Look& l : dry)
            l.queued = l.t < 1.05 || l.t > 2.55;
        QTest::newRow("nothing queued: no restart, but judged at once when more is queued")
            << dry << QList<double>{2.6};
    }
    void aRestartComesHalfASecondPastTheLatency()
    {
        QFETCH(Looks, looks);
        QFETCH(QList<double>, restarts);
        const QList<double> got = restartsOf(looks);
        QCOMPARE(got.size(), restarts.size());
        for (qsizetype i = 0; i < got.size(); ++i)
            QVERIFY2(std::abs(got[i] - restarts[i]) < 1e-6,
                     qPrintable(QString("restart %1 at %2 s, not %3 s").arg(i).arg(got[i]).arg(restarts[i])));
    }

    void theBackoffStopsAtSixteenTimes()
    {
        QVERIFY(stalled(0.51, 0.0, 0));
        QVERIFY(!stalled(0.49, 0.0, 0));
        QVERIFY(!stalled(1.9, 0.0, 2));
        QVERIFY(stalled(2.1, 0.0, 2));
        QVERIFY(!stalled(7.9, 0.0, 9));
        QVERIFY(stalled(8.1, 0.0, 9));
        QVERIFY(stalled(0.51, -0.3, 0)); // a negative latency counts as none
    }
};

QTEST_APPLESS_MAIN(StallGuardTest)
#include "test_stall_guard.moc"
