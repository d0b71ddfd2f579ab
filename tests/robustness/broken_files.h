/*
 * Builds rows in memory that pair a spoiled sound file with the outcome expected of the player.
 * The two builders at the end start from sound data, cut or overwrite a copy for each case, and
 * return the rows by value. Small helpers in `detail` do the damage and turn a duration into an
 * Expect. Lengths of real recordings come from the manifest, which the caller reads first; with an
 * empty manifest or absent media those rows are left out and the generated ones remain. Random
 * damage uses fixed seeds, so a failing row can be run again.
 */
#pragma once
// The broken files the corpus test makes for itself, each with what the
// player should do with it. Made from a tone we write (whose length we know
// to the frame), from the lena recordings in the test media, and from the
// MIDI scale of midi_fixtures.h.

#include "manifest.h"
#include "midi_fixtures.h"
#include "robust_support.h"

#include "media/sources/smf.h"
#include "media/sources/source.h"

#include <random>

namespace robust {

struct Fixture {
    QString name;
    QByteArray bytes;
    Expect expect;
};

namespace detail {

// Overwrites four bytes in place, lowest first, as RIFF fields are stored; MIDI numbers are
// big-endian and come from midi::be() instead. The array must already reach `at + 3`, since
// nothing here makes it grow.
inline void put32(QByteArray& b, int at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * i)) & 0xff);
}
inline void put16(QByteArray& b, int at, std::uint16_t v)
{
    b[at] = char(v & 0xff);
    b[at + 1] = char(v >> 8);
}
// Damage stays at or after `from`, so callers use it to spare a header. `from` must be below
// b.size(), or the distribution has an empty range. The length never changes, and b is a copy, so
// the caller's bytes stay whole.
inline QByteArray flipBits(QByteArray b, int from, int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pos(from, int(b.size()) - 1);
    for (int i = 0; i < count; ++i)
        b[pos(rng)] = char(b[pos(rng)] ^ (1 << (rng() % 8)));
    return b;
}
// Takes the low byte of each draw. The C++ standard fixes the mt19937 sequence, so a seed gives
// the same noise on every platform.
inline QByteArray randomBytes(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    QByteArray b(n, 0);
    for (char& c : b)
        c = char(rng());
    return b;
}
// The margin is 1 % but at least 6 ms: 1 s allows 0.99 to 1.01 s, while 0.25 s allows 0.244 to
// 0.256 s.
inline Expect plays(double s, const char* basis)
{
    return {Expect::Plays, s - tolerance(s), s + tolerance(s), basis};
}
// Takes the bounds as given, with no tolerance added, so callers must include their own slack.
inline Expect goodPart(double lo, double hi, const char* basis)
{
    return {Expect::PlaysGoodPart, lo, hi, basis};
}
// Without `says`, any reason for the refusal will do.
inline Expect refused(const char* basis, const std::string& says = {})
{
    return {Expect::Refused, 0, 0, basis, QString::fromStdString(says)};
}
// The 6 ms limit is the same as the smallest margin tolerance() gives.
inline Expect little(const char* basis)
{
    return {Expect::RefusedOrLittle, 0, 0.006, basis};
}
inline Expect anything(double hi, const char* basis)
{
    return {Expect::Anything, 0, hi, basis};
}

} // namespace detail

// The length the manifest gives for one of the media files (its upper bound
// when the decoders disagree), or 0 when it is not listed.
inline double manifestSeconds(const QHash<QString, ManifestRow>& manifest, const QString& key)
{
    const auto it = manifest.find(key);
    if (it == manifest.end())
        return 0;
    // A Plays range is symmetrical, so its middle gives back the figure itself: 1.98 to 2.02 s
    // returns 2 s. A row without any figure has hi = 0 and so looks unlisted to the callers, which
    // skip it.
    const Expect e = expectFromManifest(*it);
    return e.kind == Expect::Plays ? (e.lo + e.hi) / 2 : e.hi;
}

