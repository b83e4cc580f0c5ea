/*
 * Builds and merges term statistics in storage carved from chunks that each map owns.
 * TokenFrequency sizes an index for the whole stream, sends each token through Lookup and Insert,
 * then fills one reference-counted block of locations and gives each term a slice of a pointer
 * array. MergeAll copies keys and location pointers from another map and takes references on its
 * location blocks, so the records last as long as some map holds them. Nothing in a chunk is freed
 * singly: outgrown arrays stay until Release, and entries keep their address while entries_ and
 * slots_ are replaced.
 */
#include "engine/analysis/freq.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

namespace trovix::analysis {
namespace {

constexpr size_t kNoEntry = ~size_t{0};
// Every record of a map's blocks is 8-byte aligned.
constexpr size_t kAlign = 8;
constexpr size_t kMinChunk = 512;
constexpr size_t kMinEntries = 8;

// Works because kAlign is a power of two: 13 becomes 20 & ~7 = 16, while 0 and 8 stay as they are.
constexpr size_t RoundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// The smallest power of two that holds `n` entries at most half full.
size_t SlotCount(size_t n) {
  // 8 entries get 16 slots and 9 get 32. Lookup relies on the spare slots: its probe for an absent
  // term ends only at an empty one.
  size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  return slots;
}

// memcpy allows reading at any alignment. The word has the machine's byte order, so hashes may
// differ between platforms and are only meaningful in memory.
inline uint64_t Load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// Widened to 64 bits so that the caller can shift the second word left by 32.
inline uint64_t Load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// A fast hash for short byte strings (terms are mostly under 16 bytes): the
// length and the bytes, eight at a time with the tail read as overlapping
// words, through multiply-xorshift mixing. The low bits pick a slot, the
// high 32 bits are kept in it to skip most key comparisons.
inline uint64_t HashTerm(std::string_view term) {
  const char* p = term.data();
  size_t n = term.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  // Stops with 1 to 8 bytes left for any non-empty term, so the tail code covers a full last word
  // as well.
  while (n > 8) {
    h = (h ^ Load64(p)) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  uint64_t w;
  if (n >= 4) {
    // The two words overlap below 8 bytes: with n = 6 they cover bytes 0-3 and 2-5, without
    // reading past the term.
    w = Load32(p) | (Load32(p + n - 4) << 32);
  } else if (n > 0) {
    // For n = 1 the same byte is read three times, for n = 2 the second byte twice. "a" and "aa"
    // thus give the same w, and only the length mixed into the seed tells them apart. The unsigned
    // casts prevent sign extension.
    w = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
        static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
        static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
  } else {
    w = 0;
  }
  h = (h ^ w) * 0x94D049BB133111EBull;
  h ^= h >> 32;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

}  // namespace

// A block of map storage; the records follow the header.
struct TokenFrequencies::Chunk {
  Chunk* next;
  // Usable bytes after the header, not counting the header itself; Allocate doubles this figure
  // for the next chunk.
  size_t size;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};
// The size estimates multiply the entry size by a count without rounding, which matches what
// Allocate consumes only while this holds.
static_assert(sizeof(TokenFrequencies::value_type) % kAlign == 0);

// The locations of one TokenFrequency call and the array positions they
// share, in one allocation: this header, `count` records, `positions`
// integers. Shared by every map that merged them; freed with the last.
struct TokenFrequencies::LocationBlock {
  // Starts at 0; each AddBlock adds one and each Unref takes one away. The counter is not atomic,
  // so maps that share a block must not be merged or destroyed concurrently.
  size_t refs;
  size_t count;
  size_t positions;

  TokenLocation* locations() {
    return reinterpret_cast<TokenLocation*>(this + 1);
  }
  uint64_t* array_positions() {
    return reinterpret_cast<uint64_t*>(locations() + count);
  }

  static LocationBlock* New(size_t count, std::span<const uint64_t> positions) {
    static_assert(sizeof(LocationBlock) % alignof(TokenLocation) == 0);
    void* memory =
        ::operator new(sizeof(LocationBlock) + count * sizeof(TokenLocation) +
                       positions.size() * sizeof(uint64_t));
    auto* block = new (memory) LocationBlock{0, count, positions.size()};
    TokenLocation* l = block->locations();
    // The memory is raw and Field is a std::string, so each record has to be constructed before
    // use; Unref runs the matching destructors by hand.
    for (size_t i = 0; i < count; ++i) new (l + i) TokenLocation();
    // An empty span may have a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!positions.empty()) {
      std::memcpy(block->array_positions(), positions.data(),
                  positions.size() * sizeof(uint64_t));
    }
    return block;
  }

  static void Unref(LocationBlock* block) {
    if (--block->refs != 0) return;
    TokenLocation* l = block->locations();
    for (size_t i = 0; i < block->count; ++i) l[i].~TokenLocation();
    block->~LocationBlock();
    ::operator delete(block);
  }
};

struct TokenFrequencies::BlockRef {
  // One node stands for one counted reference. A block merged in twice appears in the list twice,
  // and Release drops both.
  LocationBlock* block;
  BlockRef* next;
};

size_t TokenLocation::Size() const {
  return sizeof(TokenLocation) + Field.size() +
         ArrayPositions.size() * sizeof(uint64_t);
}

size_t TokenFreq::Size() const {
  size_t size = sizeof(TokenFreq) + Term.size() +
                Locations.capacity() * sizeof(TokenLocation*);
  for (const TokenLocation* l : Locations) size += l->Size();
  return size;
}

TokenFrequencies::~TokenFrequencies() { Release(); }

// Only pointers and counters move; the chunks stay in place, so entries keep their addresses. The
// source is left like a default-constructed map and can be used again.
TokenFrequencies::TokenFrequencies(TokenFrequencies&& other) noexcept
    : chunks_(std::exchange(other.chunks_, nullptr)),
      free_(std::exchange(other.free_, nullptr)),
      limit_(std::exchange(other.limit_, nullptr)),
      entries_(std::exchange(other.entries_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      entry_capacity_(std::exchange(other.entry_capacity_, 0)),
      slots_(std::exchange(other.slots_, nullptr)),
      slot_mask_(std::exchange(other.slot_mask_, 0)),
      key_bytes_(std::exchange(other.key_bytes_, 0)),
      location_refs_(std::exchange(other.location_refs_, 0)),
      blocks_(std::exchange(other.blocks_, nullptr)) {}

TokenFrequencies& TokenFrequencies::operator=(
    TokenFrequencies&& other) noexcept {
  // Without this check a self-move would release the storage it is about to take over.
  if (this != &other) {
    Release();
    chunks_ = std::exchange(other.chunks_, nullptr);
    free_ = std::exchange(other.free_, nullptr);
    limit_ = std::exchange(other.limit_, nullptr);
    entries_ = std::exchange(other.entries_, nullptr);
    size_ = std::exchange(other.size_, 0);
    entry_capacity_ = std::exchange(other.entry_capacity_, 0);
    slots_ = std::exchange(other.slots_, nullptr);
    slot_mask_ = std::exchange(other.slot_mask_, 0);
    key_bytes_ = std::exchange(other.key_bytes_, 0);
    location_refs_ = std::exchange(other.location_refs_, 0);
    blocks_ = std::exchange(other.blocks_, nullptr);
  }
  return *this;
}

// Entries get no destructor calls, since they hold only views, raw pointers and integers. A member
// that owns memory would leak here. All fields return to their initial values, so the map can be
// reused or released again.
void TokenFrequencies::Release() {
  // The references live in the chunks: drop them before freeing those.
  for (BlockRef* r = blocks_; r != nullptr; r = r->next) {
    LocationBlock::Unref(r->block);
  }
  blocks_ = nullptr;
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    ::operator delete(chunks_);
    chunks_ = next;
  }
  free_ = limit_ = nullptr;
  entries_ = nullptr;
  slots_ = nullptr;
  size_ = entry_capacity_ = slot_mask_ = key_bytes_ = location_refs_ = 0;
}

// Hands out the next rounded-up bytes of the newest chunk. When they do not fit, a new chunk is
// started and the old tail stays unused. For example, 24 bytes that no longer fit after a 512-byte
// chunk lead to one of 1024.
void* TokenFrequencies::Allocate(size_t bytes, size_t reserve) {
  bytes = RoundUp(bytes);
  if (static_cast<size_t>(limit_ - free_) < bytes) {
    // Blocks grow geometrically, so a map that keeps growing makes few.
    const size_t last = chunks_ != nullptr ? chunks_->size : 0;
    const size_t size =
        std::max({bytes + RoundUp(reserve), 2 * last, kMinChunk});
    auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + size));
    chunk->next = chunks_;
    chunk->size = size;
    chunks_ = chunk;
    free_ = chunk->data();
    limit_ = free_ + size;
  }
  char* p = free_;
  free_ += bytes;
  return p;
}

// Rebuilds the index rather than extending it: the entry pointers are copied, and every key is
// hashed again because the slot depends on the new mask. Pointers to entries survive this, but
// iterators do not, as they point into the replaced array.
void TokenFrequencies::Reserve(size_t terms, size_t extra) {
  const size_t capacity = std::max(terms, kMinEntries);
  const size_t slots = SlotCount(capacity);
  value_type** entries = AllocateArray<value_type*>(
      capacity, RoundUp(slots * sizeof(Slot)) + extra);
  if (size_ > 0) std::memcpy(entries, entries_, size_ * sizeof(value_type*));
  entries_ = entries;
  entry_capacity_ = capacity;
  slots_ = AllocateArray<Slot>(slots);
  // Chunk memory is uninitialised, and an entry number of 0 is what marks a slot as empty.
  std::memset(slots_, 0, slots * sizeof(Slot));
  slot_mask_ = slots - 1;
  for (size_t e = 0; e < size_; ++e) {
    const uint64_t h = HashTerm(entries_[e]->first);
    size_t i = h & slot_mask_;
    while (slots_[i].entry != 0) i = (i + 1) & slot_mask_;
    slots_[i] =
        Slot{static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(e + 1)};
  }
}

void TokenFrequencies::Grow() {
  if (size_ < entry_capacity_) return;
  // With a capacity of 0 this asks for 0 entries, which Reserve raises to kMinEntries.
  Reserve(2 * entry_capacity_, 0);
}

// Probes linearly from the slot given by the low hash bits, wrapping around through the mask.
// `*slot` is written only on a miss and is valid only until the index is next changed.
size_t TokenFrequencies::Lookup(std::string_view term, uint64_t hash,
                                size_t* slot) const {
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  size_t i = hash & slot_mask_;
  while (true) {
    const Slot s = slots_[i];
    if (s.entry == 0) {
      *slot = i;
      return kNoEntry;
    }
    // Equal tags are only a hint, as two terms can share the upper 32 bits; the length and bytes
    // decide.
    if (s.hash == tag) {
      const std::string_view key = entries_[s.entry - 1]->first;
      if (key.size() == term.size() &&
          (term.empty() ||
           std::memcmp(key.data(), term.data(), term.size()) == 0)) {
        return s.entry - 1;
      }
    }
    i = (i + 1) & slot_mask_;
  }
}

size_t TokenFrequencies::Insert(std::string_view term, uint64_t hash,
                                size_t slot) {
  assert(size_ < entry_capacity_);
  // The copy makes the entry independent of the caller's bytes; the key and Term both view it.
  char* key = static_cast<char*>(Allocate(term.size()));
  if (!term.empty()) std::memcpy(key, term.data(), term.size());
  const std::string_view bytes(key, term.size());
  auto* e = new (AllocateArray<value_type>(1))
      value_type(std::piecewise_construct, std::forward_as_tuple(bytes),
                 std::forward_as_tuple());
  e->second.Term = bytes;
  // Slots store the number plus one because 0 means empty: the first entry, number 0, is stored as
  // 1.
  slots_[slot] =
      Slot{static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(size_ + 1)};
  entries_[size_] = e;
  // Counts the rounded size, the space the key really takes in a chunk, because MergeAll uses the
  // sum to estimate storage.
  key_bytes_ += RoundUp(term.size());
  return size_++;
}

void TokenFrequencies::AddBlock(LocationBlock* block) {
  auto* ref = AllocateArray<BlockRef>(1);
  ref->block = block;
  ref->next = blocks_;
  blocks_ = ref;
  ++block->refs;
}

const TokenFreq* TokenFrequencies::Find(std::string_view term) const {
  // A map that never received an entry may have no slots at all, and Lookup would then read
  // through a null pointer.
  if (size_ == 0) return nullptr;
  size_t slot;
  const size_t e = Lookup(term, HashTerm(term), &slot);
  return e == kNoEntry ? nullptr : &entries_[e]->second;
}

TokenFreq* TokenFrequencies::Find(std::string_view term) {
  if (size_ == 0) return nullptr;
  size_t slot;
  const size_t e = Lookup(term, HashTerm(term), &slot);
  return e == kNoEntry ? nullptr : &entries_[e]->second;
}

size_t TokenFrequencies::Size() const {
  size_t size = sizeof(TokenFrequencies);
  for (const auto& [key, freq] : *this) size += key.size() + freq.Size();
  return size;
}

void TokenFrequencies::MergeAll(std::string_view remoteField,
                                TokenFrequencies& other) {
  // Handled apart because the general path would read the lists while changing them. A list [a, b]
  // becomes [a, b, a, b] and the frequency goes from 2 to 4. No block reference is added, since
  // this map already holds its own.
  if (&other == this) {
    // Every term is known: each list gets a second copy of its own
    // references.
    for (auto& [term, freq] : *this) {
      TokenLocationList& list = freq.Locations;
      for (TokenLocation* l : list) l->Field.assign(remoteField);
      if (list.size_ > 0) {
        const size_t n = list.size_;
        auto* doubled = AllocateArray<TokenLocation*>(2 * n);
        std::memcpy(doubled, list.data_, n * sizeof(TokenLocation*));
        std::memcpy(doubled + n, list.data_, n * sizeof(TokenLocation*));
        list.data_ = doubled;
        list.size_ = list.capacity_ = static_cast<uint32_t>(2 * n);
        location_refs_ += n;
      }
      freq.frequency_ *= 2;
    }
    return;
  }

  if (other.size_ == 0) {
    for (BlockRef* r = other.blocks_; r != nullptr; r = r->next) {
      AddBlock(r->block);
    }
    return;
  }
  // Room for every incoming term as a new one, in one block where possible
  // (always, for a map that is still empty, as a composite field's is).
  const size_t incoming_bytes =
      other.size_ * sizeof(value_type) + other.key_bytes_ +
      other.location_refs_ * sizeof(TokenLocation*) + 4 * sizeof(BlockRef);
  // The sum counts terms known to both maps twice, so it is an upper bound. With 5 own entries, 6
  // incoming and a capacity of 8, the index is rebuilt for 11 entries and 32 slots.
  if (size_ + other.size_ > entry_capacity_) {
    Reserve(size_ + other.size_, incoming_bytes);
  } else if (static_cast<size_t>(limit_ - free_) < incoming_bytes) {
    Allocate(0, incoming_bytes);
  }

  for (auto& [term, incoming] : other) {
    const TokenLocationList& in = incoming.Locations;
    // The records are shared, so when one source is merged into several maps, the last call
    // decides the field name they all see.
    for (TokenLocation* l : in) l->Field.assign(remoteField);
    const uint64_t h = HashTerm(term);
    size_t slot;
    size_t e = Lookup(term, h, &slot);
    if (e == kNoEntry) {
      if (size_ == entry_capacity_) {
        // Growing replaces slots_, so the slot found before is stale and has to be looked up
        // again.
        Grow();
        Lookup(term, h, &slot);
      }
      e = Insert(term, h, slot);
    }
    TokenFreq& freq = entries_[e]->second;
    TokenLocationList& list = freq.Locations;
    const size_t needed = list.size_ + in.size_;
    if (needed > list.capacity_) {
      // An empty list gets exactly the needed room; one with capacity 4 that needs 5 gets 8, so
      // repeated merges copy less often. Lists made by TokenFrequency start full, so appending
      // moves them to a new array instead of running into the next term's slice.
      const size_t capacity = std::max<size_t>(needed, 2 * list.capacity_);
      auto* grown = AllocateArray<TokenLocation*>(capacity);
      if (list.size_ > 0) {
        std::memcpy(grown, list.data_, list.size_ * sizeof(TokenLocation*));
      }
      list.data_ = grown;
      list.capacity_ = static_cast<uint32_t>(capacity);
    }
    // Without term vectors the incoming list has a null data_, which must not reach memcpy; the
    // frequencies are still added.
    if (in.size_ > 0) {
      std::memcpy(list.data_ + list.size_, in.data_,
                  in.size_ * sizeof(TokenLocation*));
    }
    list.size_ = static_cast<uint32_t>(needed);
    location_refs_ += in.size_;
    freq.frequency_ += incoming.frequency_;
  }
  // New nodes are needed because those of `other` live in its own chunks and disappear with it.
  for (BlockRef* r = other.blocks_; r != nullptr; r = r->next) {
    AddBlock(r->block);
  }
}

TokenFrequencies TokenFrequency(const TokenStream& tokens,
                                std::span<const uint64_t> arrayPositions,
                                bool includeTermVectors) {
  TokenFrequencies result;
  const size_t n = tokens.size();
  if (n == 0) return result;

  // One block for everything: the index for n terms, then per term its
  // record and key, and with term vectors the location lists and the entry
  // of every token.
  size_t extra = 0;
  // Assumes that every token is a new term, so repeated terms leave some of this space unused.
  for (const Token* t : tokens) extra += RoundUp(t->Term.size());
  extra += n * sizeof(TokenFrequencies::value_type);
  if (includeTermVectors) {
    extra += n * sizeof(TokenLocation*) + RoundUp(n * sizeof(uint32_t)) +
             sizeof(TokenFrequencies::BlockRef);
  }
  result.Reserve(n, extra);

  // Remembers each token's entry number so that the last pass need not hash again. It lives in the
  // map's chunk and stays there until the map is released.
  uint32_t* entry_of =
      includeTermVectors ? result.AllocateArray<uint32_t>(n) : nullptr;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view term = tokens[i].text();
    const uint64_t h = HashTerm(term);
    size_t slot;
    size_t e = result.Lookup(term, h, &slot);
    if (e == kNoEntry) e = result.Insert(term, h, slot);
    result.entries_[e]->second.frequency_++;
    if (entry_of != nullptr) entry_of[i] = static_cast<uint32_t>(e);
  }
  if (!includeTermVectors) return result;

