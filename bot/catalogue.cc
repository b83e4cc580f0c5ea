#include "bot/catalogue.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "bot/catalogue_internal.h"
#include "bot/catalogue_json.h"

namespace quotebot {
namespace {

using catalogue_internal::InvalidJson;
using catalogue_internal::Json;
using catalogue_internal::KindName;

using trovix::errors::Errorf;
using trovix::errors::Result;
using trovix::errors::Status;

// Decodes the catalogue from the parser's stream of events, keeping nothing
// but the records: the same verdicts, records and messages as the walk of
// the reference tree decoder (bot/testing/catalogue_tree.h), in the same
// order of precedence (a syntax error anywhere first, then the first element
// in file order that is wrong), without building the tree. The parser itself
// keeps its open containers on the heap, so no depth of nesting reaches the
// call stack.
class EventDecoder {
 public:
  Result<std::vector<Quote>> Decode(std::string_view bytes) {
    bool parsed;
    try {
      parsed = Json::sax_parse(bytes.begin(), bytes.end(), this);
    } catch (const Json::exception& e) {
      return InvalidJson(e);
    }
    if (!parsed) return syntax_error_;
    if (!shape_error_.ok()) return shape_error_;
    return std::move(records_);
  }

  // The parser's event interface.
  bool null() { return Value(Json::value_t::null); }
  bool boolean(bool) { return Value(Json::value_t::boolean); }
  bool number_integer(Json::number_integer_t) {
    return Value(Json::value_t::number_integer);
  }
  bool number_unsigned(Json::number_unsigned_t) {
    return Value(Json::value_t::number_unsigned);
  }
  bool number_float(Json::number_float_t, const std::string&) {
    return Value(Json::value_t::number_float);
  }
  bool binary(Json::binary_t&) { return Value(Json::value_t::binary); }
  bool string(std::string& text) {
    if (Slot* slot = MemberSlot()) slot->text.swap(text);
    return Value(Json::value_t::string);
  }
  bool start_object(std::size_t) {
    Value(Json::value_t::object);
    if (depth_ == 1 && in_element_) {
      quote_.clear();
      youtube_key_.clear();
    }
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    Value(Json::value_t::array);
    ++depth_;
    return true;
  }
  bool key(std::string& key) {
    member_ = nullptr;
    if (depth_ != 2 || !in_element_ || !shape_error_.ok()) return true;
    switch (catalogue_internal::MatchCatalogueKey(key)) {
      case catalogue_internal::KeyMatch::kQuoteExact:
      case catalogue_internal::KeyMatch::kQuoteFolded:
        member_ = &SlotFor(quote_, key);
        break;
      case catalogue_internal::KeyMatch::kYoutubeKeyExact:
      case catalogue_internal::KeyMatch::kYoutubeKeyFolded:
        member_ = &SlotFor(youtube_key_, key);
        break;
      default:
        break;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    if (depth_ == 1 && in_element_) {
      in_element_ = false;
      FinishElement();
    }
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) {
    syntax_error_ = InvalidJson(e);
    return false;
  }

 private:
  // One distinct key of an element matching a field, in order of first
  // appearance, with the kind and text of its last value.
  struct Slot {
    std::string key;
    Json::value_t kind = Json::value_t::null;
    std::string text;
  };

  static Slot& SlotFor(std::vector<Slot>& slots, const std::string& key) {
    for (Slot& slot : slots) {
      if (slot.key == key) return slot;
    }
    Slot& slot = slots.emplace_back();
    slot.key = key;
    return slot;
  }

  // The slot the value now starting belongs to, if any.
  Slot* MemberSlot() const {
    return depth_ == 2 && in_element_ ? member_ : nullptr;
  }

  bool Value(Json::value_t kind) {
    if (!shape_error_.ok()) return true;
    if (depth_ == 0) {
      top_is_array_ = kind == Json::value_t::array;
      if (!top_is_array_ && kind != Json::value_t::null) {
        shape_error_ = Errorf("the catalogue is {}, not an array of quotes",
                              KindName(kind));
      }
    } else if (depth_ == 1 && top_is_array_) {
      const size_t element = records_.size();
      records_.emplace_back();
      in_element_ = kind == Json::value_t::object;
      if (!in_element_ && kind != Json::value_t::null) {
        shape_error_ =
            Errorf("element {} is {}, not an object", element, KindName(kind));
      }
    } else if (Slot* slot = MemberSlot()) {
      slot->kind = kind;
      if (kind != Json::value_t::string) slot->text.clear();
    }
    return true;
  }

  // The tree walk's field rule, over the slots of the element just closed.
  void FinishElement() {
    if (!shape_error_.ok()) return;
    const size_t element = records_.size() - 1;
    Quote& q = records_.back();
    shape_error_ = FinishField(quote_, element, "quote", q.Quote);
    if (shape_error_.ok())
      shape_error_ =
          FinishField(youtube_key_, element, "youtube_key", q.YoutubeKey);
  }

  static Status FinishField(std::vector<Slot>& slots, size_t element,
                            std::string_view name, std::string& out) {
    Slot* exact = nullptr;
    Slot* folded = nullptr;
    for (Slot& slot : slots) {
      if (slot.kind != Json::value_t::string &&
          slot.kind != Json::value_t::null) {
        return Errorf("element {}: key \"{}\" holds {}, not text", element,
                      slot.key, KindName(slot.kind));
      }
      (slot.key == name ? exact : folded) = &slot;
    }
    Slot* chosen = exact != nullptr ? exact : folded;
    if (chosen != nullptr && chosen->kind == Json::value_t::string)
      out.swap(chosen->text);
    return Status();
  }

  size_t depth_ = 0;  // containers open around the next event
  bool top_is_array_ = false;
  bool in_element_ = false;  // inside an element that is an object
  std::vector<Slot> quote_;
  std::vector<Slot> youtube_key_;
  Slot* member_ =
      nullptr;  // the slot of the current member's key, if it matches
  std::vector<Quote> records_;
  Status shape_error_;  // the first wrong element, or the wrong top value
  Status syntax_error_;
};

std::string SystemReason(int err) { return std::strerror(err); }

// Asks for the whole 2 MiB pages inside a large fresh buffer to be backed by
// huge pages, so that filling it takes a few page faults instead of one per
// 4 KiB. Only advice: ignored where unsupported.
void AdviseHugePages(char* data, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  if (size < 4 * kHuge) return;
  const uintptr_t begin =
      (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end =
      (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin)
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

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

const char* KindName(Json::value_t type) {
  switch (type) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::null:
      return "null";
    default:
      return "an unsupported value";
  }
}

Status InvalidJson(const std::exception& e) {
  std::string_view what = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (auto close = what.find("] ");
      what.starts_with("[") && close != what.npos) {
    what.remove_prefix(close + 2);
  }
  return Errorf("invalid JSON: {}", what);
}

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

Result<std::vector<Quote>> DecodeCatalogueFromEvents(std::string_view bytes) {
  return EventDecoder().Decode(bytes);
}

}  // namespace catalogue_internal

Result<std::vector<Quote>> DecodeCatalogue(std::string_view bytes) {
  // The one-pass decoder answers every well-formed catalogue of the usual
  // shape; the event decoder settles the rest and words every error.
  {
    // Scoped so that the records of a failed attempt are freed first.
    std::vector<Quote> quotes;
    if (catalogue_internal::DecodeCatalogueFast(bytes, quotes)) return quotes;
  }
  return catalogue_internal::DecodeCatalogueFromEvents(bytes);
}

Result<std::unique_ptr<CatalogueFile>> CatalogueFile::Open(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, SystemReason(errno));
  return std::unique_ptr<CatalogueFile>(new CatalogueFile(path, fd));
}

CatalogueFile::~CatalogueFile() { ::close(fd_); }

Result<std::string> CatalogueFile::ReadAll(size_t max_stream_bytes) {
  std::string data;
  struct stat st {};
  // A regular file is read up to the size it has; anything else (a FIFO, a
  // device such as /dev/zero, a file that reports no size) is read in
  // sequence up to `max_stream_bytes`, so that an endless source cannot fill
  // the memory.
  const bool sized =
      ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  const size_t limit =
      sized ? static_cast<size_t>(st.st_size) : max_stream_bytes;
  if (sized) {
    data.reserve(limit);
    AdviseHugePages(data.data(), data.capacity());
  }
  off_t offset = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = sized ? ::pread(fd_, buf, sizeof buf, offset)
                      : ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read {}: {}", path_, SystemReason(errno));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - data.size()) {
      if (sized) {
        return Errorf(
            "read {}: the file grew past its size of {} bytes while being read",
            path_, limit);
      }
      return Errorf(
          "read {}: more than {} bytes, the most read from a file that is not "
          "a "
          "regular one",
          path_, limit);
    }
    data.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return data;
}

bool CatalogueFile::Holds(std::string_view data) {
  char buf[1 << 16];
  size_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return offset == data.size();
    const size_t got = static_cast<size_t>(n);
    if (got > data.size() - offset ||
        std::memcmp(buf, data.data() + offset, got) != 0) {
      return false;
    }
    offset += got;
  }
}

Result<std::vector<Quote>> LoadCatalogue(const std::string& path) {
  auto file = CatalogueFile::Open(path);
  if (!file.ok()) return Wrap(file.status(), "Could not open quote file: ");
  auto bytes = (*file)->ReadAll();
  if (!bytes.ok()) return Wrap(bytes.status(), "Could not read quote file: ");
  auto quotes = DecodeCatalogue(*bytes);
  if (!quotes.ok())
    return Wrap(quotes.status(), "Could not Unmarshal  quote file: ");
  return quotes;
}

}  // namespace quotebot
