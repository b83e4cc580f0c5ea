// Score explanations: a tree of (value, message) nodes telling how a score
// was computed, built only when a search asks for it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace trovix::search {

struct Explanation;
// Explanations are shared: one idf node, for instance, is a child of the
// explanation of every hit of its term. Treat a node as read-only once it is
// part of a tree.
using ExplanationPtr = std::shared_ptr<Explanation>;

// One node of an explanation tree. A plain record; one thread at a time.
struct Explanation {
  double Value = 0;
  std::string Message;
  std::vector<ExplanationPtr> Children;

  // The tree as JSON indented with two spaces, keys "value", "message" and
  // "children" (omitted when empty). A value that JSON cannot hold (NaN or
  // an infinity) yields "error serializing explanation to json: " followed
  // by the reason instead.
  std::string String() const;

  // Estimated bytes held by this node and its children.
  size_t Size() const;
};

// Builds a node; a shorthand for the scorers.
ExplanationPtr NewExplanation(double value, std::string message,
                              std::vector<ExplanationPtr> children = {});

}  // namespace trovix::search
