// An element table built in a test the way a builder builds one (zero-filled
// heap array, heap texts), released with the engine's own call.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "msg/xml_table.h"

namespace wob::test {

using Row = std::pair<uint32_t, const char *>;  // kind, text (null: none)

class Table {
public:
    explicit Table(const std::vector<Row> &rows) : count_(static_cast<int>(rows.size())) {
        t_ = static_cast<ch_xml_element *>(std::calloc(rows.size() + 1, sizeof(ch_xml_element)));
        for (size_t i = 0; i < rows.size(); ++i) {
            t_[i].kind = rows[i].first;
            t_[i].text = rows[i].second != nullptr ? strdup(rows[i].second) : nullptr;
        }
    }
    ~Table() { ch_release_xml_elements(t_, static_cast<unsigned>(count_)); }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    bool size() { return ch_calc_reservations_for(t_, count_); }
    // The rendered text, or "(none)".
    std::string render(int allowed) const {
        char *s = ch_make_xml(t_, count_, allowed);
        if (s == nullptr) return "(none)";
        std::string r = s;
        std::free(s);
        return r;
    }
    const ch_xml_element &operator[](int i) const { return t_[i]; }
    int count() const { return count_; }

private:
    ch_xml_element *t_;
    int count_;
};

}  // namespace wob::test
