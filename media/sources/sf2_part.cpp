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

std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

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

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& from, std::size_t at, std::size_t n)
{
    to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(at),
              from.begin() + static_cast<std::ptrdiff_t>(at + n));
}

void appendId(std::vector<std::uint8_t>& to, const char* id, std::uint32_t size)
{
    to.insert(to.end(), id, id + 4);
    for (int i = 0; i < 4; ++i)
        to.push_back((size >> (8 * i)) & 0xff);
}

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
    for (std::size_t g = first; g < end; ++g)
        if (u16(gens, g * kGen) == oper)
            return u16(gens, g * kGen + 2);
    return -1;
}

std::mutex registryMutex;
std::map<std::string, std::weak_ptr<const Sf2Part>>& registry()
{
    static std::map<std::string, std::weak_ptr<const Sf2Part>> parts;
    return parts;
}

// Walks the chunks of a RIFF list body at [at, end) of the file.
template <class Visit> bool walk(int fd, std::uint64_t at, std::uint64_t end, Visit visit)
{
    while (at + 8 <= end) {
        char head[8];
        if (!readExactly(fd, at, head, 8))
            return false;
        std::uint32_t size;
        std::memcpy(&size, head + 4, 4);
        if (at + 8 + size > end)
            return false;
        if (!visit(std::string(head, 4), at, size))
            return false;
        at += 8 + size + (size & 1);
    }
    return true;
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
    bool ok = ::fstat(fd, &st) == 0 && readExactly(fd, 0, riff, 12) && std::memcmp(riff, "RIFF", 4) == 0 &&
              std::memcmp(riff + 8, "sfbk", 4) == 0;
    bool info = false, smpl = false, pdta = false;
    std::map<std::string, std::vector<std::uint8_t>*> lists = {
        {"phdr", &h.phdr_}, {"pbag", &h.pbag_}, {"pmod", &h.pmod_}, {"pgen", &h.pgen_}, {"inst", &h.inst_},
        {"ibag", &h.ibag_}, {"imod", &h.imod_}, {"igen", &h.igen_}, {"shdr", &h.shdr_}};
    ok = ok && walk(fd, 12, static_cast<std::uint64_t>(st.st_size),
                    [&](const std::string& id, std::uint64_t at, std::uint32_t size) {
                        char type[4];
                        if (id != "LIST" || size < 4 || !readExactly(fd, at + 8, type, 4))
                            return true;
                        const std::string kind(type, 4);
                        if (kind == "INFO") {
                            h.info_.resize(8 + size + (size & 1));
                            info = readExactly(fd, at, h.info_.data(), 8 + size);
                            return info;
                        }
                        return walk(fd, at + 12, at + 8 + size,
                                    [&](const std::string& sub, std::uint64_t subAt, std::uint32_t n) {
                                        if (kind == "sdta" && sub == "smpl") {
                                            h.smplOffset_ = subAt + 8;
                                            h.smplWords_ = n / 2;
                                            smpl = true;
                                        } else if (kind == "sdta" && sub == "sm24") {
                                            return false;
                                        } else if (kind == "pdta" && lists.count(sub)) {
                                            lists[sub]->resize(n);
                                            pdta = true;
                                            return readExactly(fd, subAt + 8, lists[sub]->data(), n);
                                        }
                                        return true;
                                    });
                    });
    ::close(fd);
    // Version 2 only: version 3 holds compressed samples.
    ok = ok && info && smpl && pdta && h.info_.size() >= 24 && std::memcmp(h.info_.data() + 12, "ifil", 4) == 0 &&
         u16(h.info_, 20) == 2;
    const std::pair<std::vector<std::uint8_t>*, std::size_t> sizes[] = {
        {&h.phdr_, kPhdr}, {&h.pbag_, kBag}, {&h.pmod_, kMod}, {&h.pgen_, kGen}, {&h.inst_, kInst},
        {&h.ibag_, kBag},  {&h.imod_, kMod}, {&h.igen_, kGen}, {&h.shdr_, kShdr}};
    for (const auto& [list, rec] : sizes)
        ok = ok && list->size() >= rec && list->size() % rec == 0;
    if (!ok)
        return std::nullopt;
    // Every index in range and in order, so that the part can follow them.
    auto ordered = [](const std::vector<std::uint8_t>& b, std::size_t rec, std::size_t field, std::size_t limit) {
        std::size_t last = 0;
        for (std::size_t i = 0; i < b.size() / rec; ++i) {
            const std::size_t v = u16(b, i * rec + field);
            if (v < last || v >= limit)
                return false;
            last = v;
        }
        return true;
    };
    ok = ordered(h.phdr_, kPhdr, 24, h.pbag_.size() / kBag) && ordered(h.pbag_, kBag, 0, h.pgen_.size() / kGen) &&
         ordered(h.pbag_, kBag, 2, h.pmod_.size() / kMod) && ordered(h.inst_, kInst, 20, h.ibag_.size() / kBag) &&
         ordered(h.ibag_, kBag, 0, h.igen_.size() / kGen) && ordered(h.ibag_, kBag, 2, h.imod_.size() / kMod);
    if (!ok)
        return std::nullopt;
    for (std::size_t i = 0; i + 1 < h.phdr_.size() / kPhdr; ++i)
        h.presets_.push_back({u16(h.phdr_, i * kPhdr + 22), u16(h.phdr_, i * kPhdr + 20)});
    return h;
}

