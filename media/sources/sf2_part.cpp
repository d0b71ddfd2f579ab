/*
 * Cuts a SoundFont down to the presets' reachable zones and serves the result as a virtual file.
 * Sf2Headers::read() loads the INFO and pdta lists and checks their indices, which the later steps
 * use without bounds checks. Sf2Part::make() then runs choose(), layOut() and writeLists() in that
 * order, because each needs the numbering left by the one before. The part holds its rewritten
 * start and end in memory and a table of spans for the sample words between them, which readAt()
 * fetches from the original file. A mutex-guarded registry of weak pointers lets find() turn a
 * name back into a living part.
 */
#include "media/sources/sf2_part.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::media {
namespace {

// Record sizes of the nine lists, and the generators that name what a zone plays.
constexpr std::size_t kPhdr = 38, kBag = 4, kMod = 10, kGen = 4, kInst = 22, kShdr = 46;
constexpr unsigned kKeyRange = 43, kInstrument = 41, kSampleId = 53;
// FluidSynth reads this many words past a sample's end with it.
constexpr std::uint32_t kGuardWords = 46;

// Little-endian read with no bounds check: the caller must know that at + 1 lies inside `b`. The
// list checks in holdsTogether() give that guarantee for the record fields.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    // The top byte is widened to unsigned before its shift, since a byte of 128 or more shifted by
    // 24 would not fit a signed int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// Overwrites two bytes already in `b` and drops the bits of `v` above 16. The counts written
// through it fit, because kept zones, generators and modulators are no more than the source's,
// whose own indices are 16-bit.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = (v >> (8 * i)) & 0xff;
}

// `from` must be a different vector than `to`, as inserting a vector's own range into itself is
// undefined.
void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& from, std::size_t at, std::size_t n)
{
    to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(at),
              from.begin() + static_cast<std::ptrdiff_t>(at + n));
}

void appendId(std::vector<std::uint8_t>& to, const char* id, std::uint32_t size)
{
    // Exactly four characters are taken, so the literal's terminating zero stays out of the file.
    to.insert(to.end(), id, id + 4);
    for (int i = 0; i < 4; ++i)
        to.push_back((size >> (8 * i)) & 0xff);
}

// Loops because pread may return fewer bytes than asked. End of file counts as failure just like
// an error, and `out` may then be partly filled. pread leaves the descriptor's offset alone, so
// several threads can read through one descriptor.
bool readExactly(int fd, std::uint64_t at, void* out, std::uint64_t count)
{
    auto* p = static_cast<char*>(out);
    while (count > 0) {
        const ssize_t n = ::pread(fd, p, count, static_cast<off_t>(at));
        if (n <= 0)
            return false;
        p += n;
        at += static_cast<std::uint64_t>(n);
        count -= static_cast<std::uint64_t>(n);
    }
    return true;
}

// The keys a zone plays: its key range when that is its first generator
// (where FluidSynth takes it from), else all.
KeySet zoneKeys(const std::vector<std::uint8_t>& gens, std::size_t first, std::size_t end)
{
    KeySet keys;
    // Bytes 2 and 3 of the record are the lowest and highest key, so 36 and 40 give keys 36 to 40.
    // A low key above the high one gives an empty set, and keys past 127 are cut off because the
    // bitset has 128 places.
    if (first < end && u16(gens, first * kGen) == kKeyRange) {
        const int lo = gens[first * kGen + 2], hi = gens[first * kGen + 3];
        for (int k = lo; k <= hi && k < 128; ++k)
            keys.set(static_cast<std::size_t>(k));
    } else {
        keys.set();
    }
    return keys;
}

// The index that generator `oper` names in a zone, or -1.
int named(const std::vector<std::uint8_t>& gens, std::size_t first, std::size_t end, unsigned oper)
{
    // The first match wins. An index is at most 65535, so it fits an int and cannot be mistaken
    // for -1; callers still have to check it against the list's length.
    for (std::size_t g = first; g < end; ++g)
        if (u16(gens, g * kGen) == oper)
            return u16(gens, g * kGen + 2);
    return -1;
}

