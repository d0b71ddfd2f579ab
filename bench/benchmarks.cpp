/*
 * Drives the player by clicks and keys, runs reference programs on the same files, and compares
 * what reaches the sound sink, the window and the process counters. start() has to succeed first:
 * it opens the desktop and the recorder and finds where the test tones get loud. The measuring
 * methods then follow one pattern: note the recorder's frame count, act, search or slice the
 * recording from there, and push figures into the `ours` and `theirs` sides of report rows. A
 * figure that cannot be had goes in as NaN or is left out. One recording serves all programs, so a
 * sounding program is stopped before the next is measured.
 */
#include "benchmarks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <signal.h>

namespace bench {

namespace {

constexpr int kRate = SinkRecorder::kRate;
constexpr int kClientHeight = 71; // the player's area below its menu bar
constexpr float kSound = 0.05f;   // "not silent" for the tone files
// One recorded frame in milliseconds: frames times kMs give milliseconds, and milliseconds divided
// by kMs give frames again.
constexpr double kMs = 1000.0 / kRate;

std::string player()
{
    return CORVANE_BINARY_DIR "/corvane";
}
std::string mediaRender()
{
    return CORVANE_BINARY_DIR "/media-render";
}

// A negative reading means there was none and becomes NaN, so that a failed read cannot pass for a
// small figure; 2048 kB gives 2.0.
double mb(long kb)
{
    return kb < 0 ? NAN : double(kb) / 1024.0;
}

} // namespace

bool Bench::start()
{
    if (!desk_.start()) {
        std::fprintf(stderr, "bench: no X server or window manager\n");
        return false;
    }
    if (!rec_.start()) {
        std::fprintf(stderr, "bench: cannot record the sink monitor\n");
        return false;
    }
    // The frame at which each file itself first passes a level. These leads are later subtracted
    // from measured times, so that a quiet start written into the file does not count as delay.
    // toneLoud_ uses a higher level, which the file's soft part must stay below for the restart
    // measurement to work.
    toneStart_ = firstFrameAbove(f_.toneWav, kSound);
    toneLoud_ = firstFrameAbove(f_.toneWav, 0.4f);
    mp3Start_ = firstFrameAbove(f_.toneMp3, kSound);
    return true;
}

// Returns false when no window appeared, but p.pid is set by then, so a caller can still stop the
// process. The pause after the window appears gives it time to settle before the first click.
bool Bench::launch(Player& p)
{
    p.pid = spawn({player()});
    p.window = desk_.wait("Corvane", p.pid);
    if (!p.window)
        std::fprintf(stderr, "bench: the player's window did not come up\n");
    sleepFor(0.3);
    return p.window != 0;
}

Clock::time_point Bench::button(const Player& p, int left)
{
    const auto g = desk_.geometry(p.window);
    // The height is counted from the window's bottom edge, which keeps the menu bar's height out
    // of the sum: in a window 100 high the click lands at 100 - 71 + 52 = 81. Across, `left` is
    // moved 36 to the right, so load()'s 88 clicks at 124.
    return desk_.click(p.window, left + 36, g.height - kClientHeight + 40 + 12);
}

// The time returned is that of the Return key that confirms the question, since the menu click
// alone does not end the player. A missing question is reported and the key is sent all the same.
Clock::time_point Bench::exitByMenu(const Player& p)
{
    desk_.click(p.window, 15, 9); // File
    sleepFor(0.3);
    desk_.key("e");
    if (!desk_.wait("Quit", p.pid, 5))
        std::fprintf(stderr, "bench: File > Exit asked nothing\n");
    sleepFor(0.2);
    return desk_.key("Return");
}

// Returns the time of the final Return, so the dialog's opening and the typing stay out of a
// measurement that starts when this method returns. A dialog that fails to appear is reported, not
// passed to the caller.
Clock::time_point Bench::load(const Player& p, const std::string& path)
{
    button(p, 88);
    if (!desk_.wait("Open/Save", p.pid, 10))
        std::fprintf(stderr, "bench: the Load dialog did not come up\n");
    sleepFor(0.3);
    desk_.type(path);
    sleepFor(0.3);
    return desk_.key("Return");
}

// Milliseconds from `frame` until the recording passes `level`, less `offset`, the file's own lead
// before that level. Sound found 5000 frames on, with a lead of 4410, counts as 590 frames. NaN
// when nothing passes the level within `timeout` seconds.
double Bench::soundAfter(std::int64_t frame, float level, long offset, double timeout)
{
    const std::int64_t at = rec_.firstAbove(frame, level, frame + std::int64_t(timeout * kRate));
    return at < 0 ? NAN : double(at - frame - offset) * kMs;
}

double Bench::peerTimeToSound(const std::vector<std::string>& argv, long offset)
{
    // Read before the spawn, so the tool's own process start is part of its time.
    const std::int64_t frame = rec_.frames();
    const pid_t pid = spawn(argv);
    const double ms = soundAfter(frame, kSound, offset);
    stop(pid);
    sleepFor(0.4);
    return ms;
}

void Bench::startup()
{
    Row& mapped =
        report_.row("start-up: exec to window mapped", "ms", "minimal Qt window + menu bar", Goal::Info, 0, "-");
    Row& painted = report_.row("start-up: exec to mapped and painted", "ms", "minimal Qt window + menu bar",
                               Goal::AtMostRatio, 1.05, "<= 1.05x the floor");
    Row& libraries = report_.row("start-up: shared objects mapped", "files", "minimal Qt window + menu bar",
                                 Goal::WithinDelta, 10, "at most the floor's + 10");
    std::vector<std::string> oursMapped, floorMapped;
    for (int i = 0; i < 4; ++i) {
        // Runs 0 and 2 are the floor, 1 and 3 the player. Taking turns spreads a drift in the
        // machine's state over both sides.
        const bool ours = i % 2 == 1;
        const auto t0 = Clock::now();
        const pid_t pid = spawn({ours ? player() : std::string(BENCH_FLOOR)});
        Window w = 0;
        // Both in milliseconds since the spawn. The loop below ends 1.5 s after the window was
        // found, or after 15 s if it never is: a window found at 400 ms is watched until 1900 ms.
        // NaN in mapAt doubles as the sign that no window has been seen.
        double mapAt = NAN, lastChange = NAN;
        std::uint64_t last = 0;
        // Painted is when the window's pixels reach what they show at rest.
        while (secondsSince(t0) < 15 && (std::isnan(mapAt) || secondsSince(t0) - mapAt / 1000 < 1.5)) {
            if (!w) {
                w = desk_.find(ours ? "Corvane" : "Floor", pid);
                if (w)
                    mapAt = secondsSince(t0) * 1000;
            }
            if (w) {
                const std::uint64_t h = desk_.pixels(w);
                // A hash of 0 is taken as no reading. The time is overwritten at each change, so
                // what remains at the end is the last one, when the window reached its resting
                // look.
                if (h && h != last) {
                    last = h;
                    lastChange = secondsSince(t0) * 1000;
                }
            }
            sleepFor(0.001);
        }
        // Everything the program has mapped once it shows its window at rest.
        const std::vector<std::string> libs = mappedLibraries(pid);
        stop(pid);
        (ours ? mapped.ours : mapped.theirs).push_back(mapAt);
        (ours ? painted.ours : painted.theirs).push_back(lastChange);
        (ours ? libraries.ours : libraries.theirs).push_back(w ? double(libs.size()) : NAN);
        (ours ? oursMapped : floorMapped) = libs;
        sleepFor(0.3);
    }
    // Which of ours the floor does not map.
    std::string extra;
    // Libraries are compared by file name, so the same one mapped from another directory still
    // counts as shared. The lists are those of the last run of each side. For the note,
    // "/usr/lib/libfoo.so.6" is first cut to "libfoo.so.6" and then to "libfoo".
    for (const std::string& lib : oursMapped) {
        const std::string name = lib.substr(lib.rfind('/') + 1);
        bool shared = false;
        for (const std::string& f : floorMapped)
            shared = shared || f.substr(f.rfind('/') + 1) == name;
        if (shared)
            continue;
        if (!extra.empty())
            extra += ' ';
        extra += name.substr(0, name.find(".so"));
    }
    libraries.note = "ours only: " + extra;
}

// Walks one player through load, restart, pause, stop and play, first with the WAV and then with
// the MP3, and runs the peers after it has been stopped. The order matters: each step starts from
// the state the one before left. The row references are used long after further rows were added,
// so the report must keep its rows in place.
void Bench::timeToSound()
{
    Row& wavLoad = report_.row("time to sound: WAV, Return on Load", "ms", "paplay, same WAV", Goal::BelowRatio, 1,
                               "faster than paplay");
    Row& wavPlay = report_.row("time to sound: WAV, Play click", "ms", "paplay, same WAV", Goal::BelowRatio, 1,
                               "faster than paplay");
    Row& mp3Load = report_.row("time to sound: MP3, Return on Load", "ms", "mpg123 -o pulse, same MP3",
                               Goal::BelowRatio, 1, "faster than mpg123");
    Row& mp3Play = report_.row("time to sound: MP3, Play click", "ms", "mpg123 -o pulse, same MP3", Goal::BelowRatio, 1,
                               "faster than mpg123");
    wavLoad.note = "the first file of a run: a fresh player each repetition";
    mp3Load.note = "the run's second file (after the WAV's Close): a stream of its own";
    Row& restart = report_.row("restart: Play while playing", "ms", "Pause to silence, same run", Goal::AtMostValue, 30,
                               "< 30 ms");
    Row& step = report_.row("restart: largest sample step", "", "the signal's own + fade slope", Goal::AtMostRatio, 1,
                            "no click (ratio <= 1)");

    Player p;
    if (!launch(p))
        return;
    sleepFor(0.5);
    std::int64_t frame = 0;

    // Load's Return, then a restart and a pause while it plays.
    load(p, f_.toneWav);
    // Read after load() has returned, so the count starts at the Return key and not at the Load
    // click.
    frame = rec_.frames();
    wavLoad.ours.push_back(soundAfter(frame, kSound, toneStart_));
    rec_.waitUntil(rec_.frames() + kRate * 3 / 2); // in the quiet part
    play(p);
    frame = rec_.frames();
    // The old run is still in the soft part of the tone, below 0.4, so the first sample above that
    // level can only come from the restarted one. Its lead toneLoud_ is then taken off.
    const double restartMs = soundAfter(frame, 0.4f, toneLoud_);
    restart.ours.push_back(restartMs);
    if (!std::isnan(restartMs)) {
        // Adds back the lead that soundAfter() subtracted, to get the frame where the loud tone
        // was heard. The slice runs from the restart to 0.1 s beyond it and so covers the fade,
        // the new start and the loud onset.
        const auto heardAt = frame + std::int64_t(restartMs / kMs) + toneLoud_;
        const auto around = rec_.slice(frame, heardAt + kRate / 10);
        double largest = 0;
        for (std::size_t i = 1; i < around.size(); ++i)
            largest = std::max(largest, double(std::fabs(around[i] - around[i - 1])));
        // The loud tone's own largest step, plus the 5 ms ramp of the quiet one.
        const double own = 0.8 * 2 * M_PI * 440.0 / kRate;
        step.ours.push_back(largest);
        // A sine of amplitude A and frequency f moves by at most A * 2 * pi * f / rate from one
        // sample to the next: 0.8 at 440 Hz gives about 0.050 at 44100 Hz. With 2 % of slack and
        // the ramp's slope this is the largest step a clean restart can show.
        step.theirs.push_back(own * 1.02 + 0.1 / (0.005 * kRate));
    }
    rec_.waitUntil(rec_.frames() + kRate * 3 / 2);
    pause(p);
    frame = rec_.frames();
    const auto after = rec_.slice(frame, frame + kRate / 2);
    // Starts at -1 so that a slice with no sound above the threshold gives (-1 + 1) = 0 ms. If the
    // last audible sample has index 440, the silence begins after 441 frames.
    long lastSound = -1;
    for (std::size_t i = 0; i < after.size(); ++i)
        if (std::fabs(after[i]) > 1e-4f)
            lastSound = long(i);
    restart.theirs.push_back(after.empty() ? NAN : double(lastSound + 1) * kMs);

    // Play from stopped.
    stopButton(p);
    // Lets the stopped sound leave the sink; a rest of it would be found at once by soundAfter()
    // and give a time far too short.
    sleepFor(0.6);
    play(p);
    frame = rec_.frames();
    wavPlay.ours.push_back(soundAfter(frame, kSound, toneStart_));
    sleepFor(0.5);
    stopButton(p);
    sleepFor(0.4);

    // The same for the MP3.
    load(p, f_.toneMp3);
    frame = rec_.frames();
    mp3Load.ours.push_back(soundAfter(frame, kSound, mp3Start_));
    sleepFor(0.8);
    stopButton(p);
    sleepFor(0.6);
    play(p);
    frame = rec_.frames();
    mp3Play.ours.push_back(soundAfter(frame, kSound, mp3Start_));
    sleepFor(0.5);
    // The player has to be gone before the peers start, or its sound would be taken for theirs.
    stop(p.pid);
    sleepFor(0.4);

    // The peers, started at the moment of the measurement.
    for (Row* r : {&wavLoad, &wavPlay})
        r->theirs.push_back(peerTimeToSound({"paplay", f_.toneWav}, toneStart_));
    for (Row* r : {&mp3Load, &mp3Play})
        r->theirs.push_back(peerTimeToSound({"mpg123", "-q", "-o", "pulse", f_.toneMp3}, mp3Start_));
    rec_.forget(rec_.frames());
}

// One file of one kind, and the reference tool's command line for it: at
// its default, and at its best (a 2 s server buffer like ours).
struct Kind {
    const char* name;
    std::string file;
    std::vector<std::string> peer;
    const char* peerName;
};

// A reference tool, by the name its rows give it.
struct Peer {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> env = {};
};

// Measures the player once per file and each peer in turn, and pairs that one reading of ours with
// every peer's. Several rows of one kind therefore share the same figure on our side.
void Bench::cpu()
{
    const std::string timidityCfg = "/etc/timidity/fluidr3_gm.cfg"; // FluidR3, as fluid-soundfont-gm ships it
    const std::vector<std::string> fluid = {"fluidsynth", "-q", "-n", "-i", "-a", "pulseaudio"};
    // Takes the list by value, so the shared `fluid` arguments stay as they are and each call
    // returns its own longer copy.
    auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    struct Played {
        const char* name;
        std::string file;
        std::vector<Peer> peers; // rows name the first by the kind alone, the others by the peer too
        double goal = 1.0;       // CPU at most this times the peer's
    };
    // Debian's opusdec plays to /dev/dsp only: PulseAudio's OSS emulation
    // (padsp's library; Debian 12's padsp script itself misquotes its path)
    // takes it to the sink, as libao takes ogg123. At 48 kHz, as we play
    // Opus, not resampled to the input's 44.1 kHz by opusdec itself.
    const std::string pulsedsp = "LD_PRELOAD=" BENCH_PULSEDSP;
    const std::vector<std::string> opusdec = {"opusdec", "--quiet", "--rate", "48000", f_.musicOpus};
    const std::vector<Played> kinds = {
        // Each tool at its default and at its best setting: a long server buffer.
        {"MP3",
         f_.musicMp3,
         {{"mpg123 -o pulse", {"mpg123", "-q", "-o", "pulse", f_.musicMp3}},
          {"mpg123, PULSE_LATENCY_MSEC=2000",
           {"mpg123", "-q", "-o", "pulse", f_.musicMp3},
           {"PULSE_LATENCY_MSEC=2000"}}}},
        {"WAV",
         f_.musicWav,
         {{"paplay", {"paplay", f_.musicWav}},
          {"paplay --latency-msec=2000", {"paplay", "--latency-msec=2000", f_.musicWav}}}},
        {"FLAC",
         f_.musicFlac,
         {{"paplay", {"paplay", f_.musicFlac}},
          {"paplay --latency-msec=2000", {"paplay", "--latency-msec=2000", f_.musicFlac}}}},
        {"Ogg Vorbis",
         f_.musicOgg,
         {{"ogg123 -d pulse", {"ogg123", "-q", "-d", "pulse", f_.musicOgg}},
          {"ogg123, PULSE_LATENCY_MSEC=2000",
           {"ogg123", "-q", "-d", "pulse", f_.musicOgg},
           {"PULSE_LATENCY_MSEC=2000"}}},
         0.8},
        {"Opus",
         f_.musicOpus,
         // (PULSE_LATENCY_MSEC=2000 delays libpulsedsp's first sound past
         // the measured window: no second row.)
         {{"opusdec --rate 48000, OSS on pulse", opusdec, {pulsedsp}}},
         0.8},
        {"MIDI",
         f_.musicMid,
         {{"fluidsynth -a pulseaudio, FluidR3", with(fluid, {s_.soundFont, f_.musicMid})},
          {"fluidsynth, dynamic sample loading",
           with(fluid, {"-o", "synth.dynamic-sample-loading=1", s_.soundFont, f_.musicMid})},
          {"timidity -OO pulse, FluidR3", {"timidity", "-c", timidityCfg, "-OO", "-o", "pulse", f_.musicMid}},
          {"timidity, linear resampling",
           {"timidity", "-c", timidityCfg, "-EFresamp=l", "-OO", "-o", "pulse", f_.musicMid}}}},
    };
    // CPU per minute of audio, wake-ups per second and peak memory of one
    // player (ours when `peer` is null), NaN when nothing was heard.
    struct Measured {
        // The defaults mean "not measured": NaN goes into a row as it is, and -1 kB becomes NaN in
        // mb().
        double cpuPerMinute = NAN;
        double wakeups = NAN;
        long peakKb = -1;
        long idleKb = -1;
    };
    // Starts one program, lets it play for 1.5 s, then takes the difference of its counters over
    // s_.cpuWindow seconds. Start-up and loading fall before the first reading and so stay out of
    // the CPU figure. With a window of 30 s, 0.9 CPU seconds give 0.9 / 30 * 60 = 1.8 per minute
    // of audio.
    auto measure = [&](const Peer* peer, const std::string& file) {
        Measured m;
        Player p;
        if (!peer) {
            if (!launch(p))
                return m;
            // Resident memory before any file is loaded, the base for the MIDI row that shows what
            // playing adds.
            m.idleKb = memoryKb(p.pid, "VmRSS");
            load(p, file);
        } else {
            p.pid = spawn(peer->argv, {.env = peer->env});
        }
        sleepFor(1.5);
        const std::int64_t frame = rec_.frames();
        const double c0 = cpuSeconds(p.pid);
        const auto s0 = switchesByThread(p.pid);
        sleepFor(s_.cpuWindow);
        const double c1 = cpuSeconds(p.pid);
        const auto s1 = switchesByThread(p.pid);
        // VmHWM is the peak since the program started, so it includes loading, unlike the CPU
        // figure. It has to be read while the process still exists.
        m.peakKb = memoryKb(p.pid, "VmHWM");
        // Only the first second of the window is searched. A program that failed to play would use
        // next to no CPU and look excellent, so its CPU and wake-up figures stay NaN; the memory
        // reading is kept.
        const bool heard = rec_.firstAbove(frame, 0.01f, frame + kRate) >= 0;
        stop(p.pid);
        if (!heard)
            std::fprintf(stderr, "bench: no sound from %s playing %s\n", peer ? peer->name.c_str() : "corvane",
                         file.c_str());
        if (heard) {
            m.cpuPerMinute = (c1 - c0) / s_.cpuWindow * 60;
            m.wakeups = double(switchesBetween(s0, s1)) / s_.cpuWindow;
        }
        rec_.forget(rec_.frames());
        sleepFor(0.4);
        return m;
    };
    for (const Played& k : kinds) {
        const Measured ours = measure(nullptr, k.file);
        // Wrapped in std::string so that the characters are compared and not two pointers.
        const bool midi = k.name == std::string("MIDI");
        if (k.name == std::string("MP3"))
            report_.row("memory: peak RSS playing MP3", "MB", "minimal Qt window", Goal::Info, 0, "-")
                .ours.push_back(mb(ours.peakKb));
        if (midi) {
            Row& above = report_.row("memory: peak RSS playing MIDI, over idle", "MB", "the same window idle",
                                     Goal::WithinDelta, 30, "within 30 MB of idle");
            // Both sides are the same process here: its peak while playing and its resident size
            // before the load.
            above.ours.push_back(mb(ours.peakKb));
            above.theirs.push_back(mb(ours.idleKb));
        }
        for (std::size_t i = 0; i < k.peers.size(); ++i) {
            const Peer& peer = k.peers[i];
            // The first peer's rows carry the plain kind, as in "CPU per minute of audio: MP3";
            // later ones add the peer's name in brackets, which keeps the titles apart.
            const std::string suffix = i == 0 ? "" : " (" + peer.name + ")";
            char goal[32];
            std::snprintf(goal, sizeof goal, "<= %.1fx the peer", k.goal);
            Row& row = report_.row(std::string("CPU per minute of audio: ") + k.name + suffix, "CPU s", peer.name,
                                   Goal::AtMostRatio, k.goal, goal);
            Row& wake = report_.row(std::string("wake-ups while playing: ") + k.name + suffix, "per s", peer.name,
                                    Goal::NoMoreThan, 0.5, "no more than the peer");
            const Measured theirs = measure(&peer, k.file);
            row.ours.push_back(ours.cpuPerMinute);
            row.theirs.push_back(theirs.cpuPerMinute);
            wake.ours.push_back(ours.wakeups);
            wake.theirs.push_back(theirs.wakeups);
            if (midi) {
                Row& m = report_.row("memory: peak RSS playing MIDI" + suffix, "MB", peer.name, Goal::BelowRatio, 1,
                                     "below the peer");
                m.ours.push_back(mb(ours.peakKb));
                m.theirs.push_back(mb(theirs.peakKb));
            }
        }
    }
}

// Keeps the player and the floor window running side by side and reads both over the same stretch
// of time, so that whatever else the machine does meets both alike. The states are visited in a
// fixed order, each reached by clicks from the one before.
void Bench::idle()
{
    Player p;
    const pid_t floor = spawn({BENCH_FLOOR});
    if (!launch(p) || !desk_.wait("Floor", floor)) {
        stop(p.pid);
        stop(floor);
        return;
    }
    sleepFor(2);
    // Samples both processes, sleeps, samples again and files the differences under the state's
    // name. CPU time becomes a share of the window: 0.03 s in 60 s is 0.05 %. The caller must have
    // brought the player into that state and let it settle.
    auto window = [&](const char* state) {
        Row& cpu = report_.row(std::string("idle CPU: ") + state, "% CPU", "minimal Qt window (floor)",
                               Goal::NoMoreThan, 0.05, "no more than the floor");
        Row& wake = report_.row(std::string("idle wake-ups: ") + state, "per s", "minimal Qt window (floor)",
                                Goal::NoMoreThan, 0.5, "no more than the floor");
        const double o0 = cpuSeconds(p.pid), f0 = cpuSeconds(floor);
        const auto os0 = switchesByThread(p.pid), fs0 = switchesByThread(floor);
        sleepFor(s_.idleWindow);
        const double o1 = cpuSeconds(p.pid), f1 = cpuSeconds(floor);
        const auto os1 = switchesByThread(p.pid), fs1 = switchesByThread(floor);
        cpu.ours.push_back((o1 - o0) / s_.idleWindow * 100);
        cpu.theirs.push_back((f1 - f0) / s_.idleWindow * 100);
        wake.ours.push_back(double(switchesBetween(os0, os1)) / s_.idleWindow);
        wake.theirs.push_back(double(switchesBetween(fs0, fs1)) / s_.idleWindow);
    };
    window("nothing open");
    // Has to come before the first load: VmHWM never goes down, so a file played earlier would be
    // counted as idle memory.
    Row& mem = report_.row("memory: peak RSS idle", "MB", "minimal Qt window", Goal::WithinDelta, 10,
                           "within 10 MB of the floor");
    mem.ours.push_back(mb(memoryKb(p.pid, "VmHWM")));
    mem.theirs.push_back(mb(memoryKb(floor, "VmHWM")));
    // The row cpu() fills with our figure under the same title; this adds the floor's peak as its
    // other side.
    report_.row("memory: peak RSS playing MP3", "MB", "minimal Qt window", Goal::Info, 0, "-")
        .theirs.push_back(mem.theirs.back());

    load(p, f_.shortWav);
    // Must outlast the file, or the next window would measure playing instead of rest.
    sleepFor(2 + 1.5);
    window("after the sound ended");
    // Play starts the ended file again to have something to pause, so the file must be longer than
    // this half second.
    play(p);
    sleepFor(0.5);
    pause(p);
    sleepFor(0.5);
    window("paused");
    stopButton(p);
    sleepFor(0.5);
    window("stopped");
    stop(p.pid);
    stop(floor);
    rec_.forget(rec_.frames());
}

// Compares the player with itself: the large file's figures go to `ours`, the small one's to
// `theirs`, so the ratio is the growth. Opening in 120 ms against 100 ms is 1.2, just within the
// goal. Each file gets a fresh player, which keeps memory left from the small file out of the
// large one's reading.
void Bench::scale()
{
    struct Pair {
        const char* kind;
        std::string small, large;
        const char* smallName;
        const char* largeName;
        // The recorded level that counts as sound; the MIDI pair uses a lower one than the tones.
        float level;
    };
    const std::vector<Pair> pairs = {
        {"WAV", f_.wav1MB, f_.wav1GB, "1 MB WAV", "1 GB WAV", kSound},
        {"MP3", f_.mp33Min, f_.mp33Hours, "3-min MP3", "3-hour MP3", kSound},
        {"MIDI", f_.midSmall, f_.mid100k, "1k-event MIDI", "100k-event MIDI", 0.01f},
    };
    for (const Pair& pr : pairs) {
        Row& t = report_.row(std::string("scale: Open to sound, ") + pr.largeName, "ms", pr.smallName,
                             Goal::AtMostRatio, 1.2, "flat (ratio <= 1.2)");
        Row& m = report_.row(std::string("scale: RSS playing ") + pr.largeName, "MB", pr.smallName, Goal::AtMostRatio,
                             1.2, "flat (ratio <= 1.2)");
        for (int side = 0; side < 2; ++side) {
            const bool large = side == 1;
            Player p;
            if (!launch(p))
                continue;
            load(p, large ? pr.large : pr.small);
            // Counted from the Return key on. No lead is subtracted, so silence at a file's start
            // is part of the time, on either side.
            const std::int64_t frame = rec_.frames();
            (large ? t.ours : t.theirs).push_back(soundAfter(frame, pr.level, 0, 10));
            sleepFor(2);
            (large ? m.ours : m.theirs).push_back(mb(memoryKb(p.pid, "VmRSS")));
            stop(p.pid);
            rec_.forget(rec_.frames());
            sleepFor(0.4);
        }
    }
}

void Bench::highRate()
{
    // The same tone at the highest rate and channel count opened, and at the
    // usual one: the read-ahead and the server's queue are sized at the
    // output's rate, after the conversion, so the first costs little more.
    Row& m = report_.row("memory: RSS playing a 768 kHz 8-channel WAV", "MB", "a 44.1 kHz stereo WAV",
                         Goal::WithinDelta, 20, "within 20 MB");
    for (int side = 0; side < 2; ++side) {
        const bool high = side == 0;
        Player p;
        if (!launch(p))
            continue;
        const std::string& file = high ? f_.wav768k8ch : f_.wav44k;
        load(p, file);
        // Waits for sound before memory is read. A player that could not play the file would show
        // a small figure, so such a side is reported on stderr and left out of the row.
        const bool heard = !std::isnan(soundAfter(rec_.frames(), kSound, 0, 10));
        sleepFor(2);
        if (heard)
            (high ? m.ours : m.theirs).push_back(mb(memoryKb(p.pid, "VmRSS")));
        else
            std::fprintf(stderr, "bench: no sound from corvane playing %s\n", file.c_str());
        stop(p.pid);
        rec_.forget(rec_.frames());
        sleepFor(0.4);
    }
}

// Renders each file to disk with media-render and with a reference tool, and divides the seconds
// of audio written by the CPU seconds spent. No sound is played, so the speed is not tied to real
// time. Both programs write to the same path in turn.
void Bench::throughput()
{
    const std::string out = s_.buildDir + "/bench-out.wav";
    // Like with like: a peer that writes 16-bit samples against
    // media-render --pcm16, a float one against its float output.
    struct Offline {
        const char* name;
        std::string file;
        std::vector<std::string> peer;
        const char* peerName;
        // Chooses whether media-render is given --pcm16, to match the sample format the peer
        // writes.
        bool pcm16;
    };
    const std::vector<Offline> kinds = {
        {"WAV", f_.musicWav, {"sndfile-convert", "-float32", f_.musicWav, out}, "sndfile-convert, float", false},
        {"FLAC", f_.musicFlac, {"sndfile-convert", "-float32", f_.musicFlac, out}, "sndfile-convert, float", false},
        {"MP3", f_.musicMp3, {"mpg123", "-q", "-e", "f32", "-w", out, f_.musicMp3}, "mpg123 -w -e f32, float", false},
        {"MP3 (16-bit)",
         f_.musicMp3,
         {"mpg123", "-q", "-w", out, f_.musicMp3},
         "mpg123 -w (its default), 16-bit; ours --pcm16",
         true},
        {"Ogg Vorbis",
         f_.musicOgg,
         {"oggdec", "-Q", "-o", out, f_.musicOgg},
         "oggdec -o (16-bit, its only kind); ours --pcm16",
         true},
        {"Opus",
         f_.musicOpus,
         {"opusdec", "--quiet", "--float", "--rate", "48000", f_.musicOpus, out},
         "opusdec --float --rate 48000, float",
         false},
        {"Opus (16-bit)",
         f_.musicOpus,
         {"opusdec", "--quiet", "--rate", "48000", f_.musicOpus, out},
         "opusdec --rate 48000 (16-bit, dithered); ours --pcm16",
         true},
        {"Opus (16-bit, no dither)",
         f_.musicOpus,
         {"opusdec", "--quiet", "--no-dither", "--rate", "48000", f_.musicOpus, out},
         "opusdec --no-dither --rate 48000; ours --pcm16",
         true},
        {"MIDI",
         f_.musicMid,
         {"fluidsynth", "-q", "-n", "-i", "-F", out, "-T", "wav", "-O", "float", "-r", "44100", s_.soundFont,
          f_.musicMid},
         "fluidsynth -F, FluidR3, float",
         false},
    };
    for (const Offline& k : kinds) {
        const std::string name = k.name;
        // rfind(x, 0) == 0 tests whether the name begins with x, so "Opus (16-bit, no dither)"
        // counts as Opus. These kinds must at least equal the tool; WAV, FLAC and MIDI may fall to
        // 0.8 of it.
        const bool own = name.rfind("MP3", 0) == 0 || name.rfind("Ogg", 0) == 0 || name.rfind("Opus", 0) == 0;
        Row& row = report_.row("offline throughput: " + name, "audio s / CPU s", k.peerName, Goal::AtLeastRatio,
                               own ? 1.0 : 0.8, own ? ">= 1.0x the tool" : ">= 0.8x the tool");
        std::vector<std::string> ours = {mediaRender(), k.file, out};
        if (k.pcm16)
            ours.insert(ours.begin() + 1, "--pcm16");
        for (int side = 0; side < 2; ++side) {
            const bool isOurs = side == 0;
            // Removed before each run, so that a program which writes nothing cannot be credited
            // with the file the last one left.
            std::remove(out.c_str());
            const RunCost cost = runToEnd(isOurs ? ours : k.peer);
            // The length is taken from the file written, not from the input, so a run that stops
            // early gets credit just for what it produced. 180 s of audio for 0.6 CPU seconds
            // gives 300. A non-zero exit status, an empty output or no CPU time gives NaN.
            const double seconds = durationSeconds(out);
            const double value =
                cost.status == 0 && seconds > 0 && cost.cpuSeconds > 0 ? seconds / cost.cpuSeconds : NAN;
            if (std::isnan(value))
                std::fprintf(stderr, "bench: %s rendering %s failed (status %d)\n",
                             isOurs ? "media-render" : k.peerName, k.name, cost.status);
            (isOurs ? row.ours : row.theirs).push_back(value);
        }
    }

    // The bench's MIDI file and its MP3 music, as media-render plays them.
    Row& loud = report_.row("loudness: MIDI against MP3", "LUFS", "the bench's MP3, same path", Goal::AbsDelta, 6,
                            "within 6 LU");
    // Here both sides come from media-render, and the pointer tells which is which. At -18 LUFS
    // for the MIDI and -14 for the MP3 the distance is 4 LU, inside the limit of 6.
    for (const std::string* file : {&f_.musicMid, &f_.musicMp3}) {
        std::remove(out.c_str());
        const RunCost cost = runToEnd({mediaRender(), *file, out});
        (file == &f_.musicMid ? loud.ours : loud.theirs).push_back(cost.status == 0 ? loudnessLufs(out) : NAN);
    }
    std::remove(out.c_str());
}

} // namespace bench

