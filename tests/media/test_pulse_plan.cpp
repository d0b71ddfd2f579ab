// The PulseAudio output's plan (media/output/pulse_plan.h), a table of
// timing snapshots at 48 kHz: where a halt's fade is written, whether there
// is anything to fade, how much silence follows it, where a restarted sound
// goes and when a stream has stalled. The cases are those the servers
// show: a quick reply, late replies, a slow machine remembered, an
// underrun, a rewind refused, a server that reads a graph cycle at a time.

#include "media/output/pulse_plan.h"

#include <QTest>

using namespace corvane::media::pulseplan;

// Checks the planning functions as plain arithmetic, with no server and no clock. Most cases start
// from one healthy playing snapshot, change the fields they are about and compare the planned
// frame, flag or wait with a number worked out by hand. Positions are absolute frames in the
// stream while ages are seconds, so the two are converted throughout. The macro lets a Snapshot
// travel through the data tables as a column.
Q_DECLARE_METATYPE(Snapshot)

namespace {

constexpr std::int64_t kMs = 48;

// Playing on PulseAudio: read at 1 s, 2 s queued, a 10 ms sink, quick replies.
Snapshot playing()
{
    // The derived figures the tables rest on: 48000 frames read, 144000 written and 480 in the
    // sink, so frame 47520 (990 ms) is being heard. Changing a value here moves the expectations
    // of nearly every row.
    Snapshot s;
    s.read = 1000 * kMs;
    s.written = 3000 * kMs;
    s.latency = 10 * kMs;
    s.age = 0.0005;
    s.slowest = 0.001;
    return s;
}

// Works on a copy, so rows cannot affect each other. The change is a plain function pointer, which
// only a lambda without captures converts to; the lambdas can still use kMs because it is a
// constant at namespace scope.
Snapshot with(Snapshot s, void (*change)(Snapshot&))
{
    change(s);
    return s;
}

} // namespace

class PulsePlanTest : public QObject {
    Q_OBJECT