// Walks the chunks of a RIFF list body at [at, end) of the file.
template <class Visit> bool walk(int fd, std::uint64_t at, std::uint64_t end, Visit visit)
{
    // Fewer than 8 bytes left over at the end cannot hold a chunk header and are ignored.
    while (at + 8 <= end) {
        char head[8];
        if (!readExactly(fd, at, head, 8))
            return false;
        std::uint32_t size;
        std::memcpy(&size, head + 4, 4);
        // The sum is made in 64 bits, so a size near 4 GiB cannot wrap round and pass this check.
        if (at + 8 + size > end)
            return false;
        // The visitor gets the position of the chunk's header, not its body, and must add 8
        // itself. Returning false stops the walk and makes it fail.
        if (!visit(std::string(head, 4), at, size))
            return false;
        // RIFF pads a chunk of odd size with one byte that its size does not count: a size of 5
        // moves on by 14.
        at += 8 + size + (size & 1);
    }
    return true;
}

// Every index of a list in range and in order, so that the part can follow them.
bool ordered(const std::vector<std::uint8_t>& b, std::size_t rec, std::size_t field, std::size_t limit)
{
    std::size_t last = 0;
    for (std::size_t i = 0; i < b.size() / rec; ++i) {
        const std::size_t v = u16(b, i * rec + field);
        // Equal neighbours are allowed and mean an empty run. The terminal record is checked too,
        // so the end of a run, read from record i + 1, is itself a valid index below `limit`.
        if (v < last || v >= limit)
            return false;
        last = v;
    }
    return true;
}

// Which zones, instruments and samples the part keeps: the new index of each
// instrument and sample (-1: left out) and, for each preset and kept
// instrument, whether each of its zones is kept.
struct Choice {
    // instZones is indexed by the old instrument number, and the entry of an instrument left out
    // stays empty. newSample leaves choose() with 0 as a mere mark for "kept"; layOut() replaces
    // it with the real number.
    std::vector<std::vector<bool>> presetZones, instZones;
    std::vector<int> newInst, newSample;
};

std::size_t bagOf(const std::vector<std::uint8_t>& heads, std::size_t rec, std::size_t field, std::size_t i)
{
    return u16(heads, i * rec + field);
}

// The zones each note-on meets: the preset zones whose keys it plays, then
// of their instruments the zones it plays; global zones (a first zone that
// names no instrument or sample) always. Empty when a zone names an
// instrument or sample that is not there.
std::optional<Choice> choose(const Sf2Lists& l, const std::vector<KeySet>& reach)
{
    // The terminal record is not an instrument or sample, hence the minus one. holdsTogether() has
    // made sure that each list has at least one record, so this cannot wrap.
    const std::size_t instruments = l.inst.size() / kInst - 1, samples = l.shdr.size() / kShdr - 1;
    Choice c{std::vector<std::vector<bool>>(reach.size()), std::vector<std::vector<bool>>(instruments),
             std::vector<int>(instruments, -1), std::vector<int>(samples, -1)};
    std::vector<KeySet> instReach(instruments);
    for (std::size_t p = 0; p < reach.size(); ++p) {
        const std::size_t b0 = bagOf(l.phdr, kPhdr, 24, p), b1 = bagOf(l.phdr, kPhdr, 24, p + 1);
        for (std::size_t z = b0; z < b1; ++z) {
            const std::size_t g0 = bagOf(l.pbag, kBag, 0, z), g1 = bagOf(l.pbag, kBag, 0, z + 1);
            const int inst = named(l.pgen, g0, g1, kInstrument);
            // Checked before the index is used below, and also for zones that no key reaches, so
            // one bad preset zone refuses the whole part.
            if (inst >= static_cast<int>(instruments))
                return std::nullopt;
            const KeySet hit = reach[p] & zoneKeys(l.pgen, g0, g1);
            // Example: with keys 60 and 72 reached, a zone for keys 0 to 64 has the hit {60} and
            // is kept, while one for 80 to 90 is dropped. A zone without an instrument is kept in
            // first place only.
            const bool keep = (z == b0 && inst < 0) || (inst >= 0 && hit.any());
            c.presetZones[p].push_back(keep);
            // Several presets or zones can share an instrument, so their hits are united. The
            // instrument pass must wait until all presets are done, or it would drop zones that a
            // later preset reaches.
            if (keep && inst >= 0)
                instReach[static_cast<std::size_t>(inst)] |= hit;
        }
    }
    int kept = 0;
    for (std::size_t i = 0; i < instruments; ++i) {
        if (instReach[i].none())
            continue;
        // Numbers are given in file order, the same order in which writeLists() copies the
        // instruments, so a new number equals the record's place in the new list.
        c.newInst[i] = kept++;
        const std::size_t b0 = bagOf(l.inst, kInst, 20, i), b1 = bagOf(l.inst, kInst, 20, i + 1);
        for (std::size_t z = b0; z < b1; ++z) {
            const std::size_t g0 = bagOf(l.ibag, kBag, 0, z), g1 = bagOf(l.ibag, kBag, 0, z + 1);
            const int sample = named(l.igen, g0, g1, kSampleId);
            if (sample >= static_cast<int>(samples))
                return std::nullopt;
            const bool keep =
                (z == b0 && sample < 0) || (sample >= 0 && (instReach[i] & zoneKeys(l.igen, g0, g1)).any());
            c.instZones[i].push_back(keep);
            // Only a mark: samples can be met in any order here, and their final numbers must
            // follow the order of the sample headers.
            if (keep && sample >= 0)
                c.newSample[static_cast<std::size_t>(sample)] = 0;
        }
    }
    return c;
}

