#pragma once
// The MPEG audio decoder (MP3, and MPEG-1/2/2.5 layers I and II), on
// libmpg123, recognised by content, never by name.
//
// libmpg123 finds the first frame behind junk and any number of ID3v2 and
// APE tags, skips damaged frames and resyncs, and trims the encoder's delay
// and padding from a LAME/Info header (gapless). The stream ends where the
// frames end, whatever a header claims. When the sample rate or channel
// count changes mid-stream, the rest is remixed and resampled to the first
// format (Reformatter), so the stream keeps one format for its whole life.
// seek() is libmpg123's sample-exact seek (gapless, never fuzzy), landing
// on the frame a read from the start gives there; for a stream whose format
// changes, which libmpg123 cannot count in the source's frames, it decodes
// from the start (or from where it is) up to the frame instead: exact, and
// as slow as decoding that far.
// libmpg123 is kept quiet: nothing is printed.

#include "media/sources/source.h"

#include <cstdint>
#include <span>

namespace corvane::media {

// True when `head` (the file's first bytes, at least 4 when the file has
// them) starts with an ID3v2 tag or an MPEG audio frame header.
bool looksLikeMpeg(std::span<const std::uint8_t> head);

// Opens the MPEG audio stream in the file behind `fd` (a regular file open
// for reading; the decoder takes ownership and closes it, also on failure;
// its file offset is never used). Decodes until the first sound: fails with
// NotSound when no MPEG frame is found (with Damaged instead when
// `expectMpeg`, the file having looked like MPEG audio from its first bytes),
// with Damaged when frames are found but none decodes to sound. Never scans
// the whole file. Engine thread or offline; any number of sources on
// different threads at once.
OpenResult openMp3(int fd, bool expectMpeg);

} // namespace corvane::media
