#include "engine/analysis/freq.h"

namespace trovix::analysis {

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

const TokenFreq* TokenFrequencies::Find(std::string_view term) const {
  auto it = map_.find(term);
  return it == map_.end() ? nullptr : &it->second;
}

TokenFreq* TokenFrequencies::Find(std::string_view term) {
  auto it = map_.find(term);
  return it == map_.end() ? nullptr : &it->second;
}

size_t TokenFrequencies::Size() const {
  size_t size = sizeof(TokenFrequencies);
  for (const auto& [key, freq] : map_) size += key.size() + freq.Size();
  return size;
}

void TokenFrequencies::MergeAll(std::string_view remoteField,
                                TokenFrequencies& other) {
  if (&other == this) {
    // Every term is known: each list gets a second copy of its own
    // references (appending a list to itself in place would read storage the
    // append may move).
    for (auto& [term, freq] : map_) {
      for (TokenLocation* l : freq.Locations) l->Field.assign(remoteField);
      std::vector<TokenLocation*> copy = freq.Locations;
      freq.Locations.insert(freq.Locations.end(), copy.begin(), copy.end());
      freq.frequency_ *= 2;
    }
    return;
  }
  for (auto& [term, incoming] : other.map_) {
    for (TokenLocation* l : incoming.Locations) l->Field.assign(remoteField);
    auto it = map_.find(std::string_view(term));
    if (it != map_.end()) {
      TokenFreq& existing = it->second;
      existing.Locations.insert(existing.Locations.end(),
                                incoming.Locations.begin(),
                                incoming.Locations.end());
      existing.frequency_ += incoming.frequency_;
    } else {
      auto [added, inserted] = map_.try_emplace(term);
      TokenFreq& fresh = added->second;
      fresh.Term = added->first;
      fresh.Locations = incoming.Locations;
      fresh.frequency_ = incoming.frequency_;
    }
  }
  blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
}

TokenFrequencies TokenFrequency(const TokenStream& tokens,
                                std::span<const uint64_t> arrayPositions,
                                bool includeTermVectors) {
  TokenFrequencies result;
  result.map_.reserve(tokens.size());
  if (tokens.empty()) return result;

  TokenLocation* locations = nullptr;
  if (includeTermVectors) {
    auto block = std::make_shared<TokenFrequencies::LocationBlock>();
    block->array_positions.assign(arrayPositions.begin(), arrayPositions.end());
    block->locations = std::make_unique<TokenLocation[]>(tokens.size());
    locations = block->locations.get();
    const std::span<const uint64_t> shared_positions(block->array_positions);
    for (size_t i = 0; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      TokenLocation& l = locations[i];
      l.ArrayPositions = shared_positions;
      l.Start = t.Start;
      l.End = t.End;
      l.Position = t.Position;
    }
    result.blocks_.push_back(std::move(block));
  }

  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view term = tokens[i].text();
    auto it = result.map_.find(term);
    if (it == result.map_.end()) {
      it = result.map_.try_emplace(std::string(term)).first;
      it->second.Term = it->first;
    }
    TokenFreq& freq = it->second;
    freq.frequency_++;
    if (locations != nullptr) freq.Locations.push_back(&locations[i]);
  }
  return result;
}

}  // namespace trovix::analysis