// The kept samples' words, each with the guard words after it, one after
// another: their new headers (every position in one moved by the same
// amount, so that FluidSynth reads the same words and loop) and where their
// words are in the file. Numbers the kept samples. Empty when a sample's
// words or loop do not lie within the sample chunk (FluidSynth would cut
// them at its end) or it is not a plain 16-bit sample in RAM.
struct Layout {
    std::vector<std::uint8_t> shdr;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans; // file offset, bytes
    std::uint64_t words = 0;
};

std::optional<Layout> layOut(const Sf2Lists& l, std::vector<int>& newSample, std::uint64_t smplOffset,
                             std::uint32_t smplWords)
{
    Layout out;
    int kept = 0;
    for (std::size_t s = 0; s < newSample.size(); ++s) {
        if (newSample[s] < 0)
            continue;
        newSample[s] = kept++;
        const std::size_t at = s * kShdr;
        const std::uint32_t start = u32(l.shdr, at + 20), end = u32(l.shdr, at + 24);
        const std::uint32_t loopStart = u32(l.shdr, at + 28), loopEnd = u32(l.shdr, at + 32);
        // Widened to 64 bits so that an end near the 32-bit limit cannot wrap when the guard words
        // are added.
        const std::uint64_t last = std::uint64_t(end) + kGuardWords;
        if ((u16(l.shdr, at + 44) & 0x8010) != 0 || end <= start || last > smplWords || loopStart < start ||
            loopEnd < start || loopStart > last || loopEnd > last)
            return std::nullopt;
        // Words are two bytes. For start 1000 and end 3000, `last` is 3046 and the span is 2046
        // words, or 4092 bytes.
        out.spans.emplace_back(smplOffset + 2 * std::uint64_t(start), 2 * (last - start));
        append(out.shdr, l.shdr, at, kShdr);
        const std::size_t o = out.shdr.size() - kShdr;
        // Keeps the distance from the sample's start. If 2046 words are already laid out, a sample
        // starting at 5000 with its loop at 5300 gets start 2046 and loop start 2346.
        const auto moved = [&](std::uint32_t v) { return static_cast<std::uint32_t>(out.words + (v - start)); };
        for (std::size_t field : {20, 24, 28, 32})
            put32(out.shdr, o + field, moved(u32(l.shdr, at + field)));
        out.words += last - start;
    }
    // Keeps the byte count of the sample words within a signed 32-bit integer. It also discards
    // any layout whose positions were cut to 32 bits in the loop above.
    if (out.words > 0x7fffffffu / 2)
        return std::nullopt;
    // Sample links name kept samples only.
    for (std::size_t o = 0; o < out.shdr.size(); o += kShdr) {
        // Done in a second pass because a link may name a later sample, whose new number is not
        // known until the first pass ends. A link to a sample left out becomes 0.
        const std::uint16_t link = u16(out.shdr, o + 42);
        put16(out.shdr, o + 42, link < newSample.size() && newSample[link] >= 0 ? std::uint32_t(newSample[link]) : 0);
    }
    append(out.shdr, l.shdr, l.shdr.size() - kShdr, kShdr);
    return out;
}