std::shared_ptr<const Sf2Part> Sf2Part::make(const Sf2Headers& h, const std::vector<KeySet>& reachIn)
{
    std::vector<KeySet> reach = reachIn;
    reach.resize(h.presets_.size());
    const std::size_t instruments = h.inst_.size() / kInst - 1, samples = h.shdr_.size() / kShdr - 1;
    auto zoneBegin = [](const std::vector<std::uint8_t>& heads, std::size_t rec, std::size_t field, std::size_t i) {
        return std::size_t(u16(heads, i * rec + field));
    };

    // Which zones each note-on meets: the preset zones whose keys it plays,
    // then the instrument zones of those that it plays; global zones always.
    std::vector<std::vector<bool>> presetZones(h.presets_.size());
    std::vector<KeySet> instReach(instruments);
    for (std::size_t p = 0; p < h.presets_.size(); ++p) {
        const std::size_t b0 = zoneBegin(h.phdr_, kPhdr, 24, p), b1 = zoneBegin(h.phdr_, kPhdr, 24, p + 1);
        for (std::size_t z = b0; z < b1; ++z) {
            const std::size_t g0 = u16(h.pbag_, z * kBag), g1 = u16(h.pbag_, (z + 1) * kBag);
            const int inst = named(h.pgen_, g0, g1, kInstrument);
            if (inst >= static_cast<int>(instruments))
                return nullptr;
            const KeySet hit = reach[p] & zoneKeys(h.pgen_, g0, g1);
            const bool keep = (z == b0 && inst < 0) || (inst >= 0 && hit.any());
            presetZones[p].push_back(keep);
            if (keep && inst >= 0)
                instReach[static_cast<std::size_t>(inst)] |= hit;
        }
    }
    std::vector<std::vector<bool>> instZones(instruments);
    std::vector<int> newInst(instruments, -1), newSample(samples, -1);
    int keptInst = 0;
    for (std::size_t i = 0; i < instruments; ++i) {
        if (instReach[i].none())
            continue;
        newInst[i] = keptInst++;
        const std::size_t b0 = zoneBegin(h.inst_, kInst, 20, i), b1 = zoneBegin(h.inst_, kInst, 20, i + 1);
        for (std::size_t z = b0; z < b1; ++z) {
            const std::size_t g0 = u16(h.ibag_, z * kBag), g1 = u16(h.ibag_, (z + 1) * kBag);
            const int sample = named(h.igen_, g0, g1, kSampleId);
            if (sample >= static_cast<int>(samples))
                return nullptr;
            const bool keep =
                (z == b0 && sample < 0) || (sample >= 0 && (instReach[i] & zoneKeys(h.igen_, g0, g1)).any());
            instZones[i].push_back(keep);
            if (keep && sample >= 0)
                newSample[static_cast<std::size_t>(sample)] = 0;
        }
    }

    std::shared_ptr<Sf2Part> part(new Sf2Part);
    // The kept samples' words, each with the guard words after it, one after
    // another; every position in its header moved by the same amount.
    std::vector<std::uint8_t> shdr;
    std::uint64_t cursor = 0;
    int keptSamples = 0;
    for (std::size_t s = 0; s < samples; ++s) {
        if (newSample[s] < 0)
            continue;
        newSample[s] = keptSamples++;
        const std::size_t at = s * kShdr;
        const std::uint32_t start = u32(h.shdr_, at + 20), end = u32(h.shdr_, at + 24);
        const std::uint32_t loopStart = u32(h.shdr_, at + 28), loopEnd = u32(h.shdr_, at + 32);
        const std::uint16_t type = u16(h.shdr_, at + 44);
        if ((type & 0x8010) != 0 || end <= start || std::uint64_t(end) + kGuardWords > h.smplWords_ ||
            loopStart < start || loopEnd < start || loopStart > end + kGuardWords || loopEnd > end + kGuardWords)
            return nullptr;
        const std::uint64_t words = end + kGuardWords - start;
        part->words_.push_back({0, h.smplOffset_ + 2 * std::uint64_t(start), 2 * words});
        append(shdr, h.shdr_, at, kShdr);
        const std::size_t o = shdr.size() - kShdr;
        const auto moved = [&](std::uint32_t v) { return static_cast<std::uint32_t>(cursor + (v - start)); };
        put32(shdr, o + 20, moved(start));
        put32(shdr, o + 24, moved(end));
        put32(shdr, o + 28, moved(loopStart));
        put32(shdr, o + 32, moved(loopEnd));
        cursor += words;
    }
    if (cursor > 0x7fffffffu / 2)
        return nullptr;
    // Sample links name kept samples only.
    for (std::size_t o = 0; o < shdr.size(); o += kShdr) {
        const std::uint16_t link = u16(shdr, o + 42);
        put16(shdr, o + 42, link < samples && newSample[link] >= 0 ? std::uint32_t(newSample[link]) : 0);
    }
    append(shdr, h.shdr_, samples * kShdr, kShdr);

    // Presets and instruments with their kept zones, generators and modulators.
    std::vector<std::uint8_t> phdr, pbag, pmod, pgen, inst, ibag, imod, igen;
    auto copyZone = [](const std::vector<std::uint8_t>& bags, const std::vector<std::uint8_t>& gens,
                       const std::vector<std::uint8_t>& mods, std::size_t z, std::vector<std::uint8_t>& outBags,
                       std::vector<std::uint8_t>& outGens, std::vector<std::uint8_t>& outMods, unsigned oper,
                       const std::vector<int>& map) {
        outBags.resize(outBags.size() + kBag);
        put16(outBags, outBags.size() - kBag, static_cast<std::uint32_t>(outGens.size() / kGen));
        put16(outBags, outBags.size() - kBag + 2, static_cast<std::uint32_t>(outMods.size() / kMod));
        const std::size_t g0 = u16(bags, z * kBag), g1 = u16(bags, (z + 1) * kBag);
        const std::size_t m0 = u16(bags, z * kBag + 2), m1 = u16(bags, (z + 1) * kBag + 2);
        for (std::size_t g = g0; g < g1; ++g) {
            append(outGens, gens, g * kGen, kGen);
            const std::size_t named = u16(gens, g * kGen + 2);
            if (u16(gens, g * kGen) == oper)
                put16(outGens, outGens.size() - 2,
                      named < map.size() && map[named] >= 0 ? static_cast<std::uint32_t>(map[named]) : 0);
        }
        append(outMods, mods, m0 * kMod, (m1 - m0) * kMod);
    };
    auto closeBags = [](std::vector<std::uint8_t>& bags, const std::vector<std::uint8_t>& gens,
                        const std::vector<std::uint8_t>& mods) {
        bags.resize(bags.size() + kBag);
        put16(bags, bags.size() - kBag, static_cast<std::uint32_t>(gens.size() / kGen));
        put16(bags, bags.size() - kBag + 2, static_cast<std::uint32_t>(mods.size() / kMod));
    };
    for (std::size_t p = 0; p <= h.presets_.size(); ++p) {
        append(phdr, h.phdr_, p * kPhdr, kPhdr);
        put16(phdr, phdr.size() - kPhdr + 24, static_cast<std::uint32_t>(pbag.size() / kBag));
        if (p == h.presets_.size())
            break;
        const std::size_t b0 = zoneBegin(h.phdr_, kPhdr, 24, p);
        for (std::size_t z = 0; z < presetZones[p].size(); ++z)
            if (presetZones[p][z])
                copyZone(h.pbag_, h.pgen_, h.pmod_, b0 + z, pbag, pgen, pmod, kInstrument, newInst);
    }
    closeBags(pbag, pgen, pmod);
    for (std::size_t i = 0; i <= instruments; ++i) {
        if (i < instruments && newInst[i] < 0)
            continue;
        append(inst, h.inst_, i * kInst, kInst);
        put16(inst, inst.size() - kInst + 20, static_cast<std::uint32_t>(ibag.size() / kBag));
        if (i == instruments)
            break;
        const std::size_t b0 = zoneBegin(h.inst_, kInst, 20, i);
        for (std::size_t z = 0; z < instZones[i].size(); ++z)
            if (instZones[i][z])
                copyZone(h.ibag_, h.igen_, h.imod_, b0 + z, ibag, igen, imod, kSampleId, newSample);
    }
    closeBags(ibag, igen, imod);
    append(pmod, h.pmod_, h.pmod_.size() - kMod, kMod);
    append(pgen, h.pgen_, h.pgen_.size() - kGen, kGen);
    append(imod, h.imod_, h.imod_.size() - kMod, kMod);
    append(igen, h.igen_, h.igen_.size() - kGen, kGen);

    std::vector<std::uint8_t>& tail = part->tail_;
    const std::pair<const char*, std::vector<std::uint8_t>*> pdta[] = {
        {"phdr", &phdr}, {"pbag", &pbag}, {"pmod", &pmod}, {"pgen", &pgen}, {"inst", &inst},
        {"ibag", &ibag}, {"imod", &imod}, {"igen", &igen}, {"shdr", &shdr}};
    std::uint32_t pdtaSize = 4;
    for (const auto& [id, list] : pdta)
        pdtaSize += 8 + static_cast<std::uint32_t>(list->size());
    appendId(tail, "LIST", pdtaSize);
    tail.insert(tail.end(), {'p', 'd', 't', 'a'});
    for (const auto& [id, list] : pdta) {
        appendId(tail, id, static_cast<std::uint32_t>(list->size()));
        tail.insert(tail.end(), list->begin(), list->end());
    }

    const std::uint64_t smplBytes = 2 * cursor;
    std::vector<std::uint8_t>& head = part->head_;
    const std::uint64_t total = 12 + h.info_.size() + 20 + smplBytes + tail.size();
    appendId(head, "RIFF", static_cast<std::uint32_t>(total - 8));
    head.insert(head.end(), {'s', 'f', 'b', 'k'});
    head.insert(head.end(), h.info_.begin(), h.info_.end());
    appendId(head, "LIST", static_cast<std::uint32_t>(12 + smplBytes));
    head.insert(head.end(), {'s', 'd', 't', 'a'});
    appendId(head, "smpl", static_cast<std::uint32_t>(smplBytes));
    std::uint64_t at = head.size();
    for (Words& w : part->words_) {
        w.at = at;
        at += w.bytes;
    }
    part->tailAt_ = at;
    part->size_ = total;
    part->samples_ = keptSamples;
    part->sampleBytes_ = smplBytes;
    part->fd_ = ::open(h.path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (part->fd_ < 0)
        return nullptr;

    static std::atomic<unsigned> serial{0};
    part->name_ = "corvane-part-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".sf2";
    std::lock_guard lock(registryMutex);
    registry()[part->name_] = part;
    return part;
}

Sf2Part::~Sf2Part()
{
    if (fd_ >= 0)
        ::close(fd_);
    std::lock_guard lock(registryMutex);
    registry().erase(name_);
}

std::shared_ptr<const Sf2Part> Sf2Part::find(const std::string& name)
{
    std::lock_guard lock(registryMutex);
    const auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second.lock();
}

bool Sf2Part::readAt(std::uint64_t at, void* out, std::uint64_t count) const
{
    if (at > size_ || count > size_ - at)
        return false;
    auto* p = static_cast<std::uint8_t*>(out);
    while (count > 0) {
        std::uint64_t n = 0;
        if (at < head_.size()) {
            n = std::min<std::uint64_t>(count, head_.size() - at);
            std::memcpy(p, head_.data() + at, n);
        } else if (at >= tailAt_) {
            n = count;
            std::memcpy(p, tail_.data() + (at - tailAt_), n);
        } else {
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
