// The XML call-home message, built by ch_build_xml_msg against libxml2's
// xmlTextWriter (xmlNewTextWriterMemory) writing the same document: elements
// with escaped values, attributes and CDATA sections. Arguments: cards,
// attachment size in KiB (two attachments, none for 0), and whether the size
// limit drops the command outputs (the writer then leaves them out itself).
// "memcpy" is the floor: one copy of a finished message of the same size.
// Only the build is timed (CPU time); making the notify info is not.
#include <wob/ch_msg.h>
#include <wob/ch_time.h>
#include <wob/ch_trace.h>

#include <benchmark/benchmark.h>
#include <libxml/xmlwriter.h>

#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <string>
#include <vector>

#include "notify_fixture.h"


namespace {

// Repeats the line until it is long enough, then cuts to exactly the asked size, possibly in the
// middle of a line. The text holds & and angle brackets, which would need escaping in an ordinary
// element but not in a CDATA section.
std::string output(size_t bytes) {
    std::string s;
    const char line[] = "GigabitEthernet0/1 is up, line protocol is up & 1000Mb/s <full-duplex>\n";
    while (s.size() < bytes) s += line;
    s.resize(bytes);
    return s;
}

// The tests' notify info with the given cards and two outputs of the given size.
ch_notify_info *make_info(int cards, size_t attachment_bytes, bool limited) {
    // release() gives up the smart pointer's ownership, so whoever calls make_info must pass the
    // result to ch_clean_notify_info.
    ch_notify_info *n = wob::test::make_notify_info(false, 0).release();
    // The case without cards drops the array and resets pointer and count together, so nothing
    // later walks or frees the old one.
    if (cards == 0) {
        std::free(n->cards);
        n->cards = nullptr;
        n->card_count = 0;
    }
    // Counting starts at 1 because the fixture's own card is the first. For 10 cards nine are
    // added, at subslot 0/1 to 0/9; for 0 or 1 the loop does nothing.
    for (int i = 1; i < cards; ++i) wob::test::add_card(n, "JAE98765432", "subslot 0/" + std::to_string(i));
    if (attachment_bytes > 0) {
        const std::string data = output(attachment_bytes);
        wob::test::add_attachment(n, "show version", data);
        wob::test::add_attachment(n, "show interfaces", data);
    }
    // The limited cases use outputs of 64 KiB or more, so a single one is already far over these 8
    // KiB.
    if (limited) n->msg_size_limit = 8192;  // room for the rest, not for the outputs
    return n;
}

// The same document through xmlTextWriter; returns its length.
size_t write_libxml2(const ch_notify_info &n, bool with_outputs) {
    xmlBufferPtr buf = xmlBufferCreate();
    xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
    // Writes a whole element and escapes its value. The newline goes out raw, after the end tag,
    // so it is not part of the value.
    auto el = [&](const char *name, const char *value) {
        xmlTextWriterWriteElement(w, BAD_CAST name, BAD_CAST value);
        xmlTextWriterWriteRaw(w, BAD_CAST "\n");
    };
    // Leaves the start tag unfinished, so attributes can still be added. They must be written
    // before any child or text, which completes the tag.
    auto open = [&](const char *name) {
        xmlTextWriterStartElement(w, BAD_CAST name);
    };
    // Ends the innermost open element. It takes no name, so the nesting below depends wholly on
    // each close() standing in the right place.
    auto close = [&] {
        xmlTextWriterEndElement(w);
        xmlTextWriterWriteRaw(w, BAD_CAST "\n");
    };
    // An element with two attributes and no content, which the writer ends as an empty-element
    // tag.
    auto ad = [&](const char *name, const char *value) {
        open("kvb:AD");
        xmlTextWriterWriteAttribute(w, BAD_CAST "name", BAD_CAST name);
        xmlTextWriterWriteAttribute(w, BAD_CAST "value", BAD_CAST value);
        close();
    };
    // A null version gives 1.0, and a null last argument leaves out the standalone declaration.
    xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr);
    open("soap-env:Envelope");
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:soap-env", BAD_CAST "http://www.w3.org/2003/05/soap-envelope");
    open("soap-env:Header");
    open("aml-session:Session");
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:aml-session", BAD_CAST "http://www.example.com/2004/01/aml-session");
    xmlTextWriterWriteAttribute(w, BAD_CAST "soap-env:mustUnderstand", BAD_CAST "true");
    xmlTextWriterWriteAttribute(w, BAD_CAST "soap-env:role",
                                BAD_CAST "http://www.w3.org/2003/05/soap-envelope/role/next");
    el("aml-session:To", "http://collect.example.com/nekmpr/services/KmprService");
    open("aml-session:Path");
    el("aml-session:Via", "http://www.example.com/appliance/uri");
    close();
    el("aml-session:From", "http://www.example.com/appliance/uri");
    el("aml-session:MessageId", "M0:FOC1234X0AB:6B2648BC");
    // This ends the session element and the next call the SOAP header; the path element was ended
    // before From.
    close();
    close();
    open("soap-env:Body");
    open("aml-block:Block");
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:aml-block", BAD_CAST "http://www.example.com/2004/01/aml-block");
    open("aml-block:Header");
    el("aml-block:Type", n.block_type);
    // Both times are formatted on every call, inside the timing, so this side pays for that work
    // as well.
    char created[30], event_time[30];  // the same time strings, made the usual way
    ch_get_current_time_str(created);
    ch_timespec_to_str(&n.event.publish_time, event_time);
    el("aml-block:CreationDate", created);
    open("aml-block:Builder");
    el("aml-block:Name", n.sys_info.product_family);
    el("aml-block:Version", "2.0");
    close();
    open("aml-block:BlockGroup");
    el("aml-block:GroupId", "G1:FOC1234X0AB:6B2648BC");
    el("aml-block:Number", "0");
    el("aml-block:IsLast", "true");
    el("aml-block:IsPrimary", "true");
    el("aml-block:WaitForPrimary", "false");
    close();
    el("aml-block:Severity", "5");
    close();
    open("aml-block:Content");
    open("ch:CallHome");
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:ch", BAD_CAST "http://www.example.com/2005/05/callhome");
    xmlTextWriterWriteAttribute(w, BAD_CAST "version", BAD_CAST "1.0");
    el("ch:EventTime", event_time);
    el("ch:MessageDescription", n.event.description);
    open("ch:Event");
    el("ch:Type", n.event.type);
    el("ch:SubType", n.event.subtype);
    el("ch:Brand", "Zarvo Systems");
    el("ch:Series", n.sys_info.product_series_name);
    close();
    open("ch:CustomerData");
    open("ch:UserData");
    el("ch:Email", n.config.contact_email);
    close();
    open("ch:ContractData");
    el("ch:CustomerId", n.config.customer_id);
    el("ch:SiteId", n.config.site_id);
    el("ch:ContractId", n.config.contract_id);
    close();
    // Product id and serial number joined by @C@: a product ABC with serial 123 would give
    // ABC@C@123.
    const std::string device = std::string(n.sys_info.product_id) + "@C@" + n.sys_info.serial_number;
    el("ch:DeviceId", device.c_str());
    open("ch:SystemInfo");
    el("ch:Name", n.system_name);
    el("ch:Contact", n.anonymous_marker);
    el("ch:ContactEmail", n.config.contact_email);
    el("ch:ContactPhoneNumber", n.config.phone_number);
    el("ch:StreetAddress", n.config.street_addr);
    close();
    el("ch:VUZID", n.account_id);
    close();
    open("ch:Device");
    open("kvb:Chassis");
    xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:kvb", BAD_CAST "http://www.example.com/kvb/4.0");
    el("kvb:Model", n.sys_info.product_id);
    el("kvb:HardwareVersion", n.sys_info.hardware_version);
    el("kvb:SerialNumber", n.sys_info.serial_number);
    // Without cards the loop writes nothing, and the chassis keeps only its own fields.
    for (uint32_t i = 0; i < n.card_count; ++i) {
        const ch_pf_card_info &c = n.cards[i];
        open("kvb:Card");
        el("kvb:Model", c.info.product_id);
        el("kvb:SerialNumber", c.info.serial_number);
        el("kvb:LocationWithinContainer", c.location);
        el("kvb:PartNumber", c.info.part_number);
        el("kvb:HardwareVersion", c.info.hardware_version);
        open("kvb:SoftwareIdentity");
        el("kvb:VersionString", c.info.software_version);
        close();
        open("kvb:AdditionalInformation");
        ad("OID", c.info.oid);
        ad("SystemObjectId", c.info.system_object_id);
        ad("SystemDescription", c.info.description);
        close();
        close();
    }
    open("kvb:AdditionalInformation");
    ad("PartNumber", n.sys_info.part_number);
    ad("SoftwareVersion", n.sys_info.software_version);
    ad("SystemObjectId", n.sys_info.system_object_id);
    ad("SystemDescription", n.sys_info.description);
    ad("ServiceNumber", n.service_number);
    ad("ForwardAddress", n.forward_addr);
    ad("throttled", "0");
    close();
    // These four calls end the chassis, the device, the call-home element and the content. The
    // block stays open, because the attachments are its children and siblings of the content.
    close();
    close();
    close();
    close();
    // Without attachments the enclosing element is left out altogether instead of being written
    // empty.
    if (n.attachment_count > 0) {
        open("aml-block:Attachments");
        for (uint32_t i = 0; i < n.attachment_count; ++i) {
            open("aml-block:Attachment");
            xmlTextWriterWriteAttribute(w, BAD_CAST "type", BAD_CAST "inline");
            el("aml-block:Name", n.attachments[i].name);
            open("aml-block:Data");
            xmlTextWriterWriteAttribute(w, BAD_CAST "encoding", BAD_CAST "plain");
            // CDATA carries the output unescaped. In the limited case the attachment keeps its
            // name and data element, with an empty section in place of the output.
            xmlTextWriterWriteCDATA(w, BAD_CAST(with_outputs ? n.attachments[i].data : ""));
            close();
            close();
        }
        close();
    }
    // Ends whatever is still open, here the block, the body and the envelope, so they have no
    // close() of their own.
    xmlTextWriterEndDocument(w);
    // Freeing the writer flushes what it still holds into buf but leaves buf alive. The length is
    // therefore read after this call and the buffer freed last.
    xmlFreeTextWriter(w);
    const size_t length = static_cast<size_t>(xmlBufferLength(buf));
    xmlBufferFree(buf);
    return length;
}

