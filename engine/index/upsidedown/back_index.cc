/*
 * Encodes and decodes back-index rows in the protobuf wire format by hand. Writing takes two
 * passes: Size measures the message, AppendMarshalled grows the string by that much, and
 * MarshalToBuffer fills it without checking bounds, so the two must agree byte for byte. Reading
 * runs through DecodeFields, which walks the tags with a Decoder and offers each field to the
 * message's lambda. Fields the lambda does not know are kept as raw bytes and written back after
 * the known ones, so they survive decoding and encoding again.
 */
#include "engine/index/upsidedown/back_index.h"

#include <cstring>

namespace trovix::index::upsidedown {

const std::string_view ErrInvalidLengthUpsidedown =
    "proto: negative length found during unmarshaling";

namespace {

constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
constexpr std::string_view kIntOverflow = "proto: integer overflow";
constexpr std::string_view kRequiredNotSet = "proto: required field not set";

// Bytes PutVarint will write for v: one per seven bits in use, and one for zero. For 300, one
// shift leaves 2, so the answer is 2.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits go first, with the top bit set while more follow: 300 becomes AC 02. Needs
// VarintSize(v) bytes of room and returns the position after the last one.
uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

uint8_t* PutBytes(uint8_t* p, std::string_view b) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

// A cursor over the input of one message.
class Decoder {
 public:
  // Holds a view, not a copy: what LengthDelimited and Slice hand out points into the caller's
  // input, so the messages copy what they keep.
  explicit Decoder(std::string_view data) : data_(data) {}

  bool done() const { return pos_ >= data_.size(); }
  size_t pos() const { return pos_; }

