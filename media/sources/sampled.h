#pragma once
// The sampled-audio decoder: WAV, AIFF, FLAC, Ogg Vorbis, Opus, MP3 and the
// other formats libsndfile reads, recognised by content, never by name.

#include "media/sources/source.h"

namespace corvane::media {

// Opens the file behind `fd` (a regular file, already open for reading; the
// decoder takes ownership and closes it). `path` is used only in messages.
// Fails with a reason when the content is no format it knows, holds no
// decodable audio, or its rate or channel count is out of range.
OpenResult openSampled(int fd, const std::string& path);

}  // namespace corvane::media
