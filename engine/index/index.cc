#include "engine/index/index.h"

namespace trovix::index {

size_t TermFieldVector::Size() const {
  return sizeof(TermFieldVector) + sizeof(void*) + Field.size() +
         8 * ArrayPositions.size();
}

TermFieldDoc& TermFieldDoc::Reset() {
  Term.clear();
  ID.clear();
  Freq = 0;
  Norm = 0;
  Vectors.clear();
  return *this;
}

size_t TermFieldDoc::Size() const {
  size_t size = sizeof(TermFieldDoc) + sizeof(void*) + Term.size() + ID.size();
  for (const TermFieldVector& v : Vectors) size += v.Size();
  return size;
}

std::vector<errors::Status> Index::UpdateInOrder(
    std::span<document::Document* const> docs) {
  std::vector<errors::Status> out;
  out.reserve(docs.size());
  for (document::Document* d : docs) out.push_back(Update(*d));
  return out;
}

}  // namespace trovix::index