// Appends one zone (its bag, generators and modulators), the generator
// `oper` renumbered by `map`.
void copyZone(const std::vector<std::uint8_t>& bags, const std::vector<std::uint8_t>& gens,
              const std::vector<std::uint8_t>& mods, std::size_t z, unsigned oper, const std::vector<int>& map,
              std::vector<std::uint8_t>& outBags, std::vector<std::uint8_t>& outGens,
              std::vector<std::uint8_t>& outMods)
{
    // The bag stores where its generators and modulators begin, so it has to be written before
    // they are appended. Their end is given by the next bag, or by the closing one.
    outBags.resize(outBags.size() + kBag);
    put16(outBags, outBags.size() - kBag, static_cast<std::uint32_t>(outGens.size() / kGen));
    put16(outBags, outBags.size() - kBag + 2, static_cast<std::uint32_t>(outMods.size() / kMod));
    const std::size_t g0 = bagOf(bags, kBag, 0, z), g1 = bagOf(bags, kBag, 0, z + 1);
    const std::size_t m0 = bagOf(bags, kBag, 2, z), m1 = bagOf(bags, kBag, 2, z + 1);
    for (std::size_t g = g0; g < g1; ++g) {
        append(outGens, gens, g * kGen, kGen);
        const std::size_t index = u16(gens, g * kGen + 2);
        // The zone's first such generator names something choose() kept, so it has a new number.
        // The fallback to 0 can apply only to a repeat of the generator later in the same zone,
        // which choose() did not look at.
        if (u16(gens, g * kGen) == oper)
            put16(outGens, outGens.size() - 2,
                  index < map.size() && map[index] >= 0 ? static_cast<std::uint32_t>(map[index]) : 0);
    }
    append(outMods, mods, m0 * kMod, (m1 - m0) * kMod);
}

// The part's preset and instrument lists with their kept zones, each list
// closed by its terminal record as stored.
Sf2Lists writeLists(const Sf2Lists& l, const Choice& c)
{
    Sf2Lists out;
    // Adds the bag that ends the last zone. It must run before the terminal generator and
    // modulator are appended, so that its indices point at those records.
    auto closeBags = [](std::vector<std::uint8_t>& bags, const std::vector<std::uint8_t>& gens,
                        const std::vector<std::uint8_t>& mods) {
        bags.resize(bags.size() + kBag);
        put16(bags, bags.size() - kBag, static_cast<std::uint32_t>(gens.size() / kGen));
        put16(bags, bags.size() - kBag + 2, static_cast<std::uint32_t>(mods.size() / kMod));
    };
    // Runs one past the last preset to copy the terminal header too, whose bag index then marks
    // the end of the last preset's zones. A preset with no kept zones still gets its header, with
    // the same bag index as the next one.
    for (std::size_t p = 0; p <= c.presetZones.size(); ++p) {
        append(out.phdr, l.phdr, p * kPhdr, kPhdr);
        put16(out.phdr, out.phdr.size() - kPhdr + 24, static_cast<std::uint32_t>(out.pbag.size() / kBag));
        for (std::size_t z = 0; p < c.presetZones.size() && z < c.presetZones[p].size(); ++z)
            if (c.presetZones[p][z])
                copyZone(l.pbag, l.pgen, l.pmod, bagOf(l.phdr, kPhdr, 24, p) + z, kInstrument, c.newInst, out.pbag,
                         out.pgen, out.pmod);
    }
    closeBags(out.pbag, out.pgen, out.pmod);
    for (std::size_t i = 0; i <= c.instZones.size(); ++i) {
        // Skips instruments left out; the first test lets the terminal record through, which has
        // no entry in newInst.
        if (i < c.instZones.size() && c.newInst[i] < 0)
            continue;
        append(out.inst, l.inst, i * kInst, kInst);
        put16(out.inst, out.inst.size() - kInst + 20, static_cast<std::uint32_t>(out.ibag.size() / kBag));
        for (std::size_t z = 0; i < c.instZones.size() && z < c.instZones[i].size(); ++z)
            if (c.instZones[i][z])
                copyZone(l.ibag, l.igen, l.imod, bagOf(l.inst, kInst, 20, i) + z, kSampleId, c.newSample, out.ibag,
                         out.igen, out.imod);
    }
    closeBags(out.ibag, out.igen, out.imod);
    append(out.pmod, l.pmod, l.pmod.size() - kMod, kMod);
    append(out.pgen, l.pgen, l.pgen.size() - kGen, kGen);
    append(out.imod, l.imod, l.imod.size() - kMod, kMod);
    append(out.igen, l.igen, l.igen.size() - kGen, kGen);
    return out;
}