inline std::vector<Fixture> sampledFixtures(const QString& mediaDir, const QHash<QString, ManifestRow>& manifest)
{
    using namespace detail;
    std::vector<Fixture> out;
    const QByteArray tone = toneWav(1.0); // 44-byte header, 1 s of 16-bit mono
    // Bytes in one second of the tone, 88200. Cuts below are 44 plus a share of this.
    const int sec = 44100 * 2;

    using corvane::media::OpenError;
    using corvane::media::openErrorReason;
    out.push_back({"empty", {}, refused("nothing in it", openErrorReason(OpenError::Empty, {}))});
    out.push_back({"random-4k", randomBytes(4096, 1), little("noise")});
    // The explicit length 10 is needed because the literal contains zero bytes. Synchsafe bytes
    // carry 7 bits each: 0x0f * 128 + 0x76 = 1920 + 118 = 2038, which must match the padding added
    // next.
    QByteArray id3("ID3\x04\x00\x00\x00\x00\x0f\x76", 10); // a 2038-byte tag, synchsafe size
    id3 += QByteArray(2038, '\0');
    out.push_back({"id3-tag-only", id3, refused("a tag and no audio")});
    out.push_back({"id3-tag-then-noise", id3 + randomBytes(8192, 2), little("a tag and noise")});

    // The fmt data runs from offset 20 to 36, so 30 bytes end inside the bytes-per-second field.
    out.push_back({"wav-cut-in-header", tone.left(30), little("cut inside fmt")});
    out.push_back({"wav-cut-after-header", tone.left(44), little("no samples")});
    // The header still claims 88200 bytes; only 22050 follow, which is 11025 frames or 0.25 s.
    out.push_back({"wav-cut-at-quarter", tone.left(44 + sec / 4), plays(0.25, "the samples present")});
    // The odd byte is half a sample and must not count: 44100 bytes make 22050 frames, 0.5 s.
    out.push_back({"wav-cut-mid-sample", tone.left(44 + sec / 2 + 1), plays(0.5, "the whole samples present")});
    out.push_back({"wav-bit-flips-in-data", flipBits(tone, 44, 64, 3), plays(1.0, "flips change no length")});

    // Each header case starts again from the intact tone, otherwise the damage of one row would
    // carry over into the next.
    QByteArray b = tone;
    put32(b, 4, 0xffffffff);
    out.push_back({"wav-riff-size-lies", b, plays(1.0, "the data chunk is right")});
    b = tone;
    put32(b, 40, 0xfffffff0);
    out.push_back({"wav-data-size-past-end", b, plays(1.0, "the samples present")});
    b = tone;
    put32(b, 40, sec / 2);
    // Both readings are accepted, trusting the header or playing to the end of the file, so the
    // range spans 0.5 to 1 s with 6 ms on either side.
    out.push_back({"wav-data-size-half", b, goodPart(0.5 - 0.006, 1.006, "header says 0.5 s, file holds 1 s")});
    b = tone;
    put32(b, 24, 0);
    out.push_back({"wav-rate-0", b, refused("rate 0")});
    b = tone;
    put32(b, 24, 4000000);
    // The text given to openErrorReason repeats the planted value, 4000000 Hz as "4000 kHz", so
    // the two must be changed together.
    out.push_back(
        {"wav-rate-4MHz", b, refused("rate out of range", openErrorReason(OpenError::RateTooHigh, "4000 kHz"))});
    b = tone;
    put32(b, 24, 500);
    out.push_back(
        {"wav-rate-500Hz", b, refused("rate out of range", openErrorReason(OpenError::RateTooLow, "500 Hz"))});
    b = tone;
    put16(b, 22, 0);
    out.push_back({"wav-channels-0", b, refused("no channels")});
    b = tone;
    put16(b, 22, 255);
    // Block align is kept consistent, 255 channels * 2 bytes = 510, so that the channel count is
    // the only thing to object to.
    put16(b, 32, 510);
    out.push_back({"wav-channels-255", b, refused("255 channels", openErrorReason(OpenError::TooManyChannels, "255"))});
    b = tone;
    put16(b, 20, 0x1234);
    out.push_back({"wav-format-tag-unknown", b,
                   refused("format tag 0x1234", openErrorReason(OpenError::Unsupported, "WAV format 0x1234"))});

    // Compressed files cut or damaged: what is there, and never more than the whole.
    struct Lena {
        const char* file;
        const char* key;
    };
    for (const Lena& l : {Lena{"lena.mp3", "mp3"}, Lena{"lena.flac", "flac"}, Lena{"lena.ogg", "ogg"}}) {
        const QByteArray whole = readBytes(mediaDir + "/npm/audio-lena/" + l.file);
        const double d = manifestSeconds(manifest, QString("npm/audio-lena/") + l.file);
        if (whole.isEmpty() || d <= 0)
            continue;
        const QString k = l.key;
        // Compressed bytes do not map evenly to time, hence the wide range: a 10 s recording may
        // give 3.5 to 5.5 s.
        out.push_back({"lena-" + k + "-cut-at-half", whole.left(whole.size() / 2),
                       goodPart(0.35 * d, 0.55 * d, "about half of the bytes")});
        out.push_back({"lena-" + k + "-cut-at-90", whole.left(whole.size() * 9 / 10),
                       goodPart(0.75 * d, 0.95 * d, "most of the bytes")});
        out.push_back({"lena-" + k + "-cut-at-1k", whole.left(1024), anything(0.5, "the first kilobyte")});
        // Starting at 4096 spares the beginning of the file, and requires the recording to be
        // longer than that.
        out.push_back({"lena-" + k + "-bit-flips", flipBits(whole, 4096, 64, 4), anything(d + 0.2, "damaged")});
    }
    return out;
}

