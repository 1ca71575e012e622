/*
 * Holds the fixed skeleton of the message as constant rows, cut into pieces where a part repeats
 * or may be absent. The pieces do not balance singly: kProlog and kContentProlog leave elements
 * open that kEnd and kContentEpilog close, so they must be joined in document order for the table
 * to size. ch_copy_over_template turns the rows into table entries, run-time values go into the
 * rows flagged for them, and the table is then sized and rendered.
 */
#include "xml_msg_templates.h"

#include <cstddef>
#include <iterator>

// WOB_WEB_DOMAIN must be a string literal: it is joined to its neighbours by adjacency at compile
// time.
#define WEB_URL "http://" WOB_WEB_DOMAIN
#define SOAP_ENV "http://www.w3.org/2003/05/soap-envelope"

// One row each.
#define CONTAINER(t) {CH_XML_CONTAINER, CH_XML_TEXT_COPY, t}
// The _P names are allocated for each table as prefix, colon and text; plain names are borrowed
// from these constants.
#define CONTAINER_P(t) {CH_XML_CONTAINER, CH_XML_TEXT_PREFIX, t}
#define CLOSE(t) {CH_XML_CLOSE, CH_XML_TEXT_COPY, t}
#define CLOSE_P(t) {CH_XML_CLOSE, CH_XML_TEXT_PREFIX, t}
#define RAW_BEFORE(t) {CH_XML_RAW_BEFORE, CH_XML_TEXT_COPY, t}
#define RAW_AFTER(t) {CH_XML_RAW_AFTER, CH_XML_TEXT_COPY, t}
// Counts in full towards the minimum size, so a long value can lift the first entry's reservation
// above the limit, and ch_make_xml then returns null.
#define VALUE {CH_XML_VALUE, CH_XML_TEXT_VALUE, nullptr}
// The run-time text is itself the open, so it must bring its own angle brackets and match the name
// in the later close row.
#define RAW_VALUE {CH_XML_RAW_BEFORE, CH_XML_TEXT_VALUE, nullptr}
// Three rows each: an element on one line.
#define TAG(t) {CH_XML_OPEN, CH_XML_TEXT_COPY, t}, VALUE, CLOSE(t)
#define TAG_P(t) {CH_XML_OPEN, CH_XML_TEXT_PREFIX, t}, VALUE, CLOSE_P(t)
// Dropped whole when it does not fit. With prefix "p", SiteId and the value "X1" take 10 + 2 + 12
// = 24 bytes, and the open reserves these plus all that is still required afterwards.
#define OPT_TAG_P(t) {CH_XML_OPT_OPEN, CH_XML_TEXT_PREFIX, t}, {CH_XML_OPT_VALUE, CH_XML_TEXT_VALUE, nullptr}, CLOSE_P(t)
// v is written without entity encoding, so it must already be valid XML text.
#define FIXED_TAG(t, v) {CH_XML_OPEN, CH_XML_TEXT_COPY, t}, {CH_XML_VALUE, CH_XML_TEXT_COPY, v}, CLOSE(t)
// An empty element carrying a name and a value.
#define AD(name) RAW_BEFORE("<kvb:AD name=\"" name "\" value=\""), VALUE, RAW_AFTER("\" />\n")

