/*
 * Decodes a catalogue by parsing it into a tree and then visiting the elements in order. The first
 * fault found ends the decoding, so its error is the one returned and no partial list is. Null is
 * accepted at each level: as the document it means no quotes, as an element an empty quote, as a
 * field empty text.
 */
#include "bot/testing/catalogue_tree.h"

#include <string>

#include "bot/catalogue_internal.h"
#include "bot/catalogue_json.h"

namespace quotebot::catalogue_internal {
namespace {

using trovix::errors::Errorf;
using trovix::errors::Result;
using trovix::errors::Status;

const char* JsonKind(const Json& v) { return KindName(v.type()); }

// Decodes one field of an element: `out` becomes the text of the exact key
// when present, else of the last key matching regardless of case.
Status DecodeField(const Json& object, size_t element, std::string_view name,
                   std::string& out) {
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  // Visits every key, so a matching key of the wrong kind fails even when another would be chosen.
  for (const auto& [key, value] : object.items()) {
    bool is_exact = key == name;
    if (!is_exact && !EqualFold(key, name)) continue;
    if (!value.is_string() && !value.is_null()) {
      return Errorf("element {}: key \"{}\" holds {}, not text", element, key,
                    JsonKind(value));
    }
    (is_exact ? exact : folded) = &value;
  }
  // An exact key wins even when null: {"quote":null,"QUOTE":"a"} leaves the text empty.
  const Json* chosen = exact != nullptr ? exact : folded;
  if (chosen != nullptr && chosen->is_string()) {
    out = chosen->get_ref<const std::string&>();
  }
  return Status();
}

}  // namespace

Result<std::vector<Quote>> DecodeCatalogueWithTree(std::string_view bytes) {
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return InvalidJson(e);
  }
  std::vector<Quote> quotes;
  if (doc.is_null()) return quotes;
  if (!doc.is_array()) {
    return Errorf("the catalogue is {}, not an array of quotes", JsonKind(doc));
  }
  quotes.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const Json& element = doc[i];
    // Appended before the null check, so a null element still takes its place and record i stays
    // element i.
    Quote& q = quotes.emplace_back();
    if (element.is_null()) continue;
    if (!element.is_object()) {
      return Errorf("element {} is {}, not an object", i, JsonKind(element));
    }
    TROVIX_RETURN_IF_ERROR(DecodeField(element, i, "quote", q.Quote));
    TROVIX_RETURN_IF_ERROR(
        DecodeField(element, i, "youtube_key", q.YoutubeKey));
  }
  return quotes;
}

}  // namespace quotebot::catalogue_internal
