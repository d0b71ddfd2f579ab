#include "media/output/sdl_output.h"

#include "media/feed.h"
#include "media/output/pulse_probe.h"

#include <SDL.h>
#include <alsa/asoundlib.h>

#include <cstring>

namespace corvane::media {

namespace {

// Tried in order; the first that opens a device wins. SDL_AUDIODRIVER in the
// environment, when set, takes precedence over each of these.
constexpr const char* kDrivers[] = {"pulseaudio", "pipewire", "alsa", "dummy"};

// ALSA writes its configuration errors (no card, no default device) to
// stderr; what matters reaches the user as the output's own one line.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

bool startAudio(const char* driver, std::string& why)
{
    snd_lib_error_set_handler(&quietAlsa);
    SDL_SetHint(SDL_HINT_AUDIODRIVER, driver);
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Corvane");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Playback");
    SDL_SetHint(SDL_HINT_AUDIO_RESAMPLING_MODE, "best");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        why = SDL_GetError();
        return false;
    }
    return true;
}

}  // namespace

SdlOutput::~SdlOutput()
{
    close();
}

bool SdlOutput::open(const AudioFormat& format, Feed& feed, std::string& why)
{
    close();
    SDL_AudioSpec want{};
    want.freq = format.rate;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(format.channels);
    // About 10 ms a callback: short enough for a quick start and restart.
    want.samples = static_cast<Uint16>(format.rate >= 88200 ? 2048 : format.rate >= 44100 ? 512 : 256);
    want.callback = &SdlOutput::callback;
    want.userdata = this;
    feed_ = &feed;
    channels_ = format.channels;

    // The subsystem starts afresh on every open, so a sound server that was
    // missing or has restarted is found again; a driver that starts but
    // cannot open a device gives way to the next.
    const char* forced = SDL_getenv("SDL_AUDIODRIVER");
    for (const char* driver : kDrivers) {
        if (!forced && std::strcmp(driver, "pulseaudio") == 0) {
            const PulseProbe probe = probePulse(std::chrono::milliseconds(500));
            if (probe != PulseProbe::Ready) {
                why = probe == PulseProbe::NoSink ? "the sound server has no output device" : "no sound server";
                continue;
            }
        }
        if (!startAudio(driver, why))
            continue;
        SDL_AudioSpec have{};
        // No allowed changes: SDL converts rate and channel layout to the device.
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device_ != 0)
            break;
        why = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    if (device_ == 0) {
        feed_ = nullptr;
        return false;
    }
    const char* driver = SDL_GetCurrentAudioDriver();
    degraded_ = driver && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "disk") == 0);
    SDL_PauseAudioDevice(device_, 0);
    return true;
}

void SdlOutput::close()
{
    if (device_ == 0)
        return;
    SDL_CloseAudioDevice(device_);  // waits for a running callback to return
    device_ = 0;
    feed_ = nullptr;
    degraded_ = false;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool SdlOutput::lost() const
{
    return device_ != 0 && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED;
}

void SdlOutput::callback(void* self, std::uint8_t* stream, int bytes)
{
    auto* out = static_cast<SdlOutput*>(self);
    const int frames = bytes / static_cast<int>(sizeof(float) * out->channels_);
    out->feed_->render(reinterpret_cast<float*>(stream), frames);
}

}  // namespace corvane::media
