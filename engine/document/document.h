// Documents: what the index mapping makes of one value handed to the engine
// and what the inverted index turns into rows.
//
// A Document has an identifier, its regular fields (TextField,
// DateTimeField) in the order the mapping added them, and its composite
// fields (CompositeField, such as "_all"), which the index's analysis feeds
// with the terms of the regular fields (CompositeField::Compose) before
// reading them. Each field knows its name, its array positions, its
// IndexingOptions and how to analyse itself into term statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/document/composite_field.h"
#include "engine/document/datetime_field.h"
#include "engine/document/field.h"
#include "engine/document/indexing_options.h"
#include "engine/document/text_field.h"

namespace trovix::document {

// One thread at a time: built by one mapping call, analysed once by the
// index, then dropped. Owns its fields.
class Document {
 public:
  explicit Document(std::string id) : ID(std::move(id)) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Appends `field` to CompositeFields when it is a CompositeField, else to
  // Fields. Requires: field != nullptr.
  Document& AddField(std::unique_ptr<Field> field);

  // Sum of NumPlainTextBytes over Fields, plus, for every composite field,
  // that of every field of Fields the composite field includes.
  uint64_t NumPlainTextBytes() const;

  // The document identifier (JSON key "id").
  std::string ID;
  // Regular fields, in the order they were added (JSON key "fields").
  std::vector<std::unique_ptr<Field>> Fields;
  std::vector<std::unique_ptr<CompositeField>> CompositeFields;
};

// A document with identifier `id` and no fields.
std::unique_ptr<Document> NewDocument(std::string id);

}  // namespace trovix::document
