// The transport rules, one row per (state, command or event).

#include "media/transport.h"

#include <QTest>

using namespace corvane::media;

// Drives the transport rules without a player, file or sound device: parseCommand turns a word
// into a Command, and transition takes a State with a Command or an Event and returns a Step
// holding the next state and a mask of actions. The command table covers each of the five states
// with each of the seven commands, 35 rows; the event table picks seven pairs. Each row starts
// from its own state, so no row depends on another. The state, command and event types are
// declared as metatypes so that the test data columns can carry them.
Q_DECLARE_METATYPE(State)
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(Event)

class TransportTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test calls this before the test of the same name and then runs that test once per row.
    // Rows hold the command as an int so that -1 can stand for a refusal, which needs -1 to stay
    // unused as a Command value.
    void parsesOnlyTheSixWordsExactly_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("expected"); // -1: refused
        QTest::newRow("Close") << "Close" << int(Command::Close);
        QTest::newRow("Open") << "Open" << int(Command::Open);
        QTest::newRow("Play") << "Play" << int(Command::Play);
        QTest::newRow("Pause") << "Pause" << int(Command::Pause);
        QTest::newRow("Stop") << "Stop" << int(Command::Stop);
        QTest::newRow("Prev") << "Prev" << int(Command::Prev);
        QTest::newRow("lower case") << "play" << -1;
        QTest::newRow("upper case") << "PLAY" << -1;
        QTest::newRow("leading blank") << " Play" << -1;
        QTest::newRow("trailing blank") << "Stop " << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("other word") << "Next" << -1;
        // Seek is a Command with a name of its own, yet its word must be refused: it can be asked
        // for in code but not through parseCommand.
        QTest::newRow("Seek is no word") << "Seek" << -1;
        // The explicit length keeps all six characters: P, l, a, y, a nul and x. Without it the
        // string would end at the nul and the row would hold a plain "Play", which is accepted.
        QTest::newRow("embedded nul") << QString::fromLatin1("Play\0x", 6) << -1;
    }
    void parsesOnlyTheSixWordsExactly()
    {
        QFETCH(QString, word);
        QFETCH(int, expected);
        // std::string carries its length, so the nul row arrives whole; passing a bare C string
        // here would cut it to "Play".
        const auto parsed = parseCommand(word.toStdString());
        QCOMPARE(parsed ? int(*parsed) : -1, expected);
        // An accepted word must also come back unchanged from commandName, so the parser and the
        // name table cannot drift apart.
        if (parsed)
            QCOMPARE(QString(commandName(*parsed)), word);
    }

    void commands_data()
    {
        QTest::addColumn<State>("from");
        QTest::addColumn<Command>("command");
        QTest::addColumn<State>("to");
        QTest::addColumn<int>("actions");
        using S = State;
        using C = Command;
        // Taking the actions as an int converts single flags and combined masks alike. The data
        // stream checks a value's type against its column, which is why the event rows below,
        // written without this helper, cast to int themselves.
        auto row = [](const char* name, S from, C c, S to, int actions) {
            QTest::newRow(name) << from << c << to << actions;
        };
        // Nothing open: only Open does anything; Close is accepted quietly.
        row("closed close", S::Closed, C::Close, S::Closed, kNone);
        // The state moves to Stopped at once, before it is known whether the source opens; the
        // "open failed" event row takes that back.
        row("closed open", S::Closed, C::Open, S::Stopped, kOpenSource);
        row("closed play", S::Closed, C::Play, S::Closed, kNone);
        row("closed pause", S::Closed, C::Pause, S::Closed, kNone);
        row("closed stop", S::Closed, C::Stop, S::Closed, kNone);
        row("closed prev", S::Closed, C::Prev, S::Closed, kNone);
        row("closed seek", S::Closed, C::Seek, S::Closed, kNone);
        // Open, silent.
        row("stopped close", S::Stopped, C::Close, S::Closed, kCloseSource);
        // Opening over an open source asks for both closing and opening, while from Closed there
        // is nothing to close and kOpenSource stands alone.
        row("stopped open", S::Stopped, C::Open, S::Stopped, kCloseSource | kOpenSource);
        row("stopped play", S::Stopped, C::Play, S::Playing, kStartOutput);
        row("stopped pause", S::Stopped, C::Pause, S::Stopped, kNone);
        row("stopped stop", S::Stopped, C::Stop, S::Stopped, kNone);
        row("stopped prev", S::Stopped, C::Prev, S::Stopped, kRewind);
        // Play starts from the first frame: a seek would be lost.
        row("stopped seek", S::Stopped, C::Seek, S::Stopped, kNone);
        // Sounding: every halt fades out and closes the output first.
        row("playing close", S::Playing, C::Close, S::Closed, kStopOutput | kCloseSource);
        row("playing open", S::Playing, C::Open, S::Stopped, kStopOutput | kCloseSource | kOpenSource);
        row("playing play", S::Playing, C::Play, S::Playing, kNone);
        row("playing pause", S::Playing, C::Pause, S::Paused, kStopOutput);
        row("playing stop", S::Playing, C::Stop, S::Stopped, kStopOutput);
        // A restart fades out and sounds again without closing the output:
        // from the first frame after Prev, from the frame asked for after a seek.
        row("playing prev", S::Playing, C::Prev, S::Playing, kRestart | kRewind);
        row("playing seek", S::Playing, C::Seek, S::Playing, kRestart | kSeek);
        // Paused: a second Pause resumes; Play also plays on from the position.
        row("paused close", S::Paused, C::Close, S::Closed, kCloseSource);
        row("paused open", S::Paused, C::Open, S::Stopped, kCloseSource | kOpenSource);
        // The same kStartOutput as from Stopped: the mask does not say where to start from, so
        // whoever carries it out must tell the two cases apart.
        row("paused play", S::Paused, C::Play, S::Playing, kStartOutput);
        row("paused pause", S::Paused, C::Pause, S::Playing, kStartOutput);
        row("paused stop", S::Paused, C::Stop, S::Stopped, kNone);
        row("paused prev", S::Paused, C::Prev, S::Paused, kRewind);
        row("paused seek stays paused there", S::Paused, C::Seek, S::Paused, kSeek);
        // At the end the file stays open; only Prev (then Play) plays it again.
        row("ended close", S::Ended, C::Close, S::Closed, kCloseSource);
        row("ended open", S::Ended, C::Open, S::Stopped, kCloseSource | kOpenSource);
        row("ended play", S::Ended, C::Play, S::Ended, kNone);
        row("ended pause", S::Ended, C::Pause, S::Ended, kNone);
        row("ended stop", S::Ended, C::Stop, S::Ended, kNone);
        // Prev leaves Ended for Stopped rather than Playing. A Play after it then follows the
        // "stopped play" row and starts the output, whereas Play straight from Ended does nothing.
        row("ended prev", S::Ended, C::Prev, S::Stopped, kRewind);
        row("ended seek", S::Ended, C::Seek, S::Ended, kNone);
    }
    void commands()
    {
        QFETCH(State, from);
        QFETCH(Command, command);
        QFETCH(State, to);
        QFETCH(int, actions);
        if (command == Command::Seek)
            QCOMPARE(commandName(command), "Seek");
        const Step step = transition(from, command);
        // Comparing names instead of raw values makes a failed row print the states in words.
        QCOMPARE(stateName(step.next), stateName(to));
        // The whole mask is compared, so an extra action fails a row as surely as a lacking one. A
        // mask holds no order: these rows prove which actions are asked for, not their sequence.
        QCOMPARE(int(step.actions), actions);
    }

    void events_data()
    {
        QTest::addColumn<State>("from");
        QTest::addColumn<Event>("event");
        QTest::addColumn<State>("to");
        QTest::addColumn<int>("actions");
        QTest::newRow("end while playing") << State::Playing << Event::EndOfStream << State::Ended << int(kStopOutput);
        // An end reported once Pause has taken effect must not move the state to Ended, or the
        // next Pause or Play could no longer resume.
        QTest::newRow("end after pause") << State::Paused << Event::EndOfStream << State::Paused << int(kNone);
        QTest::newRow("output lost while playing")
            << State::Playing << Event::OutputLost << State::Stopped << int(kStopOutput);
        // Play has already set Playing when the output turns out not to start. The state falls
        // back to Stopped with nothing to stop, unlike a lost output, which was running and gets
        // kStopOutput.
        QTest::newRow("output failed on play") << State::Playing << Event::OutputFailed << State::Stopped << int(kNone);
        // Undoes an Open: its row had moved to Stopped, so the failure returns to Closed and asks
        // for kCloseSource.
        QTest::newRow("open failed") << State::Stopped << Event::OpenFailed << State::Closed << int(kCloseSource);
        QTest::newRow("seek refused while playing: it plays on")
            << State::Playing << Event::SeekRefused << State::Playing << int(kNone);
        QTest::newRow("seek refused while paused")
            << State::Paused << Event::SeekRefused << State::Paused << int(kNone);
    }
    void events()
    {
        QFETCH(State, from);
        QFETCH(Event, event);
        QFETCH(State, to);
        QFETCH(int, actions);
        const Step step = transition(from, event);
        QCOMPARE(stateName(step.next), stateName(to));
        QCOMPARE(int(step.actions), actions);
    }
};

// Supplies a main with a QCoreApplication and no GUI, so the test needs no display.
QTEST_GUILESS_MAIN(TransportTest)
#include "test_transport.moc"
