/*
 * Counts bracket depth in one loop, without recursion, so even very deep input costs no stack.
 */
#include "util/nesting.hpp"

namespace kestro::util {

bool JSONNestingWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, "[[[" is refused at its third bracket.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Skipped at depth 0, where the unsigned counter would wrap.
      --depth;
    }
  }
  return true;
}

}  // namespace kestro::util
