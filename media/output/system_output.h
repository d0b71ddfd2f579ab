#pragma once
// SystemOutput: the program's own sound output. PipeWire's own client when
// a PipeWire daemon answers on its socket (the default of Debian 12's
// desktop); else PulseAudio whenever a server answers; ALSA's default
// device when nothing listens at the server's address; otherwise start()
// fails with the reasons, and the engine says so in one line on stderr.
// Each start() from a closed output looks again, in that order; an open one
// goes on with the output it has. The choice is said once on stderr each
// time it changes ("corvane: sound through PipeWire").
//
// CORVANE_OUTPUT=pipewire, CORVANE_OUTPUT=pulse or CORVANE_OUTPUT=alsa in
// the environment uses that one alone, with no fallback.
//
// What it promises at the speaker is what the output in use promises (see
// pipewire_output.h, pulse_output.h and alsa_output.h).

#include "media/output/alsa_output.h"
#include "media/output/pipewire_output.h"
#include "media/output/pulse_output.h"

#include <atomic>

namespace corvane::media {

class SystemOutput final : public Output {
  public:
    SystemOutput();

    void setEvents(OutputEvents* events) override;
    void prepare() override;
    bool start(const OutputStream& stream, Feed& feed, std::string& why) override;
    void halt(Halt how) override;
    void close() override;
    bool isOpen() const override;
    void fed() override;
    bool ended() const override;
    bool lost() const override;
    std::int64_t heardFrame() const override;
    void setVolume(float volume) override;
    bool mixerVolume(float* volume) override;
    void serve() override;
    double heldSeconds() const override;
    // The rate of the output that start() would use: PipeWire's graph, the
    // PulseAudio server's default sink, else (no server at its address) the
    // ALSA device's.
    int nativeRate() override;
    bool nothingAnswered() const override { return nothingAnswered_; }

  private:
    enum class Choice { Any, PipeWire, Pulse, Alsa };

    Output* active() const { return active_.load(std::memory_order_acquire); }
    bool startServers(const OutputStream& stream, Feed& feed, std::string& why);
    void use(Output* output);

    Choice choice_ = Choice::Any;
    PipeWireOutput pipewire_;
    PulseOutput pulse_;
    AlsaOutput alsa_;
    std::atomic<Output*> active_{nullptr}; // written by the engine thread, read by heardFrame()
    const Output* said_ = nullptr;         // engine thread: the output last named on stderr
    bool nothingAnswered_ = false;         // engine thread: the last start() found no server and no device
};

} // namespace corvane::media
