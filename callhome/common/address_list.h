// The one reader of comma-separated address lists: the recipients of a mail,
// the destinations a message is delivered to, the lists the configuration
// document stores. Each piece is the text between two commas as it stands
// (not trimmed). The lists the database builds end every address with a
// comma; an empty piece in them is passed over, except where the delivery
// rounds end their walk at it.
#pragma once

#include <string_view>

namespace wob::common {

enum class EmptyPiece { kSkip, kEnd };

// Calls fn(piece) for each non-empty piece in order, until fn answers false
// or, with EmptyPiece::kEnd, an empty piece comes.
template <class Fn>
void for_each_address(std::string_view list, EmptyPiece empty, Fn &&fn) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view piece = list.substr(0, comma);
        if (piece.empty()) {
            if (empty == EmptyPiece::kEnd) return;
        } else if (!fn(piece)) {
            return;
        }
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace wob::common
