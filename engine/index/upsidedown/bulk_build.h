// The piece of the bulk build (UpsideDownVosk::UpdateInOrder) that stands
// on its own: the compact sorted spill that carries a chunk's rows to the
// final merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovix::index::upsidedown {

// Entries in ascending key order, stored with the key bytes each shares with
// the one before (a segment begins with a whole key), in segments of about
// kSegmentBytes that readers free as they pass them: the rows of one chunk
// on their way into the store, so that a merge of many spills holds little
// more than their sum. Written by one thread at a time; read as the Reader
// says.
class SortedSpill {
 public:
  static constexpr size_t kSegmentBytes = 256 << 10;
  // The segments of packed keys: smaller, since a reader holds the one it
  // is in plain.
  static constexpr size_t kPackedSegmentBytes = 64 << 10;

  // Keys that `packed` answers true for (a function of the first byte) go
  // in segments of their own, compressed once full and inflated one at a
  // time as the spill is read: the rows that are large and few per
  // document, so that the spills waiting for the merge take less memory.
  using PackedKinds = bool (*)(char first_byte);
  explicit SortedSpill(PackedKinds packed = nullptr) : packed_(packed) {}
  SortedSpill(SortedSpill&&) = default;
  SortedSpill& operator=(SortedSpill&&) = default;

  // Requires: `key` not below the key added before. May throw
  // std::bad_alloc.
  void Add(std::string_view key, std::string_view value);
  size_t entries() const { return entries_; }
  // Bytes the segments take.
  size_t bytes() const;
  // Closes the last segment (gives back what it has to spare, packs it),
  // once nothing more is added. May throw std::bad_alloc.
  void Finish();

  // Cuts the segment that holds keys on both sides of a bound in two, for
  // each of `bounds`, so that one Reader per key range (part 0 below
  // bounds[0], part p from bounds[p - 1] to below bounds[p], the last from
  // the last bound on) reads segments of its own. Requires: no reader has
  // begun. May throw std::bad_alloc.
  void SplitAt(const std::vector<std::string>& bounds);
  // The first key of each segment (a segment begins with a whole key).
  const std::vector<std::string>& first_keys() const { return first_keys_; }
  // The work of merging segment `i`, in bytes: those of its entries, twice
  // for a packed one, whose rows are inflated and packed again. Requires:
  // no reader has begun.
  size_t segment_work(size_t i) const {
    const Segment& s = segments_[i];
    return s.plain_size != 0 ? 2 * s.plain_size : s.size;
  }

  // Walks a spill in key order from its first entry at or above `from` to
  // the last below `to` (to the end without it), freeing each segment once
  // past it, and with `give_back` the pages of a segment behind it as it
  // goes (when many readers of one spill run at once, the segments they
  // stand in add up). Requires: no segment holds keys on both sides of
  // `from` or of `to` (SplitAt, or no range). Readers of distinct ranges of
  // one spill may run at once; the spill is spent once they are done. `to`
  // must outlive the reader. May throw std::bad_alloc (inflating a packed
  // segment).
  class Reader {
   public:
    explicit Reader(SortedSpill* spill)
        : Reader(spill, std::string_view(), std::nullopt, false) {}
    Reader(SortedSpill* spill, std::string_view from,
           std::optional<std::string_view> to, bool give_back);
    bool Valid() const { return valid_; }
    // Requires: Valid(). The key and the value live until Next.
    std::string_view key() const { return key_; }
    std::string_view value() const { return value_; }
    // May throw std::bad_alloc (inflating a packed segment).
    void Next();

   private:
    // Frees the segment passed and enters the next one; false past the
    // last or once the next one begins at or above `to`.
    bool EnterNext();

    SortedSpill* spill_;
    std::optional<std::string_view> to_;
    bool give_back_;
    // Bytes of a mapped segment given back behind the reader at a time.
    static constexpr size_t kGiveBackBytes = 32 << 10;

    size_t segment_ = 0;          // the next segment to enter
    bool entered_ = false;        // whether segment_ - 1 is this reader's
    bool mapped_ = false;         // whether it is read in its own pages
    size_t given_back_ = 0;       // bytes of it given back to the system
    const char* base_ = nullptr;  // of the segment being read
    size_t limit_ = 0;            // its bytes
    size_t pos_ = 0;
    // The plain form of the packed segment being read, reused.
    std::unique_ptr<char[]> plain_;
    size_t plain_capacity_ = 0;
    std::string key_;
    std::string_view value_;
    bool valid_ = false;
  };

 private:
  // Pages of their own (mmap), given back to the system when dropped: the
  // spills are written on several threads and freed on one, which would
  // leave each thread's heap holding its share.
  struct Segment {
    Segment() = default;
    // Throws std::bad_alloc.
    explicit Segment(size_t capacity);
    Segment(Segment&& other) noexcept { *this = std::move(other); }
    Segment& operator=(Segment&& other) noexcept;
    ~Segment();
    // Gives back the pages past `size`.
    void Shrink();
    // Writes the plain entries of a packed segment to `out`, which has room
    // for plain_size bytes.
    void InflateInto(char* out) const;

    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    size_t plain_size = 0;  // of its entries when `data` holds them packed
  };
  // Closes the last segment: gives back its spare pages, and packs it when
  // it holds packed keys and that saves an eighth or more.
  void CloseSegment();

  PackedKinds packed_;
  bool open_packed_ = false;  // whether the last segment holds packed keys
  std::vector<Segment> segments_;
  std::vector<std::string> first_keys_;  // of each segment
  std::string last_key_;
  size_t entries_ = 0;
};

}  // namespace trovix::index::upsidedown
