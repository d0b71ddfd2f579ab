#pragma once
// The Ogg decoder: Ogg Vorbis on libvorbisfile and Ogg Opus on libopusfile,
// recognised by content (an Ogg page whose first packet is a Vorbis or Opus
// identification header), never by name. Ogg FLAC and the other codecs in
// Ogg are libsndfile's (sampled.h).
//
// - Chains play whole, every link in order. A link in another sample rate or
//   channel count than the first is remixed and resampled to the first
//   link's format (Reformatter), so the stream keeps one format for its
//   whole life. A converted link yields exactly round(its decoded frames *
//   the first rate / its rate) frames (libsoxr's tail is cut or its last
//   frame held to make it so), which keeps the positions of later links
//   known.
// - A damaged page or packet (a page whose CRC fails, a gap in the page
//   sequence: OV_HOLE, OP_HOLE) is skipped, and decoding goes on after it;
//   its frames are not played. Any other decoding error ends the stream with
//   the frames decoded before it. A link of a sample rate or channel count
//   out of range (source.h) ends it too.
// - Opus plays at 48 kHz with the output gain of its header applied (RFC
//   7845, section 5.1), as libopusfile applies it.
// - Tags: TITLE and ARTIST of the first link's Vorbis comments or OpusTags
//   that has them.
// - length() is the frames the stream yields, at the first link's format,
//   from the links' own lengths (their granule positions): exact for an
//   undamaged stream; in a damaged one, longer by the frames of the damaged
//   pages, which only decoding finds.
// - rewind() reopens the stream from its first byte: the same frames again,
//   bit for bit, also after damage. After a damaged page the sound goes on
//   from the last frame before it (25 ms of raised cosine), so that the
//   hole does not click.
// - seek(frame) goes to the frame that reading on from frame 0 reaches after
//   `frame` frames; the frames from there are those of reading on. In a
//   stream whose pages are all whole and in order (looked at once, by the
//   first seek, which reads the file's pages through), it asks the library:
//   within a link of the first link's format, ov_pcm_seek (bit for bit) or
//   op_pcm_seek one second ahead of the target, decoding up to it
//   (libopusfile's own 80 ms of preroll, as RFC 7845 asks, leave the
//   decoder's state close to that of reading on, not equal to it; a second
//   on, it is the same: measured); into a link of another format, to that
//   link's start, then it decodes and drops what lies before the target in
//   that link (at most one link). In any other stream (a damaged page,
//   bytes between pages, positions seen to disagree with the frames
//   decoded) it decodes from frame 0 up to the target: exact, and as slow
//   as decoding that far. Never false but when the file can no longer be
//   opened.
//
// Reads through its own callbacks on the fd (pread at its own offset; the
// fd's offset is never used) and prints nothing.

#include "media/sources/source.h"

#include <cstdint>
#include <span>

namespace corvane::media {

enum class OggCodec { None, Vorbis, Opus };

// The codec of the Ogg stream whose file starts with `head` (the file's
// first bytes, kOggHeadBytes of them when it has them): the first of the
// beginning-of-stream pages at its start whose first packet is a Vorbis or
// Opus identification header, None when there is none (or the file is no
// Ogg stream).
inline constexpr std::size_t kOggHeadBytes = 4096;
OggCodec oggCodecOf(std::span<const std::uint8_t> head);

// Opens the Ogg stream behind `fd` (a regular file open for reading; the
// decoder takes ownership and closes it, also on failure) as `codec`.
// Decodes until the first sound: fails with Damaged when the stream cannot
// be opened or none of it decodes, with Unsupported when its first link's
// rate or channel count is out of range or it uses a feature the library
// does not implement (an Opus channel mapping it does not know). Engine
// thread or offline; any number of sources on different threads at once.
OpenResult openOgg(int fd, OggCodec codec);

} // namespace corvane::media
