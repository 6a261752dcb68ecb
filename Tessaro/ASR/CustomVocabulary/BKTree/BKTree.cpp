/*
 * Builds the tree by descending from the root along edges labelled with edit distances, and
 * answers queries with an explicit stack of node indices. Each text is split into characters once
 * on insertion, and both operations compare those lists.
 */
#include "Tessaro/ASR/CustomVocabulary/BKTree/BKTree.hpp"

#include "Platform/Text/Unicode.hpp"
#include "Tessaro/Shared/StringUtils.hpp"

namespace tessaro {

namespace {

std::int64_t distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return static_cast<std::int64_t>(StringUtils::levenshteinDistance(a, b));
}

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<std::int64_t>(terms.size())) {
  nodes_.reserve(terms.size());
  for (const auto& term : terms) insert(term);
}

void BKTree::insert(const CustomVocabularyTerm& term) {
  // The chain end starts as the node's own index, so the first equal term hangs directly below it.
  Node node{term, term.textLowercased, StringUtils::comparableCharacters(term.textLowercased), {}, nodes_.size()};
  const std::size_t added = nodes_.size();
  if (nodes_.empty()) {
    nodes_.push_back(std::move(node));
    return;
  }
  std::size_t at = 0;
  for (;;) {
    // The child under key d holds only texts exactly d edits from this node, the rule that
    // search() prunes by.
    const std::int64_t d = distance(node.characters, nodes_[at].characters);
    if (d == 0) {
      // Every node of the equal chain has this text, so the new term belongs at its end.
      const std::size_t tail = nodes_[at].equalChainEnd;
      nodes_[tail].children.emplace(0, added);
      nodes_[at].equalChainEnd = added;
      break;
    }
    const auto child = nodes_[at].children.find(d);
    if (child == nodes_[at].children.end()) {
      // The index is recorded before the node exists; the push_back at the end makes it valid.
      nodes_[at].children.emplace(d, added);
      break;
    }
    at = child->second;
  }
  nodes_.push_back(std::move(node));
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, std::int64_t maxDistance,
                                                 std::size_t* visited) const {
  std::vector<SearchResult> results;
  if (visited) *visited = 0;
  if (nodes_.empty() || maxDistance < 0) return results;
  const auto characters = StringUtils::comparableCharacters(platform::text::lowercased(query));
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    stack.pop_back();
    if (visited) ++*visited;
    const std::int64_t d = distance(characters, node.characters);
    if (d <= maxDistance) results.push_back({node.term, node.normalizedText, d});
    // At distance 4 with a limit of 2, only children under keys 2 to 6 can hold a hit.
    const auto end = node.children.upper_bound(d + maxDistance);
    for (auto child = node.children.lower_bound(std::max<std::int64_t>(0, d - maxDistance)); child != end; ++child) {
      stack.push_back(child->second);
    }
  }
  return results;
}

}  // namespace tessaro
