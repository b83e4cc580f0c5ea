/*
 * Keeps one table per component kind, from name to constructor, and exposes it through a thin
 * Register... function and a matching ...ConstructorByName function. The tables share one class
 * template and are reached through accessor functions that create them on first use. Adding takes
 * a table's lock exclusively and finding takes it shared; a lookup hands out a copy of the
 * constructor, so the constructor itself runs after the lock is released. Entries are never
 * replaced or removed.
 */
#include "engine/registry/registry.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "engine/sync/mutex.h"

namespace trovix::registry {

namespace {

// One registry: name to constructor, with the kind's word for messages.
template <class Constructor>
class Registry {
 public:
  explicit Registry(const char* kind) : kind_(kind) {}

  void Add(std::string_view name, Constructor constructor) {
    sync::WriterLock lock(mutex_);
    // The name is copied into the key, so the caller's view only has to last for this call.
    // try_emplace leaves an existing entry untouched and reports it through `inserted`.
    auto [it, inserted] =
        entries_.try_emplace(std::string(name), std::move(constructor));
    // The length is passed as a precision in the message because a string_view need not end in a
    // null character.
    if (!inserted) {
      // A duplicate is a wiring mistake in the program itself: stop at once,
      // before anything can run with the wrong component.
      std::fprintf(stderr, "attempted to register duplicate %s named '%.*s'\n",
                   kind_, static_cast<int>(name.size()), name.data());
      // std::abort is not required to flush open streams, so the message is pushed out first.
      std::fflush(stderr);
      std::abort();
    }
  }

  // Returns by value so that the copy is made under the lock and the caller keeps no reference
  // into the map. An unknown name gives an empty function and adds no entry.
  Constructor Find(std::string_view name) const {
    sync::SharedLock lock(mutex_);
    auto it = entries_.find(name);
    return it == entries_.end() ? Constructor() : it->second;
  }

 private:
  // The transparent hash together with std::equal_to<> lets find() take a string_view without
  // building a std::string. This relies on equal text hashing alike as string and string_view,
  // which the standard guarantees.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };

  // Stored without copying, so the text must outlive the registry; the accessors below pass string
  // literals.
  const char* const kind_;
  // Mutable so that the const Find can lock it.
  mutable sync::SharedMutex mutex_;
  std::unordered_map<std::string, Constructor, NameHash, std::equal_to<>>
      entries_ GUARDED_BY(mutex_);
};

// Function-local statics: created on first use, whatever the order in which
// translation units are initialised. Never destroyed, so a lookup during
// process exit stays valid.
#define TROVIX_REGISTRY(Fn, Constructor, kind)                     \
  Registry<Constructor>& Fn() {                                    \
    static auto* const registry = new Registry<Constructor>(kind); \
    return *registry;                                              \
  }

// Each line defines one accessor. Its last argument ends up in the duplicate message, for example
// "attempted to register duplicate store named 'x'". Initialisation of a local static is
// thread-safe, so concurrent first calls still create a single table.
TROVIX_REGISTRY(Stores, KVStoreConstructor, "store")
TROVIX_REGISTRY(IndexTypes, IndexTypeConstructor, "index encoding")
TROVIX_REGISTRY(FragmentFormatters, FragmentFormatterConstructor,
                "fragment formatter")
TROVIX_REGISTRY(Fragmenters, FragmenterConstructor, "fragmenter")
TROVIX_REGISTRY(Highlighters, HighlighterConstructor, "highlighter")
TROVIX_REGISTRY(CharFilters, CharFilterConstructor, "char filter")
TROVIX_REGISTRY(Tokenizers, TokenizerConstructor, "tokenizer")
TROVIX_REGISTRY(TokenMaps, TokenMapConstructor, "token map")
TROVIX_REGISTRY(TokenFilters, TokenFilterConstructor, "token filter")
TROVIX_REGISTRY(Analyzers, AnalyzerConstructor, "analyzer")
TROVIX_REGISTRY(DateTimeParsers, DateTimeParserConstructor, "date time parser")

#undef TROVIX_REGISTRY

}  // namespace

// The constructor is taken by value and moved onward, so passing a temporary does not copy the
// callable; the other Register functions follow the same pattern.
void RegisterAnalyzer(std::string_view name, AnalyzerConstructor constructor) {
  Analyzers().Add(name, std::move(constructor));
}
void RegisterCharFilter(std::string_view name,
                        CharFilterConstructor constructor) {
  CharFilters().Add(name, std::move(constructor));
}
void RegisterTokenizer(std::string_view name,
                       TokenizerConstructor constructor) {
  Tokenizers().Add(name, std::move(constructor));
}
void RegisterTokenFilter(std::string_view name,
                         TokenFilterConstructor constructor) {
  TokenFilters().Add(name, std::move(constructor));
}
void RegisterTokenMap(std::string_view name, TokenMapConstructor constructor) {
  TokenMaps().Add(name, std::move(constructor));
}
void RegisterDateTimeParser(std::string_view name,
                            DateTimeParserConstructor constructor) {
  DateTimeParsers().Add(name, std::move(constructor));
}
void RegisterIndexType(std::string_view name,
                       IndexTypeConstructor constructor) {
  IndexTypes().Add(name, std::move(constructor));
}
void RegisterKVStore(std::string_view name, KVStoreConstructor constructor) {
  Stores().Add(name, std::move(constructor));
}
void RegisterHighlighter(std::string_view name,
                         HighlighterConstructor constructor) {
  Highlighters().Add(name, std::move(constructor));
}
void RegisterFragmenter(std::string_view name,
                        FragmenterConstructor constructor) {
  Fragmenters().Add(name, std::move(constructor));
}
void RegisterFragmentFormatter(std::string_view name,
                               FragmentFormatterConstructor constructor) {
  FragmentFormatters().Add(name, std::move(constructor));
}

// The result must be tested before use, since calling an empty std::function throws
// std::bad_function_call.
KVStoreConstructor KVStoreConstructorByName(std::string_view name) {
  return Stores().Find(name);
}
IndexTypeConstructor IndexTypeConstructorByName(std::string_view name) {
  return IndexTypes().Find(name);
}
AnalyzerConstructor AnalyzerConstructorByName(std::string_view name) {
  return Analyzers().Find(name);
}
CharFilterConstructor CharFilterConstructorByName(std::string_view name) {
  return CharFilters().Find(name);
}
TokenizerConstructor TokenizerConstructorByName(std::string_view name) {
  return Tokenizers().Find(name);
}
TokenFilterConstructor TokenFilterConstructorByName(std::string_view name) {
  return TokenFilters().Find(name);
}
TokenMapConstructor TokenMapConstructorByName(std::string_view name) {
  return TokenMaps().Find(name);
}
DateTimeParserConstructor DateTimeParserConstructorByName(
    std::string_view name) {
  return DateTimeParsers().Find(name);
}
// With no highlighter registered, the first call creates an empty table and returns an empty
// function, so a lookup needs no earlier registration to be valid.
HighlighterConstructor HighlighterConstructorByName(std::string_view name) {
  return Highlighters().Find(name);
}
FragmenterConstructor FragmenterConstructorByName(std::string_view name) {
  return Fragmenters().Find(name);
}
FragmentFormatterConstructor FragmentFormatterConstructorByName(
    std::string_view name) {
  return FragmentFormatters().Find(name);
}

}  // namespace trovix::registry
