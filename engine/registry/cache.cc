/*
 * Builds named text-analysis and highlighting components from configurations and keeps them in a
 * cache per kind. A Define call reads the type from the configuration, then hands the name, type
 * and a build function to that kind's cache; a Named call hands over just the name and the build
 * function. The build function looks up a constructor by type and runs it with the owning Cache,
 * so a constructor can ask for other components. Failures are reworded with the kind's name on the
 * way out.
 */
#include "engine/registry/cache.h"

#include <fmt/format.h>

namespace trovix::registry {

const errors::ErrorDomain kRegistryErrorDomain{"registry"};

errors::Status ErrAlreadyDefined() {
  // Created on the first call and never destroyed, so it stays usable while other static objects
  // are torn down at exit. Callers get a copy.
  static const errors::Status* const kErr = new errors::Status(errors::WithCode(
      kRegistryErrorDomain, static_cast<int>(RegistryError::kAlreadyDefined),
      "item already defined"));
  return *kErr;
}

namespace {

// Runs `constructor` (looked up under `type`) and reports failures in the
// kind's words.
template <class T, class Constructor>
errors::Result<std::shared_ptr<const T>> Build(const char* kind,
                                               const Constructor& constructor,
                                               std::string_view type,
                                               const Config& config,
                                               Cache& cache) {
  // Must come before the call: a constructor that tests false is reported as an unregistered type
  // instead of being run.
  if (!constructor) {
    return errors::Errorf("no {} with name or type '{}' registered", kind,
                          type);
  }
  errors::Result<std::shared_ptr<const T>> built = constructor(config, cache);
  // Only the message of the inner failure is carried over, so nested builds read as a chain,
  // outermost kind first.
  if (!built.ok()) {
    return errors::Errorf("error building {}: {}", kind,
                          built.status().message());
  }
  if (*built == nullptr) {
    // Storing a null item would hand every later caller a component that
    // crashes on first use.
    return errors::Errorf(
        "error building {}: constructor of '{}' returned none", kind, type);
  }
  return built;
}

errors::Result<std::string> TypeFromConfig(const Config& config) {
  // A configuration that is not an object gets the same message as one without a type. A type of
  // the wrong kind gets its own message, naming what was found.
  if (!config.is_object()) return errors::New("'type' property is not defined");
  auto it = config.find("type");
  if (it == config.end()) return errors::New("'type' property is not defined");
  if (!it->is_string()) {
    return errors::Errorf("'type' property must be a string, not {}",
                          it->type_name());
  }
  return it->get<std::string>();
}

// The typed Define operation: reads the type, defines, and words an
// already-defined name for the kind.
template <class T>
errors::Result<std::shared_ptr<const T>> Define(
    const char* kind, ConcurrentCache<T>& items, std::string_view name,
    const Config& config, Cache& cache, const CacheBuild<T>& build) {
  // A configuration without a usable type returns here, before `items` is touched.
  errors::Result<std::string> type = TypeFromConfig(config);
  if (!type.ok()) return type.status();
  errors::Result<std::shared_ptr<const T>> item =
      items.DefineItem(name, *type, config, cache, build);
  // The cache knows the failure only by its code, so the kind and name are added here; other
  // failures pass through unchanged.
  if (!item.ok() && item.status().Is(RegistryError::kAlreadyDefined)) {
    return errors::Errorf("{} named '{}' already defined", kind, name);
  }
  return item;
}

}  // namespace

// One use generates a whole kind: with Analyzer it defines AnalyzerBuild, Cache::AnalyzerNamed and
// Cache::DefineAnalyzer over `analyzers_`. A new kind therefore needs a matching ConstructorByName
// function, declarations for the two Cache methods, and a member to hold its items. `kind` is the
// wording used in error messages.
#define TROVIX_CACHE_KIND(Kind, T, kind, member)                               \
  errors::Result<std::shared_ptr<const T>> Kind##Build(                        \
      std::string_view type, const Config& config, Cache& cache) {             \
    return Build<T>(kind, Kind##ConstructorByName(type), type, config, cache); \
  }                                                                            \
  errors::Result<std::shared_ptr<const T>> Cache::Kind##Named(                 \
      std::string_view name) {                                                 \
    return member.ItemNamed(name, *this, Kind##Build);                         \
  }                                                                            \
  errors::Result<std::shared_ptr<const T>> Cache::Define##Kind(                \
      std::string_view name, const Config& config) {                           \
    return Define<T>(kind, member, name, config, *this, Kind##Build);          \
  }

TROVIX_CACHE_KIND(CharFilter, analysis::CharFilter, "char filter",
                  char_filters_)
TROVIX_CACHE_KIND(TokenMap, analysis::TokenMap, "token map", token_maps_)
TROVIX_CACHE_KIND(TokenFilter, analysis::TokenFilter, "token filter",
                  token_filters_)
TROVIX_CACHE_KIND(Analyzer, analysis::Analyzer, "analyzer", analyzers_)
TROVIX_CACHE_KIND(DateTimeParser, analysis::DateTimeParser, "date time parser",
                  date_time_parsers_)
TROVIX_CACHE_KIND(FragmentFormatter, FragmentFormatter, "fragment formatter",
                  fragment_formatters_)
TROVIX_CACHE_KIND(Fragmenter, Fragmenter, "fragmenter", fragmenters_)
TROVIX_CACHE_KIND(Highlighter, Highlighter, "highlighter", highlighters_)

#undef TROVIX_CACHE_KIND

// Tokenizers differ in one respect: a configuration without a usable type is
// reported with the tokenizer's name.
errors::Result<std::shared_ptr<const analysis::Tokenizer>> TokenizerBuild(
    std::string_view type, const Config& config, Cache& cache) {
  // The same Build as the other kinds, so constructor failures and null results are worded alike.
  return Build<analysis::Tokenizer>(
      "tokenizer", TokenizerConstructorByName(type), type, config, cache);
}

errors::Result<std::shared_ptr<const analysis::Tokenizer>>
Cache::TokenizerNamed(std::string_view name) {
  return tokenizers_.ItemNamed(name, *this, TokenizerBuild);
}

errors::Result<std::shared_ptr<const analysis::Tokenizer>>
Cache::DefineTokenizer(std::string_view name, const Config& config) {
  errors::Result<std::string> type = TypeFromConfig(config);
  // Define would return this status as it is, which is why tokenizers do not go through it. For a
  // tokenizer "t" without a type the message is "cannot resolve 't' tokenizer type: 'type'
  // property is not defined".
  if (!type.ok()) {
    return errors::Errorf("cannot resolve '{}' tokenizer type: {}", name,
                          type.status().message());
  }
  errors::Result<std::shared_ptr<const analysis::Tokenizer>> item =
      tokenizers_.DefineItem(name, *type, config, *this, TokenizerBuild);
  // Repeats the rewording done in Define; keep the two in step if the message changes.
  if (!item.ok() && item.status().Is(RegistryError::kAlreadyDefined)) {
    return errors::Errorf("tokenizer named '{}' already defined", name);
  }
  return item;
}

std::unique_ptr<Cache> NewCache() { return std::make_unique<Cache>(); }

}  // namespace trovix::registry