std::vector<std::uint8_t> pdtaChunk(const Sf2Lists& l)
{
    const std::pair<const char*, const std::vector<std::uint8_t>*> lists[] = {
        {"phdr", &l.phdr}, {"pbag", &l.pbag}, {"pmod", &l.pmod}, {"pgen", &l.pgen}, {"inst", &l.inst},
        {"ibag", &l.ibag}, {"imod", &l.imod}, {"igen", &l.igen}, {"shdr", &l.shdr}};
    // Starts at 4 for the "pdta" type, then adds 8 header bytes and the contents for each list. No
    // padding is needed, because the record sizes are all even.
    std::uint32_t size = 4;
    for (const auto& [id, list] : lists)
        size += 8 + static_cast<std::uint32_t>(list->size());
    std::vector<std::uint8_t> out;
    appendId(out, "LIST", size);
    out.insert(out.end(), {'p', 'd', 't', 'a'});
    for (const auto& [id, list] : lists) {
        appendId(out, id, static_cast<std::uint32_t>(list->size()));
        out.insert(out.end(), list->begin(), list->end());
    }
    return out;
}

std::mutex registryMutex;
// Holds weak pointers, so being registered does not keep a part alive. The map has no lock of its
// own: hold registryMutex for every use.
std::map<std::string, std::weak_ptr<const Sf2Part>>& registry()
{
    static std::map<std::string, std::weak_ptr<const Sf2Part>> parts;
    return parts;
}

} // namespace