  errors::Status Varint(uint64_t* v) {
    uint64_t x = 0;
    for (unsigned shift = 0;; shift += 7) {
      // Shifts run from 0 to 63 in steps of 7, so ten bytes are accepted; an eleventh would shift
      // by 70, which is undefined for a 64-bit value.
      if (shift >= 64) return errors::New(std::string(kIntOverflow));
      if (pos_ >= data_.size()) return errors::New(std::string(kUnexpectedEOF));
      uint8_t b = static_cast<uint8_t>(data_[pos_++]);
      x |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    *v = x;
    return errors::Status();
  }

  // A length prefix followed by that many bytes.
  errors::Status LengthDelimited(std::string_view* out) {
    uint64_t len;
    TROVIX_RETURN_IF_ERROR(Varint(&len));
    if (static_cast<int64_t>(len) < 0) {
      return errors::New(std::string(ErrInvalidLengthUpsidedown));
    }
    // pos_ never passes the end, so the subtraction cannot wrap and gives the bytes left. A value
    // that ends exactly at the end of the input is accepted.
    if (len > data_.size() - pos_) {
      return errors::New(std::string(kUnexpectedEOF));
    }
    *out = data_.substr(pos_, len);
    pos_ += len;
    return errors::Status();
  }

  errors::Status Skip(size_t n) {
    if (n > data_.size() - pos_)
      return errors::New(std::string(kUnexpectedEOF));
    pos_ += n;
    return errors::Status();
  }

  // Skips the value of a field of `wire_type` whose tag was just read,
  // including nested groups up to their end-group tag.
  errors::Status SkipField(uint64_t wire_type) {
    switch (wire_type) {
      case 0: {
        uint64_t v;
        return Varint(&v);
      }
      case 1:
        return Skip(8);
      case 2: {
        std::string_view ignored;
        return LengthDelimited(&ignored);
      }
      case 3: {
        // Nested fields up to the matching end-group. Iterative, so that
        // deeply nested groups cannot exhaust the stack.
        size_t depth = 1;
        while (depth > 0) {
          if (done()) return errors::New(std::string(kUnexpectedEOF));
          uint64_t tag;
          TROVIX_RETURN_IF_ERROR(Varint(&tag));
          uint64_t inner = tag & 7;
          if (inner == 3) {
            ++depth;
          } else if (inner == 4) {
            --depth;
          } else {
            // Types 3 and 4 are handled above, so this call never enters the group loop again and
            // recursion stops one level down.
            TROVIX_RETURN_IF_ERROR(SkipField(inner));
          }
        }
        return errors::Status();
      }
      case 4:
        return errors::Status();
      case 5:
        return Skip(4);
      default:
        return errors::Errorf("proto: illegal wireType {}", wire_type);
    }
  }

  std::string_view Slice(size_t from) const {
    return data_.substr(from, pos_ - from);
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

errors::Status WrongWireType(uint64_t wire_type, std::string_view name) {
  return errors::Errorf("proto: wrong wireType = {} for field {}", wire_type,
                        name);
}

// Decodes the fields of one message: `known(field_number, wire_type, dec)`
// handles a known field and answers whether it knew it; unknown fields are
// skipped and their bytes appended to `unrecognized`.
template <class Known>
errors::Status DecodeFields(std::string_view data, std::string* unrecognized,
                            Known known) {
  Decoder dec(data);
  while (!dec.done()) {
    // Taken before the tag is read, so that an unknown field is saved together with its tag.
    size_t start = dec.pos();
    uint64_t tag;
    TROVIX_RETURN_IF_ERROR(dec.Varint(&tag));
    // The low three bits of a tag are the wire type and the rest the field number: 0x12 is field
    // 2, type 2.
    uint64_t field_number = tag >> 3;
    uint64_t wire_type = tag & 7;
    bool handled = false;
    TROVIX_RETURN_IF_ERROR(known(field_number, wire_type, dec, &handled));
    if (handled) continue;
    // Wire types 6 and 7 do not exist; check before skipping so that the
    // message names the type.
    TROVIX_RETURN_IF_ERROR(dec.SkipField(wire_type));
    unrecognized->append(dec.Slice(start));
  }
  return errors::Status();
}

// Appends `msg`'s encoding to `out`; on failure `out` is left as it was.
template <class Message>
errors::Status AppendMarshalled(const Message& msg, std::string* out) {
  size_t old = out->size();
  out->resize(old + msg.Size());
  // The pointer must be taken after the resize, which may move the string's storage.
  auto end = msg.MarshalToBuffer(reinterpret_cast<uint8_t*>(out->data()) + old);
  if (!end.ok()) {
    out->resize(old);
    return end.status();
  }
  return errors::Status();
}

}  // namespace

// --- BackIndexTermsEntry ---------------------------------------------------

size_t BackIndexTermsEntry::Size() const {
  size_t n = 0;
  if (field) n += 1 + VarintSize(*field);
  // Each 1 is a tag byte. Field 3 with the single term "ab" takes 2 + 4 = 6 bytes: 08 03 12 02 61
  // 62.
  for (const std::string& t : terms) n += 1 + VarintSize(t.size()) + t.size();
  return n + unrecognized.size();
}

// Tag 0x08 is field 1 as a varint and 0x12 is field 2 as a length and bytes. Terms are written in
// list order.
errors::Result<uint8_t*> BackIndexTermsEntry::MarshalToBuffer(
    uint8_t* p) const {
  // Size merely leaves a missing field out of its sum, so this is where encoding such an entry
  // fails, before anything of it is written.
  if (!field) return errors::New(std::string(kRequiredNotSet));
  *p++ = 0x08;
  p = PutVarint(p, *field);
  for (const std::string& t : terms) {
    *p++ = 0x12;
    p = PutVarint(p, t.size());
    p = PutBytes(p, t);
  }
  // Unknown fields go last wherever they stood in the input, so encoding again keeps their bytes
  // but may change their place among the known ones.
  return PutBytes(p, unrecognized);
}

errors::Status BackIndexTermsEntry::MarshalTo(std::string* out) const {
  return AppendMarshalled(*this, out);
}

// Replaces the entry's contents. After a failure it may hold what was decoded up to that point, so
// use it only when the status is ok.
errors::Status BackIndexTermsEntry::Unmarshal(std::string_view data) {
  field.reset();
  terms.clear();
  unrecognized.clear();
  TROVIX_RETURN_IF_ERROR(
      DecodeFields(data, &unrecognized,
                   [this](uint64_t number, uint64_t wire_type, Decoder& dec,
                          bool* handled) -> errors::Status {
                     if (number == 1) {
                       *handled = true;
                       if (wire_type != 0)
                         return WrongWireType(wire_type, "Field");
                       uint64_t v;
                       TROVIX_RETURN_IF_ERROR(dec.Varint(&v));
                       // A repeated field 1 overwrites the earlier value, so the last one wins,
                       // while each field 2 adds a term.
                       field = static_cast<uint32_t>(v);
                     } else if (number == 2) {
                       *handled = true;
                       if (wire_type != 2)
                         return WrongWireType(wire_type, "Terms");
                       std::string_view s;
                       TROVIX_RETURN_IF_ERROR(dec.LengthDelimited(&s));
                       terms.emplace_back(s);
                     }
                     return errors::Status();
                   }));
  // Empty input passes DecodeFields without one call of the lambda; the missing field is caught
  // only here.
  if (!field) return errors::New(std::string(kRequiredNotSet));
  return errors::Status();
}

// --- BackIndexStoreEntry ---------------------------------------------------

size_t BackIndexStoreEntry::Size() const {
  size_t n = 0;
  if (field) n += 1 + VarintSize(*field);
  // Each position has its own tag, and zeros are written too: field 3 with positions 0 and 300
  // takes 2 + 2 + 3 = 7 bytes.
  for (uint64_t ap : arrayPositions) n += 1 + VarintSize(ap);
  return n + unrecognized.size();
}

errors::Result<uint8_t*> BackIndexStoreEntry::MarshalToBuffer(
    uint8_t* p) const {
  if (!field) return errors::New(std::string(kRequiredNotSet));
  *p++ = 0x08;
  p = PutVarint(p, *field);
  for (uint64_t ap : arrayPositions) {
    *p++ = 0x10;
    p = PutVarint(p, ap);
  }
  return PutBytes(p, unrecognized);
}

errors::Status BackIndexStoreEntry::MarshalTo(std::string* out) const {
  return AppendMarshalled(*this, out);
}

errors::Status BackIndexStoreEntry::Unmarshal(std::string_view data) {
  field.reset();
  arrayPositions.clear();
  unrecognized.clear();
  TROVIX_RETURN_IF_ERROR(
      DecodeFields(data, &unrecognized,
                   [this](uint64_t number, uint64_t wire_type, Decoder& dec,
                          bool* handled) -> errors::Status {
                     if (number == 1) {
                       *handled = true;
                       if (wire_type != 0)
                         return WrongWireType(wire_type, "Field");
                       uint64_t v;
                       TROVIX_RETURN_IF_ERROR(dec.Varint(&v));
                       field = static_cast<uint32_t>(v);
                     } else if (number == 2) {
                       *handled = true;
                       // Reads one position per tag, as MarshalToBuffer writes them; a packed list
                       // has wire type 2 and is refused.
                       if (wire_type != 0)
                         return WrongWireType(wire_type, "ArrayPositions");
                       uint64_t v;
                       TROVIX_RETURN_IF_ERROR(dec.Varint(&v));
                       arrayPositions.push_back(v);
                     }
                     return errors::Status();
                   }));
  if (!field) return errors::New(std::string(kRequiredNotSet));
  return errors::Status();
}

// --- BackIndexRowValue -----------------------------------------------------

size_t BackIndexRowValue::Size() const {
  size_t n = 0;
  for (const auto& e : termsEntries) {
    size_t s = e.Size();
    n += 1 + VarintSize(s) + s;
  }
  for (const auto& e : storedEntries) {
    size_t s = e.Size();
    n += 1 + VarintSize(s) + s;
  }
  return n + unrecognized.size();
}

// Returns the count of bytes written, not the end pointer the entries return. On failure buf may
// hold part of the row, which AppendMarshalled cuts off again.
errors::Result<size_t> BackIndexRowValue::MarshalToBuffer(uint8_t* buf) const {
  uint8_t* p = buf;
  for (const auto& e : termsEntries) {
    *p++ = 0x0A;
    // The length stands before the body, so it comes from Size; if the body came out longer or
    // shorter, a reader would split the row in the wrong place.
    p = PutVarint(p, e.Size());
    auto end = e.MarshalToBuffer(p);
    if (!end.ok()) return end.status();
    p = *end;
  }
  for (const auto& e : storedEntries) {
    *p++ = 0x12;
    p = PutVarint(p, e.Size());
    auto end = e.MarshalToBuffer(p);
    if (!end.ok()) return end.status();
    p = *end;
  }
  p = PutBytes(p, unrecognized);
  return static_cast<size_t>(p - buf);
}

errors::Status BackIndexRowValue::MarshalTo(std::string* out) const {
  return AppendMarshalled(*this, out);
}

errors::Result<std::string> BackIndexRowValue::Marshal() const {
  std::string out;
  TROVIX_RETURN_IF_ERROR(MarshalTo(&out));
  return out;
}

errors::Status BackIndexRowValue::Unmarshal(std::string_view data) {
  termsEntries.clear();
  storedEntries.clear();
  unrecognized.clear();
  // No field is required at this level, so empty input gives an empty row value and an ok status.
  return DecodeFields(data, &unrecognized,
                      [this](uint64_t number, uint64_t wire_type, Decoder& dec,
                             bool* handled) -> errors::Status {
                        if (number == 1) {
                          *handled = true;
                          if (wire_type != 2)
                            return WrongWireType(wire_type, "TermsEntries");
                          std::string_view s;
                          TROVIX_RETURN_IF_ERROR(dec.LengthDelimited(&s));
                          BackIndexTermsEntry entry;
                          // The entry sees only its own bytes and joins the list once it has
                          // decoded fully; one bad entry fails the whole row.
                          TROVIX_RETURN_IF_ERROR(entry.Unmarshal(s));
                          termsEntries.push_back(std::move(entry));
                        } else if (number == 2) {
                          *handled = true;
                          if (wire_type != 2)
                            return WrongWireType(wire_type, "StoredEntries");
                          std::string_view s;
                          TROVIX_RETURN_IF_ERROR(dec.LengthDelimited(&s));
                          BackIndexStoreEntry entry;
                          // A stored entry of length zero fails here, since its field number is
                          // required.
                          TROVIX_RETURN_IF_ERROR(entry.Unmarshal(s));
                          storedEntries.push_back(std::move(entry));
                        }
                        return errors::Status();
                      });
}

}  // namespace trovix::index::upsidedown
