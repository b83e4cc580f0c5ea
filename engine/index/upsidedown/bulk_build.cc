// The bulk build: the documents of a start-up analysed in chunks, their rows
// sorted once and loaded into the store as one sorted run.
//
// Each chunk of positions is analysed on one thread into flat records (key
// and value bytes, the position), which that thread sorts and writes out as a
// compact sorted spill, dropping the rows of documents that a later position
// of the same id replaces and counting the postings of each dictionary key.
// The spills, with the rows the store held before, are then merged into the
// store's sorted run, dictionary counts of one key summed across chunks: in
// as many key ranges at once as the chunks ran on threads, each range its
// own part of the run. What this leaves is exactly what one Update per
// position in order leaves:
//  - a position whose id repeats an earlier one replaces it: only the last
//    acceptable position of an id writes rows, and the earlier ones leave
//    their postings' dictionary keys behind, counted 0 unless a later
//    document has the posting;
//  - field indexes are handed out in the order in which positions first
//    meet a field name, and a field row stays whatever becomes of the
//    document that brought it: chunk 0 is analysed alone first, and a later
//    document that names a field not known yet is set aside and analysed
//    after every chunk, in position order, on the calling thread;
//  - refused positions (no document, an id that cannot be written) write
//    nothing and keep their error as their outcome.
// The chunks after the first run on the executor of the index's analysis
// queue, which a shared counter hands them out on, the calling thread taking
// its share: with one CPU every chunk runs on the calling thread, one after
// the other, and no worker competes with it.

#include "engine/index/upsidedown/bulk_build.h"

#include <lz4.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/document/document.h"
#include "engine/index/upsidedown/upside_down.h"
#include "engine/sync/executor.h"
#include "engine/sync/mutex.h"

