/*
 * Holds what index types share: the error domain, the posting records' reset and memory estimates,
 * and default versions of two virtual methods. An index type that overrides neither refuses term
 * scans and updates documents one by one.
 */
#include "engine/index/index.h"

#include "engine/document/document.h"

namespace trovix::index {

const errors::ErrorDomain kErrorDomain{"index"};

errors::Coded ToCoded(ErrorCode code) {
  return errors::Coded{&kErrorDomain, static_cast<int>(code)};
}

size_t TermFieldVector::Size() const {
  // A field named "body" with two array positions adds 4 + 16 bytes to the fixed part.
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

errors::Status IndexReader::VisitFieldTerms(std::string_view /*field*/,
                                            std::string_view /*prefix*/,
                                            const TermVisitor& /*visit*/) {
  return errors::New("term dictionary scans are not supported by this index");
}

errors::Status Index::UpdateInOrder(size_t count, const IdSource&,
                                    const DocumentSource& source,
                                    const UpdateOutcome& outcome) {
  for (size_t n = 0; n < count; ++n) {
    OrderedDocument d = source(n);
    if (d.err.ok() && d.doc == nullptr) {
      // Turns a missing document into an error, since Update below dereferences it.
      d.err = errors::New("document source gave no document");
    }
    // A failed position is reported and the loop goes on to the next one.
    outcome(n, d.err.ok() ? Update(*d.doc) : std::move(d.err));
  }
  return errors::Status();
}

}  // namespace trovix::index
