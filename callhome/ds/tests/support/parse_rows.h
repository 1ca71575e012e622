// The tables of the parse tests, each defined beside its tests, and the
// golden document; all of them seed the parse fuzz target.
#pragma once

#include <string>
#include <vector>

#include "parse_fixture.h"

namespace wob::ds::test {

std::vector<ParseRow> driver_rows();
std::vector<ParseRow> repetition_rows();
std::vector<ParseRow> header_rows();
std::vector<ParseRow> event_rows();
std::vector<ParseRow> action_rows();

inline std::vector<std::vector<ParseRow>> all_rows() {
    return {driver_rows(), repetition_rows(), header_rows(), event_rows(), action_rows()};
}

// A document with every handled element, and its record as dump_record
// writes it.
std::string golden_document();
std::string golden_dump();

}  // namespace wob::ds::test
