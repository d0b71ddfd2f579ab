// The SMF reader on small files built here, byte by byte, and on the shared
// MIDI files (parse only; rendering is in test_midi.cpp).

#include "media/sources/smf.h"

#include <QFile>
#include <QtTest>

#include <initializer_list>

using namespace corvane::media;

namespace {

// Each smf::parse call below gets this rate, so the expected frame numbers count 44100 to the
// second.
constexpr int kRate = 44100;
constexpr qint64 kHalf = kRate / 2; // 96 ticks at 96 ppq and 120 bpm
// Rounded to a whole frame, because the tests compare end with soundEnd + kTail exactly and not
// within a tolerance.
const qint64 kTail = qRound64(smf::kTailSeconds * kRate);

using Bytes = QByteArray;

// Takes ints so that bytes above 0x7F can stand in the braces without a narrowing error. The cast
// keeps the low eight bits, so a value outside 0..255 would be cut without notice.
Bytes b(std::initializer_list<int> bytes)
{
    Bytes out;
    for (int v : bytes)
        out.append(static_cast<char>(v));
    return out;
}
Bytes be32(quint32 v)
{
    // The shift binds tighter than the mask, so v >> 16 & 0xFF is the second byte from the top.
    // The top byte needs no mask because v is unsigned and 32 bits wide. be32(6) gives 00 00 00
    // 06.
    return b({int(v >> 24), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}
// RIFF stores its sizes little-endian, unlike SMF, so only the RMID rows need this. le32(4) gives
// 04 00 00 00.
Bytes le32(quint32 v)
{
    return b({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
}
// A division with its top bit set means SMPTE time: 0xE728 splits into E7, which is -25 as a
// signed byte, and 28, which is 40 ticks per frame.
Bytes header(int format, int tracks, int division)
{
    return "MThd" + be32(6) +
           b({format >> 8, format & 0xFF, tracks >> 8, tracks & 0xFF, division >> 8, division & 0xFF});
}
// Writes the true body length and no pad byte after an odd one. Rows that need a false length
// spell out "MTrk" and be32 themselves.
Bytes chunk(const char* id, const Bytes& body)
{
    return id + be32(body.size()) + body;
}
Bytes track(const Bytes& body)
{
    return chunk("MTrk", body);
}
// The delta is 0, so the track ends at the tick of the event before it and adds no time of its
// own.
const Bytes kEot = b({0x00, 0xFF, 0x2F, 0x00});
// One note: C4 on at tick 0, off 96 ticks later.
const Bytes kNote = b({0x00, 0x90, 0x3C, 0x7F, 0x60, 0x80, 0x3C, 0x40});
// Appends the End-of-Track itself, so a body that stopped inside an event would swallow the first
// bytes of kEot. Rows about truncation call track() directly for that reason.
Bytes song(const Bytes& body)
{
    return header(0, 1, 96) + track(body + kEot);
}

// The span only borrows the bytes: the array must outlive it and stay unchanged while it is in
// use.
std::span<const std::uint8_t> view(const Bytes& bytes)
{
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// "frame:status data1 data2" per event, or "frame:F0 payload" for SysEx.
QString describe(const smf::Song& s)
{
    QStringList out;
    for (const smf::Event& e : s.events) {
        QString text = QString::number(e.frame) + ':' + QString::number(e.status, 16);
        if (e.status == 0xF0) {
            // SysEx payloads share one buffer per song, and an event holds just its offset and
            // length there. The expected strings show the payload without the closing F7.
            for (std::uint32_t i = 0; i < e.sysexLength; ++i)
                text += ' ' + QString::number(s.sysex[e.sysexOffset + i], 16).rightJustified(2, '0');
        } else {
            // These digits are not padded, so velocity 0 prints as "0" and controller 7 as "7";
            // SysEx bytes take two digits. Expected strings must follow suit.
            text += ' ' + QString::number(e.data1, 16) + ' ' + QString::number(e.data2, 16);
        }
        out << text;
    }
    // A song without events gives an empty string, which is what the "empty track" row expects.
    return out.join("; ");
}

// The text describe() gives for kNote when its two events land on these frames.
QString noteAt(qint64 on, qint64 off)
{
    return QString("%1:90 3c 7f; %2:80 3c 40").arg(on).arg(off);
}

} // namespace

// Qt Test runs the private slots, and a slot once per row of the slot with the same name plus
// _data. Only sizesDoNotDependOnClaims has no table.
class TestSmf : public QObject {
    Q_OBJECT

  private slots:
    void readsEvents_data();
    void readsEvents();
    void refuses_data();
    void refuses();
    void sharedFiles_data();
    void sharedFiles();
    void sizesDoNotDependOnClaims();
    void nameIsTheFirstTracksFirstName_data();
    void nameIsTheFirstTracksFirstName();
};

// Rows stream their values in column order, with soundEnd in frames. Delta times hold seven bits
// per byte, the high bit set on all but the last: 83 74 is 3 * 128 + 116 = 500 ticks, and 8F 00 is
// 1920 ticks, or 10 s at 96 ppq and 120 bpm.
void TestSmf::readsEvents_data()
{
    QTest::addColumn<Bytes>("file");
    QTest::addColumn<QString>("events");
    QTest::addColumn<qint64>("soundEnd");

    QTest::newRow("one note") << song(kNote) << noteAt(0, kHalf) << kHalf;
    // The second and later messages leave out the 90. A note-on of velocity 0 must stay a 90 in
    // the event list, not be rewritten to an 80.
    QTest::newRow("running status")
        << song(b({0x00, 0x90, 0x3C, 0x7F, 0x60, 0x3C, 0x00, 0x00, 0x3E, 0x7F, 0x60, 0x3E, 0x00}))
        << QString("0:90 3c 7f; %1:90 3c 0; %1:90 3e 7f; %2:90 3e 0").arg(kHalf).arg(2 * kHalf) << 2 * kHalf;
    // After the text event and the SysEx, the bytes 3C 00 still take status 90 from the first
    // note. The SysEx length of 2 counts the closing F7, so the payload is 7D alone.
    QTest::newRow("running status survives meta and SysEx")
        << song(b(
               {0x00, 0x90, 0x3C, 0x7F, 0x00, 0xFF, 0x01, 0x01, 0x41, 0x00, 0xF0, 0x02, 0x7D, 0xF7, 0x60, 0x3C, 0x00}))
        << QString("0:90 3c 7f; 0:f0 7d; %1:90 3c 0").arg(kHalf) << kHalf;
    // 0.5 s at 120 bpm, then 96 ticks at 60 bpm: 1 s more. The tempo sits in
    // track 0 and rules the notes in track 1.
    QTest::newRow("tempo change mid-song")
        << header(1, 2, 96) + track(b({0x60, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}) + kEot) +
               track(kNote + b({0x00, 0x90, 0x40, 0x7F, 0x60, 0x80, 0x40, 0x40}) + kEot)
        << noteAt(0, kHalf) + QString("; %1:90 40 7f; %2:80 40 40").arg(kHalf).arg(kHalf + kRate) << kHalf + kRate;
    // The two data bytes must be stepped over as well, or 0F would be taken for the next delta.
    // The note keeps its length at 120 bpm.
    QTest::newRow("tempo of the wrong length is skipped")
        << song(b({0x00, 0xFF, 0x51, 0x02, 0x0F, 0x42}) + kNote) << noteAt(0, kHalf) << kHalf;
    // Taken literally, a quarter note of 0 microseconds would put the note's on and off at the
    // same frame. The tempo stays at 120 bpm.
    QTest::newRow("tempo 0 is ignored") << song(b({0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x00}) + kNote)
                                        << noteAt(0, kHalf) << kHalf;
    // A key signature has two data bytes; this one claims three. Skipping by the claimed length
    // keeps the following note in step.
    QTest::newRow("key signature of the wrong length is skipped")
        << song(b({0x00, 0xFF, 0x59, 0x03, 0x00, 0x00, 0x00}) + kNote) << noteAt(0, kHalf) << kHalf;
    // The note-on for 3E lacks its velocity, so no event may come of it, while the complete note
    // before it stays.
    QTest::newRow("truncated event ends the track")
        << header(0, 1, 96) + track(kNote + b({0x00, 0x90, 0x3E})) << noteAt(0, kHalf) << kHalf;
    // The claimed length has to be clipped to the bytes present. The data also ends without an
    // End-of-Track.
    QTest::newRow("chunk longer than the file")
        << header(0, 1, 96) + "MTrk" + be32(0x7FFFFFFF) + kNote << noteAt(0, kHalf) << kHalf;
    // The end of the chunk closes the track just as an End-of-Track would.
    QTest::newRow("missing End-of-Track") << header(0, 1, 96) + track(kNote) << noteAt(0, kHalf) << kHalf;
    // 0x0FFFFFFF ticks is about 388 hours.
    QTest::newRow("trailing huge delta") << header(0, 1, 96) +
                                                track(kNote + b({0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x2F, 0x00}))
                                         << noteAt(0, kHalf) << kHalf;
    // The second track starts at frame 22050, where the first one stops, with no tail between
    // them. Its tempo of 0F 42 40, 1000000 microseconds per quarter, makes its note last 44100
    // frames, so the sound ends at 66150. The first note keeps 120 bpm.
    QTest::newRow("format 2 plays tracks in turn, each with its tempo")
        << header(2, 2, 96) + track(kNote + kEot) + track(b({0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}) + kNote + kEot)
        << noteAt(0, kHalf) + "; " + noteAt(kHalf, kHalf + kRate) << kHalf + kRate;
    // The events are merged by time: both note-ons come before both note-offs. The two notes are
    // identical, so the row says nothing about which track goes first at equal times.
    QTest::newRow("format 0 with two tracks plays both at once")
        << header(0, 2, 96) + track(kNote + kEot) + track(kNote + kEot)
        << QString("0:90 3c 7f; 0:90 3c 7f; %1:80 3c 40; %1:80 3c 40").arg(kHalf) << kHalf;
    // The LIST chunk stands before the data chunk, so the reader has to walk the chunks to find
    // the song. The song takes 34 bytes, which makes the RIFF size 4 + 12 + 42 = 58. The pad byte
    // would be added only for an odd size.
    QTest::newRow("RIFF RMID wrapper") << [] {
        const Bytes smf = song(kNote);
        const Bytes data = "data" + le32(smf.size()) + smf + (smf.size() % 2 ? b({0}) : Bytes());
        const Bytes info = "LIST" + le32(4) + "INFO";
        return "RIFF" + le32(4 + info.size() + data.size()) + "RMID" + info + data;
    }() << noteAt(0, kHalf) << kHalf;
    // The track count in the header is no promise: one track of the five is enough for a song.
    QTest::newRow("more tracks announced than present")
        << header(1, 5, 96) + track(kNote + kEot) << noteAt(0, kHalf) << kHalf;
    // The junk body has 11 bytes and no padding, so the next chunk starts at an odd distance. A
    // reader that rounded up as RIFF does would miss the track.
    QTest::newRow("junk chunk is skipped")
        << header(0, 1, 96) + chunk("Junk", "not a track") + track(kNote + kEot) << noteAt(0, kHalf) << kHalf;
    // The first track must be looked for after the claimed 8 bytes, not after the usual 6, or AA
    // BB would be read as part of a chunk id.
    QTest::newRow("longer header is skipped")
        << "MThd" + be32(8) + b({0, 0, 0, 1, 0, 96, 0xAA, 0xBB}) + track(kNote + kEot) << noteAt(0, kHalf) << kHalf;
    QTest::newRow("division 0 reads as 96 ppq") << header(0, 1, 0) + track(kNote + kEot) << noteAt(0, kHalf) << kHalf;
    // 25 frames per second, 40 ticks per frame: 1000 ticks per second.
    QTest::newRow("SMPTE division") << header(0, 1, 0xE728) +
                                           track(b({0x00, 0x90, 0x3C, 0x7F, 0x83, 0x74, 0x80, 0x3C, 0x40}) + kEot)
                                    << noteAt(0, kHalf) << kHalf;
    // 29.97 frames per second, 100 ticks per frame: 2997 ticks are 1 s.
    QTest::newRow("SMPTE drop-frame division")
        << header(0, 1, 0xE364) + track(b({0x00, 0x90, 0x3C, 0x7F, 0x97, 0x35, 0x80, 0x3C, 0x40}) + kEot)
        << noteAt(0, kRate) << qint64(kRate);
    // The SMF format allows four bytes at most. Nothing after the overlong delta counts, so the
    // note-on for 3E does not appear.
    QTest::newRow("VLQ longer than four bytes ends the track")
        << header(0, 1, 96) + track(kNote + b({0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 0x3E, 0x7F}) + kEot)
        << noteAt(0, kHalf) << kHalf;
    // The length reads as 0x0FFFFFFF, with a single byte left in the track. The earlier note must
    // survive.
    QTest::newRow("huge meta length ends the track")
        << header(0, 1, 96) + track(kNote + b({0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 0x41})) << noteAt(0, kHalf)
        << kHalf;
    // The same false length on a SysEx: no event with a partial payload may be made from the 7E
    // and F7 that are there.
    QTest::newRow("huge SysEx length ends the track")
        << header(0, 1, 96) + track(kNote + b({0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F, 0x7E, 0xF7})) << noteAt(0, kHalf)
        << kHalf;
    // The F0 packet has no closing F7, so the message stays open and the next F7 packet adds its
    // 00 and closes it. The last F7 packet comes when no message is open, which makes it an
    // escape; its FA must not become an event.
    QTest::newRow("SysEx split over F7 packets is joined, F7 escape dropped")
        << song(b({0x00, 0xF0, 0x03, 0x43, 0x10, 0x4C, 0x00, 0xF7, 0x02, 0x00, 0xF7, 0x00, 0xF7, 0x01, 0xFA}) + kNote)
        << "0:f0 43 10 4c 00; " + noteAt(0, kHalf) << kHalf;
    // F1 and F3 carry one data byte, F2 two, the others none. A wrong count would shift the
    // reading, and a left-over 7F would be taken as a delta that moves the note away from frame 0.
    QTest::newRow("system bytes F1..FE are skipped with their data")
        << song(b({0x00, 0xF1, 0x7F, 0x00, 0xF2, 0x7F, 0x7F, 0x00, 0xF3, 0x7F, 0x00, 0xF4, 0x00, 0xF5, 0x00,
                   0xF6, 0x00, 0xF8, 0x00, 0xF9, 0x00, 0xFA, 0x00, 0xFB, 0x00, 0xFC, 0x00, 0xFD, 0x00, 0xFE}) +
                kNote)
        << noteAt(0, kHalf) << kHalf;
    // No status has been seen yet, so 3C has no message to belong to. Dropping just that byte
    // leaves the note's own delta next in line.
    QTest::newRow("data byte without status is skipped") << song(b({0x00, 0x3C}) + kNote) << noteAt(0, kHalf) << kHalf;
    // mid(1) removes the note's delta, so its 90 arrives where the velocity of 3E is due. The
    // unfinished message is dropped and that 90 starts a new one at the same tick.
    QTest::newRow("message cut short by a status byte")
        << song(b({0x00, 0x90, 0x3E}) + kNote.mid(1)) << noteAt(0, kHalf) << kHalf;
    // The delta 81 40 is 128 + 64 = 192 ticks, or 1 s. The sound stops there, but no note-off is
    // added to the events.
    QTest::newRow("held note ends at End-of-Track")
        << header(0, 1, 96) + track(b({0x00, 0x90, 0x3C, 0x7F, 0x81, 0x40, 0xFF, 0x2F, 0x00})) << "0:90 3c 7f"
        << qint64(kRate);
    // The End-of-Track lies 0x0FFFFFFF ticks on. Without a cap the hanging note would keep the
    // song going for hundreds of hours.
    QTest::newRow("held note before a huge gap ends after the limit")
        << header(0, 1, 96) + track(b({0x00, 0x90, 0x3C, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x2F, 0x00}))
        << "0:90 3c 7f" << qRound64(smf::kHeldLimitSeconds * kRate);
    // The key goes up at 22050 and the pedal at 44100, so the sound ends with the pedal. The
    // volume change at 66150 comes after that end and is left out of the events.
    QTest::newRow("damper pedal holds the sound until released")
        << song(b({0x00, 0xB0, 0x40, 0x7F}) + kNote + b({0x60, 0xB0, 0x40, 0x00, 0x60, 0xB0, 0x07, 0x64}))
        << QString("0:b0 40 7f; %1; %2:b0 40 0").arg(noteAt(0, kHalf)).arg(2 * kHalf) << 2 * kHalf;
    // The first controller sits exactly at the end, frame 0, and is kept; the second comes 10 s
    // later and is dropped.
    QTest::newRow("no notes: ends at once")
        << header(0, 1, 96) + track(b({0x00, 0xB0, 0x07, 0x64, 0x8F, 0x00, 0xB0, 0x07, 0x50, 0xFF, 0x2F, 0x00}))
        << "0:b0 7 64" << qint64(0);
    // Running status: 90 once, then key and velocity 0, 10 s apart.
    QTest::newRow("note-ons of velocity 0 only: ends at once")
        << song(b({0x00, 0x90, 0x3C, 0x00, 0x8F, 0x00, 0x3E, 0x00, 0x8F, 0x00, 0x40, 0x00})) << "0:90 3c 0"
        << qint64(0);
    // The second velocity-0 message, 10 s after the note has stopped, neither prolongs the sound
    // nor shows up in the events.
    QTest::newRow("a note-on of velocity 0 ends the note")
        << song(b({0x00, 0x90, 0x3C, 0x7F, 0x60, 0x3C, 0x00, 0x8F, 0x00, 0x3E, 0x00}))
        << QString("0:90 3c 7f; %1:90 3c 0").arg(kHalf) << kHalf;
    // A track with nothing in it still makes a song; a file with no track at all is refused, as
    // refuses_data() shows.
    QTest::newRow("empty track") << header(0, 1, 96) + track(kEot) << "" << qint64(0);
}

void TestSmf::readsEvents()
{
    QFETCH(Bytes, file);
    QFETCH(QString, events);
    QFETCH(qint64, soundEnd);
    const smf::ParseResult r = smf::parse(view(file), kRate);
    // Returns from the test on failure, so the lines below can dereference r.song.
    QVERIFY2(r.song, r.reason.c_str());
    QCOMPARE(describe(*r.song), events);
    QCOMPARE(r.song->soundEnd, soundEnd);
    // Holds for songs without a note too: their soundEnd is 0 and end is the tail alone.
    QCOMPARE(r.song->end, soundEnd + kTail);
}

// The reason column is a fragment of the message, so the wording around it can change without
// breaking a row.
void TestSmf::refuses_data()
{
    QTest::addColumn<Bytes>("file");
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty") << Bytes() << "no MThd";
    QTest::newRow("text") << Bytes("not a midi file") << "no MThd";
    QTest::newRow("header cut short") << Bytes("MThd") + be32(6) + b({0, 0, 0}) << "cut short";
    // All six header bytes are there; the claimed length of 2 alone must lead to the refusal.
    QTest::newRow("header length below 6") << Bytes("MThd") + be32(2) + b({0, 0, 0, 1, 0, 96}) << "too short";
    // The file stops after the header. The next row gives the same reason although two tracks are
    // announced, since what counts is the tracks found.
    QTest::newRow("zero tracks") << header(0, 0, 96) << "no track";
    QTest::newRow("only junk chunks") << header(1, 2, 96) + chunk("Junk", "abc") << "no track";
    QTest::newRow("RMID without data") << "RIFF" + le32(4) + "RMID"
                                       << "data chunk";
}

void TestSmf::refuses()
{
    QFETCH(Bytes, file);
    QFETCH(QString, reason);
    const smf::ParseResult r = smf::parse(view(file), kRate);
    QVERIFY(!r.song);
    QVERIFY2(QString::fromStdString(r.reason).contains(reason), r.reason.c_str());
}

// Sounding end in seconds: the manifest's event-walk duration where the last
// event is the last note-off; otherwise where the notes (or the pedal) stop,
// noted beside the row; 0 for a file without a sounding note.
void TestSmf::sharedFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("seconds");
    // Sounding notes: the velocity-0 file expects 0 although it is full of note-ons.
    QTest::addColumn<int>("notes");
    const QString jazz = "github/jazz-soft-test-midi-files/";
    const struct {
        const char* file;
        double seconds;
        int notes;
    } rows[] = {
        {"debian/pianobooster/01-StartWithMiddleC.mid", 26.667, 196},
        {"debian/pianobooster/04-FrereJacques.mid", 45.333, 336},
        {"github/mutagen/sample.mid", 128.0, 1094},
        {"test-2-tracks-type-0.mid", 4.5, 16},
        {"test-2-tracks-type-1.mid", 4.5, 16},
        {"test-2-tracks-type-2.mid", 9.0, 16}, // 2 x 4.5 s, one track after the other
        {"test-all-gm-percussion.mid", 137.25, 183},
        {"test-all-gm-sounds.mid", 352.0, 512},
        {"test-all-gm2-sounds.mid", 728.75, 1060},
        {"test-all-gs-sounds.mid", 3467.75, 5044},
        {"test-all-microsoft-gs-wavetable-synth-sounds.mid", 621.5, 904},
        {"test-all-xg-sounds.mid", 3135.0, 4560},
        {"test-c-major-scale.mid", 4.0, 8},
        {"test-control-00-20-bank-select.mid", 5.0, 8},     // a text event 0.5 s later
        {"test-control-40-damper.mid", 7.5, 8},             // pedal up at 7.5 s
        {"test-control-41-portamento.mid", 6.5, 8},         // a text event 0.5 s later
        {"test-control-54-portamento-control.mid", 2.5, 1}, // a text event 0.5 s later
        {"test-control-7c-omni-mode-off.mid", 0.0, 0},
        {"test-control-7d-omni-mode-on.mid", 0.0, 0},
        {"test-control-7e-mono-mode-on.mid", 0.0, 0},
        {"test-control-7f-poly-mode-on.mid", 0.0, 0},
        {"test-corrupt-file-extra-byte.mid", 4.0, 8},
        {"test-corrupt-file-missing-byte.mid", 4.0, 8},
        {"test-empty.mid", 0.0, 0},
        {"test-gm2-doggy-78-00-38-4c.mid", 1.5, 3},
        {"test-gm2-doggy-79-01-7b.mid", 1.5, 3},
        {"test-gs-doggy-01-00-7b.mid", 1.5, 3},
        {"test-illegal-message-all.mid", 4.0, 8}, // the manifest's walk lost sync here
        {"test-illegal-message-f1-xx.mid", 4.0, 8},
        {"test-illegal-message-f2-xx-xx.mid", 4.0, 8},
        {"test-illegal-message-f3-xx.mid", 4.0, 8},
        {"test-illegal-message-f4.mid", 4.0, 8},
        {"test-illegal-message-f5.mid", 4.0, 8},
        {"test-illegal-message-f6.mid", 4.0, 8},
        {"test-illegal-message-f8.mid", 4.0, 8},
        {"test-illegal-message-f9.mid", 4.0, 8},
        {"test-illegal-message-fa.mid", 4.0, 8},
        {"test-illegal-message-fb.mid", 4.0, 8},
        {"test-illegal-message-fc.mid", 4.0, 8},
        {"test-illegal-message-fd.mid", 4.0, 8},
        {"test-illegal-message-fe.mid", 4.0, 8},
        {"test-karaoke-kar.mid", 10.6, 29},
        {"test-multichannel-chords-0.mid", 4.0, 24},
        {"test-multichannel-chords-1.mid", 4.0, 24},
        {"test-multichannel-chords-2.mid", 4.0, 24},
        {"test-multichannel-chords-3.mid", 4.0, 24},
        {"test-non-midi-track.mid", 4.0, 8},
        {"test-note-on-velocity.mid", 4.5, 9},
        {"test-rpn-00-00-pitch-bend-range.mid", 29.5, 5},
        {"test-rpn-00-01-fine-tuning.mid", 12.5, 25},
        {"test-rpn-00-02-coarse-tuning.mid", 4.0, 8},
        {"test-rpn-00-05-modulation-depth-range.mid", 17.0, 5},
        {"test-running-status-metaevent.mid", 4.0, 8},
        {"test-running-status-sysex.mid", 4.0, 8},
        {"test-silence-all-notes-off.mid", 0.0, 0},  // 5 s of silence: nothing sounds
        {"test-silence-end-of-track.mid", 0.0, 0},   // 5 s of silence: nothing sounds
        {"test-silence-text-metaevent.mid", 0.0, 0}, // 5 s of silence: nothing sounds
        {"test-smpte-offset.mid", 4.0, 8},
        {"test-sysex-7e-06-01-id-request.mid", 0.0, 0},
        {"test-sysex-7e-09-01-gm1-enable.mid", 0.0, 0},
        {"test-sysex-7e-09-02-gm-disable.mid", 0.0, 0},
        {"test-sysex-7e-09-03-gm2-enable.mid", 0.0, 0},
        {"test-sysex-7f-04-03-master-fine-tuning.mid", 2.5, 5},
        {"test-sysex-7f-04-04-master-coarse-tuning.mid", 4.0, 8},
        {"test-sysex-7x-08-0x-scale-tuning.mid", 34.0, 65},      // a text event 0.5 s later
        {"test-sysex-gs-40-1x-15-drum-part-change.mid", 5.0, 8}, // a text event 1 s later
        {"test-sysex-gs-40-1x-4x-scale-tuning.mid", 1.5, 3},
        {"test-track-length.mid", 0.5, 1}, // End-of-Track 1 s after the note: silence we do not play
        {"test-vlq-2-byte.mid", 4.0, 8},
        {"test-vlq-3-byte.mid", 4.0, 8},
        {"test-vlq-4-byte.mid", 4.0, 8},
        {"test-xg-doggy-40-00-30.mid", 1.5, 3},
        {"test-xg-doggy-7e-00-00-54.mid", 1.5, 3},
        {"corvane/midi/velocity-0-note-ons.mid", 0.0, 0}, // 210 s of note-offs
    };
    for (const auto& row : rows) {
        // Names that start with "test-" belong to the jazz-soft folder; the others already hold
        // their path below the data directory.
        const QString rel = QString(row.file).startsWith("test-") ? jazz + row.file : QString(row.file);
        QTest::newRow(row.file) << QString(CORVANE_DATA_DIR "/") + rel << row.seconds << row.notes;
    }
}

void TestSmf::sharedFiles()
{
    QFETCH(QString, path);
    QFETCH(double, seconds);
    QFETCH(int, notes);
    QFile f(path);
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(path));
    const Bytes bytes = f.readAll();
    const smf::ParseResult r = smf::parse(view(bytes), kRate);
    QVERIFY2(r.song, r.reason.c_str());
    QCOMPARE(r.song->notes, notes);
    // The table gives seconds to three decimals at most, as in 26.667, so this allows 0.01 s, or
    // 441 frames. The tail check after it is exact.
    QVERIFY2(qAbs(r.song->soundEnd / double(kRate) - seconds) < 0.01,
             qPrintable(QString::number(r.song->soundEnd / double(kRate))));
    QCOMPARE(r.song->end, r.song->soundEnd + kTail);
}

// A file that claims gigabytes everywhere is read from the bytes present.
void TestSmf::sizesDoNotDependOnClaims()
{
    // Announces 0xFFFF = 65535 tracks. With 1000 chunks of 16 bytes and the 14-byte header, the
    // file really has 16014 bytes.
    Bytes file = "MThd" + be32(6) + b({0, 1, 0xFF, 0xFF, 0, 96});
    for (int i = 0; i < 1000; ++i)
        file += "MTrk" + be32(0xFFFFFFF0u) + kNote;
    const smf::ParseResult r = smf::parse(view(file), kRate);
    QVERIFY(r.song);
    // The first chunk claims the rest of the file, so it is the only track;
    // what follows its note is read as whatever events those bytes make.
    QCOMPARE(r.song->tracks, 1);
    // Only the note's on and off are certain, so the count is a lower bound; it also guards the
    // two index accesses below.
    QVERIFY(r.song->events.size() >= 2);
    QCOMPARE(r.song->events[0].status, 0x90);
    QCOMPARE(r.song->events[1].frame, kHalf);
}

// An empty expected name means that no title was found; the parse itself must succeed in each row.
// Both sample names are five letters long, to match the length byte 05.
void TestSmf::nameIsTheFirstTracksFirstName_data()
{
    QTest::addColumn<Bytes>("file");
    QTest::addColumn<QByteArray>("name");
    const Bytes name = b({0x00, 0xFF, 0x03, 0x05}) + "Title";
    const Bytes other = b({0x00, 0xFF, 0x03, 0x05}) + "Piano";
    QTest::newRow("none") << song(kNote) << QByteArray();
    QTest::newRow("at the start") << song(name + kNote) << QByteArray("Title");
    QTest::newRow("the first of two") << song(name + other + kNote) << QByteArray("Title");
    QTest::newRow("after a note") << song(kNote + name) << QByteArray("Title");
    // The second track has a name and the first has none; the title must not fall back to it.
    QTest::newRow("only in the second track")
        << header(1, 2, 96) + track(kNote + kEot) + track(other + kEot) << QByteArray();
    QTest::newRow("text event is not a name") << song(b({0x00, 0xFF, 0x01, 0x04}) + "Text" + kNote) << QByteArray();
    QTest::newRow("empty name") << song(b({0x00, 0xFF, 0x03, 0x00}) + kNote) << QByteArray();
    // The name claims 32 bytes and has three. The piece that is there must not be passed off as
    // the title.
    QTest::newRow("cut short") << header(0, 1, 96) + track(b({0x00, 0xFF, 0x03, 0x20}) + "Cut") << QByteArray();
}

// The song's title: a Sequence/Track Name in the first track.
void TestSmf::nameIsTheFirstTracksFirstName()
{
    QFETCH(Bytes, file);
    QFETCH(QByteArray, name);
    const smf::ParseResult r = smf::parse(view(file), kRate);
    QVERIFY(r.song);
    QCOMPARE(QByteArray::fromStdString(r.song->name), name);
}

QTEST_GUILESS_MAIN(TestSmf)
#include "test_smf.moc"