  private slots:
    void theFadeLandsAheadOfWhatIsHeard_data()
    {
        // A value streamed into a row must have exactly its column's type, hence the std::int64_t
        // casts around bare numbers; an int would abort the run.
        QTest::addColumn<Snapshot>("snapshot");
        QTest::addColumn<std::int64_t>("end"); // one past the feed's sound in the stream
        QTest::addColumn<bool>("fade");
        QTest::addColumn<std::int64_t>("from");
        QTest::addColumn<std::int64_t>("pad");
        const std::int64_t end = 3000 * kMs;
        const std::int64_t heard = 990 * kMs;
        // The margin: 8 ms, the reply's age (0.5 ms) and the slowest round
        // trip lately (1 ms): 9.5 ms, 456 frames.
        const std::int64_t margin = 456;
        QTest::newRow("quick reply: 9.5 ms past the frame heard")
            << playing() << end << true << heard + margin << std::int64_t(0);
        // The reply's age counts twice here, because it also exceeds the slowest round trip
        // remembered: 8 + 20 + 20 = 48 ms.
        QTest::newRow("a late reply widens the margin")
            << with(playing(), [](Snapshot& s) { s.age = 0.02; }) << end << true << heard + 48 * kMs << std::int64_t(0);
        // 8 + 0.5 + 15 = 23.5 ms, which is 1128 frames.
        QTest::newRow("a slow machine is remembered") << with(playing(), [](Snapshot& s) { s.slowest = 0.015; }) << end
                                                      << true << heard + 1128 << std::int64_t(0);
        QTest::newRow("a very late reply: at most 100 ms")
            << with(playing(), [](Snapshot& s) { s.age = 0.3; }) << end << true << heard + 100 * kMs << std::int64_t(0);
        // The frame heard plus the margin would be 999.5 ms, past the sound's end at 995 ms, so
        // the end wins. There is still a fade, since the stream has frames queued up to 3000 ms.
        QTest::newRow("near the end: the fade follows the last frame written")
            << playing() << std::int64_t(995 * kMs) << true << std::int64_t(995 * kMs) << std::int64_t(0);
        QTest::newRow("an underrun: nothing queued, nothing heard, no fade") << with(playing(), [](Snapshot& s) {
            s.written = s.read;
            s.latency = 0;
        }) << std::int64_t(1000 * kMs) << false << std::int64_t(1000 * kMs) << std::int64_t(0);
        QTest::newRow("all read, the sink still sounding: the fade follows in time")
            << with(playing(),
                    [](Snapshot& s) {
                        s.written = s.read;
                        s.latency = 50 * kMs;
                    })
            << std::int64_t(1000 * kMs) << true << 950 * kMs + margin << std::int64_t(0);
        // Heard is 995 ms, and with the margin 1004.5 ms, past the end at 1000 ms. Unlike the row
        // near the end, nothing is queued behind it to keep the sink running until the fade
        // arrives.
        QTest::newRow("all read, the sink about to run dry: a fade would come after silence")
            << with(playing(),
                    [](Snapshot& s) {
                        s.written = s.read;
                        s.latency = 5 * kMs;
                    })
            << std::int64_t(1000 * kMs) << false << std::int64_t(1000 * kMs) << std::int64_t(0);
        // Heard is 900 ms, but what the sink already holds cannot be replaced, so the margin
        // counts from the read index at 1000 ms.
        QTest::newRow("a rewind refused: past the read index, not the frame heard") << with(playing(), [](Snapshot& s) {
            s.sinkRewinds = false;
            s.latency = 100 * kMs;
        }) << end << true << 1000 * kMs + margin << std::int64_t(0);
        // With no move of the read index to go by, the longest cycle is taken as 45 ms: 1000 + 2 *
        // 45 = 1090 ms. These rows also expect 100 ms of silence after the fade, where the
        // rewinding ones expect none.
        QTest::newRow("a cycle at a time, no move seen: two of the longest cycles on")
            << with(playing(), [](Snapshot& s) { s.rewinds = false; }) << end << true << std::int64_t(1090 * kMs)
            << 100 * kMs;
        QTest::newRow("a cycle at a time, a quick move: the cycle after the next") << with(playing(), [](Snapshot& s) {
            s.rewinds = false;
            s.movedTo = s.read + 1024;
            s.cycle = 1024;
            s.movedAge = 0.001;
        }) << end << true << 1000 * kMs + 2048 << 100 * kMs;
        // The move is 30 ms old, or 1440 frames, which holds two whole half cycles of 512. The
        // fade therefore goes two cycles later than after a quick move: 1024 + 3 * 1024 = 4096
        // frames past the read index.
        QTest::newRow("a cycle at a time, a slow move: a cycle more for each half cycle of it")
            << with(playing(),
                    [](Snapshot& s) {
                        s.rewinds = false;
                        s.movedTo = s.read + 1024;
                        s.cycle = 1024;
                        s.movedAge = 0.03;
                    })
            << end << true << 1000 * kMs + 1024 * 4 << 100 * kMs;
        QTest::newRow("a cycle at a time, beyond the sound: the fade follows the last frame")
            << with(playing(), [](Snapshot& s) { s.rewinds = false; }) << std::int64_t(1020 * kMs) << true
            << std::int64_t(1020 * kMs) << 100 * kMs;
    }
    void theFadeLandsAheadOfWhatIsHeard()
    {
        QFETCH(Snapshot, snapshot);
        QFETCH(std::int64_t, end);
        QFETCH(bool, fade);
        QFETCH(std::int64_t, from);
        QFETCH(std::int64_t, pad);
        const Rewrite r = rewrite(snapshot, 0, end);
        QCOMPARE(r.fade, fade);
        QCOMPARE(r.from, from);
        QCOMPARE(r.padFrames, pad);
        // Half of the silence counts as heard: 50 ms of the 100 ms in the cycle rows.
        QCOMPARE(r.padHeard, pad / 2);
        // A fade starting past the end of the feed's sound would leave a gap before it, so this
        // must hold for every row.
        QVERIFY(r.from <= std::max<std::int64_t>(end, 0));
    }

    void theHeardFrameIsTheReadIndexLessTheSink_data()
    {
        QTest::addColumn<Snapshot>("snapshot");
        QTest::addColumn<std::int64_t>("heard");
        QTest::newRow("playing") << playing() << 990 * kMs;
        // Read index less latency would be 1003 ms, a frame the server has not read yet, so the
        // result is held to 1000 ms.
        QTest::newRow("transport longer than the sink: never past the read index")
            << with(playing(), [](Snapshot& s) { s.latency = -3 * kMs; }) << 1000 * kMs;
        QTest::newRow("a sink holding more than was read: never before 0")
            << with(playing(), [](Snapshot& s) { s.latency = 2000 * kMs; }) << std::int64_t(0);
        // The read index is at 1000 ms but only 500 ms were written, so the result stops at 500
        // ms.
        QTest::newRow("never past what was written") << with(playing(), [](Snapshot& s) {
            s.written = 500 * kMs;
            s.latency = 0;
        }) << 500 * kMs;
    }
    void theHeardFrameIsTheReadIndexLessTheSink()
    {
        QFETCH(Snapshot, snapshot);
        QFETCH(std::int64_t, heard);
        // The fetched column hides the function of the same name, so the call needs its full
        // qualification.
        QCOMPARE(corvane::media::pulseplan::heard(snapshot), heard);
    }

