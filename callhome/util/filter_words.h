// Words of one configuration or rule line: separated by spaces only (a tab
// belongs to its word); a line ends at a newline or the end of the text.
#pragma once

#include <cstddef>
#include <string_view>

namespace wob::filter {

// Keywords are stored and compared over this many characters.
inline constexpr std::size_t kKeywordMax = 35;

template <class C>
inline C *skip_blanks(C *p, C *end) {
    while (p < end && *p == ' ') ++p;
    return p;
}

template <class C>
inline C *word_end(C *p, C *end) {
    while (p < end && *p != ' ') ++p;
    return p;
}

// A word as keywords see it: cut to kKeywordMax characters.
inline std::string_view keyword_view(const char *begin, const char *end) {
    std::size_t n = static_cast<std::size_t>(end - begin);
    return {begin, n < kKeywordMax ? n : kKeywordMax};
}

// True when keyword begins with word (the word compared over its length).
inline bool keyword_begins_with(std::string_view keyword, std::string_view word) {
    return keyword.substr(0, word.size()) == word;
}

// Where a walk over keywords in ascending order can stop: keyword, compared
// over the word's length, sorts after word.
inline bool keyword_after(std::string_view keyword, std::string_view word) {
    return keyword.substr(0, word.size()) > word;
}

}  // namespace wob::filter
