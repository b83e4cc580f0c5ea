// The pieces of the bulk build (UpsideDownVosk::UpdateInOrder) that stand
// on their own: how many CPUs it may use, and the compact sorted spill that
// carries a chunk's rows to the final merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trovix::index::upsidedown {

// The CPUs the process may run on (its affinity mask), at least 1.
size_t UsableCpus();

// Entries in ascending key order, stored with the key bytes each shares with
// the one before, in segments of about kSegmentBytes that a reader frees as
// it passes them: the rows of one chunk on their way into the store, so that
// a merge of many spills holds little more than their sum. One thread at a
// time.
class SortedSpill {
 public:
  static constexpr size_t kSegmentBytes = 256 << 10;

  // Requires: `key` not below the key added before. May throw
  // std::bad_alloc.
  void Add(std::string_view key, std::string_view value);
  size_t entries() const { return entries_; }
  // Bytes the segments take.
  size_t bytes() const;
  // Gives back what the last segment has to spare, once nothing more is
  // added. May throw std::bad_alloc.
  void Finish();

  // Walks a spill from its first entry, freeing each segment once past it;
  // the spill is spent afterwards.
  class Reader {
   public:
    explicit Reader(SortedSpill* spill) : spill_(spill) { Next(); }
    bool Valid() const { return valid_; }
    // Requires: Valid(). The key lives until Next, the value as long as
    // its segment (until Next moves past it).
    std::string_view key() const { return key_; }
    std::string_view value() const { return value_; }
    void Next();

   private:
    SortedSpill* spill_;
    size_t segment_ = 0;
    size_t pos_ = 0;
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

    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
  };
  std::vector<Segment> segments_;
  std::string last_key_;
  size_t entries_ = 0;
};

}  // namespace trovix::index::upsidedown
