#include "bot/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "bot/catalogue_internal.h"

namespace quotebot {
namespace {

using trovix::errors::Errorf;
using trovix::errors::Result;
using trovix::errors::Status;
using Json = nlohmann::ordered_json;

const char* JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::null: return "null";
    default: return "an unsupported value";
  }
}

// Decodes one field of an element: `out` becomes the text of the exact key
// when present, else of the last key matching regardless of case.
Status DecodeField(const Json& object, size_t element, std::string_view name,
                   std::string& out) {
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (const auto& [key, value] : object.items()) {
    bool is_exact = key == name;
    if (!is_exact && !catalogue_internal::EqualFold(key, name)) continue;
    if (!value.is_string() && !value.is_null()) {
      return Errorf("element {}: key \"{}\" holds {}, not text", element, key,
                    JsonKind(value));
    }
    (is_exact ? exact : folded) = &value;
  }
  const Json* chosen = exact != nullptr ? exact : folded;
  if (chosen != nullptr && chosen->is_string()) {
    out = chosen->get_ref<const std::string&>();
  }
  return Status();
}

std::string SystemReason(int err) { return std::strerror(err); }

// Advances `s` past one code point and returns it folded for comparison with
// the ASCII field names: ASCII letters in lower case, and U+212A KELVIN SIGN
// as 'k' (its simple case folding). Anything else is returned as is.
char32_t NextFolded(std::string_view& s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == 0xE2 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x84 &&
      static_cast<unsigned char>(s[2]) == 0xAA) {
    s.remove_prefix(3);
    return U'k';
  }
  s.remove_prefix(1);
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  return c;
}

}  // namespace

namespace catalogue_internal {

bool EqualFold(std::string_view key, std::string_view name) {
  while (!key.empty() && !name.empty()) {
    if (NextFolded(key) != static_cast<char32_t>(name[0])) return false;
    name.remove_prefix(1);
  }
  return key.empty() && name.empty();
}

KeyMatch MatchCatalogueKey(std::string_view key) {
  if (key == "quote") return KeyMatch::kQuoteExact;
  if (key == "youtube_key") return KeyMatch::kYoutubeKeyExact;
  if (EqualFold(key, "quote")) return KeyMatch::kQuoteFolded;
  if (EqualFold(key, "youtube_key")) return KeyMatch::kYoutubeKeyFolded;
  return KeyMatch::kOther;
}

Result<std::vector<Quote>> DecodeCatalogueWithTree(std::string_view bytes) {
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return Errorf("invalid JSON: {}", what);
  }
  std::vector<Quote> quotes;
  if (doc.is_null()) return quotes;
  if (!doc.is_array()) {
    return Errorf("the catalogue is {}, not an array of quotes", JsonKind(doc));
  }
  quotes.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const Json& element = doc[i];
    Quote& q = quotes.emplace_back();
    if (element.is_null()) continue;
    if (!element.is_object()) {
      return Errorf("element {} is {}, not an object", i, JsonKind(element));
    }
    TROVIX_RETURN_IF_ERROR(DecodeField(element, i, "quote", q.Quote));
    TROVIX_RETURN_IF_ERROR(DecodeField(element, i, "youtube_key", q.YoutubeKey));
  }
  return quotes;
}

}  // namespace catalogue_internal

Result<std::vector<Quote>> DecodeCatalogue(std::string_view bytes) {
  // The one-pass decoder answers every well-formed catalogue of the usual
  // shape; the tree decoder settles the rest and words every error.
  std::vector<Quote> quotes;
  if (catalogue_internal::DecodeCatalogueFast(bytes, quotes)) return quotes;
  return catalogue_internal::DecodeCatalogueWithTree(bytes);
}

Result<std::unique_ptr<CatalogueFile>> CatalogueFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, SystemReason(errno));
  return std::unique_ptr<CatalogueFile>(new CatalogueFile(path, fd));
}

CatalogueFile::~CatalogueFile() { ::close(fd_); }

Result<std::string> CatalogueFile::ReadAll() {
  std::string data;
  struct stat st{};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  off_t offset = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read {}: {}", path_, SystemReason(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return data;
}

Result<std::vector<Quote>> LoadCatalogue(const std::string& path) {
  auto file = CatalogueFile::Open(path);
  if (!file.ok()) return Wrap(file.status(), "Could not open quote file: ");
  auto bytes = (*file)->ReadAll();
  if (!bytes.ok()) return Wrap(bytes.status(), "Could not read quote file: ");
  auto quotes = DecodeCatalogue(*bytes);
  if (!quotes.ok()) return Wrap(quotes.status(), "Could not Unmarshal  quote file: ");
  return quotes;
}

}  // namespace quotebot
