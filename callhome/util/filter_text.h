// Masking of configuration text in place.
#pragma once

#include <string_view>

#include "filter_rule_set.h"

namespace wob::filter {

// True for a word that is an IPv4 or IPv6 address (at most 46 characters).
bool is_ip_address(std::string_view word);

// Applies one rule set to the line [line, end).
void filter_line(const RuleSet &set, char *line, char *end);

// Masks what follows the first word of [line, end) when that word is
// "hostname" or a non-empty beginning of it.
void filter_hostname(char *line, char *end);

}  // namespace wob::filter
