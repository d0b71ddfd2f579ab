#pragma once
// The sampled-audio decoder: WAV, AIFF, FLAC, Ogg Vorbis, Opus, MP3 and the
// other formats libsndfile reads, recognised by content, never by name.
//
// An MPEG stream behind junk or several ID3v2 tags, which libsndfile alone
// does not find, is located by its first two consecutive frame headers.
// read() ends the stream at the first decode error or format change (libsndfile
// cannot follow an MP3 whose channel count or rate changes mid-stream), and
// libsndfile ends an MP3 at the length its Xing/VBRI/LAME header or libmpg123's
// estimate gives. libmpg123 writes warnings about damaged MP3s to stderr and
// libsndfile gives no way to silence them; this code itself never prints.

#include "media/sources/source.h"

namespace corvane::media {

// Opens the file behind `fd` (a regular file, already open for reading; the
// decoder takes ownership and closes it, also on failure; its file offset is
// never used). `path` is used only in messages. Fails with a reason when the
// content is no format it knows, holds no decodable audio, or its rate or
// channel count is out of range. Reads the file: call it from the engine
// thread or offline. Not safe to call from two threads at once (libsndfile
// reports open errors through a global).
OpenResult openSampled(int fd, const std::string& path);

}  // namespace corvane::media
