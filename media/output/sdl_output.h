#pragma once
// SdlOutput: the system's sound output through SDL2 audio, with the driver
// chain pulseaudio, pipewire, alsa, dummy (unless SDL_AUDIODRIVER says
// otherwise). The audio subsystem is started on open() and shut down on
// close(), so a sound server that was missing or restarted is found again at
// the next open().

#include "media/output/output.h"

#include <cstdint>

namespace corvane::media {

class SdlOutput final : public Output {
public:
    SdlOutput() = default;
    ~SdlOutput() override;

    bool open(const AudioFormat& format, Feed& feed, std::string& why) override;
    void close() override;
    bool isOpen() const override { return device_ != 0; }
    bool lost() const override;
    bool degraded() const override { return degraded_; }

private:
    static void callback(void* self, std::uint8_t* stream, int bytes);

    Feed* feed_ = nullptr;  // engine-owned; read by the callback while open
    int channels_ = 0;
    std::uint32_t device_ = 0;
    bool degraded_ = false;
};

}  // namespace corvane::media