// Frees the attachments' strings and resets each entry. The null pointers matter: timed() later
// cleans the same notify info, and stale ones would be freed twice.
void release_attachments(ch_notify_info &n) {
    for (uint32_t i = 0; i < n.attachment_count; ++i) {
        std::free(n.attachments[i].name);
        std::free(n.attachments[i].data_header);
        std::free(n.attachments[i].data);
        n.attachments[i] = ch_msg_attachment{};
    }
}

// Times build(notify info, limited) -> message length, each on a fresh
// notify info made (and released) outside the timing.
template <typename Build>
void timed(benchmark::State &state, Build build) {
    const int cards = static_cast<int>(state.range(0));
    const size_t bytes = static_cast<size_t>(state.range(1)) * 1024;
    const bool limited = state.range(2) != 0;
    size_t length = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A build takes the attachments over, so a notify info serves one round only and is made
        // anew for the next.
        ch_notify_info *n = make_info(cards, bytes, limited);
        state.ResumeTiming();
        length = build(*n, limited);
        state.PauseTiming();
        // Releases what the build left in the notify info; the build itself must not free n.
        ch_clean_notify_info(n);
        state.ResumeTiming();
    }
    // Uses the last round's length for all rounds, which works because each is built from the same
    // arguments.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void run_qel(benchmark::State &state) {
    // The limited flag is ignored here because the builder finds the limit in the notify info
    // itself, in msg_size_limit.
    timed(state, [](ch_notify_info &n, bool) {
        char *msg = ch_build_xml_msg(&n);
        benchmark::DoNotOptimize(msg);
        // Measuring and freeing the message are inside the timing, just as the libxml2 side frees
        // its buffer there.
        const size_t length = std::strlen(msg);
        std::free(msg);
        return length;
    });
}