    void aRestartFollowsItsFadeOrTheReadIndex_data()
    {
        QTest::addColumn<Snapshot>("snapshot");
        QTest::addColumn<std::int64_t>("fadeEnd");
        QTest::addColumn<std::int64_t>("at");
        const auto cycles = [](Snapshot& s) {
            s.rewinds = false;
            s.cycle = 1024;
        };
        // The fade ends 2048 frames ahead, more than one cycle of 1024, so the sound can join it
        // without a gap.
        QTest::newRow("the fade still a cycle ahead: straight after it")
            << with(playing(), cycles) << 1000 * kMs + 2048 << 1000 * kMs + 2048;
        // Only 512 frames remain before the fade's end is read, less than a cycle. The restart
        // moves to the next boundary plus one cycle, 2048 frames past the read index, rather than
        // risk being written too late.
        QTest::newRow("the fade about to be read: the cycle after the next") << with(playing(), [](Snapshot& s) {
            s.rewinds = false;
            s.cycle = 1024;
            s.movedTo = s.read + 1024;
            s.movedAge = 0.001;
        }) << 1000 * kMs + 512 << 1000 * kMs + 2048;
        // The fade's end lies 100 ms behind the read index. No move is set here, so the 1024 cycle
        // is not relied on and two cycles of 45 ms are allowed.
        QTest::newRow("read past the fade (a late restart): never behind the read index")
            << with(playing(), cycles) << 900 * kMs << 1000 * kMs + 2 * 45 * kMs;
    }
    void aRestartFollowsItsFadeOrTheReadIndex()
    {
        QFETCH(Snapshot, snapshot);
        QFETCH(std::int64_t, fadeEnd);
        QFETCH(std::int64_t, at);
        QCOMPARE(restartAt(snapshot, fadeEnd), at);
        QVERIFY(restartAt(snapshot, fadeEnd) >= fadeEnd);
    }

    void aStallIsHalfASecondPastTheLatency_data()
    {
        QTest::addColumn<Snapshot>("snapshot");
        QTest::addColumn<double>("still");
        QTest::addColumn<bool>("stalled");
        QTest::newRow("still for 0.4 s: not yet") << playing() << 0.4 << false;
        QTest::newRow("still for 0.6 s with 10 ms of sink: stalled") << playing() << 0.6 << true;
        // The limit is the latency plus half a second, here 2.5 s, so 2.0 s is still within it.
        QTest::newRow("a 2 s sink explains a longer wait")
            << with(playing(), [](Snapshot& s) { s.latency = 2000 * kMs; }) << 2.0 << false;
        QTest::newRow("nothing queued (the feed ran dry): no stall of the server's")
            << with(playing(), [](Snapshot& s) { s.written = s.read; }) << 5.0 << false;
    }
    void aStallIsHalfASecondPastTheLatency()
    {
        QFETCH(Snapshot, snapshot);
        QFETCH(double, still);
        QFETCH(bool, stalled);
        QCOMPARE(corvane::media::pulseplan::stalled(snapshot, still), stalled);
    }

    void aHaltWaitsForWhatIsQueuedBeforeItsFade()
    {
        const Snapshot s = playing();
        // The wait is 300 ms plus the time from the frame heard (990 ms) to the fade: nothing
        // extra here, 25 ms for a fade at 1015 ms. A fade already behind the frame heard must not
        // shorten it, so 500 ms gives 300 again.
        QCOMPARE(haltWaitMs(s, 990 * kMs), 300);
        QCOMPARE(haltWaitMs(s, 1015 * kMs), 325);
        QCOMPARE(haltWaitMs(s, 500 * kMs), 300);
    }
};

QTEST_APPLESS_MAIN(PulsePlanTest)
#include "test_pulse_plan.moc"
