#pragma once
// The test media's MANIFEST.md, read at run time, and what it says a player
// should do with each file.
//
// Only a decoder made for the format counts: mpg123 for MPEG streams, the
// two MIDI players for SMF files, oggdec and opusdec for Ogg Vorbis and
// Opus, and ffmpeg, SoX, GStreamer and mpv for everything. Where the
// format's reference decoder (oggdec, opusdec: the libraries the player
// uses too) gave a figure, that figure decides. Figures are printed to
// 0.01 s, so "within 1%" also allows half of that rounding. MPEG decoders differ by whole frames (whether the
// LAME/Xing frame or a damaged first frame is played): for MPEG audio the
// figures agree within one frame.

#include "media/sources/smf.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <vector>

namespace robust {

struct ManifestRow {
    QString format;   // "Format (parsed)" column
    QString decoders; // "Decoders" column, may be empty
    QString notes;    // "Notes" column, may be empty
};

// Keyed by the path below the data folder ("github/taglib/xing.mp3").
inline QHash<QString, ManifestRow> readManifest(const QString& file)
{
    QHash<QString, ManifestRow> rows;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return rows;
    QString section;
    for (const QString& raw : QString::fromUtf8(f.readAll()).split('\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith("### ")) {
            section = line.mid(4).trimmed();
        } else if (!section.isEmpty() && line.startsWith("| ") && !line.startsWith("| File")) {
            QStringList cols = line.mid(1, line.size() - 2).split('|');
            for (QString& c : cols)
                c = c.trimmed();
            if (cols.size() >= 5)
                rows.insert(section + "/" + cols[0], {cols[2], cols[4], cols[3]});
        }
    }
    return rows;
}

inline double tolerance(double seconds)
{
    return std::max(0.01 * seconds, 0.006);
}

// One frame of the MPEG stream the format column describes ("MPEG-1 L3,
// 44100 Hz, ..."), in seconds; 0 when it is not MPEG audio.
inline double mpegFrameSeconds(const QString& format)
{
    const auto m = QRegularExpression(R"(^MPEG-(1|2|2\.5) L([123]), (\d+) Hz)").match(format);
    if (!m.hasMatch())
        return 0;
    const int layer = m.captured(2).toInt();
    const int samples = layer == 1 ? 384 : (layer == 3 && m.captured(1) != "1") ? 576 : 1152;
    return double(samples) / m.captured(3).toDouble();
}

struct Expect {
    enum Kind {
        Plays,           // exit 0, lo <= rendered seconds <= hi
        PlaysGoodPart,   // the same, with the bounds of what others made of it
        PlaysOrRefused,  // exit 1 with a reason, or exit 0 with lo..hi seconds
        RefusedOrLittle, // exit 1 with a reason, or exit 0 with at most hi seconds
        Refused,         // exit 1 with a reason
        Anything         // exit 0 or 1, no crash, no hang
    };
    Kind kind = Anything;
    double lo = 0;
    double hi = 0;
    QString basis;     // where the figure came from, for messages
    QString says = {}; // a refusal's reason, when the row knows it ("" where any will do)
    // A file of one steady tone ("tone N Hz" in its notes): its pitch, and
    // the reference tool's length, which the render must be within 1 % of.
    double toneHz = 0;
    double toneSeconds = 0;
};

inline const char* kindName(Expect::Kind k)
{
    switch (k) {
    case Expect::Plays:
        return "plays its duration";
    case Expect::PlaysGoodPart:
        return "plays the good part";
    case Expect::PlaysOrRefused:
        return "plays the good part or is refused";
    case Expect::RefusedOrLittle:
        return "refused (or next to nothing)";
    case Expect::Refused:
        return "refused";
    case Expect::Anything:
        return "no crash, no hang";
    }
    return "?";
}

inline Expect expectFromManifest(const ManifestRow& row);

// The row's expectation, with its tone (see Expect::toneHz) when it has one.
inline Expect expectWithTone(const ManifestRow& row)
{
    Expect e = expectFromManifest(row);
    const auto tone = QRegularExpression(R"(\btone (\d+) Hz\b)").match(row.notes);
    if (tone.hasMatch() && e.kind == Expect::Plays) {
        e.toneHz = tone.captured(1).toDouble();
        e.toneSeconds = (e.lo + e.hi) / 2;
    }
    return e;
}

inline Expect expectFromManifest(const ManifestRow& row)
{
    const bool mpeg = row.format.startsWith("MPEG") || row.format.contains("; MPEG");
    const bool smf = row.format.startsWith("SMF");
    const bool vorbis = row.format.startsWith("ogg/vorbis");
    const bool opus = row.format.startsWith("ogg/opus");
    std::vector<double> played;
    double reference = -1; // the format's reference decoder's figure
    for (const QString& entry : row.decoders.split(' ', Qt::SkipEmptyParts)) {
        const QString name = entry.section(':', 0, 0);
        const QString value = entry.section(':', 1);
        const bool fits = (name == "mpg")                    ? mpeg
                          : (name == "flu" || name == "tim") ? smf
                          : (name == "ogd")                  ? vorbis
                          : (name == "opd")                  ? opus
                                                             : !smf;
        if (!fits || !value.endsWith('s'))
            continue;
        const double s = value.chopped(1).toDouble();
        if (s > 0)
            played.push_back(s);
        if (name == "ogd" || name == "opd")
            reference = s;
    }
    if (reference > 0)
        return {Expect::Plays, reference - tolerance(reference), reference + tolerance(reference),
                QString("the format's reference decoder: %1 s").arg(reference)};
    // The last "N s" in the parsed column: the container's own length.
    const auto m = QRegularExpression(R"((ffprobe )?(\d+(?:\.\d+)?) s\b)").globalMatch(row.format);
    double parsed = -1;
    bool estimate = false;
    int decimals = 0;
    for (auto it = m; it.hasNext();) {
        const auto hit = it.next();
        parsed = hit.captured(2).toDouble();
        estimate = !hit.captured(1).isEmpty();
        decimals = hit.captured(2).contains('.') ? int(hit.captured(2).section('.', 1).size()) : 0;
    }

    if (smf && row.format.contains(QRegularExpression(R"(\b0 notes\b)"))) {
        // No note sounds (a note-on of velocity 0 is a note-off): the song is
        // its tail alone, whatever the other players' timers make of it.
        const double tail = corvane::media::smf::kTailSeconds;
        return {Expect::Plays, tail - tolerance(tail), tail + tolerance(tail), "MIDI without a sounding note"};
    }
    Expect e;
    if (row.decoders.isEmpty()) {
        if (parsed < 0)
            return {Expect::Anything, 0, 0, "no figure in the manifest"};
        const double slack = std::max(tolerance(parsed), 0.5 * std::pow(10.0, -decimals) + 0.001);
        if (estimate) // a header's claim, not a decode
            return {Expect::PlaysOrRefused, 0, parsed + slack, QString("ffprobe estimate %1 s").arg(parsed)};
        return {Expect::Plays, parsed - slack, parsed + slack, QString("parsed %1 s").arg(parsed)};
    }
    std::sort(played.begin(), played.end());
    const double frame = mpeg ? mpegFrameSeconds(row.format) : 0;
    auto tolerance = [frame](double s) { return std::max(robust::tolerance(s), frame + 0.006); };
    if (smf && !played.empty()) {
        // The MIDI players' figures include their own release tails (1 to 3 s,
        // and not always): they bound the length from above only. From below,
        // at least half the shortest figure must sound.
        const double shortest = parsed > 0 ? std::min(parsed, played.front()) : played.front();
        const double longest = std::max(parsed + corvane::media::smf::kTailSeconds, played.back());
        return {Expect::PlaysGoodPart, shortest / 2, longest + tolerance(longest),
                QString("MIDI: parsed %1 s, players %2..%3 s").arg(parsed).arg(played.front()).arg(played.back())};
    }
    if (played.empty()) {
        const double hi = std::max(parsed, 0.0) + 0.006;
        return {Expect::RefusedOrLittle, 0, hi, "no decoder played it"};
    }
    std::vector<double> best;
    for (double f : played) {
        std::vector<double> near;
        for (double g : played)
            if (std::abs(g - f) <= tolerance(f))
                near.push_back(g);
        if (near.size() > best.size())
            best = near;
    }
    if (best.size() >= 2 && best.size() * 2 > played.size()) {
        const double f = best[best.size() / 2];
        return {Expect::Plays, f - tolerance(f), f + tolerance(f),
                QString("%1 of %2 decoders: %3 s").arg(best.size()).arg(played.size()).arg(f)};
    }
    // Some play it, some refuse it: playing what is there is better, and
    // required once two of them manage to.
    return {played.size() >= 2 ? Expect::PlaysGoodPart : Expect::PlaysOrRefused,
            played.front() - tolerance(played.front()), played.back() + tolerance(played.back()),
            QString("decoders disagree: %1..%2 s").arg(played.front()).arg(played.back())};
}

} // namespace robust