void run_libxml2(benchmark::State &state) {
    timed(state, [](ch_notify_info &n, bool limited) {
        // libxml2 knows no size limit, so the flag is turned round into whether the outputs are
        // written.
        const size_t length = write_libxml2(n, !limited);
        release_attachments(n);  // as the builder does: it takes them over
        return length;
    });
}

void run_memcpy(benchmark::State &state) {
    ch_notify_info *n = make_info(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)) * 1024,
                                  state.range(2) != 0);
    // Built once, before the loop, so that the copied size is that of a real message for these
    // arguments, including one shortened by the limit.
    char *msg = ch_build_xml_msg(n);
    const size_t length = std::strlen(msg);
    std::vector<char> out(length + 1);
    for (auto _ : state) {
        std::memcpy(out.data(), msg, length + 1);
        benchmark::ClobberMemory();
    }
    std::free(msg);
    ch_clean_notify_info(n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// Eight cases: three vary the cards without attachments, three vary the attachment size with one
// card, and two repeat the larger sizes with the limit on. The order of the values must match
// range(0), range(1) and range(2) in timed() and run_memcpy().
void cases(benchmark::internal::Benchmark *b) {
    for (int cards : {0, 1, 10}) b->Args({cards, 0, 0});
    for (int kib : {1, 64, 1024}) b->Args({1, kib, 0});
    for (int kib : {64, 1024}) b->Args({1, kib, 1});
    b->ArgNames({"cards", "kib", "limited"});
}

}  // namespace

BENCHMARK(run_qel)->Name("xml_msg:qel")->Apply(cases);
BENCHMARK(run_libxml2)->Name("xml_msg:libxml2")->Apply(cases);
BENCHMARK(run_memcpy)->Name("xml_msg:memcpy")->Apply(cases);

// Written out instead of using BENCHMARK_MAIN, because the trace flag and the heap settings have
// to be in place before the first case runs.
int main(int argc, char **argv) {
    // Trace lines (a truncated message logs an error) are not what is measured.
    ch_set_debug_flag(0);
    // Fixed heap thresholds: otherwise glibc's adaptive mmap threshold makes a
    // case's cost depend on the sizes the cases before it freed. A process
    // that builds messages for its lifetime settles the same way.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    // Up to 16 MiB of free memory at the top of the heap is kept rather than given back. Two
    // outputs of 1 MiB make a message of about 2 MiB, under both thresholds, so later rounds can
    // reuse the same heap memory.
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    // Takes the benchmark library's own flags out of argv, so it must come before the cases are
    // run for a filter or repetition count to apply.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
