#pragma once
// The sampled-audio decoder: WAV, AIFF, FLAC (Ogg FLAC too) and the other
// formats libsndfile reads, recognised by content, never by name. MPEG audio,
// also as the encoding inside a WAV, is refused (NotSound): the MP3 decoder
// (mp3.h) plays it. Ogg Vorbis and Opus never reach it from openSource(): the
// Ogg decoder (ogg.h) takes them first, for libsndfile plays only a chain's
// first link and refuses a file with one damaged page; opened here directly,
// it still reads them as libsndfile does.
//
// read() ends the stream at the first decode error, with every frame decoded
// before it. Tags come from libsndfile's strings (title, artist); the length
// is libsndfile's frame count. seek() is libsndfile's sample-exact sf_seek;
// after a decode error only a rewind is possible. This code never prints.

#include "media/sources/source.h"

namespace corvane::media {

// Opens the file behind `fd` (a regular file, already open for reading; the
// decoder takes ownership and closes it, also on failure; its file offset is
// never used). Fails with NotSound when the content is no format it knows (or
// MPEG audio), Damaged when it holds no decodable audio, Unsupported when its
// encoding is one libsndfile does not decode (a WAV's named in the reason),
// RateTooLow, RateTooHigh or TooManyChannels (refusalFor) when its format is
// out of range. Reads the file: call it from the engine thread or offline. Not safe to call from two threads at once
// (libsndfile reports open errors through a global).
OpenResult openSampled(int fd);

} // namespace corvane::media