std::optional<Sf2Headers> Sf2Headers::read(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    Sf2Headers h;
    h.path_ = path;
    char riff[12];
    // The tests stop at the first failure, and the result is stored rather than returned so that
    // the descriptor is closed on either outcome. Chunks are bounded by the real file size, not by
    // the size in the RIFF header.
    const bool ok = ::fstat(fd, &st) == 0 && readExactly(fd, 0, riff, 12) && std::memcmp(riff, "RIFF", 4) == 0 &&
                    std::memcmp(riff + 8, "sfbk", 4) == 0 && h.readChunks(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
    if (!ok || !h.holdsTogether())
        return std::nullopt;
    const Sf2Lists& l = h.lists_;
    // Stops before the terminal header. Writing it as i + 1 < count also avoids subtracting from
    // an unsigned count.
    for (std::size_t i = 0; i + 1 < l.phdr.size() / kPhdr; ++i)
        h.presets_.push_back({u16(l.phdr, i * kPhdr + 22), u16(l.phdr, i * kPhdr + 20)});
    return h;
}

// Reads the INFO list, where the sample words are, and the pdta lists.
bool Sf2Headers::readChunks(int fd, std::uint64_t size)
{
    std::map<std::string, std::vector<std::uint8_t>*> lists = {
        {"phdr", &lists_.phdr}, {"pbag", &lists_.pbag}, {"pmod", &lists_.pmod},
        {"pgen", &lists_.pgen}, {"inst", &lists_.inst}, {"ibag", &lists_.ibag},
        {"imod", &lists_.imod}, {"igen", &lists_.igen}, {"shdr", &lists_.shdr}};
    std::string kind;
    // Handles the chunks inside a list. It relies on `kind`, which `top` sets just before it walks
    // that list.
    auto sub = [&](const std::string& id, std::uint64_t at, std::uint32_t n) {
        if (kind == "sdta" && id == "smpl") {
            smplOffset_ = at + 8;
            smplWords_ = n / 2;
        } else if (kind == "sdta" && id == "sm24") {
            return false;
        } else if (kind == "pdta" && lists.count(id)) {
            lists[id]->resize(n);
            return readExactly(fd, at + 8, lists[id]->data(), n);
        }
        return true;
    };
    auto top = [&](const std::string& id, std::uint64_t at, std::uint32_t n) {
        char type[4];
        if (id != "LIST" || n < 4 || !readExactly(fd, at + 8, type, 4))
            return true;
        kind.assign(type, 4);
        if (kind == "INFO") {
            // The whole chunk is kept, header included, so that make() can copy it verbatim. A pad
            // byte for an odd size is left as zero instead of being read, and keeps the next chunk
            // on an even position.
            info_.resize(8 + n + (n & 1));
            return readExactly(fd, at, info_.data(), 8 + n);
        }
        return walk(fd, at + 12, at + 8 + n, sub);
    };
    return walk(fd, 12, size, top);
}

bool Sf2Headers::holdsTogether() const
{
    // Version 2 only: version 3 holds compressed samples.
    if (smplWords_ == 0 || info_.size() < 24 || std::memcmp(info_.data() + 12, "ifil", 4) != 0 || u16(info_, 20) != 2)
        return false;
    const Sf2Lists& l = lists_;
    const std::pair<const std::vector<std::uint8_t>*, std::size_t> sizes[] = {
        {&l.phdr, kPhdr}, {&l.pbag, kBag}, {&l.pmod, kMod}, {&l.pgen, kGen}, {&l.inst, kInst},
        {&l.ibag, kBag},  {&l.imod, kMod}, {&l.igen, kGen}, {&l.shdr, kShdr}};
    // Whole records and at least one of them: the terminal record is what lets other code read
    // record i + 1 and subtract one from the counts.
    for (const auto& [list, rec] : sizes)
        if (list->size() < rec || list->size() % rec != 0)
            return false;
    // Each list is checked against the record count of the list it points into. Instrument and
    // sample numbers inside generators are not covered here; choose() checks those.
    return ordered(l.phdr, kPhdr, 24, l.pbag.size() / kBag) && ordered(l.pbag, kBag, 0, l.pgen.size() / kGen) &&
           ordered(l.pbag, kBag, 2, l.pmod.size() / kMod) && ordered(l.inst, kInst, 20, l.ibag.size() / kBag) &&
           ordered(l.ibag, kBag, 0, l.igen.size() / kGen) && ordered(l.ibag, kBag, 2, l.imod.size() / kMod);
}

std::shared_ptr<const Sf2Part> Sf2Part::make(const Sf2Headers& h, const std::vector<KeySet>& reachIn)
{
    std::vector<KeySet> reach = reachIn;
    // Gives exactly one key set per preset, cutting a longer list as well as padding a shorter
    // one. choose() reads preset record p + 1 for each entry, so extra entries would run past the
    // list.
    reach.resize(h.presets().size());
    std::optional<Choice> choice = choose(h.lists(), reach);
    std::optional<Layout> layout =
        choice ? layOut(h.lists(), choice->newSample, h.smplOffset(), h.smplWords()) : std::nullopt;
    if (!layout)
        return nullptr;
    // Must come after layOut(), which has turned the marks in newSample into the numbers written
    // into the sample generators.
    Sf2Lists lists = writeLists(h.lists(), *choice);
    lists.shdr = std::move(layout->shdr);

    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<Sf2Part> part(new Sf2Part);
    part->tail_ = pdtaChunk(lists);
    const std::uint64_t smplBytes = 2 * layout->words;
    std::vector<std::uint8_t>& head = part->head_;
    // 12 bytes are the RIFF header with its type; 20 are the LIST header, "sdta" and the smpl
    // header. With an INFO list of 100 bytes the sample words start at 132. The RIFF size leaves
    // out its own first 8 bytes.
    part->size_ = 12 + h.info().size() + 20 + smplBytes + part->tail_.size();
    appendId(head, "RIFF", static_cast<std::uint32_t>(part->size_ - 8));
    head.insert(head.end(), {'s', 'f', 'b', 'k'});
    head.insert(head.end(), h.info().begin(), h.info().end());
    appendId(head, "LIST", static_cast<std::uint32_t>(12 + smplBytes));
    head.insert(head.end(), {'s', 'd', 't', 'a'});
    appendId(head, "smpl", static_cast<std::uint32_t>(smplBytes));
    // The first span begins where the head ends and each next one where the last stopped, so head,
    // spans and tail cover the part without gaps. readAt() depends on that.
    std::uint64_t at = head.size();
    for (const auto& [from, bytes] : layout->spans) {
        part->words_.push_back({at, from, bytes});
        at += bytes;
    }
    part->tailAt_ = at;
    part->samples_ = static_cast<int>(layout->spans.size());
    part->sampleBytes_ = smplBytes;
    part->fd_ = ::open(h.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (part->fd_ < 0)
        return nullptr;

    // The process id and an atomic counter keep names distinct, also when parts are made on
    // several threads at once.
    static std::atomic<unsigned> serial{0};
    part->name_ = "corvane-part-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".sf2";
    // Declared after `part`, so if the insertion throws, the lock is released before the part's
    // destructor tries to take the same mutex.
    std::lock_guard lock(registryMutex);
    registry()[part->name_] = part;
    return part;
}

Sf2Part::~Sf2Part()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Also runs for a part whose file could not be opened. Its name is still empty and was not
    // registered, so the erase finds nothing.
    std::lock_guard lock(registryMutex);
    registry().erase(name_);
}

std::shared_ptr<const Sf2Part> Sf2Part::find(const std::string& name)
{
    std::lock_guard lock(registryMutex);
    const auto it = registry().find(name);
    // lock() gives null when the last owner has gone but the destructor has not yet erased the
    // entry. Otherwise the caller becomes an owner, and the part outlives the call.
    return it == registry().end() ? nullptr : it->second.lock();
}

bool Sf2Part::readAt(std::uint64_t at, void* out, std::uint64_t count) const
{
    // Written as a subtraction because at + count could wrap. A read of zero bytes exactly at the
    // end succeeds.
    if (at > size_ || count > size_ - at)
        return false;
    auto* p = static_cast<std::uint8_t*>(out);
    // Each turn copies from one region, so a read that crosses from the head into the spans or on
    // into the tail is served piece by piece. On failure `out` may be partly filled.
    while (count > 0) {
        std::uint64_t n = 0;
        if (at < head_.size()) {
            n = std::min<std::uint64_t>(count, head_.size() - at);
            std::memcpy(p, head_.data() + at, n);
        } else if (at >= tailAt_) {
            n = count;
            std::memcpy(p, tail_.data() + (at - tailAt_), n);
        } else {
            // Finds the last span starting at or before `at`. One exists, since the first begins
            // at the head's end. With spans at 132 and 4224, position 5000 falls in the second,
            // 776 bytes in. Without samples, tailAt_ equals the head's size and this branch is not
            // reached.
            const auto w = std::upper_bound(words_.begin(), words_.end(), at,
                                            [](std::uint64_t a, const Words& x) { return a < x.at; }) -
                           1;
            n = std::min<std::uint64_t>(count, w->at + w->bytes - at);
            if (!readExactly(fd_, w->from + (at - w->at), p, n))
                return false;
        }
        p += n;
        at += n;
        count -= n;
    }
    return true;
}

} // namespace corvane::media
