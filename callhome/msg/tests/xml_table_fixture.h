// An element table built in a test the way a builder builds one (zero-filled
// heap array, heap texts), released with the engine's own call.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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
    bool size_within(int allowed) { return ch_calc_reservations_within(t_, count_, allowed); }
    // The rendered text, or "(none)".
    std::string render(int allowed) const {
        char *s = ch_make_xml(t_, count_, allowed);
        if (s == nullptr) return "(none)";
        std::string r = s;
        std::free(s);
        return r;
    }
    const ch_xml_element &operator[](int i) const { return t_[i]; }
    ch_xml_element &at(int i) { return t_[i]; }
    int count() const { return count_; }

private:
    ch_xml_element *t_;
    int count_;
};

// The call-home message's shape around its command outputs: an optional
// element holding note, the optional attachments container with one CDATA
// output per attachment, an optional raw value (note again) and a required
// element. The rows borrow the texts.
inline std::vector<Row> output_rows(const std::string &note, const std::vector<std::string> &outputs) {
    std::vector<Row> r = {{CH_XML_CONTAINER, "r"},
                          {CH_XML_OPT_OPEN, "o"},
                          {CH_XML_OPT_VALUE, note.c_str()},
                          {CH_XML_CLOSE, "o"},
                          {CH_XML_OPT_CONTAINER, "as"}};
    for (const std::string &o : outputs) {
        const std::vector<Row> a = {{CH_XML_CONTAINER, "a"},        {CH_XML_OPEN, "n"},
                                    {CH_XML_VALUE, "cmd"},         {CH_XML_CLOSE, "n"},
                                    {CH_XML_RAW_BEFORE, "<d>\n"},  {CH_XML_RAW_BEFORE, "<![CDATA["},
                                    {CH_XML_OPT_VALUE, o.c_str()}, {CH_XML_RAW_AFTER, "]]>"},
                                    {CH_XML_CLOSE, "d"},           {CH_XML_CLOSE, "a"}};
        r.insert(r.end(), a.begin(), a.end());
    }
    const std::vector<Row> tail = {{CH_XML_CLOSE, "as"},        {CH_XML_RAW_BEFORE, "<v x=\""},
                                   {CH_XML_OPT_VALUE, note.c_str()}, {CH_XML_RAW_AFTER, "\"/>\n"},
                                   {CH_XML_OPEN, "b"},          {CH_XML_VALUE, "x"},
                                   {CH_XML_CLOSE, "b"},         {CH_XML_CLOSE, "r"}};
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

// Each output as the CDATA encoder makes it safe ("" for nothing left).
inline std::vector<std::string> safe_outputs(const std::vector<std::string> &outputs) {
    std::vector<std::string> safe;
    for (const std::string &o : outputs) {
        char *s = ch_take_xml_cdata(strdup(o.c_str()));
        safe.push_back(s != nullptr ? s : "");
        std::free(s);
    }
    return safe;
}

// The rows' table with the outputs made safe first and sized in full, as
// the message builder once did it; null when it does not size.
inline std::unique_ptr<Table> sized_in_full(const std::string &note, const std::vector<std::string> &safe) {
    auto t = std::make_unique<Table>(output_rows(note, safe));
    if (!t->size()) return nullptr;
    return t;
}

// The same document with the outputs raw, marked as CDATA and the table
// sized within the limit, as the message builder does it.
inline std::string rendered_within(const std::string &note, const std::vector<std::string> &outputs, int limit) {
    Table t(output_rows(note, outputs));
    for (int i = 1; i < t.count(); ++i) {
        if (t[i].kind == CH_XML_OPT_VALUE && t[i - 1].kind == CH_XML_RAW_BEFORE &&
            std::strcmp(t[i - 1].text, "<![CDATA[") == 0) {
            t.at(i).cdata = 1;
        }
    }
    if (!t.size_within(limit)) return "(unsized)";
    return t.render(limit);
}

}  // namespace wob::test
