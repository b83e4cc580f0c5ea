// Handles for the highlighting components the registries and caches know by
// name. This engine registers no highlighting on its road and defines no
// operations for them; concrete kinds derive from these and add their own.
#pragma once

namespace trovix::registry {

class Highlighter {
 public:
  virtual ~Highlighter() = default;
};

class Fragmenter {
 public:
  virtual ~Fragmenter() = default;
};

class FragmentFormatter {
 public:
  virtual ~FragmentFormatter() = default;
};

}  // namespace trovix::registry