namespace trovix::index::upsidedown {

// SortedSpill.

namespace {

void PutVarint(char*& p, uint64_t v) {
  p += PutUvarint(reinterpret_cast<uint8_t*>(p), v);
}

const char* GetVarint(const char* p, size_t* v) {
  size_t r = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    r |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  *v = r;
  return p;
}

}  // namespace

namespace {

constexpr size_t kPageBytes = 4096;

size_t RoundToPages(size_t bytes) {
  return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

}  // namespace

SortedSpill::Segment::Segment(size_t want) {
  const size_t bytes = RoundToPages(want);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data = static_cast<char*>(p);
  capacity = bytes;
}

SortedSpill::Segment& SortedSpill::Segment::operator=(
    Segment&& other) noexcept {
  if (this != &other) {
    if (data != nullptr) munmap(data, capacity);
    data = std::exchange(other.data, nullptr);
    size = std::exchange(other.size, 0);
    capacity = std::exchange(other.capacity, 0);
    plain_size = std::exchange(other.plain_size, 0);
  }
  return *this;
}

SortedSpill::Segment::~Segment() {
  if (data != nullptr) munmap(data, capacity);
}

void SortedSpill::Segment::InflateInto(char* out) const {
  const int got = LZ4_decompress_safe(data, out, static_cast<int>(size),
                                      static_cast<int>(plain_size));
  // The spill packed these bytes itself: anything else is memory gone bad.
  if (got != static_cast<int>(plain_size)) std::abort();
}

void SortedSpill::Segment::Shrink() {
  const size_t keep = RoundToPages(std::max<size_t>(size, 1));
  if (keep >= capacity) return;
  munmap(data + keep, capacity - keep);
  capacity = keep;
}

void SortedSpill::Add(std::string_view key, std::string_view value) {
  size_t shared = 0;
  const size_t limit = std::min(key.size(), last_key_.size());
  while (shared < limit && key[shared] == last_key_[shared]) ++shared;
  const size_t need = 30 + key.size() + value.size();
  const bool packed = packed_ != nullptr && !key.empty() && packed_(key[0]);
  if (segments_.empty() || packed != open_packed_ ||
      segments_.back().capacity - segments_.back().size < need) {
    if (!segments_.empty()) CloseSegment();
    segments_.emplace_back(
        std::max(packed ? kPackedSegmentBytes : kSegmentBytes, need));
    first_keys_.emplace_back(key);
    open_packed_ = packed;
    shared = 0;  // a segment begins with a whole key
  }
  Segment& s = segments_.back();
  char* p = s.data + s.size;
  PutVarint(p, shared);
  PutVarint(p, key.size() - shared);
  PutVarint(p, value.size());
  std::memcpy(p, key.data() + shared, key.size() - shared);
  p += key.size() - shared;
  std::memcpy(p, value.data(), value.size());
  p += value.size();
  s.size = static_cast<size_t>(p - s.data);
  last_key_.resize(shared);
  last_key_.append(key.data() + shared, key.size() - shared);
  ++entries_;
}

size_t SortedSpill::bytes() const {
  size_t b = 0;
  for (const Segment& s : segments_) b += s.capacity;
  return b;
}

void SortedSpill::Finish() {
  if (!segments_.empty()) CloseSegment();
}

void SortedSpill::CloseSegment() {
  Segment& open = segments_.back();
  if (open_packed_ && open.size > 0 && open.plain_size == 0) {
    // Packed aside, then over the segment's own pages, which are mapped
    // already: the pages past the packed bytes go back.
    static thread_local std::unique_ptr<char[]> aside;
    static thread_local size_t aside_bytes = 0;
    const int bound = LZ4_compressBound(static_cast<int>(open.size));
    if (aside_bytes < static_cast<size_t>(bound)) {
      aside.reset(new char[bound]);
      aside_bytes = static_cast<size_t>(bound);
    }
    const int n = LZ4_compress_default(open.data, aside.get(),
                                       static_cast<int>(open.size), bound);
    if (n > 0 && static_cast<size_t>(n) <= open.size - open.size / 8) {
      std::memcpy(open.data, aside.get(), static_cast<size_t>(n));
      open.plain_size = open.size;
      open.size = static_cast<size_t>(n);
    }
  }
  open.Shrink();
}

SortedSpill::Reader::Reader(SortedSpill* spill, std::string_view from,
                            std::optional<std::string_view> to, bool give_back)
    : spill_(spill), to_(to), give_back_(give_back) {
  const std::vector<std::string>& firsts = spill_->first_keys_;
  segment_ = static_cast<size_t>(
      std::lower_bound(firsts.begin(), firsts.end(), from,
                       [](const std::string& f, std::string_view k) {
                         return std::string_view(f) < k;
                       }) -
      firsts.begin());
  Next();
}

void SortedSpill::SplitAt(const std::vector<std::string>& bounds) {
  for (const std::string& bound : bounds) {
    // The segment that may hold keys on both sides: the last one that
    // begins below the bound.
    auto after =
        std::lower_bound(first_keys_.begin(), first_keys_.end(), bound);
    if (after == first_keys_.begin()) continue;
    const size_t e = static_cast<size_t>(after - first_keys_.begin()) - 1;
    Segment& s = segments_[e];
    std::unique_ptr<char[]> inflated;
    const char* data = s.data;
    size_t size = s.size;
    if (s.plain_size != 0) {
      inflated.reset(new char[s.plain_size]);
      s.InflateInto(inflated.get());
      data = inflated.get();
      size = s.plain_size;
    }
    // The first entry at or above the bound, and its key.
    std::string key;
    size_t at = size, value_at = 0, value_size = 0, next = size;
    for (size_t pos = 0; pos < size;) {
      const char* p = data + pos;
      size_t shared, unshared;
      p = GetVarint(p, &shared);
      p = GetVarint(p, &unshared);
      p = GetVarint(p, &value_size);
      key.resize(shared);
      key.append(p, unshared);
      value_at = static_cast<size_t>(p + unshared - data);
      next = value_at + value_size;
      if (key >= bound) {
        at = pos;
        break;
      }
      pos = next;
    }
    if (at == size) continue;  // all below: the next segment begins above
    // The upper part: its first entry whole, the others as they are.
    Segment upper(30 + key.size() + value_size + (size - next));
    char* w = upper.data;
    PutVarint(w, 0);
    PutVarint(w, key.size());
    PutVarint(w, value_size);
    std::memcpy(w, key.data(), key.size());
    w += key.size();
    std::memcpy(w, data + value_at, value_size);
    w += value_size;
    std::memcpy(w, data + next, size - next);
    w += size - next;
    upper.size = static_cast<size_t>(w - upper.data);
    upper.Shrink();
    // The lower part: in place when plain, else a plain copy.
    if (s.plain_size != 0) {
      Segment lower(at);
      std::memcpy(lower.data, data, at);
      lower.size = at;
      s = std::move(lower);
    } else {
      s.size = at;
      s.Shrink();
    }
    segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(e) + 1,
                     std::move(upper));
    first_keys_.insert(first_keys_.begin() + static_cast<std::ptrdiff_t>(e) + 1,
                       key);
  }
}

bool SortedSpill::Reader::EnterNext() {
  std::vector<Segment>& segs = spill_->segments_;
  if (entered_) segs[segment_ - 1] = Segment();  // passed: freed
  entered_ = false;
  if (segment_ >= segs.size() ||
      (to_ && spill_->first_keys_[segment_] >= *to_)) {
    return false;
  }
  Segment& s = segs[segment_++];
  entered_ = true;
  pos_ = 0;
  given_back_ = 0;
  mapped_ = s.plain_size == 0;
  if (mapped_) {
    base_ = s.data;
    limit_ = s.size;
    plain_.reset();  // packed segments come in runs of their own kinds
    plain_capacity_ = 0;
    return true;
  }
  if (plain_capacity_ < s.plain_size) {
    plain_.reset(new char[s.plain_size]);
    plain_capacity_ = s.plain_size;
  }
  s.InflateInto(plain_.get());
  base_ = plain_.get();
  limit_ = s.plain_size;
  s = Segment();  // its plain form is all that is read from now on
  return true;
}

void SortedSpill::Reader::Next() {
  while (pos_ >= limit_) {
    if (!EnterNext()) {
      valid_ = false;
      return;
    }
  }
  // The pages of the segment behind this entry go back now rather than
  // when the segment ends: readers of many key ranges at once would hold a
  // segment each.
  if (give_back_ && mapped_ && pos_ >= given_back_ + kGiveBackBytes) {
    const size_t upto = pos_ / kPageBytes * kPageBytes;
    madvise(const_cast<char*>(base_) + given_back_, upto - given_back_,
            MADV_DONTNEED);
    given_back_ = upto;
  }
  const char* base = base_;
  const char* p = base + pos_;
  size_t shared, unshared, value_size;
  p = GetVarint(p, &shared);
  p = GetVarint(p, &unshared);
  p = GetVarint(p, &value_size);
  key_.resize(shared);
  key_.append(p, unshared);
  p += unshared;
  value_ = std::string_view(p, value_size);
  pos_ = static_cast<size_t>(p + value_size - base);
  valid_ = true;
}

// The build.

namespace {

using Clock = std::chrono::steady_clock;

// A growable buffer in pages of its own (mmap, grown by mremap without a
// copy), given back to the system as soon as it is dropped. A chunk's
// buffers are megabytes that live for a moment on each thread: through the
// allocator they would raise its thresholds so far that every thread's heap
// kept tens of megabytes after the build. One thread at a time.
template <class T>
class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { Release(); }