inline std::vector<Fixture> midiFixtures(const QString& mediaDir, const QHash<QString, ManifestRow>& manifest)
{
    using namespace detail;
    using namespace robust::midi;
    namespace smf = corvane::media::smf;
    // The player lets a song ring on after its last event, so expected lengths are the notes plus
    // kTailSeconds.
    const double whole = kScaleSeconds + smf::kTailSeconds;
    const double half = kHalfScaleSeconds + smf::kTailSeconds;
    std::vector<Fixture> out;
    const QByteArray events = notes(0, 4) + endOfTrack();

    out.push_back({"midi-scale", scale(), plays(whole, "four quarters and the tail")});
    out.push_back({"midi-track-count-0", header(0, 0) + track(events), plays(whole, "the MTrk present")});
    out.push_back({"midi-track-count-65535", header(1, 65535) + track(events), plays(whole, "the MTrk present")});
    out.push_back({"midi-no-track", header(0, 1), refused("no MTrk")});
    // A full MThd chunk has 14 bytes; ten keep the format but lose the track count and the
    // division.
    out.push_back({"midi-header-cut", header(0, 1).left(10), refused("header cut short")});
    out.push_back({"midi-division-0", header(0, 1, 0) + track(events), plays(whole, "read as 96 ppq")});
    out.push_back({"midi-tempo-0", header(0, 1) + track(vlq(0) + QByteArray("\xff\x51\x03\0\0\0", 6) + events),
                   plays(whole, "tempo 0 ignored")});
    // 0x0fffffff is the largest value a four-byte variable-length number can hold. The claimed
    // text runs far past the track and swallows the last two notes, so only the first two count.
    out.push_back({"midi-huge-meta-length",
                   header(0, 1) + track(notes(0, 2) + vlq(0) + QByteArray("\xff\x01", 2) + vlq(0x0fffffff) + "x" +
                                        notes(2, 4) + endOfTrack()),
                   plays(half, "the notes before it")});
    out.push_back({"midi-huge-sysex-length",
                   header(0, 1) + track(notes(0, 2) + vlq(0) + QByteArray("\xf0", 1) + vlq(0x0fffffff) + "x" +
                                        notes(2, 4) + endOfTrack()),
                   plays(half, "the notes before it")});
    // Which of the bytes after a stray data byte are a delta time is a guess:
    // all four notes must sound, and not for ever.
    out.push_back({"midi-running-status-first", header(0, 1) + track(vlq(0) + QByteArray("\x3c\x40", 2) + events),
                   goodPart(whole - 0.01, 60, "stray data bytes skipped")});
    // 77 hours of 0.5 s quarters at 96 ticks each.
    const std::uint32_t hours77 = 77u * 3600u * 2u * kDivision;
    // 77 hours come to 53222400 ticks, still below the four-byte limit of 268435455. The delta
    // belongs to the end-of-track event, so waiting for it would add silence only.
    out.push_back({"midi-77-hour-delta", header(0, 1) + track(notes(0, 4) + endOfTrack(hours77)),
                   plays(whole, "ends after its last note")});
    out.push_back({"midi-no-end-of-track", header(0, 1) + track(notes(0, 4)), plays(whole, "ends at its last event")});
    // A piano note whose note-off comes 0x0FFFFFFF ticks (150 hours) later:
    // the song ends once the note has died away, in well under a minute.
    out.push_back({"midi-note-held-150-hours",
                   header(0, 1) + track(vlq(0) + QByteArray("\xc0\x00\x00\x90\x3c\x64", 6) + vlq(0x0fffffff) +
                                        QByteArray("\x80\x3c\x00", 3) + endOfTrack()),
                   goodPart(1.0, 60, "the note dies away long before its note-off")});
    out.push_back(
        {"midi-track-length-lies", header(0, 1) + track(events, 0x7fffffff), plays(whole, "the bytes present")});
    // Eight bytes of chunk header plus two notes of 8 bytes each leave 24 bytes, while the chunk
    // still claims its full 36 bytes of events.
    out.push_back({"midi-cut-after-two-notes", header(0, 1) + track(events).left(8 + notes(0, 2).size()),
                   plays(half, "the notes present")});
    // Offset 14 is the first byte after the MThd chunk, so the file is still recognisable as MIDI.
    out.push_back({"midi-bit-flips-scale", flipBits(scale(), 14, 6, 5), anything(0, "damaged")});
    const QByteArray frere = readBytes(mediaDir + "/debian/pianobooster/04-FrereJacques.mid");
    const double frereSeconds = manifestSeconds(manifest, "debian/pianobooster/04-FrereJacques.mid");
    if (!frere.isEmpty() && frereSeconds > 0) {
        // Tracks are stored one after another, so half of the bytes can still last as long as the
        // whole song; only the upper bound comes from the manifest.
        out.push_back({"midi-frere-cut-at-half", frere.left(frere.size() / 2),
                       goodPart(1.0, frereSeconds, "up to the whole song")});
        out.push_back({"midi-frere-bit-flips", flipBits(frere, 14, 32, 6), anything(0, "damaged")});
    }
    return out;
}

} // namespace robust
