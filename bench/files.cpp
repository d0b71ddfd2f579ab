/*
 * Synthesizes the bench's test material into one folder and reads back the start, length and
 * loudness of sound files. makeBenchFiles fills in the paths, then walks a table of jobs whose
 * order matters, since encoders and the concatenation read files that earlier jobs wrote. Sound
 * comes from small per-frame generators called through writeAudio, compressed formats from
 * command-line encoders, and MIDI songs from bytes assembled in memory. The three reading
 * functions open their file afresh through libsndfile and share no state with the generators.
 */
#include "files.h"

#include "sys.h"

#include <ebur128.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

namespace bench {

namespace {

// An empty file counts as missing, so it is made again instead of being handed to a benchmark.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Writes `frames` frames of `channels` (2 by default) at `rate`, asking
// `sample` for each frame's left and right value (the even channels get the
// left, the odd ones the right).
bool writeAudio(const std::string& path, int format, int rate, std::int64_t frames,
                const std::function<void(std::int64_t, float&, float&)>& sample, int channels = 2)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    // The data goes to a side name and gets its real name only at the end; a run stopped halfway
    // therefore leaves nothing that exists() would take for a finished file.
    const std::string part = path + ".part";
    SNDFILE* f = sf_open(part.c_str(), SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "bench: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    const auto ch = std::size_t(channels);
    // One block of 65536 frames is reused throughout, so even the 1 GiB file needs little memory.
    std::vector<float> block(ch * 65536);
    for (std::int64_t at = 0; at < frames;) {
        const std::int64_t n = std::min<std::int64_t>(65536, frames - at);
        for (std::int64_t i = 0; i < n; ++i) {
            float* frame = block.data() + std::size_t(i) * ch;
            // With one channel, 1 % 1 is 0: both references name the same float and the right
            // value, if written last, stays. With two or more the right value goes to index 1.
            sample(at + i, frame[0], frame[1 % ch]);
            for (std::size_t c = 2; c < ch; ++c)
                frame[c] = frame[c % 2];
        }
        sf_writef_float(f, block.data(), n);
        at += n;
    }
    // Closing completes the header with the final length, so it has to come before the rename.
    sf_close(f);
    return std::rename(part.c_str(), path.c_str()) == 0;
}

// The drop from 0.8 to 0.1 falls on a zero crossing: half a second of 440 Hz is exactly 220
// cycles, so at 48 kHz frame 24000 has phase 0 and the change of level makes no click.
void markedTone(std::int64_t i, float& l, float& r, int rate)
{
    // Taking the phase modulo one turn keeps the argument of sin small, so precision holds far
    // into a long file.
    const double phase = std::fmod(440.0 * double(i) / rate, 1.0);
    l = r = float((i < rate / 2 ? 0.8 : 0.1) * std::sin(2 * M_PI * phase));
}

// A steady 440 Hz at 0.5; with `frames` > 0 it ramps down to nothing over
// its last 5 ms.
void steadyTone(std::int64_t i, float& l, float& r, int rate, std::int64_t frames)
{
    const double phase = std::fmod(440.0 * double(i) / rate, 1.0);
    double gain = 0.5;
    // 240 frames at 48 kHz. The gain factor runs from 239/240 on the first frame of the ramp to
    // exactly 0 on the last frame of the file.
    const std::int64_t ramp = rate / 200;
    if (frames > 0 && i >= frames - ramp)
        gain *= double(frames - 1 - i) / double(ramp);
    l = r = float(gain * std::sin(2 * M_PI * phase));
}

// Chords that change every half second over a bass line, a little noise.
void music(std::int64_t i, float& l, float& r, int rate)
{
    static const double roots[] = {220.0, 174.61, 261.63, 196.0};
    const double t = double(i) / rate;
    // Twice the time, cut to a whole number, counts half seconds: t = 1.25 gives 2, the root
    // 261.63.
    const double root = roots[std::int64_t(t * 2) % 4];
    // Each chord starts at 1.0 and decays to about 0.62 just before the next one.
    const double env = 0.6 + 0.4 * std::exp(-6 * std::fmod(t, 0.5));
    double s = 0;
    for (double ratio : {1.0, 1.25, 1.5, 2.0})
        for (int h = 1; h <= 3; ++h)
            s += std::sin(2 * M_PI * std::fmod(root * ratio * h * t, 1.0)) / (h * 8.0);
    const double bass = 0.25 * std::sin(2 * M_PI * std::fmod(root / 4 * t, 1.0));
    // The noise is computed from the frame number alone, so separate calls give identical samples
    // and the WAV and the FLAC hold the same music.
    const double noise = 0.01 * (double((i * 1103515245 + 12345) & 0xffff) / 32768.0 - 1.0);
    // The weights keep the peak below full scale: the partials sum to at most 4 * (1/8 + 1/16 +
    // 1/24) = 0.917, so 0.733 after the 0.8, plus 0.25 of bass and 0.01 of noise is 0.993. Raising
    // one of them can clip the 16-bit files. The noise enters the right channel with the opposite
    // sign.
    l = float(env * s * 0.8 + bass + noise);
    r = float(env * s * 0.6 + bass - noise);
}

// Runs an encoder whose output file is the last argument, into out.part,
// then renames it to out.
bool encode(std::vector<std::string> argv, const std::string& out)
{
    // Callers must end argv where the output name belongs, which is why the oggenc call finishes
    // with a bare -o.
    argv.push_back(out + ".part");
    if (runToEnd(argv).status != 0) {
        std::fprintf(stderr, "bench: %s could not make %s\n", argv[0].c_str(), out.c_str());
        return false;
    }
    return std::rename((out + ".part").c_str(), out.c_str()) == 0;
}

bool lame(const std::vector<std::string>& extra, const std::string& in, const std::string& out)
{
    std::vector<std::string> argv = {"lame", "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(in);
    argv.push_back(out + ".part");
    if (runToEnd(argv).status != 0) {
        std::fprintf(stderr, "bench: lame could not make %s\n", out.c_str());
        return false;
    }
    return std::rename((out + ".part").c_str(), out.c_str()) == 0;
}

// A format-0 SMF: piano chords, a bass line and a hi-hat on a 120 bpm grid
// of eighth notes, until `maxEvents` events or `seconds` seconds. Its first
// chord sounds at tick 0.
bool writeSong(const std::string& path, long maxEvents, double seconds)
{
    std::vector<unsigned char> track;
    // Variable-length quantity: seven bits a byte, most significant group first, the high bit set
    // on all but the last byte. The groups are collected lowest first and pushed in reverse; 240
    // becomes 0x81 0x70.
    auto vlq = [&](std::uint32_t v) {
        unsigned char buf[5];
        int n = 0;
        buf[n++] = v & 0x7f;
        while (v >>= 7)
            buf[n++] = 0x80 | (v & 0x7f);
        while (n)
            track.push_back(buf[--n]);
    };
    long events = 0;
    std::uint32_t pending = 0; // ticks since the last event
    // Writes the waiting delta time and clears it, so events that follow without a new wait share
    // the same tick.
    auto event = [&](std::initializer_list<unsigned char> bytes) {
        vlq(pending);
        pending = 0;
        for (unsigned char b : bytes) // (GCC 12 at -O3 warns wrongly on insert() of a short list)
            track.push_back(b);
        ++events;
    };
    event({0xff, 0x51, 0x03, 0x07, 0xa1, 0x20}); // 500000 us a beat
    event({0xc0, 0});                            // piano
    event({0xc1, 33});                           // bass
    static const int chords[4][3] = {{57, 61, 64}, {53, 57, 60}, {60, 64, 67}, {55, 59, 62}};
    const int kEighth = 240; // 480 ticks a beat
    // The limits are tested between steps, and a step adds nine events. With maxEvents 1000, the
    // three setup events and 110 steps make 993, so one more step runs and the count reaches 1002
    // before the end-of-track event.
    for (long step = 0; events < maxEvents && step * 0.25 < seconds; ++step) {
        const int* chord = chords[(step / 2) % 4];
        for (int k = 0; k < 3; ++k)
            event({0x90, static_cast<unsigned char>(chord[k]), 90});
        if (step % 2 == 0)
            event({0x91, static_cast<unsigned char>(chord[0] - 24), 100});
        event({0x99, 42, 70});
        // The first release below carries the whole eighth note and the others follow at delta 0.
        // The next step strikes at that same tick but later in the stream, so a repeated chord is
        // released before it sounds again.
        pending = kEighth;
        for (int k = 0; k < 3; ++k)
            event({0x80, static_cast<unsigned char>(chord[k]), 0});
        // A bass note lasts two steps. step / 2 is the same on an even step and the odd one after
        // it, so the release names the note that was struck: steps 2 and 3 both give 53 - 24 = 29.
        if (step % 2 == 1)
            event({0x81, static_cast<unsigned char>(chords[(step / 2) % 4][0] - 24), 0});
        event({0x89, 42, 0});
    }
    event({0xff, 0x2f, 0x00});
    std::ofstream out(path, std::ios::binary);
    // The chunk length stands ahead of the data, so the track is built in full, end-of-track event
    // included, before anything is written.
    const auto len = std::uint32_t(track.size());
    const unsigned char header[] = {'M',
                                    'T',
                                    'h',
                                    'd',
                                    0,
                                    0,
                                    0,
                                    6,
                                    0,
                                    0,
                                    0,
                                    1,
                                    480 >> 8,
                                    480 & 0xff,
                                    'M',
                                    'T',
                                    'r',
                                    'k',
                                    static_cast<unsigned char>(len >> 24),
                                    static_cast<unsigned char>(len >> 16),
                                    static_cast<unsigned char>(len >> 8),
                                    static_cast<unsigned char>(len)};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(track.data()), std::streamsize(track.size()));
    return bool(out);
}

// Appends the raw bytes, which suits a stream of MP3 frames without a file header; a WAV joined
// this way would still declare the length of its first copy.
bool concatenate(const std::string& in, int copies, const std::string& out)
{
    std::ifstream src(in, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
    std::ofstream dst(out + ".part", std::ios::binary);
    for (int i = 0; i < copies; ++i)
        dst.write(body.data(), std::streamsize(body.size()));
    // Closing first flushes the buffer, so a write that fails late still shows in the test of dst.
    dst.close();
    return dst && std::rename((out + ".part").c_str(), out.c_str()) == 0;
}

} // namespace

bool makeBenchFiles(const std::string& dir, BenchFiles& f)
{
    ::mkdir(dir.c_str(), 0755);
    const int pcm16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    auto tone48 = [](std::int64_t i, float& l, float& r) { markedTone(i, l, r, 48000); };
    auto music44 = [](std::int64_t i, float& l, float& r) { music(i, l, r, 44100); };
    // Paths are set whether or not a file has to be made, and before the table below, whose
    // entries refer to these strings.
    f.toneWav = dir + "/tone.wav";
    f.toneMp3 = dir + "/tone.mp3";
    f.shortWav = dir + "/short.wav";
    f.edgeWav = dir + "/edge.wav";
    f.endingWav = dir + "/ending.wav";
    f.musicWav = dir + "/music.wav";
    f.musicFlac = dir + "/music.flac";
    f.musicMp3 = dir + "/music.mp3";
    f.musicOgg = dir + "/music.ogg";
    f.musicOpus = dir + "/music.opus";
    f.musicMid = dir + "/music.mid";
    f.wav1MB = dir + "/small-1MB.wav";
    f.wav1GB = dir + "/large-1GB.wav";
    f.mp33Min = dir + "/small-3min.mp3";
    f.mp33Hours = dir + "/large-3h.mp3";
    f.midSmall = dir + "/small-1k.mid";
    f.mid100k = dir + "/large-100k.mid";
    // Serves as the source of the 3-minute MP3 and is not passed back to the caller.
    const std::string wav3Min = dir + "/small-3min.wav";
    f.wav768k8ch = dir + "/hires-768k-8ch.wav";
    f.wav44k = dir + "/tone-44k.wav";

    struct Job {
        const std::string& path;
        std::function<bool()> make;
    };
    // A job that reads another job's file must stand after it: tone.wav before tone.mp3, music.wav
    // before its three encodings, the 3-minute WAV before its MP3, and that MP3 before the 3-hour
    // one.
    const Job jobs[] = {
        {f.toneWav, [&] { return writeAudio(f.toneWav, pcm16, 48000, 8 * 48000, tone48); }},
        {f.toneMp3,
         [&] {
             return lame({"-b", "192"}, f.toneWav, f.toneMp3);
         }},
        {f.shortWav, [&] { return writeAudio(f.shortWav, pcm16, 48000, 2 * 48000, tone48); }},
        {f.edgeWav,
         [&] {
             return writeAudio(f.edgeWav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 12 * 48000,
                               [](std::int64_t i, float& l, float& r) { steadyTone(i, l, r, 48000, 0); });
         }},
        {f.endingWav,
         [&] {
             // 110400 frames, or 2.3 s. The same count goes to the generator so that its fade ends
             // on the last frame.
             const std::int64_t n = 23 * 4800;
             return writeAudio(f.endingWav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, n,
                               [n](std::int64_t i, float& l, float& r) { steadyTone(i, l, r, 48000, n); });
         }},
        {f.musicWav, [&] { return writeAudio(f.musicWav, pcm16, 44100, 60 * 44100, music44); }},
        {f.musicFlac,
         [&] { return writeAudio(f.musicFlac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 60 * 44100, music44); }},
        {f.musicMp3,
         [&] {
             return lame({"-b", "192"}, f.musicWav, f.musicMp3);
         }},
        {f.musicOgg,
         [&] {
             return encode({"oggenc", "-Q", "-q", "5", f.musicWav, "-o"}, f.musicOgg);
         }},
        {f.musicOpus,
         [&] {
             return encode({"opusenc", "--quiet", "--bitrate", "128", f.musicWav}, f.musicOpus);
         }},
        {f.musicMid, [&] { return writeSong(f.musicMid, 1L << 30, 60); }},
        // 1 MiB and 1 GiB of 48 kHz 16-bit stereo, less the 44-byte header.
        {f.wav1MB, [&] { return writeAudio(f.wav1MB, pcm16, 48000, ((1 << 20) - 44) / 4, tone48); }},
        {f.wav1GB, [&] { return writeAudio(f.wav1GB, pcm16, 48000, ((1LL << 30) - 44) / 4, tone48); }},
        {wav3Min, [&] { return writeAudio(wav3Min, pcm16, 48000, 180 * 48000, tone48); }},
        // No info frame (-t): 60 copies of the frames make a true 3-hour stream.
        {f.mp33Min,
         [&] {
             return lame({"-t", "-b", "128"}, wav3Min, f.mp33Min);
         }},
        {f.mp33Hours, [&] { return concatenate(f.mp33Min, 60, f.mp33Hours); }},
        {f.midSmall, [&] { return writeSong(f.midSmall, 1000, 1e9); }},
        {f.mid100k, [&] { return writeSong(f.mid100k, 100000, 1e9); }},
        {f.wav768k8ch,
         [&] {
             return writeAudio(
                 f.wav768k8ch, pcm16, 768000, 5 * 768000,
                 [](std::int64_t i, float& l, float& r) { markedTone(i, l, r, 768000); }, 8);
         }},
        {f.wav44k,
         [&] {
             return writeAudio(f.wav44k, pcm16, 44100, 5 * 44100,
                               [](std::int64_t i, float& l, float& r) { markedTone(i, l, r, 44100); });
         }},
    };
    for (const Job& job : jobs) {
        // The check looks at name and size alone, so a changed generator or encoder setting takes
        // effect once the old file, and whatever was derived from it, has been removed from the
        // folder.
        if (exists(job.path))
            continue;
        std::fprintf(stderr, "bench: making %s\n", job.path.c_str());
        // The first failure ends the run; files already made stay and are skipped next time.
        if (!job.make())
            return false;
    }
    return true;
}

long firstFrameAbove(const std::string& path, float level)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return 0;
    std::vector<float> block(std::size_t(4096 * info.channels));
    long at = 0;
    long found = 0;
    // Searches blocks that begin within the first 10 s. A file that stays at or below the level
    // there gives 0 too, the same answer as a sound on frame 0.
    for (sf_count_t n; (n = sf_readf_float(f, block.data(), 4096)) > 0 && at < 10 * info.samplerate; at += long(n)) {
        for (sf_count_t i = 0; i < n; ++i)
            if (std::fabs(block[std::size_t(i * info.channels)]) > level) {
                // Counted in frames, not samples. For the tone at 48 kHz and a level of 0.05,
                // frame 1 reaches 0.046 and frame 2 reaches 0.092, so the answer is 2.
                found = at + long(i);
                sf_close(f);
                return found;
            }
    }
    sf_close(f);
    return 0;
}

double durationSeconds(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return -1;
    sf_close(f);
    // Relies on the frame count libsndfile reports on opening; no samples are read here. 110400
    // frames at 48000 give 2.3.
    return info.samplerate > 0 ? double(info.frames) / info.samplerate : -1;
}

double loudnessLufs(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return NAN;
    // Integrated mode has to be requested here for ebur128_loudness_global to give a result later.
    ebur128_state* st = ebur128_init(unsigned(info.channels), unsigned(info.samplerate), EBUR128_MODE_I);
    std::vector<float> block(std::size_t(4096 * info.channels));
    for (sf_count_t n; (n = sf_readf_float(f, block.data(), 4096)) > 0;)
        ebur128_add_frames_float(st, block.data(), std::size_t(n));
    sf_close(f);
    double lufs = NAN;
    // The value is reset on failure so that callers see NaN whatever the call left in it.
    if (ebur128_loudness_global(st, &lufs) != EBUR128_SUCCESS)
        lufs = NAN;
    ebur128_destroy(&st);
    return lufs;
}

} // namespace bench
