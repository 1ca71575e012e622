/*
 * Overwrites parts of configuration lines with X in place, so the text keeps its length. A line's
 * first word picks a node from the rule set; each later word moves one level down the tree, and
 * the node it reaches decides whether it is masked. Host names are handled separately, without
 * rules.
 */
#include "filter_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace wob::filter {

namespace {

constexpr std::size_t kIpTextMax = 46;
constexpr std::string_view kHostname = "hostname";

void mask(char *begin, char *end) { std::memset(begin, 'X', static_cast<std::size_t>(end - begin)); }

}  // namespace

bool is_ip_address(std::string_view word) {
    if (word.empty() || word.size() > kIpTextMax) return false;
    char text[kIpTextMax + 1];
    // inet_pton needs a NUL-terminated string, while word is a slice of a longer line.
    std::memcpy(text, word.data(), word.size());
    text[word.size()] = '\0';
    unsigned char addr[16];
    return inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1;
}

void filter_line(const RuleSet &set, char *line, char *end) {
    char *p = skip_blanks(line, end);
    if (p == end) return;
    char *we = word_end(p, end);
    const Node *node = set.lookup(keyword_view(p, we));
    for (p = skip_blanks(we, end); node != nullptr && node->child != nullptr && p < end;
         p = skip_blanks(p, end)) {
        we = word_end(p, end);
        const Node *level = node->child;
        // A literal wins over the level's wildcard. Under the rule "user YYY key XXX", "user bob k
        // s3cret" becomes "user bob k XXXXXX": bob is kept and k abbreviates key.
        if (const Node *lit = level_find_prefix(level, keyword_view(p, we))) {
            node = lit;
        } else if (level->wildcard()) {
            switch (level->kind) {
            case Kind::mask:
                mask(p, we);
                break;
            case Kind::ip:
                if (!is_ip_address({p, static_cast<std::size_t>(we - p)})) return;
                mask(p, we);
                break;
            case Kind::eol:
                mask(p, end);
                return;
            default:
                break;
            }
            node = level;
        } else {
            return;
        }
        p = we;
    }
}

void filter_hostname(char *line, char *end) {
    char *p = skip_blanks(line, end);
    char *we = word_end(p, end);
    std::string_view first(p, static_cast<std::size_t>(we - p));
    // Every string starts with an empty one, so blank lines need their own test.
    if (first.empty() || !kHostname.starts_with(first)) return;
    char *next = skip_blanks(we, end);
    if (next < end) mask(next, end);
}

}  // namespace wob::filter