  auto* block = TokenFrequencies::LocationBlock::New(n, arrayPositions);
  result.AddBlock(block);
  TokenLocation* locations = block->locations();
  // Must view the block's copy, not the caller's list, which may be gone while the locations are
  // still in use.
  const std::span<const uint64_t> shared_positions(block->array_positions(),
                                                   arrayPositions.size());
  for (size_t i = 0; i < n; ++i) {
    const Token& t = tokens[i];
    TokenLocation& l = locations[i];
    l.ArrayPositions = shared_positions;
    l.Start = t.Start;
    l.End = t.End;
    l.Position = t.Position;
  }
  // Each term's list is its slice of one array, sized by its frequency.
  auto* refs = result.AllocateArray<TokenLocation*>(n);
  size_t offset = 0;
  for (size_t e = 0; e < result.size_; ++e) {
    TokenFreq& freq = result.entries_[e]->second;
    freq.Locations.data_ = refs + offset;
    freq.Locations.capacity_ = static_cast<uint32_t>(freq.frequency_);
    offset += static_cast<size_t>(freq.frequency_);
  }
  for (size_t i = 0; i < n; ++i) {
    TokenLocationList& list = result.entries_[entry_of[i]]->second.Locations;
    // Each size_ starts at 0 and ends at the term's frequency, so the slices fill exactly. Walking
    // the tokens in order gives x the locations 0 and 2 and y the location 1.
    list.data_[list.size_++] = &locations[i];
  }
  result.location_refs_ = n;
  return result;
}

}  // namespace trovix::analysis
