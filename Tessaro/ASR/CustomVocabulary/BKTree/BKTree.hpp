#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyTerm.hpp"

namespace tessaro {

// A metric tree over vocabulary terms keyed by the edit distance (Levenshtein over
// user-perceived characters, case-sensitive) between their lower-cased texts: it finds every
// term within k edits of a query while visiting only the subtrees the triangle inequality
// allows. Immutable once built; searches may run from several threads at once.
class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;  // the term's textLowercased
    std::int64_t distance = 0;   // from the lower-cased query
    bool operator==(const SearchResult&) const = default;
  };

  // The same tree as inserting the terms one by one, in order, into a classic BK-tree; a second
  // term with an equal lower-cased text becomes a child at distance 0.
  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  // Every term within `maxDistance` of the lower-cased query, in traversal order (callers treat
  // the result as a set). A negative distance finds nothing. `visited`, when given, receives the
  // number of nodes whose distance was computed.
  std::vector<SearchResult> search(std::string_view query, std::int64_t maxDistance,
                                   std::size_t* visited = nullptr) const;

  bool isEmpty() const noexcept { return nodes_.empty(); }
  std::int64_t count() const noexcept { return termCount_; }

 private:
  // Nodes live in one array and refer to their children by index, so neither building nor
  // searching recurses: a chain of thousands of equal terms costs no stack.
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    std::vector<std::string> characters;  // normalizedText split once for the distance
    std::map<std::int64_t, std::size_t> children;
    // Last node of the chain of equal texts hanging below this one at distance 0, so adding
    // one more equal term does not walk the chain.
    std::size_t equalChainEnd = 0;
  };

  void insert(const CustomVocabularyTerm& term);

  std::vector<Node> nodes_;  // nodes_[0] is the root when there is one
  std::int64_t termCount_ = 0;
};

}  // namespace tessaro
