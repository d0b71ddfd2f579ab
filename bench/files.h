#pragma once
// The bench's own audio files, generated once into a folder and reused by
// later runs: tones whose start is easy to find at the sink, music-like
// material for the CPU and throughput figures, and pairs of small and large
// files for the scale figures.

#include <string>

namespace bench {

struct BenchFiles {
    // 48 kHz stereo: 0.5 s of a loud 440 Hz sine from phase 0, then the same
    // tone quiet. Time to sound and restart are measured on these.
    std::string toneWav, toneMp3;
    std::string shortWav; // 2 s of the same, to hear it end
    // 48 kHz stereo 440 Hz at 0.5 from phase 0: 12 s steady (the transport
    // edges are measured on it), and 2.3 s that fades out over its own last
    // 5 ms (its end must be heard whole).
    std::string edgeWav, endingWav;
    // 60 s of 44.1 kHz stereo chords over a bass line (as WAV, FLAC, MP3 at
    // 192 kbps, Ogg Vorbis at oggenc -q 5 and Opus at 128 kbps), and a MIDI
    // song.
    std::string musicWav, musicFlac, musicMp3, musicOgg, musicOpus, musicMid;
    // Scale: small and large of each kind, all starting with the loud tone.
    std::string wav1MB, wav1GB, mp33Min, mp33Hours, midSmall, mid100k;
    // 5 s of the loud-then-quiet tone at 768 kHz in 8 channels, and at
    // 44.1 kHz in 2: the memory of the highest rate against the usual one.
    std::string wav768k8ch, wav44k;
};

// Creates what is missing under `dir`; false (with a message on stderr)
// when a file could not be made.
bool makeBenchFiles(const std::string& dir, BenchFiles& files);

// The first frame of `path` whose left channel exceeds `level` (decoded by
// libsndfile, the player's own decoder), or 0 when it cannot be read.
long firstFrameAbove(const std::string& path, float level);

// Seconds of audio in a file libsndfile reads, or -1.
double durationSeconds(const std::string& path);
// EBU R128 integrated loudness of a sound file, LUFS; NaN when unreadable.
double loudnessLufs(const std::string& path);

} // namespace bench
