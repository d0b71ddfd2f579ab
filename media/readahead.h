#pragma once
// ReadAhead: decodes the open source into the feed's ring ahead of what the
// output takes, so the output's thread never waits on a decoder or a disk.
//
// One thread uses it: the engine thread. It writes only through the ring's
// Writer, so it runs alongside the reading side.

#include "media/feed.h"
#include "media/sources/source.h"

#include <cstdint>
#include <vector>

namespace corvane::media {

class ReadAhead {
  public:
    // Decodes `source` into `feed` from here on; both outlive the attachment.
    void attach(Source* source, Feed* feed);
    void detach();
    bool attached() const { return source_ != nullptr; }

    // Decodes until `frames` frames wait unread, the ring has no room left or
    // the source ends (the ring is then marked at its end). Returns the
    // frames decoded.
    std::int64_t fill(std::int64_t frames);

    // Back to the first frame: empties the feed (nothing may be reading it)
    // and rewinds the source. False when the source cannot go back; the feed
    // then holds nothing and is at its end.
    bool rewind();

    // A seek in two steps, so that what the feed holds can go on sounding
    // while the source seeks. First the source goes to `frame` (clamped to
    // 0 and its length); the feed is left alone. False when the source
    // cannot go there: it is then where it was, and nothing changes.
    bool seekSource(std::int64_t frame);
    // Then, with nothing reading the feed: empties it, its frames counted
    // from where seekSource() left the source.
    void refeed();

  private:
    Source* source_ = nullptr;
    Feed* feed_ = nullptr;
    std::vector<float> scratch_;
    bool ended_ = false;
    std::int64_t sought_ = 0; // the frame seekSource() went to
};

} // namespace corvane::media