  T* data() const { return data_; }
  size_t size() const { return size_; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }
  T& operator[](size_t i) const { return data_[i]; }

  // Throws std::bad_alloc. New elements are zero (fresh pages) or what the
  // buffer held before a shrink.
  void resize(size_t n) {
    if (n > capacity_) Grow(n);
    size_ = n;
  }
  void push_back(const T& v) {
    resize(size_ + 1);
    data_[size_ - 1] = v;
  }
  // Empties the buffer, keeping its pages for the next fill.
  void clear() { size_ = 0; }
  void Release() {
    if (data_ != nullptr) munmap(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  static_assert(std::is_trivially_copyable_v<T>);
  void Grow(size_t n) {
    const size_t page = 4096;
    size_t bytes =
        std::max({n * sizeof(T), 2 * capacity_ * sizeof(T), size_t{1} << 20});
    bytes = (bytes + page - 1) / page * page;
    void* p = data_ == nullptr
                  ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : mremap(data_, capacity_ * sizeof(T), bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = bytes / sizeof(T);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Positions per chunk: at least kMinChunkPositions, enough that a chunk's
// sort and spill pay for its hand-over; more for a large catalogue on few
// CPUs, so that the merge reads from fewer spills (a chunk of 2048 quotes
// takes some 6 MB while it is analysed, and one is in flight per thread);
// at most kMaxChunkPositions.
constexpr size_t kMinChunkPositions = 2048;
constexpr size_t kMaxChunkPositions = 8192;

size_t ChunkPositions(size_t count, size_t threads) {
  return std::clamp(count / (128 * threads), kMinChunkPositions,
                    kMaxChunkPositions);
}

// Bytes `from` to from + 7 of `key` as a big-endian number, zeros past its
// end: two of them order most pairs of keys without reading the keys, whose
// first bytes (a posting's kind, field and term) are often the same.
uint64_t KeyHead(std::string_view key, size_t from) {
  uint64_t h = 0;
  for (size_t i = from; i < from + 8; ++i) {
    h <<= 8;
    if (i < key.size()) h |= static_cast<unsigned char>(key[i]);
  }
  return h;
}

// One row of a chunk: its key and value in the chunk's bytes, as the key's
// length (4 bytes), the value's length (4 bytes), the key, the value; its
// key's first 16 bytes as two heads.
struct Record {
  uint64_t head;
  uint64_t head2;
  uint32_t offset;
  uint32_t position;
};

// Byte `byte` (0 to 15) of a record's key, as its heads hold it.
inline unsigned HeadByte(const Record& r, int byte) {
  const uint64_t h = byte < 8 ? r.head : r.head2;
  return static_cast<unsigned>(h >> (56 - 8 * (byte & 7))) & 0xFF;
}

// Sorts [first, last) by `less`, which orders records by their heads first:
// a radix sort on the heads' bytes from `byte` on (a byte all the records
// share costs one counting pass and no move), `less` itself for short
// ranges and for records whose heads are equal. `scratch` has room for
// last - first records. A posting's first bytes (kind, field) are the same
// across a chunk, and its term's bytes split the rows evenly from there.
template <class Less>
void SortRecords(Record* first, Record* last, Record* scratch, int byte,
                 const Less& less) {
  for (;;) {
    const size_t n = static_cast<size_t>(last - first);
    if (n < 64 || byte == 16) {
      std::sort(first, last, less);
      return;
    }
    size_t count[256] = {};
    for (const Record* r = first; r != last; ++r) ++count[HeadByte(*r, byte)];
    if (count[HeadByte(*first, byte)] == n) {
      ++byte;
      continue;
    }
    size_t next[256];
    size_t sum = 0;
    for (int d = 0; d < 256; ++d) {
      next[d] = sum;
      sum += count[d];
    }
    for (const Record* r = first; r != last; ++r) {
      scratch[next[HeadByte(*r, byte)]++] = *r;
    }
    std::copy(scratch, scratch + n, first);
    size_t begin = 0;
    for (int d = 0; d < 256; ++d) {
      if (count[d] > 1) {
        SortRecords(first + begin, first + begin + count[d], scratch + begin,
                    byte + 1, less);
      }
      begin += count[d];
    }
    return;
  }
}

class Chunk {
 public:
  explicit Chunk(const std::vector<uint8_t>* replaced) : replaced_(replaced) {}

  // Appends every row of `result`, the analysis of `position`. Throws
  // std::bad_alloc.
  void AddRows(uint32_t position, const AnalysisResult& result) {
    for (IndexRow* r : result.Rows) {
      auto* row = dynamic_cast<UpsideDownVoskRow*>(r);
      if (row == nullptr) continue;
      const size_t bound = 8 + row->KeySize() + row->ValueSize();
      const size_t offset = bytes_.size();
      bytes_.resize(offset + bound);
      auto* base = reinterpret_cast<uint8_t*>(bytes_.data() + offset);
      auto k = row->KeyTo(base + 8);
      auto v = k.ok() ? row->ValueTo(base + 8 + *k) : k.status();
      if (!k.ok() || !v.ok()) {
        // A row that does not encode is left out, as the writer of an
        // update would fail it; rows of this index always encode.
        bytes_.resize(offset);
        continue;
      }
      const auto key_size = static_cast<uint32_t>(*k);
      const auto value_size = static_cast<uint32_t>(*v);
      std::memcpy(base, &key_size, 4);
      std::memcpy(base + 4, &value_size, 4);
      bytes_.resize(offset + 8 + key_size + value_size);
      const std::string_view key(reinterpret_cast<char*>(base + 8), key_size);
      records_.push_back(Record{KeyHead(key, 0), KeyHead(key, 8),
                                static_cast<uint32_t>(offset), position});
    }
  }

  // Sorts the rows and writes them into `out` with the chunk's dictionary
  // rows, leaving out the rows of replaced positions; empties the chunk,
  // which keeps its buffers for the next positions.
  void SortInto(SortedSpill* out) {
    scratch_.resize(records_.size());
    SortRecords(records_.begin(), records_.end(), scratch_.begin(), 0,
                [this](const Record& a, const Record& b) {
                  if (a.head != b.head) return a.head < b.head;
                  if (a.head2 != b.head2) return a.head2 < b.head2;
                  const int c = Key(a).compare(Key(b));
                  if (c != 0) return c < 0;
                  return a.position < b.position;
                });
    // Dictionary keys in the order of their postings' groups, which is not
    // theirs (a term that another begins with has its postings after the
    // longer term's), so they are sorted on their own.
    struct Dict {
      uint32_t offset;  // of the posting key whose prefix names it
      uint32_t size;    // of 't' field term
      uint64_t count;
    };
    std::vector<Dict> dicts;
    std::string_view group;
    for (const Record& r : records_) {
      std::string_view key = Key(r);
      if (key.empty() || key[0] != static_cast<char>(RowKind::kTermFrequency)) {
        continue;
      }
      size_t end = key.find(static_cast<char>(ByteSeparator), 3);
      if (end == std::string_view::npos) end = key.size();
      std::string_view prefix = key.substr(0, end);
      if (dicts.empty() || prefix != group) {
        group = prefix;
        dicts.push_back(Dict{r.offset + 8, static_cast<uint32_t>(end), 0});
      }
      if (!Replaced(r)) ++dicts.back().count;
    }
    auto dict_term = [this](const Dict& d) {
      return std::string_view(bytes_.data() + d.offset + 1, d.size - 1);
    };
    std::sort(dicts.begin(), dicts.end(), [&](const Dict& a, const Dict& b) {
      return dict_term(a) < dict_term(b);
    });

    std::string key_buf;
    char value_buf[DictionaryRowMaxValueSize];
    DictionaryRow counted;
    auto write_dicts = [&] {
      for (const Dict& d : dicts) {
        key_buf.assign(1, static_cast<char>(RowKind::kDictionary));
        key_buf.append(dict_term(d));
        counted.count = d.count;
        auto n = counted.ValueTo(reinterpret_cast<uint8_t*>(value_buf));
        out->Add(key_buf, std::string_view(value_buf, n.ok() ? *n : 0));
      }
      dicts.clear();
    };
    bool dicts_written = false;
    for (const Record& r : records_) {
      std::string_view key = Key(r);
      if (!dicts_written && !key.empty() &&
          static_cast<unsigned char>(key[0]) >
              static_cast<unsigned char>(RowKind::kDictionary)) {
        write_dicts();
        dicts_written = true;
      }
      if (Replaced(r) && OfDocument(key)) continue;
      out->Add(key, Value(r));
    }
    if (!dicts_written) write_dicts();
    out->Finish();
    records_.clear();
    scratch_.clear();
    bytes_.clear();
  }

 private:
  std::string_view Key(const Record& r) const {
    uint32_t size;
    std::memcpy(&size, bytes_.data() + r.offset, 4);
    return std::string_view(bytes_.data() + r.offset + 8, size);
  }
  std::string_view Value(const Record& r) const {
    uint32_t key_size, value_size;
    std::memcpy(&key_size, bytes_.data() + r.offset, 4);
    std::memcpy(&value_size, bytes_.data() + r.offset + 4, 4);
    return std::string_view(bytes_.data() + r.offset + 8 + key_size,
                            value_size);
  }
  bool Replaced(const Record& r) const { return (*replaced_)[r.position] != 0; }
  // Whether a row belongs to its document, and goes when a later document of
  // the same id replaces it: postings, stored values, the back-index row. A
  // field row stays, as the update that wrote it left it.
  static bool OfDocument(std::string_view key) {
    const char kind = key.empty() ? 0 : key[0];
    return kind == static_cast<char>(RowKind::kTermFrequency) ||
           kind == static_cast<char>(RowKind::kStored) ||
           kind == static_cast<char>(RowKind::kBackIndex);
  }

  const std::vector<uint8_t>* replaced_;
  PageBuffer<char> bytes_;
  PageBuffer<Record> records_;
  PageBuffer<Record> scratch_;  // the radix sort's
};

// Chunks whose buffers are kept from one task to the next (at most one per
// thread), so that the pages of a chunk are faulted in once per thread
// rather than once per chunk. Thread-safe.
class ChunkPool {
 public:
  explicit ChunkPool(const std::vector<uint8_t>* replaced)
      : replaced_(replaced) {}

  // Throws std::bad_alloc.
  std::unique_ptr<Chunk> Take() {
    {
      sync::MutexLock lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<Chunk> c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    return std::make_unique<Chunk>(replaced_);
  }
  // Requires: `c` is empty.
  void Give(std::unique_ptr<Chunk> c) {
    sync::MutexLock lock(mu_);
    try {
      free_.push_back(std::move(c));
    } catch (const std::bad_alloc&) {
      // Dropped instead of kept.
    }
  }

 private:
  const std::vector<uint8_t>* replaced_;
  sync::Mutex mu_;
  std::vector<std::unique_ptr<Chunk>> free_ GUARDED_BY(mu_);
};

// What one chunk leaves for the merge.
struct ChunkOutput {
  // The back-index and stored rows, a third of a chunk's bytes, wait for
  // the merge packed.
  SortedSpill spill{&IsSeldomRead};
  // Positions refused, with their outcome, ascending.
  std::vector<std::pair<size_t, errors::Status>> refused;
  // Documents naming a field not known when the chunk ran, kept for the
  // calling thread, ascending.
  std::vector<std::pair<size_t, std::unique_ptr<document::Document>>> deferred;
  // A refused position whose id is writable: the replacements found from
  // the ids may then be wrong, and the build gives way to the updates.
  bool refused_writable_id = false;
  uint64_t updates = 0;
  uint64_t plain_text_bytes = 0;
  uint64_t analysis_ns = 0;
};

// Whether every field the document names has an index already.
bool FieldsKnown(FieldCache& cache, const document::Document& d) {
  for (const auto& f : d.Fields) {
    if (!cache.FieldNamed(f->Name(), false).second) return false;
  }
  for (const auto& f : d.CompositeFields) {
    if (!cache.FieldNamed(f->Name(), false).second) return false;
  }
  return true;
}

// Marks in `replaced` every position whose id a later position repeats, and
// answers the number of distinct writable ids: the documents the build
// leaves. Ids are grouped by sorting their hashes; equal hashes compare the
// ids themselves.
uint64_t FindReplaced(size_t count, const Index::IdSource& ids,
                      std::vector<uint8_t>* replaced) {
  replaced->assign(count, 0);
  std::vector<std::pair<uint64_t, uint32_t>> hashes;
  hashes.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    std::string_view id = ids(n);
    if (!CheckWritableID(id).ok()) continue;
    hashes.emplace_back(std::hash<std::string_view>()(id),
                        static_cast<uint32_t>(n));
  }
  uint64_t documents = hashes.size();
  std::sort(hashes.begin(), hashes.end());
  for (size_t i = 0; i < hashes.size();) {
    size_t j = i + 1;
    while (j < hashes.size() && hashes[j].first == hashes[i].first) ++j;
    // Positions ascend within a run of equal hashes: every one but the last
    // of each id is replaced.
    for (size_t a = i; a < j; ++a) {
      std::string_view id = ids(hashes[a].second);
      for (size_t b = a + 1; b < j; ++b) {
        if (ids(hashes[b].second) == id) {
          (*replaced)[hashes[a].second] = 1;
          --documents;
          break;
        }
      }
    }
    i = j;
  }
  return documents;
}

// The first positions form a chunk of their own, analysed before the others:
// the fields they name get their indexes first, as in position order, and
// the later chunks, run at once, mostly find every field known. Small, so
// that the other threads do not wait long.
constexpr size_t kFirstChunkPositions = 64;

// The positions of chunk `t`, the later chunks of `size` positions.
std::pair<size_t, size_t> ChunkRange(size_t t, size_t count, size_t size) {
  if (t == 0) return {0, std::min(count, kFirstChunkPositions)};
  const size_t begin = kFirstChunkPositions + (t - 1) * size;
  return {begin, std::min(count, begin + size)};
}

size_t ChunkCount(size_t count, size_t size) {
  if (count <= kFirstChunkPositions) return count == 0 ? 0 : 1;
  return 1 + (count - kFirstChunkPositions + size - 1) / size;
}

// The readers of a merge in a tournament of losers: the winner (the reader
// on the least key, the earlier reader on a tie; exhausted readers lose to
// all) is found in one comparison per level, where a heap takes two.
class ReaderTournament {
 public:
  explicit ReaderTournament(std::vector<SortedSpill::Reader>* readers)
      : readers_(*readers),
        k_(readers->size()),
        heads_(k_),
        losers_(std::max<size_t>(k_, 1)) {
    for (size_t r = 0; r < k_; ++r) Refresh(r);
    if (k_ == 0) return;
    // Winners of each node bottom-up (the leaf of reader r is node k + r),
    // the loser of each match kept at its node.
    std::vector<size_t> winners(2 * k_);
    for (size_t r = 0; r < k_; ++r) winners[k_ + r] = r;
    for (size_t node = k_ - 1; node >= 1; --node) {
      const size_t a = winners[2 * node], b = winners[2 * node + 1];
      const bool a_first = Before(a, b);
      winners[node] = a_first ? a : b;
      losers_[node] = a_first ? b : a;
    }
    losers_[0] = k_ == 1 ? 0 : winners[1];
  }

  // Whether any reader has an entry left.
  bool Valid() const { return k_ > 0 && readers_[losers_[0]].Valid(); }
  // The reader on the least key. Requires: Valid().
  SortedSpill::Reader& top() { return readers_[losers_[0]]; }
  // Moves the top reader on and replays its path. Requires: Valid().
  void Next() {
    size_t winner = losers_[0];
    readers_[winner].Next();
    Refresh(winner);
    for (size_t node = (winner + k_) / 2; node >= 1; node /= 2) {
      if (Before(losers_[node], winner)) std::swap(losers_[node], winner);
    }
    losers_[0] = winner;
  }

 private:
  struct Heads {
    uint64_t head = 0;
    uint64_t head2 = 0;
  };
  void Refresh(size_t r) {
    if (!readers_[r].Valid()) return;
    const std::string_view key = readers_[r].key();
    heads_[r] = Heads{KeyHead(key, 0), KeyHead(key, 8)};
  }
  bool Before(size_t a, size_t b) const {
    const bool va = readers_[a].Valid(), vb = readers_[b].Valid();
    if (!va || !vb) return va || (!vb && a < b);
    if (heads_[a].head != heads_[b].head)
      return heads_[a].head < heads_[b].head;
    if (heads_[a].head2 != heads_[b].head2)
      return heads_[a].head2 < heads_[b].head2;
    const int c = readers_[a].key().compare(readers_[b].key());
    return c != 0 ? c < 0 : a < b;
  }

  std::vector<SortedSpill::Reader>& readers_;
  const size_t k_;
  std::vector<Heads> heads_;
  // losers_[node] for the internal nodes 1 to k - 1; losers_[0] the winner.
  std::vector<size_t> losers_;
};

// The keys that cut the spills' entries into at most `parts` key ranges of
// about the same work, ascending, from the segments' first keys.
std::vector<std::string> PartBounds(const std::vector<SortedSpill*>& spills,
                                    size_t parts) {
  std::vector<std::string> bounds;
  if (parts <= 1) return bounds;
  std::vector<std::pair<std::string_view, size_t>> starts;  // key, bytes
  size_t total = 0;
  for (SortedSpill* s : spills) {
    const std::vector<std::string>& firsts = s->first_keys();
    for (size_t i = 0; i < firsts.size(); ++i) {
      starts.emplace_back(firsts[i], s->segment_work(i));
      total += s->segment_work(i);
    }
  }
  std::sort(starts.begin(), starts.end());
  size_t seen = 0;
  for (const auto& [key, bytes] : starts) {
    const size_t want = total / parts * (bounds.size() + 1);
    if (seen >= want && bounds.size() + 1 < parts &&
        (bounds.empty() ? !key.empty()
                        : std::string_view(bounds.back()) < key)) {
      bounds.emplace_back(key);
    }
    seen += bytes;
  }
  return bounds;
}

// Merges the entries of the spills from `from` on and below `to` (to the
// end without it); see MergeSpills below.
void MergeRange(const std::vector<SortedSpill*>& spills, std::string_view from,
                std::optional<std::string_view> to, store::KVSortedSink& sink) {
  std::vector<SortedSpill::Reader> readers;
  readers.reserve(spills.size());
  // One range among several: each reader gives its pages back as it goes.
  const bool give_back = !from.empty() || to.has_value();
  for (SortedSpill* s : spills) readers.emplace_back(s, from, to, give_back);
  ReaderTournament merge(&readers);
  std::string key;
  DictionaryRow counted;
  char value_buf[DictionaryRowMaxValueSize];
  while (merge.Valid()) {
    key.assign(merge.top().key());
    if (key[0] == static_cast<char>(RowKind::kDictionary)) {
      uint64_t sum = 0;
      while (merge.Valid() && merge.top().key() == key) {
        auto c = dictionaryRowParseV(merge.top().value());
        if (c.ok()) sum += *c;
        merge.Next();
      }
      counted.count = sum;
      auto n = counted.ValueTo(reinterpret_cast<uint8_t*>(value_buf));
      sink.Add(key, std::string_view(value_buf, n.ok() ? *n : 0));
      continue;
    }
    // Added before the reader moves on, so its value is read in place.
    sink.Add(key, merge.top().value());
    merge.Next();
    // No other key repeats across spills: each id's rows come from one
    // position, and each field row from the position that named the field.
    while (merge.Valid() && merge.top().key() == key) merge.Next();
  }
}

// Writes the field row of every field the cache knows and the store lacks.
errors::Status WriteMissingFieldRows(store::KVStore& store,
                                     FieldCache& fields) {
  auto reader = store.Reader();
  if (!reader.ok()) return reader.status();
  std::vector<bool> present;
  {
    std::unique_ptr<store::KVIterator> it =
        (*reader)->PrefixIterator(std::string_view("f"));
    for (; it->Valid(); it->Next()) {
      auto row = NewFieldRowKV(it->Key(), it->Value());
      if (!row.ok()) continue;
      if (present.size() <= row->index) present.resize(row->index + 1u, false);
      present[row->index] = true;
    }
    (void)it->Close();
  }
  TROVIX_RETURN_IF_ERROR((*reader)->Close());
  auto writer = store.Writer();
  if (!writer.ok()) return writer.status();
  std::unique_ptr<store::KVBatch> batch = (*writer)->NewBatch();
  const std::vector<std::string> names = fields.Names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (i < present.size() && present[i]) continue;
    // Names() answers "" for a slot never handed out as for a field named
    // "": only a name that the cache gives this index is a field.
    auto [index, known] = fields.FieldNamed(names[i], false);
    if (!known || index != i) continue;
    FieldRow row = NewFieldRow(static_cast<uint16_t>(i), names[i]);
    batch->Set(row.Key(), row.Value());
  }
  errors::Status err = (*writer)->ExecuteBatch(batch.get());
  (void)batch->Close();
  errors::Status close_err = (*writer)->Close();
  return err.ok() ? close_err : err;
}

}  // namespace

errors::Status UpsideDownVosk::UpdateInOrder(size_t count, const IdSource& ids,
                                             const DocumentSource& source,
                                             const UpdateOutcome& outcome) {
  if (store_ == nullptr)
    return Index::UpdateInOrder(count, ids, source, outcome);
  auto* loader = dynamic_cast<store::KVStoreBulkLoad*>(store_.get());
  sync::MutexLock write_lock(writeMutex_);
  // The rows the store holds already (the version row, internal values,
  // fields), which the build keeps; it applies only while no document has
  // rows.
  SortedSpill kept;
  bool empty = true;
  try {
    auto reader = store_->Reader();
    if (!reader.ok()) return reader.status();
    auto it = (*reader)->RangeIterator(std::nullopt, std::nullopt);
    for (; it->Valid(); it->Next()) {
      const char kind = it->Key().empty() ? 0 : it->Key()[0];
      if (kind == static_cast<char>(RowKind::kBackIndex) ||
          kind == static_cast<char>(RowKind::kTermFrequency) ||
          kind == static_cast<char>(RowKind::kStored) ||
          kind == static_cast<char>(RowKind::kDictionary)) {
        empty = false;
        break;
      }
      kept.Add(it->Key(), it->Value());
    }
    (void)it->Close();
    (void)(*reader)->Close();
  } catch (const std::bad_alloc&) {
    return errors::New("cannot build the index: out of memory");
  }
  if (loader == nullptr || !empty || docCount() != 0 || count == 0) {
    write_lock.Unlock();
    return Index::UpdateInOrder(count, ids, source, outcome);
  }

  const Clock::time_point start = Clock::now();
  // The chunks run where the index's analysis does: on its queue's
  // executor, and never on more threads than the process may run on now
  // (an executor of a given size, or one made before the affinity
  // narrowed, would have its workers compete with this thread); without a
  // queue, on this thread alone.
  sync::Executor& executor = analysisQueue_ != nullptr
                                 ? analysisQueue_->executor()
                                 : sync::Executor::Shared();
  const size_t threads = analysisQueue_ != nullptr
                             ? static_cast<size_t>(std::min(
                                   executor.parallelism(), sync::UsableCpus()))
                             : 1;
  const size_t chunk_positions = ChunkPositions(count, threads);
  const size_t tasks = ChunkCount(count, chunk_positions);
  std::vector<ChunkOutput> outputs;
  std::vector<uint8_t> replaced;
  uint64_t documents = 0;
  errors::Status failed;
  bool give_way = false;
  try {
    documents = FindReplaced(count, ids, &replaced);
    outputs.resize(tasks);
    ChunkPool chunks(&replaced);
    auto run_chunk = [&](size_t t) {
      ChunkOutput& out = outputs[t];
      std::unique_ptr<Chunk> held = chunks.Take();
      Chunk& chunk = *held;
      const auto [begin, end] = ChunkRange(t, count, chunk_positions);
      const Clock::time_point analysis_start = Clock::now();
      for (size_t n = begin; n < end; ++n) {
        OrderedDocument d = source(n);
        if (d.err.ok() && d.doc == nullptr) {
          d.err = errors::New("document source gave no document");
        }
        if (d.err.ok()) d.err = CheckWritableID(d.doc->ID);
        if (d.err.ok() && d.doc->ID != ids(n)) {
          d.err = errors::New("document source gave a document of another id");
        }
        if (!d.err.ok()) {
          if (CheckWritableID(ids(n)).ok()) out.refused_writable_id = true;
          out.refused.emplace_back(n, std::move(d.err));
          continue;
        }
        if (t > 0 && !FieldsKnown(fieldCache_, *d.doc)) {
          out.deferred.emplace_back(n, std::move(d.doc));
          continue;
        }
        std::unique_ptr<AnalysisResult> result = AnalyzeRows(*d.doc);
        chunk.AddRows(static_cast<uint32_t>(n), *result);
        ++out.updates;
        out.plain_text_bytes += d.doc->NumPlainTextBytes();
      }
      out.analysis_ns = NanosSince(analysis_start);
      chunk.SortInto(&out.spill);
      chunks.Give(std::move(held));
    };
    run_chunk(0);
    // A chunk that throws (memory running out) ends the loop and its
    // exception comes back here.
    executor.ParallelFor(
        tasks - 1, [&](size_t t) { run_chunk(t + 1); }, threads);
    for (const ChunkOutput& out : outputs) {
      give_way = give_way || out.refused_writable_id;
    }
    if (failed.ok() && !give_way) {
      // Documents set aside, in position order, on this thread.
      ChunkOutput late;
      Chunk chunk(&replaced);
      for (ChunkOutput& out : outputs) {
        for (auto& [n, doc] : out.deferred) {
          std::unique_ptr<AnalysisResult> result = AnalyzeRows(*doc);
          chunk.AddRows(static_cast<uint32_t>(n), *result);
          ++late.updates;
          late.plain_text_bytes += doc->NumPlainTextBytes();
        }
        out.deferred.clear();
      }
      chunk.SortInto(&late.spill);
      outputs.push_back(std::move(late));
    }
  } catch (const std::bad_alloc&) {
    failed = errors::New("out of memory");
  } catch (const std::exception& e) {
    failed = errors::New(e.what());
  }
  if (!failed.ok()) return errors::Wrap(failed, "cannot build the index: ");
  if (give_way) {
    // A document of a writable id could not be made, so an earlier position
    // of that id may stand after all: the positions go through Update. The
    // fields the chunks met have their indexes already, as those updates
    // would have given them, but no row: they are written afterwards.
    outputs.clear();
    kept = SortedSpill();
    write_lock.Unlock();
    errors::Status st = Index::UpdateInOrder(count, ids, source, outcome);
    if (!st.ok()) return st;
    sync::MutexLock lock(writeMutex_);
    return WriteMissingFieldRows(*store_, fieldCache_);
  }

  // No key filter: the store is this one run, which a lookup searches
  // anyway, and nearly every key the index looks up is present, so that a
  // filter would only add its memory and a cache miss to each lookup.
  const size_t expected = 0;
  std::vector<SortedSpill*> spills;
  spills.push_back(&kept);
  for (ChunkOutput& out : outputs) spills.push_back(&out.spill);
  errors::Status loaded;
  try {
    // The spills (the store's rows first, then the chunks' in order) are
    // merged in key order, in as many key ranges at once as the chunks ran
    // on threads: the counts of one dictionary key are summed, and of any
    // other key that several spills hold the first one's entry is kept.
    const std::vector<std::string> bounds = PartBounds(spills, threads);
    executor.ParallelFor(
        spills.size(), [&](size_t i) { spills[i]->SplitAt(bounds); }, threads);
    loaded = loader->ReplaceSorted(
        expected, bounds.size() + 1,
        [&](size_t part, store::KVSortedSink& sink) {
          MergeRange(spills, part == 0 ? std::string_view() : bounds[part - 1],
                     part < bounds.size()
                         ? std::optional<std::string_view>(bounds[part])
                         : std::nullopt,
                     sink);
        });
  } catch (const std::bad_alloc&) {
    loaded = errors::New("out of memory");
  }
  if (!loaded.ok()) return errors::Wrap(loaded, "cannot build the index: ");

  uint64_t updates = 0, plain_text_bytes = 0, analysis_ns = 0;
  for (const ChunkOutput& out : outputs) {
    updates += out.updates;
    plain_text_bytes += out.plain_text_bytes;
    analysis_ns += out.analysis_ns;
  }
  {
    sync::WriterLock lock(m_);
    docCount_ = documents;
  }
  stats_.updates.fetch_add(updates);
  stats_.numPlainTextBytesIndexed.fetch_add(plain_text_bytes);
  stats_.analysisTime.fetch_add(analysis_ns);
  stats_.indexTime.fetch_add(NanosSince(start));
  write_lock.Unlock();

  // Outcomes, in position order: the refused positions' errors, success
  // for every other.
  size_t n = 0;
  for (ChunkOutput& out : outputs) {
    for (auto& [position, err] : out.refused) {
      for (; n < position; ++n) outcome(n, errors::Status());
      outcome(n++, std::move(err));
    }
  }
  for (; n < count; ++n) outcome(n, errors::Status());
  return errors::Status();
}

}  // namespace trovix::index::upsidedown