namespace bench {

namespace {

// The largest step between neighbouring samples.
double largestStep(const std::vector<float>& s)
{
    double m = 0;
    // Starts at the second sample, as each is compared with the one before; an empty or one-sample
    // slice gives 0.
    for (std::size_t i = 1; i < s.size(); ++i)
        m = std::max(m, double(std::fabs(s[i] - s[i - 1])));
    return m;
}

// Milliseconds from the start of `s` to just after its last sample above
// `level` (0 when nothing is above it).
double lastSoundMs(const std::vector<float>& s, float level = 1e-4f)
{
    // -1 stands for "nothing heard" and turns into 0 ms below. A last audible sample at index 881
    // means 882 frames, which is 20 ms at 44100 Hz.
    long last = -1;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::fabs(s[i]) > level)
            last = long(i);
    return double(last + 1) * kMs;
}

} // namespace

// Ends or interrupts a steady tone in six ways, with a new player for each, and looks at the
// recording around that moment for clicks and for how long the sound goes on. A killed paplay
// gives the reference for the pause. Last comes a file left to play to its end, against paplay on
// the same file.
void Bench::edges()
{
    // The edge tone is 440 Hz at 0.5: its own largest step, plus the slope
    // of a 5 ms ramp from its peak, is what a click-free edge may show.
    const double own = 0.5 * 2 * M_PI * 440.0 / kRate;
    // At 44100 Hz the tone's own step is about 0.0313 and the ramp drops 0.5 over 220.5 samples,
    // about 0.0023 each. With 2 % of slack on the first that allows about 0.034, while a cut at
    // the tone's peak would show a step near 0.5.
    const double allowed = own * 1.02 + 0.5 / (0.005 * kRate);
    enum How { Pause, Stop, Restart, Load, Exit, CloseBox };
    struct Edge {
        const char* name;
        How how;
    };
    const Edge edges[] = {
        {"Pause", Pause},
        {"Stop", Stop},
        {"restart (Play while playing)", Restart},
        {"Load while playing", Load},
        {"File > Exit, Yes", Exit},
        {"close box", CloseBox},
    };
    Row& toSilence =
        report_.row("Pause to silence at the sink", "ms", "paplay killed, same run", Goal::AtMostValue, 20, "<= 20 ms");
    for (const Edge& e : edges) {
        Row& step = report_.row(std::string("edge step at the sink: ") + e.name, "", "the signal's own + fade slope",
                                Goal::AtMostRatio, 1, "no click (ratio <= 1)");
        // A restart sounds again at once: its silence is no figure of its own.
        Row* quiet = e.how == Restart ? nullptr
                                      : &report_.row(std::string("edge to silence at the sink: ") + e.name, "ms", "-",
                                                     Goal::AtMostValue, 20, "<= 20 ms");
        Player p;
        if (!launch(p))
            continue;
        // Read before load(), so the five seconds allowed below include the dialog and the typing.
        const std::int64_t chosen = rec_.frames();
        load(p, f_.edgeWav);
        const std::int64_t began = rec_.firstAbove(chosen, 0.1f, chosen + 5 * kRate);
        if (began < 0) {
            std::fprintf(stderr, "bench: no sound from corvane playing the edge tone\n");
            stop(p.pid);
            continue;
        }
        // Lets the tone play for 1.5 s, so that the edge falls in steady sound and not in the
        // start of the stream.
        rec_.waitUntil(began + kRate * 3 / 2);
        Clock::time_point t{};
        switch (e.how) {
        case Pause:
            t = pause(p);
            break;
        case Stop:
            t = stopButton(p);
            break;
        case Restart:
            t = play(p);
            break;
        case Load:
            // The edge is looked for at the click on Load, not at the choice of a file. The dialog
            // this opens is dismissed with Escape further down, once the recording has been read.
            t = button(p, 88);
            break;
        case Exit:
            t = exitByMenu(p);
            break;
        case CloseBox:
            t = desk_.closeWindow(p.window);
            break;
        }
        // Turns the moment of the click or key into a position in the recording, the zero point
        // for both slices.
        const std::int64_t at = rec_.frameAt(t);
        const auto before = rec_.slice(at - kRate / 10, at);
        const auto after = rec_.slice(at, at + kRate * 6 / 10);
        // The 0.1 s before and 0.6 s after are joined again so that a step right at the boundary
        // is seen; two separate searches would miss the pair of samples on either side of it.
        std::vector<float> around(before);
        around.insert(around.end(), after.begin(), after.end());
        step.ours.push_back(largestStep(around));
        step.theirs.push_back(allowed);
        if (quiet)
            quiet->ours.push_back(lastSoundMs(after));
        // The pause has a second row, whose other side is filled by the killed paplay below.
        if (e.how == Pause)
            toSilence.ours.push_back(lastSoundMs(after));
        if (e.how == Load)
            desk_.key("Escape");
        sleepFor(0.3);
        stop(p.pid);
        rec_.forget(rec_.frames());
        sleepFor(0.3);
    }

    // The reference: the server drops a stream whose client is killed.
    {
        const std::int64_t chosen = rec_.frames();
        const pid_t pid = spawn({"paplay", f_.edgeWav});
        const std::int64_t began = rec_.firstAbove(chosen, 0.1f, chosen + 5 * kRate);
        if (began >= 0) {
            rec_.waitUntil(began + kRate * 3 / 2);
            ::kill(pid, SIGKILL);
            // Taken just after SIGKILL, which the client cannot catch and so has no chance to fade
            // out or to drain its buffer.
            const std::int64_t at = rec_.frameAt(Clock::now());
            toSilence.theirs.push_back(lastSoundMs(rec_.slice(at, at + kRate / 2)));
        }
        stop(pid);
        rec_.forget(rec_.frames());
        sleepFor(0.3);
    }

    // The end of a file that fades out by itself: all of it heard, cleanly.
    Row& length = report_.row("end of file: length heard", "ms", "paplay, same file", Goal::AtLeastRatio, 0.995,
                              "all of it (ratio >= 0.995)");
    Row& endStep = report_.row("edge step at the sink: end of file", "", "paplay, same file", Goal::AtMostRatio, 1.1,
                               "no click (ratio <= 1.1)");
    for (int side = 0; side < 2; ++side) {
        const bool ours = side == 0;
        Player p;
        const std::int64_t chosen = rec_.frames();
        if (ours) {
            if (!launch(p))
                continue;
            load(p, f_.endingWav);
        } else {
            p.pid = spawn({"paplay", f_.endingWav});
        }
        // Our search starts after the load; paplay's starts before its spawn, as it needs no
        // clicks. Where exactly matters little, because the length is counted from the first sound
        // found.
        const std::int64_t from = ours ? rec_.frames() : chosen;
        const std::int64_t began = rec_.firstAbove(from, 1e-3f, from + 5 * kRate);
        if (began < 0) {
            stop(p.pid);
            continue;
        }
        // Four seconds from the first sound; the file must end within them to be measured whole.
        // lastSoundMs() then gives the length heard. Of 3000 ms from paplay, a ratio of 0.995 lets
        // at most 15 ms go missing.
        const auto heard = rec_.slice(began, began + 4 * kRate);
        (ours ? length.ours : length.theirs).push_back(lastSoundMs(heard));
        (ours ? endStep.ours : endStep.theirs).push_back(largestStep(heard));
        stop(p.pid);
        rec_.forget(rec_.frames());
        sleepFor(0.3);
    }
}

} // namespace bench
