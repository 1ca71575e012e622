// Parses of small signature documents for the parse's tables: a fragment
// put inside a document, parsed into a fresh record with the trace lines
// captured, the record audited, dumped and freed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ds/alloc.h"
#include "ds/parse/parse.h"
#include "record_dump.h"
#include "trace_capture.h"

namespace wob::ds::test {

// The fragment inside the root element, after the declaration the reader
// asks for.
inline std::string document(const std::string &fragment) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ds:DiagnosticSignatures xmlns:ds=\"urn:ds\">" + fragment +
           "</ds:DiagnosticSignatures>\n";
}

// <ds:name attrs>text</ds:name>; attrs begins with a blank.
inline std::string el(const std::string &name, const std::string &text = "", const std::string &attrs = "") {
    return "<ds:" + name + attrs + ">" + text + "</ds:" + name + ">";
}
// An event signature e1 of type syslog holding inner.
inline std::string sig(const std::string &inner = "") {
    return el("EventSignature", inner, " eTag=\"e1\" Type=\"syslog\"");
}
// An action of the element kind ("CallhomeActionElement"...) holding
// inner, inside an ordered action list.
inline std::string action(const std::string &kind, const std::string &inner = "", const std::string &attrs = "") {
    return el("ActionOrderedList", el(kind, inner, attrs));
}

struct Parsed {
    uint32_t result;
    int rc;             // from "parser buffer ERROR, rc %d"; 0 when none
    std::string dump;   // dump_record
    std::string trace;  // every line written
    std::string audit;  // audit_texts
};

// Parses text (a whole document) into a fresh record and frees it.
inline Parsed parse_text(const std::string &text) {
    Parsed p{};
    ds_info_t *info = call_home_ds_info_create();
    EXPECT_NE(info, nullptr);
    if (info == nullptr) return p;
    {
        wob::test::TraceCapture capture;
        p.result = call_home_ds_xml_parse(info, text.c_str());
        p.trace = capture.text();
    }
    const std::string marker = "parser buffer ERROR, rc ";
    if (const size_t at = p.trace.find(marker); at != std::string::npos)
        p.rc = std::atoi(p.trace.c_str() + at + marker.size());
    p.audit = audit_texts(info);
    p.dump = dump_record(info);
    call_home_ds_info_free(info);
    return p;
}

inline Parsed parse_fragment(const std::string &fragment) { return parse_text(document(fragment)); }

// One row of a parse table: a fragment; the code the failing handler gave
// (0: the parse succeeds); texts the dump must hold, or must not hold when
// written "!...", or, written "trace:...", a trace line must hold.
struct ParseRow {
    const char *name;
    std::string fragment;
    int rc;
    std::vector<std::string> expect;
};

inline std::ostream &operator<<(std::ostream &o, const ParseRow &r) { return o << r.name; }

inline std::string row_name(const ::testing::TestParamInfo<ParseRow> &info) { return info.param.name; }

// Checks one row: result, code, expectations, and the texts' audit.
inline void check_row(const ParseRow &row) {
    const Parsed p = parse_fragment(row.fragment);
    EXPECT_EQ(p.result, row.rc == 0 ? 0u : 1019u);
    EXPECT_EQ(p.rc, row.rc) << p.trace;
    for (const std::string &e : row.expect) {
        if (e.rfind("trace:", 0) == 0)
            EXPECT_NE(p.trace.find(e.substr(6)), std::string::npos) << "no trace " << e << "\n" << p.trace;
        else if (e.rfind("!", 0) == 0)
            EXPECT_EQ(p.dump.find(e.substr(1)), std::string::npos) << e.substr(1) << " in\n" << p.dump;
        else
            EXPECT_NE(p.dump.find(e), std::string::npos) << "no " << e << " in\n" << p.dump;
    }
    EXPECT_EQ(p.audit, "") << p.dump;
}

class ParseTable : public ::testing::TestWithParam<ParseRow> {
protected:
    void TearDown() override { fail_allocations_after(-1); }
};

}  // namespace wob::ds::test