namespace wob::msg {
namespace {

// No entry can stand alone in the grammar, so the XML declaration is a container around the whole
// document. Being first and required, its reservation is the smallest size the message can have.
constexpr ch_xml_template_entry kPrologRows[] = {
    CONTAINER("?xml version=\"1.0\" encoding=\"UTF-8\"?"),
    CONTAINER("soap-env:Envelope xmlns:soap-env=\"" SOAP_ENV "\""),
    CONTAINER("soap-env:Header"),
    CONTAINER("aml-session:Session xmlns:aml-session=\"" WEB_URL "/2004/01/aml-session\" "
              "soap-env:mustUnderstand=\"true\" soap-env:role=\"" SOAP_ENV "/role/next\""),
    FIXED_TAG("aml-session:To", "http://" WOB_COLLECTION_HOST "/nekmpr/services/KmprService"),
    CONTAINER("aml-session:Path"),
    FIXED_TAG("aml-session:Via", WEB_URL "/appliance/uri"),
    CLOSE("aml-session:Path"),
    FIXED_TAG("aml-session:From", WEB_URL "/appliance/uri"),
    TAG("aml-session:MessageId"),
    CLOSE("aml-session:Session"),
    CLOSE("soap-env:Header"),
    CONTAINER("soap-env:Body"),
    CONTAINER("aml-block:Block xmlns:aml-block=\"" WEB_URL "/2004/01/aml-block\""),
    CONTAINER("aml-block:Header"),
    TAG("aml-block:Type"),
    TAG("aml-block:CreationDate"),
    CONTAINER("aml-block:Builder"),
    TAG("aml-block:Name"),
    FIXED_TAG("aml-block:Version", "2.0"),
    CLOSE("aml-block:Builder"),
    CONTAINER("aml-block:BlockGroup"),
    TAG("aml-block:GroupId"),
    FIXED_TAG("aml-block:Number", "0"),
    FIXED_TAG("aml-block:IsLast", "true"),
    FIXED_TAG("aml-block:IsPrimary", "true"),
    FIXED_TAG("aml-block:WaitForPrimary", "false"),
    CLOSE("aml-block:BlockGroup"),
    TAG("aml-block:Severity"),
    CLOSE("aml-block:Header"),
};

// Content, CallHome, Device and Chassis stay open at the end, so that the card rows land inside
// Chassis.
constexpr ch_xml_template_entry kContentPrologRows[] = {
    CONTAINER("aml-block:Content"),
    RAW_VALUE,  // the CallHome open tag
    TAG_P("EventTime"),
    TAG_P("MessageDescription"),
    CONTAINER_P("Event"),
    TAG_P("Type"),
    TAG_P("SubType"),
    {CH_XML_OPEN, CH_XML_TEXT_PREFIX, "Brand"}, {CH_XML_VALUE, CH_XML_TEXT_COPY, "Zarvo Systems"}, CLOSE_P("Brand"),
    TAG_P("Series"),
    CLOSE_P("Event"),
    CONTAINER_P("CustomerData"),
    CONTAINER_P("UserData"),
    TAG_P("Email"),
    CLOSE_P("UserData"),
    CONTAINER_P("ContractData"),
    OPT_TAG_P("CustomerId"),
    OPT_TAG_P("SiteId"),
    OPT_TAG_P("ContractId"),
    CLOSE_P("ContractData"),
    TAG_P("DeviceId"),
    CONTAINER_P("SystemInfo"),
    TAG_P("Name"),
    TAG_P("Contact"),
    TAG_P("ContactEmail"),
    OPT_TAG_P("ContactPhoneNumber"),
    OPT_TAG_P("StreetAddress"),
    CLOSE_P("SystemInfo"),
    OPT_TAG_P("VUZID"),
    CLOSE_P("CustomerData"),
    CONTAINER_P("Device"),
    CONTAINER("kvb:Chassis xmlns:kvb=\"" WEB_URL "/kvb/4.0\""),
    TAG("kvb:Model"),
    TAG("kvb:HardwareVersion"),
    TAG("kvb:SerialNumber"),
};

// Each AD opens with raw text that stops inside the value attribute's quotes, so its value must be
// encoded for an attribute.
constexpr ch_xml_template_entry kCardRows[] = {
    CONTAINER("kvb:Card"),
    TAG("kvb:Model"),
    TAG("kvb:SerialNumber"),
    TAG("kvb:LocationWithinContainer"),
    TAG("kvb:PartNumber"),
    TAG("kvb:HardwareVersion"),
    CONTAINER("kvb:SoftwareIdentity"),
    TAG("kvb:VersionString"),
    CLOSE("kvb:SoftwareIdentity"),
    CONTAINER("kvb:AdditionalInformation"),
    AD("OID"),
    AD("SystemObjectId"),
    AD("SystemDescription"),
    CLOSE("kvb:AdditionalInformation"),
    CLOSE("kvb:Card"),
};

// The null raw rows write nothing; they only give the extra content the open and close that a
// value needs.
constexpr ch_xml_template_entry kContentEpilogRows[] = {
    CONTAINER("kvb:AdditionalInformation"),
    AD("PartNumber"),
    AD("SoftwareVersion"),
    AD("SystemObjectId"),
    AD("SystemDescription"),
    AD("ServiceNumber"),
    AD("ForwardAddress"),
    AD("throttled"),
    CLOSE("kvb:AdditionalInformation"),
    CLOSE("kvb:Chassis"),
    CLOSE_P("Device"),
    RAW_BEFORE(nullptr), VALUE, RAW_AFTER(nullptr),  // the extra content
    CLOSE_P("CallHome"),
    CLOSE("aml-block:Content"),
};

// Reserved together with the required parts of every attachment inside: if those do not fit, the
// whole section is left out. At least one attachment must follow, as an open directly before its
// close fails to size.
constexpr ch_xml_template_entry kAttachmentsOpenRows[] = {
    {CH_XML_OPT_CONTAINER, CH_XML_TEXT_COPY, "aml-block:Attachments"},
};

// An output too long for the space left is dropped alone, leaving an empty CDATA section, because
// its required open reserves room only for the close.
constexpr ch_xml_template_entry kAttachmentRows[] = {
    CONTAINER("aml-block:Attachment type=\"inline\""),
    TAG("aml-block:Name"),
    RAW_VALUE,  // the data element's opening text
    RAW_BEFORE("<![CDATA["), {CH_XML_OPT_VALUE, CH_XML_TEXT_CDATA, nullptr}, RAW_AFTER("]]>"),
    CLOSE("aml-block:Data"),
    CLOSE("aml-block:Attachment"),
};

constexpr ch_xml_template_entry kAttachmentsCloseRows[] = {
    CLOSE("aml-block:Attachments"),
};

// Innermost first. The last row is raw because a normal close would repeat the declaration's text
// as an end tag.
constexpr ch_xml_template_entry kEndRows[] = {
    CLOSE("aml-block:Block"),
    CLOSE("soap-env:Body"),
    CLOSE("soap-env:Envelope"),
    RAW_AFTER("\n"),  // closes the XML declaration
};

template <size_t N>
constexpr Template make(const ch_xml_template_entry (&rows)[N]) {
    return {rows, static_cast<unsigned>(N)};
}

// The counts catch an added or lost row, but not two swapped ones, which would put values under
// the wrong names. For a card: 6 TAGs (18), 3 ADs (9) and 6 container rows make 33.
static_assert(std::size(kPrologRows) == 58);
static_assert(std::size(kContentPrologRows) == 74);
static_assert(std::size(kCardRows) == 33);
static_assert(std::size(kContentEpilogRows) == 30);
static_assert(std::size(kAttachmentRows) == 10);
static_assert(std::size(kEndRows) == 4);

}  // namespace

// These get external linkage from the header's extern declarations; a const at namespace scope
// would otherwise be local to this file.
const Template kProlog = make(kPrologRows);
const Template kContentProlog = make(kContentPrologRows);
const Template kCard = make(kCardRows);
const Template kContentEpilog = make(kContentEpilogRows);
const Template kAttachmentsOpen = make(kAttachmentsOpenRows);
const Template kAttachment = make(kAttachmentRows);
const Template kAttachmentsClose = make(kAttachmentsCloseRows);
const Template kEnd = make(kEndRows);

}  // namespace wob::msg
