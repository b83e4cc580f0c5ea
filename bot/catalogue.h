// The quote catalogue: quotes.json decoded into a list of Quote.
//
// The file is one JSON array of objects. Each object's keys are matched to
// the two fields by name: an exact "quote" / "youtube_key" wins, otherwise a
// key equal to one of them regardless of letter case is taken (the last such
// key when there are several). Every matching key must hold text or null,
// whichever one is taken. Other keys are ignored. A missing key or a null value
// leaves the field empty; a null array element gives a record with both fields
// empty; a top-level null gives an empty catalogue. Anything else (a top-level
// object, a non-text value for a field, malformed JSON, trailing bytes other
// than white space) is an error. No check is made on the values themselves:
// empty or repeated keys are kept.
//
// Stateless functions; safe from any thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bot/quote.h"
#include "engine/errors/result.h"

namespace quotebot {

// The catalogue's file name, resolved against the working directory.
inline constexpr char kCatalogueFileName[] = "quotes.json";

// Decodes the catalogue bytes, nested to any depth. Never throws (except
// std::bad_alloc).
trovix::errors::Result<std::vector<Quote>> DecodeCatalogue(
    std::string_view json);

// The most read from a catalogue that is not a regular file (and so has no
// size to go by): 512 MiB, more than twice the size of a catalogue of a
// million quotes.
inline constexpr size_t kMaxStreamedCatalogueBytes = size_t{512} << 20;

// An open catalogue file. Opening and reading are separate steps so that a
// caller can tell the two failures apart. Closed by the destructor. One
// thread at a time.
class CatalogueFile {
 public:
  // Fails with the system's reason, e.g. "open quotes.json: No such file or
  // directory".
  static trovix::errors::Result<std::unique_ptr<CatalogueFile>> Open(
      const std::string& path);

  CatalogueFile(const CatalogueFile&) = delete;
  CatalogueFile& operator=(const CatalogueFile&) = delete;
  ~CatalogueFile();

  // Reads the whole file in one piece: a regular file from the start, up to
  // the size it had when reading began (a file that grows meanwhile fails);
  // anything else (a FIFO, a device) in sequence, failing past
  // `max_stream_bytes`. Failures read "read <path>: <reason>".
  trovix::errors::Result<std::string> ReadAll(
      size_t max_stream_bytes = kMaxStreamedCatalogueBytes);

  // Whether the file still holds exactly `data`, read again from its start
  // and compared. A file's modification time moves in steps of the kernel's
  // clock tick, so a rewrite in place during a read may leave it unchanged;
  // the bytes show it. Only meaningful for a regular file.
  bool Holds(std::string_view data);

 private:
  CatalogueFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
};

// Open, read and decode in one call, for tools. Errors carry the same prefixes
// the bot's start-up uses: "Could not open quote file: ", "Could not read
// quote file: ", "Could not Unmarshal  quote file: ".
trovix::errors::Result<std::vector<Quote>> LoadCatalogue(
    const std::string& path = kCatalogueFileName);

}  // namespace quotebot
