#pragma once
// SystemOutput: the program's own sound output. PulseAudio (which includes
// PipeWire's PulseAudio service, the default of Debian 12's desktop)
// whenever a server answers; ALSA's default device when nothing listens at
// the server's address; otherwise start() fails with the reasons, and the
// engine says so in one line on stderr. While on ALSA, every start() looks
// for a server again first.
//
// CORVANE_OUTPUT=pulse or CORVANE_OUTPUT=alsa in the environment uses that
// one alone, with no fallback.
//
// What it promises at the speaker is what the output in use promises (see
// pulse_output.h and alsa_output.h).

#include "media/output/alsa_output.h"
#include "media/output/pulse_output.h"

#include <atomic>

namespace corvane::media {

class SystemOutput final : public Output {
  public:
    SystemOutput();

    void setEvents(OutputEvents* events) override;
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

  private:
    enum class Choice { Any, Pulse, Alsa };

    Output* active() const { return active_.load(std::memory_order_acquire); }

    Choice choice_ = Choice::Any;
    PulseOutput pulse_;
    AlsaOutput alsa_;
    std::atomic<Output*> active_{nullptr}; // written by the engine thread, read by heardFrame()
};

} // namespace corvane::media
