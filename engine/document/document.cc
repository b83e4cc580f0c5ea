/*
 * Sorts added fields into regular and composite ones and counts the plain text they stand for. The
 * split matters to NumPlainTextBytes, which matches each composite field against the regular ones.
 */
#include "engine/document/document.h"

#include <cassert>
#include <utility>

namespace trovix::document {

Document& Document::AddField(std::unique_ptr<Field> field) {
  assert(field != nullptr);
  if (auto* composite = dynamic_cast<CompositeField*>(field.get())) {
    // Ownership passes to a pointer of the derived type, so the object is not freed here.
    field.release();
    CompositeFields.emplace_back(composite);
  } else {
    Fields.push_back(std::move(field));
  }
  return *this;
}

uint64_t Document::NumPlainTextBytes() const {
  uint64_t n = 0;
  for (const auto& f : Fields) n += f->NumPlainTextBytes();
  for (const auto& c : CompositeFields) {
    for (const auto& f : Fields) {
      if (c->Includes(f->Name())) n += f->NumPlainTextBytes();
    }
  }
  return n;
}

std::unique_ptr<Document> NewDocument(std::string id) {
  return std::make_unique<Document>(std::move(id));
}

}  // namespace trovix::document
